/*
 * Each waiter sleeps on its own timer, and resolving cancels those timers to wake them early.
 */
#include "plexor/pkg/extension/promise.h"

namespace plexor::extension {

void Promise::Resolve() {
  if (done_) return;
  done_ = true;
  for (auto& w : waiters_) {
    if (auto t = w.lock()) t->cancel();
  }
  waiters_.clear();
}

net::awaitable<base::Status> Promise::Wait(std::chrono::milliseconds limit) {
  if (done_) co_return base::Ok();
  auto timer = std::make_shared<net::steady_timer>(ex_);
  timer->expires_after(limit);
  waiters_.push_back(timer);
  co_await timer->async_wait(kAsTuple);
  // Cancellation and expiry both end the wait, so done_ decides, not the timer's error.
  if (done_) co_return base::Ok();
  co_return base::Fail("timeout");
}

}  // namespace plexor::extension
