#include "base/task_group.h"

#include <system_error>

#include "base/thread.h"

namespace base {

TaskGroup::TaskGroup(const Context& parent) {
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  Stop();
  Wait();
}

Status TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return Fail("task group stopped", &kCanceled);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();  // it has marked itself done and only returns now
    it = tasks_.erase(it);
  }
  ++running_;
  auto task = tasks_.emplace(tasks_.end());
  // The task marks itself under mu_, which is held until it is stored.
  try {
    task->thread = std::jthread([this, task, fn = std::move(fn)] {
      fn(ctx_);
      std::lock_guard l(mu_);
      --running_;
      task->done = true;
      cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    --running_;
    tasks_.erase(task);
    return Fail("start thread: " + e.code().message(), &kNoThread);
  }
  return Ok();
}

void TaskGroup::Stop() { cancel_(); }

void TaskGroup::Wait() {
  // Nodes keep their place when moved between lists, so running tasks can
  // still mark theirs.
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.splice(tasks.end(), tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

bool TaskGroup::WaitFor(Clock::duration timeout) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return running_ == 0; })) {
      return false;
    }
  }
  Wait();
  return true;
}

}  // namespace base
