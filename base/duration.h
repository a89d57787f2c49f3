// Durations in the hours-minutes-seconds form that log lines and messages
// use.
#pragma once

#include <chrono>
#include <string>

namespace base {

// "5m0s", "30s", "1.5s", "100ms", "1h0m1s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
