#include "base/task_group.h"

namespace base {

TaskGroup::TaskGroup(const Context& parent) {
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  Stop();
  Wait();
}

void TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return;
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn(ctx_);
    std::lock_guard l(mu_);
    --running_;
    cv_.notify_all();
  });
}

void TaskGroup::Stop() { cancel_(); }

void TaskGroup::Wait() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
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
