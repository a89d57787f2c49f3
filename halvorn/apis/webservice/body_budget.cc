/*
 * Books memory, spilled bytes and files as atomic totals against fixed limits, so taking room
 * needs no lock. Giving memory back takes mu_ only when a body waits, then books bytes for each
 * waiter that fits before waking it. Spill held in memory goes through the same path, so returning
 * it can wake waiters too.
 */
#include "halvorn/apis/webservice/body_budget.h"

#include <utility>

namespace halvorn::apis::webservice {

namespace {

// Adds `bytes` to `used` if they fit under `limit` (or, `alone`, if
// nothing is held at all).
bool takeFrom(std::atomic<uint64_t>& used, uint64_t limit, uint64_t bytes,
              bool alone = false) {
  uint64_t u = used.load();
  do {
    // Subtracting from the limit avoids overflow in u + bytes. An `alone` grant can leave 150 held
    // of 100, so u > limit is tested before limit - u could wrap.
    if (!(alone && u == 0) && (u > limit || bytes > limit - u)) return false;
  } while (!used.compare_exchange_weak(u, u + bytes));
  return true;
}

}  // namespace

bool BodyBudget::TakeMemory(uint64_t bytes) {
  return bytes == 0 || takeFrom(memory_, memory_limit_, bytes);
}

void BodyBudget::GiveMemory(uint64_t bytes) {
  if (bytes == 0) return;
  memory_.fetch_sub(bytes);
  if (waiting_.load() > 0) grantWaiting();
}

bool BodyBudget::TakeSpill(uint64_t bytes) {
  if (bytes == 0) return true;
  if (!takeFrom(spilled_, spill_limit_, bytes)) return false;
  if (spill_in_memory_ && !TakeMemory(bytes)) {
    // Both totals must move together, so the spill booking is undone when memory has no room.
    spilled_.fetch_sub(bytes);
    return false;
  }
  return true;
}

bool BodyBudget::TakeFile() { return takeFrom(files_, file_limit_, 1); }

void BodyBudget::GiveSpill(uint64_t bytes) {
  if (bytes == 0) return;
  spilled_.fetch_sub(bytes);
  if (spill_in_memory_) GiveMemory(bytes);
}

bool BodyBudget::Wait(Waiter& w, uint64_t bytes, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  w.bytes_ = bytes;
  if (closed_) return false;
  waiting_.fetch_add(1);
  // On success budget_ stays null, so the waiter's destructor returns nothing and the caller must.
  if (takeFrom(memory_, memory_limit_, bytes, true)) {
    waiting_.fetch_sub(1);
    return true;
  }
  w.budget_ = this;
  w.wake_ = std::move(wake);
  w.queued_ = true;
  waiters_.push_back(&w);
  return false;
}

bool BodyBudget::Granted(const Waiter& w) const {
  std::lock_guard lock(mu_);
  return w.granted_;
}

bool BodyBudget::Cancel(Waiter& w) {
  std::lock_guard lock(mu_);
  if (w.queued_) {
    waiters_.remove(&w);
    waiting_.fetch_sub(1);
    w.queued_ = false;
  }
  w.wake_ = nullptr;
  // Detaching keeps the destructor from giving back memory the caller now owns.
  w.budget_ = nullptr;
  return std::exchange(w.granted_, false);
}

BodyBudget::Load BodyBudget::load() const {
  std::lock_guard lock(mu_);
  return {memory_.load(), spilled_.load(), waiters_.size(),
          static_cast<size_t>(files_.load())};
}

void BodyBudget::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) {
    w->queued_ = false;
    waiting_.fetch_sub(1);
    w->wake_();
  }
  waiters_.clear();
}

void BodyBudget::grantWaiting() {
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); !closed_ && it != waiters_.end();) {
    Waiter* w = *it;
    if (!takeFrom(memory_, memory_limit_, w->bytes_, true)) {
      ++it;
      continue;
    }
    it = waiters_.erase(it);
    waiting_.fetch_sub(1);
    w->queued_ = false;
    w->granted_ = true;
    // Runs with mu_ held, which is not recursive: a wake must not call Wait, Granted, Cancel or
    // load.
    w->wake_();
  }
}

}  // namespace halvorn::apis::webservice
