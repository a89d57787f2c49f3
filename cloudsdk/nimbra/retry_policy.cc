/*
 * Decides whether a failed send is tried again and how long to pause first. ShouldRetry() checks
 * the retry limit, then the kind of error, while GetDelayBeforeNextRetryInMillis() doubles the
 * base interval per retry up to a cap. Neither changes the policy, so one default instance can be
 * shared by its callers.
 */
#include "cloudsdk/nimbra/retry_policy.h"

#include <limits>

#include "base/curl/peer_gate.h"
#include "cloudsdk/http/client.h"
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/util/log/logger.h"

namespace cloudsdk::nimbra {

namespace log = util::log;

std::chrono::milliseconds BackOffRetryPolicy::GetDelayBeforeNextRetryInMillis(
    const base::Error*, int attempts) const {
  if (attempts < 0) return std::chrono::milliseconds(0);
  // 2^attempts x base, saturating at the cap instead of overflowing.
  int64_t delay = maxDelayInMillis_;
  // Up to 61 the shift fits in int64_t; a larger count, or a negative base interval, keeps the cap
  // set above.
  if (attempts < 62 && baseIntervalInMillis_ >= 0) {
    int64_t factor = int64_t(1) << attempts;
    // The zero test comes first because the division would otherwise divide by zero; the division
    // then proves that the product fits. With base 300, 6 attempts give 64 x 300 = 19200 ms.
    if (baseIntervalInMillis_ == 0 ||
        factor <= std::numeric_limits<int64_t>::max() / baseIntervalInMillis_) {
      delay = std::min(maxDelayInMillis_, factor * baseIntervalInMillis_);
    }
  }
  return std::chrono::milliseconds(delay);
}

bool BackOffRetryPolicy::ShouldRetry(const base::Error* err,
                                     int attempts) const {
  if (attempts >= maxErrorRetry_) return false;
  if (err == nullptr) return true;
  // A busy peer's refusal is not tried again on this thread: the bound is
  // there so that callers do not wait for that peer.
  if (err->Is(base::curl::kPeerBusy)) return false;
  if (err->As<http::TransportError>() != nullptr) {
    const std::string& text = err->message();
    // The text is searched too, because a transport error may carry the words without the kind.
    bool ended = err->Is(base::kCanceled) || err->Is(base::kDeadlineExceeded) ||
                 text.find("context deadline exceeded") != std::string::npos ||
                 text.find("context canceled") != std::string::npos;
    return !ended;
  }
  if (const auto* svc = err->As<NimbraServiceError>()) {
    switch (svc->StatusCode) {
      case 500:
        log::Warn("retry for internal server error(500)");
        return true;
      case 502:
        log::Warn("retry for bad gateway(502)");
        return true;
      case 503:
        log::Warn("retry for service unavailable(503)");
        return true;
      case 400:
        // Status 400 is decided here by its code and does not reach the RequestExpired test below.
        if (svc->Code == "Http400") {
          log::Warn("retry for bad request(400)");
          return true;
        }
        return false;
      default:
        if (svc->Code == "RequestExpired") {
          log::Warn("retry for request expired");
          return true;
        }
        return false;
    }
  }
  return false;
}

std::shared_ptr<BackOffRetryPolicy> NewBackOffRetryPolicy(
    int maxErrorRetry, int64_t maxDelayInMillis, int64_t baseIntervalInMillis) {
  return std::make_shared<BackOffRetryPolicy>(maxErrorRetry, maxDelayInMillis,
                                              baseIntervalInMillis);
}

const std::shared_ptr<const RetryPolicy>& DEFAULT_RETRY_POLICY() {
  static const std::shared_ptr<const RetryPolicy> kPolicy =
      NewBackOffRetryPolicy(3, 20000, 300);
  return kPolicy;
}

}  // namespace cloudsdk::nimbra
