// Readings of the system clock that keep rising: for ordering keys and ids,
// which must not repeat when the clock has not moved between two readings
// (or steps back).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

// The system clock in `Unit`s since the epoch, or one more than `last` (the
// previous reading of the same series) when that is later; `last` becomes
// the reading. Safe from any thread.
template <class Unit>
int64_t RisingNow(std::atomic<int64_t>& last) {
  const int64_t now = std::chrono::duration_cast<Unit>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load();
  int64_t next;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

}  // namespace base
