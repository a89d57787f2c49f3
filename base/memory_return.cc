/*
 * Freed marks work as pending and wakes a background thread, which waits out the delay and then
 * trims with the lock released. Calls made during the delay share that trim.
 */
#include "base/memory_return.h"

#include <malloc.h>

#include "base/thread.h"

namespace base {

void MapLargeBlocks() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

FreedMemoryReturner::FreedMemoryReturner(std::chrono::milliseconds delay)
    : delay_(delay) {}

FreedMemoryReturner::~FreedMemoryReturner() {
  // Joined by its own destructor after the lock is released: run needs mu_ to leave its waits, so
  // joining under the lock would deadlock.
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    cv_.notify_all();
  }
}

void FreedMemoryReturner::Freed() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (!started_) {
    started_ = true;
    if (auto t = StartThread([this](std::stop_token st) { run(st); })) {
      thread_ = std::move(*t);
    }
  }
  cv_.notify_all();
}

size_t FreedMemoryReturner::Trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

void FreedMemoryReturner::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (cv_.wait(lock, st, [&] { return pending_; })) {
    // What leaves meanwhile is taken along by the same trim.
    (void)cv_.wait_for(lock, st, delay_, [] { return false; });
    if (st.stop_requested()) return;
    // Cleared before the trim, so a Freed that arrives while malloc_trim runs sets it again and
    // gets another trim.
    pending_ = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
    ++trims_;
  }
}

}  // namespace base
