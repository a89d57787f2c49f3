// Retrying an operation with doubling waits while the agent server is not
// listening yet.
#pragma once

#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::clients::helpers {

struct RetryConfig {
  int MaxRetries = 0;                      // attempts, the first included
  base::Clock::duration InitialBackoff{};  // wait after the first failure
  base::Clock::duration MaxBackoff{};      // upper bound of a wait
  // Whether a failed attempt may be repeated; absent: every failure may.
  std::function<bool(const base::Error&)> ShouldRetry;
  // How to wait; absent: base::SleepFor. Tests pass a recorder.
  std::function<base::Status(const base::Context&, base::Clock::duration)>
      Sleep;
};

struct RetryResult {
  int Attempt = 0;                 // the last attempt made, from 1
  std::optional<base::Error> Err;  // none on success
};

// Runs `op` up to MaxRetries times, waiting InitialBackoff, then twice that,
// ... (at most MaxBackoff) between attempts. Stops at the first success, at
// an error ShouldRetry rejects, after the last attempt (its error), or when
// the context ends during a wait (the context's error). MaxRetries <= 0 runs
// nothing and answers {MaxRetries, none}. Logs nothing.
RetryResult RetryWithBackoff(const base::Context& ctx,
                             const RetryConfig& config,
                             const std::function<base::Status()>& op);

// Whether a connection attempt somewhere in the error's chain was refused by
// the peer.
bool IsConnectionRefused(const base::Error& err);
bool IsConnectionRefused(const base::Status& status);

}  // namespace halvorn::clients::helpers
