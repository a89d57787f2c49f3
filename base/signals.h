// The shutdown signals of the daemons: blocked in every thread and taken by
// one waiting thread, so that no handler runs at an arbitrary point.
#pragma once

#include <signal.h>

#include <string>

#include "base/error.h"

namespace base {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts from now on; call it before the first thread. The blocked set.
sigset_t BlockShutdownSignals();

// Waits for one of `set`, which must be blocked; the signal's number.
Result<int> WaitSignal(const sigset_t& set);

// The C library's description, lower-cased ("interrupt", "terminated"), or
// "signal N" for a number it does not know.
std::string SignalName(int sig);

}  // namespace base
