// Retry decisions of the send loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace cloudsdk::nimbra {

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // `err` is null when the loop asks whether retries are possible at all;
  // `attempts` counts the retries made so far (0 after the first failure).
  virtual std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(
      const base::Error* err, int attempts) const = 0;
  virtual bool ShouldRetry(const base::Error* err, int attempts) const = 0;
  // Shown in the configuration's text form.
  virtual std::string TypeName() const = 0;
};

// Exponential back-off: retries transport failures (but not cancellation or
// deadlines) and the service statuses 500, 502, 503, plus 400 "Http400" and
// any status with the code "RequestExpired".
class BackOffRetryPolicy : public RetryPolicy {
 public:
  BackOffRetryPolicy(int maxErrorRetry, int64_t maxDelayInMillis,
                     int64_t baseIntervalInMillis)
      : maxErrorRetry_(maxErrorRetry),
        maxDelayInMillis_(maxDelayInMillis),
        baseIntervalInMillis_(baseIntervalInMillis) {}

  std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(
      const base::Error* err, int attempts) const override;
  bool ShouldRetry(const base::Error* err, int attempts) const override;
  std::string TypeName() const override { return "BackOffRetryPolicy"; }

  int MaxErrorRetry() const { return maxErrorRetry_; }
  int64_t MaxDelayInMillis() const { return maxDelayInMillis_; }
  int64_t BaseIntervalInMillis() const { return baseIntervalInMillis_; }

 private:
  int maxErrorRetry_;
  int64_t maxDelayInMillis_;
  int64_t baseIntervalInMillis_;
};

std::shared_ptr<BackOffRetryPolicy> NewBackOffRetryPolicy(
    int maxErrorRetry, int64_t maxDelayInMillis, int64_t baseIntervalInMillis);

// {3 retries, 20000 ms at most, 300 ms first}.
const std::shared_ptr<const RetryPolicy>& DEFAULT_RETRY_POLICY();

}  // namespace cloudsdk::nimbra
