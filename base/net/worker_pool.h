// Threads for the blocking work of an Asio server (file work, dials that may
// block): post to executor(), or co_spawn on it and await the result.
//
// asio::thread_pool cannot be used where the system may run short of
// threads: when one of its threads cannot be made, its constructor throws
// and then waits for ever for the threads it did make. Start reports that
// shortage instead, and leaves no thread behind.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base::net {

class WorkerPool {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // `threads` threads, or "start thread: <reason>" when any cannot start.
  static Result<std::unique_ptr<WorkerPool>> Start(int threads);
  ~WorkerPool();  // Join
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Executor executor() { return io_.get_executor(); }
  // Runs what was posted, then ends the threads. Idempotent.
  void Join();

 private:
  explicit WorkerPool(int threads) : io_(threads) {}

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_{
      io_.get_executor()};
  std::vector<std::jthread> threads_;
};

}  // namespace base::net
