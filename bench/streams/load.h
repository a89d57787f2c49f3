// What the load benchmarks of long-lived responses share: raw loopback
// clients of the real halvorn binary, timing a request, sampling the
// program, and min/median/max.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench::streams {

using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in its unit ("Threads", "VmRSS" and
// "VmHWM" in KiB), -1 when it cannot be read.
long Status(pid_t pid, const std::string& field);
// Descriptors process `pid` has open.
int Descriptors(pid_t pid);

// A connection to 127.0.0.1:`port`, or -1; `rcvbuf` (set before
// connecting, so that the window it offers stays that small): a client
// that reads little.
int Connect(int port, int rcvbuf = 0);
bool SendAll(int fd, const std::string& bytes);
// Reads until `marker` comes, the connection ends or `until`; what came.
std::string ReadUntil(int fd, const std::string& marker,
                      Clock::time_point until);
// One request on a fresh connection: its time to a complete head in
// milliseconds, or -1 when none came within `limit`.
double TimeRequest(int port, const std::string& request,
                   std::chrono::milliseconds limit = std::chrono::seconds(15));

struct Spread {
  std::vector<double> v;
  // "min/median/max", "-" when empty.
  std::string Text(int precision = 1) const;
};

}  // namespace bench::streams
