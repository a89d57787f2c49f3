// Owns background threads so none outlives its owner: tasks get a stop token
// that is also tied to a context, and the group joins them on destruction.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  // Tasks see `parent`'s cancellation and the group's own Stop().
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn(ctx)` on its own thread. After Stop, it does not start.
  // Threads of tasks that have ended are joined here, so a long-lived group
  // (a server's connections) does not pile them up. Fails when the task did
  // not start: the group is stopped (kCanceled), or the system has no thread
  // to spare ("start thread: <reason>", kNoThread); the caller refuses that
  // work.
  Status Go(std::function<void(const Context&)> fn);

  // Cancels the group's context; tasks are expected to return soon after.
  void Stop();
  // Joins every task started so far.
  void Wait();
  // Waits at most `timeout` for tasks to finish; true when all did.
  bool WaitFor(Clock::duration timeout);

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  std::list<Task> tasks_;
};

}  // namespace base
