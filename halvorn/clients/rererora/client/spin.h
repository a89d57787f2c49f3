// Brief busy-waiting before a blocking queue operation. On a busy stream the
// peer usually acts within microseconds; catching that without sleeping
// spares both threads a futex round trip, which otherwise dominates the cost
// of handing one small event from thread to thread.
#pragma once

#include <chrono>

namespace halvorn::clients::rererora::client {

inline constexpr std::chrono::microseconds kHandOffSpin{30};

// Polls `ready` until it answers true (returns true) or the spin time is over.
template <typename Ready>
bool SpinUntil(Ready&& ready, std::chrono::microseconds limit = kHandOffSpin) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (ready()) return true;
    // `ready` usually takes the peer's lock: poll about once a microsecond
    // so the peer is not slowed down by the polling itself.
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace halvorn::clients::rererora::client
