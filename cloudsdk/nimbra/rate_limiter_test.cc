/*
 * Checks bucket sizes and waiting times against a fake clock that moves forward instead of
 * blocking, so delays can be compared exactly.
 */
#include "cloudsdk/nimbra/rate_limiter.h"

#include <gtest/gtest.h>

namespace cloudsdk::nimbra {
namespace {

class FakeClock : public rate::Clock {
 public:
  rate::TimePoint Now() const override { return now_; }
  base::Status Sleep(const base::Context&, rate::Duration d) const override {
    // Time advances together with the recorded sleep, so tokens have refilled once the wait ends.
    slept_ += d;
    now_ += d;
    return {};
  }
  mutable rate::TimePoint now_ = rate::TimePoint(std::chrono::seconds(50));
  mutable rate::Duration slept_{0};
};

TEST(BandwidthLimiter, BucketSizeAndEmptyStart) {
  struct Case {
    int64_t kib;
    int64_t bandwidth;
    int64_t burst;
  } cases[] = {
      {100, 102400, 4194304},
      {1024, 1048576, 4194304},
      {512 * 1024, 536870912, 8388608},
  };
  for (const auto& c : cases) {
    // Each case gets its own clock, which stands still, so no token can trickle in before the
    // check for 0.
    FakeClock clock;
    auto r = newRateLimiter(c.kib, clock);
    EXPECT_EQ(r->Bandwidth, c.bandwidth) << c.kib;
    EXPECT_EQ(r->Limiter->Burst(), c.burst) << c.kib;
    EXPECT_EQ(r->Limiter->Tokens(), 0) << c.kib;
  }

  FakeClock clock;
  auto one_mib = newRateLimiter(1024, clock);
  // The empty bucket refills at 1048576 bytes per second, so this chunk takes exactly one second.
  one_mib->LimitBandwidth(1048576);
  EXPECT_EQ(clock.slept_, std::chrono::seconds(1));
  // A chunk larger than the bucket is not delayed.
  one_mib->LimitBandwidth(4194305);
  EXPECT_EQ(clock.slept_, std::chrono::seconds(1));
}

}  // namespace
}  // namespace cloudsdk::nimbra
