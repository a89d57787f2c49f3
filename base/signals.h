// The signals of the programs: the shutdown signals blocked in every thread
// and taken by one waiting thread, so that no handler runs at an arbitrary
// point; SIGPIPE ignored, so that a peer never ends a program.
#pragma once

#include <signal.h>

#include <string>

#include "base/error.h"

namespace base {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts from now on; call it before the first thread. The blocked set.
sigset_t BlockShutdownSignals();

// A write to a socket or pipe whose reader has gone (a peer that reset or
// closed its connection, a reader of standard error that left) fails with
// EPIPE instead of ending the process with SIGPIPE: the writer ends that one
// connection. splice(2) into a socket has no MSG_NOSIGNAL, so the relays
// need this. Once, at the start of main.
void IgnoreBrokenPipe();
// In a child between fork and exec: SIGPIPE back to its default, since exec
// passes an ignored signal on and the programs started expect it as a
// shell leaves it (`yes | head` ends quietly). Async-signal-safe.
void DefaultBrokenPipe();

// Waits for one of `set`, which must be blocked; the signal's number.
Result<int> WaitSignal(const sigset_t& set);

// The C library's description, lower-cased ("interrupt", "terminated"), or
// "signal N" for a number it does not know.
std::string SignalName(int sig);

}  // namespace base
