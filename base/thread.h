// Starting a thread as a fallible operation: the system may have none to
// spare (a pids cgroup, RLIMIT_NPROC, memory), and std::jthread reports that
// by throwing, which ends a program that does not expect it.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace base {

// The system would not make a thread (a pids cgroup at its limit,
// RLIMIT_NPROC, memory): it passes once others end.
inline constexpr ErrorKind kNoThread{"no thread"};

// `f(args...)` on a new thread, or "start thread: <reason>" of kind kNoThread
// when the system would not make one; the caller refuses the work it was for
// and goes on.
template <typename F, typename... Args>
Result<std::jthread> StartThread(F&& f, Args&&... args) {
  try {
    return std::jthread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Fail("start thread: " + e.code().message(), &kNoThread);
  }
}

}  // namespace base
