// The server's event loops and the threads that run them. Each loop has a
// thread of its own, like a worker process: a connection stays on one loop,
// so its events and its handler run on one thread without hand-overs. While
// every thread of a loop is inside a handler (one that blocks on a peer, say)
// a supervisor adds one to it, up to a bound in all, so accepting
// and reading never wait for a blocked handler; a thread added so leaves
// again once its loop has another free one. The supervisor also hands
// requests that run for a while to the client watcher. Internal to the
// server.
#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "halvorn/apis/webservice/client_watcher.h"

namespace halvorn::apis::webservice {

// A thread of the pool, with a stack of a set size: the pool may grow to
// many threads, most of them waiting on a peer with little of their stack
// in use, and the address space they reserve stays small.
class PoolThread {
 public:
  // Under the sanitizers, whose frames are larger, the system's default.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t kStack = 0;
#else
  static constexpr size_t kStack = size_t{1} << 20;
#endif

  explicit PoolThread(std::function<void()> run);
  ~PoolThread();
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

  // 0, or why the system had no thread to give (resources short).
  int error() const { return error_; }

 private:
  static void* body(void* run);

  std::unique_ptr<std::function<void()>> run_;
  pthread_t id_{};
  int error_ = 0;
};

// An event loop with the count of its threads.
struct Loop {
  Loop() : work(ioc.get_executor()) {}
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::atomic<size_t> threads{0};
  std::atomic<size_t> busy{0};       // threads inside a handler
  std::atomic<uint64_t> entered{0};  // handlers started
  std::mutex mu;
  std::vector<std::shared_ptr<RequestWatch>> running;  // mu
};

class LoopPool {
 public:
  LoopPool(size_t loops, size_t max_threads, ClientWatcher& watcher);
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;
  ~LoopPool();

  size_t size() const { return loops_.size(); }
  Loop& operator[](size_t i) { return *loops_[i]; }

  // A thread for each loop, and the supervisor.
  base::Status Start();

  // A handler starts on, or leaves, a thread of `loop`.
  void Enter(Loop& loop, std::shared_ptr<RequestWatch> watch);
  void Leave(Loop& loop, const std::shared_ptr<RequestWatch>& watch);

  // Stops the loops and joins every thread; what is suspended on the loops
  // stays until Clear.
  void Stop();
  // Destroys the loops, ending what is suspended on them.
  void Clear() { loops_.clear(); }

 private:
  struct Worker {
    Worker(std::function<void()> run,
           std::shared_ptr<std::atomic<bool>> done = nullptr)
        : thread(std::move(run)), finished(std::move(done)) {}
    PoolThread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // null: a loop's own
  };

  void supervise();
  void addThread(Loop& loop);

  const size_t max_threads_;
  ClientWatcher& watcher_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t total_threads_ = 0;   // mu_
  bool stopping_ = false;      // mu_
  std::list<Worker> workers_;  // mu_
  std::jthread supervisor_;
  std::atomic<bool> supervisor_asleep_{false};
};

}  // namespace halvorn::apis::webservice
