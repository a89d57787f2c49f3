/*
 * Runs an operation until it succeeds, its attempts run out, ShouldRetry declines the error or the
 * context ends, and recognizes refused connections among errors. Waits double up to a cap.
 */
#include "halvorn/clients/helpers/retry.h"

#include <cerrno>

#include "halvorn/clients/rererora/client/http_client.h"

namespace halvorn::clients::helpers {

RetryResult RetryWithBackoff(const base::Context& ctx,
                             const RetryConfig& config,
                             const std::function<base::Status()>& op) {
  // With no attempts allowed, op never runs and no error is reported.
  if (config.MaxRetries <= 0)
    return RetryResult{config.MaxRetries, std::nullopt};
  base::Clock::duration backoff = config.InitialBackoff;
  for (int attempt = 1;; ++attempt) {
    base::Status st = op();
    if (st) return RetryResult{attempt, std::nullopt};
    // MaxRetries counts the first run too: 3 means at most three runs and two waits.
    if (attempt >= config.MaxRetries ||
        (config.ShouldRetry && !config.ShouldRetry(st.error()))) {
      return RetryResult{attempt, st.error()};
    }
    base::Clock::duration wait = backoff > base::Clock::duration::zero()
                                     ? backoff
                                     : base::Clock::duration::zero();
    base::Status slept =
        config.Sleep ? config.Sleep(ctx, wait) : base::SleepFor(ctx, wait);
    if (!slept) return RetryResult{attempt, slept.error()};
    // A custom Sleep may report success although the context has ended.
    if (auto err = ctx.Err()) return RetryResult{attempt, *err};
    // Comparing with half the cap avoids overflow in the doubling: with a cap of 300, 100 becomes
    // 200, then 300.
    backoff = backoff > config.MaxBackoff / 2 ? config.MaxBackoff : backoff * 2;
  }
}

bool IsConnectionRefused(const base::Error& err) {
  const auto* net = err.As<clients::rererora::client::NetError>();
  return net != nullptr && net->sys_errno == ECONNREFUSED;
}

bool IsConnectionRefused(const base::Status& status) {
  return !status && IsConnectionRefused(status.error());
}

}  // namespace halvorn::clients::helpers
