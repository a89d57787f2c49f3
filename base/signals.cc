/*
 * Wraps the C library's signal calls: the set that BlockShutdownSignals returns is meant for
 * WaitSignal, whose result SignalName can put into words.
 */
#include "base/signals.h"

#include <fmt/format.h>

#include <cstring>

#include "base/strings.h"

namespace base {

sigset_t BlockShutdownSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void DefaultBrokenPipe() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
}

Result<int> WaitSignal(const sigset_t& set) {
  int sig = 0;
  // sigwait returns its error number instead of setting errno.
  if (int err = ::sigwait(&set, &sig); err != 0) {
    return Fail(std::string("wait for a signal: ") + std::strerror(err));
  }
  return sig;
}

std::string SignalName(int sig) {
  // The description is null for an unknown number, so it is tested before use.
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  return ToLower(d);
}

}  // namespace base
