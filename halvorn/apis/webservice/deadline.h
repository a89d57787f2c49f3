// Deadlines of the server's waits as steady-clock ticks in one integer, so
// that the sweeper and the connections share them through atomics.
#pragma once

#include <chrono>
#include <cstdint>

namespace halvorn::apis::webservice {

using Clock = std::chrono::steady_clock;

inline constexpr int64_t kNoDeadline = INT64_MAX;

inline int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }
inline int64_t ToTicks(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d).count();
}
inline int64_t TicksAfter(std::chrono::milliseconds d) {
  return NowTicks() + ToTicks(d);
}
// Milliseconds for poll(2) and epoll_wait(2).
inline int ToMs(std::chrono::milliseconds d) {
  return d.count() > INT32_MAX ? INT32_MAX : static_cast<int>(d.count());
}
// Milliseconds until `ticks`, rounded up; 0 once past.
inline int MsUntil(int64_t ticks) {
  int64_t left = ticks - NowTicks();
  if (left <= 0) return 0;
  return ToMs(
      std::chrono::ceil<std::chrono::milliseconds>(Clock::duration(left)));
}

}  // namespace halvorn::apis::webservice
