/*
 * Lets one occurrence per interval through and counts the others under a mutex, so that the next
 * allowed line can report them.
 */
#include "base/log_throttle.h"

#include <fmt/format.h>

#include <utility>

namespace base {

bool LogThrottle::Allow(size_t* unlogged) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // The first call finds no earlier time and passes.
  if (logged_at_ && now - *logged_at_ < every_) {
    ++unlogged_;
    return false;
  }
  logged_at_ = now;
  *unlogged = std::exchange(unlogged_, 0);
  return true;
}

void LogThrottle::SetEvery(Duration every) {
  std::lock_guard lock(mu_);
  every_ = every;
}

std::string UnloggedNote(size_t unlogged, std::string_view what) {
  if (unlogged == 0) return "";
  return fmt::format("; {} more {} since the last such line", unlogged, what);
}

}  // namespace base
