/*
 * Checks grants, queueing, cancellation and waits on a fake clock, so expected times are exact and
 * no test has to sit out a delay. The limiter's waits land in FakeClock::Sleep(), which records
 * them and moves the time on. Waits of over an hour block on the context instead, which lets the
 * zero-rate test end one from a second thread.
 */
#include "cloudsdk/rate/rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace cloudsdk::rate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Time stands still until a wait moves it on; every wait is recorded.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  base::Status Sleep(const base::Context& ctx, Duration d) const override {
    if (d > std::chrono::hours(1)) {  // only the context can end it
      // Set before blocking, so that another thread can cancel once the wait is under way; atomic
      // because that thread polls it.
      blocked_ = true;
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    slept_.push_back(d);
    now_ += d;
    return {};
  }
  mutable TimePoint now_ = TimePoint(seconds(1000));
  mutable std::vector<Duration> slept_;
  mutable std::atomic<bool> blocked_{false};
};

TEST(RateLimiter, InfiniteRateGrantsEverythingAtOnce) {
  FakeClock clock;
  Limiter lim(Inf, 1, clock);
  EXPECT_TRUE(lim.AllowN(clock.Now(), 1000));
  auto r = lim.ReserveN(clock.Now(), 5000);
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(r.DelayFrom(clock.Now()), Duration::zero());
  EXPECT_TRUE(lim.WaitN(base::Context::Background(), 1 << 30).has_value());
  // The large grants above took nothing, so the bucket still holds its burst of 1.
  EXPECT_EQ(lim.Tokens(), 1);
  EXPECT_TRUE(clock.slept_.empty());
}

TEST(RateLimiter, ZeroRateRefillsNothing) {
  FakeClock clock;
  Limiter lim(0, 5, clock);
  EXPECT_TRUE(lim.AllowN(clock.Now(), 5));
  EXPECT_FALSE(lim.AllowN(clock.Now() + seconds(100), 1));

  auto [dl, cancel_dl] =
      base::Context::WithTimeout(base::Context::Background(), seconds(30));
  // The needed wait is InfDuration, more than the 30 s left, so this fails at once and takes no
  // tokens.
  auto err = lim.WaitN(dl, 1);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "rate: Wait(n=1) would exceed context deadline");

  // Without a deadline the wait lasts until the context ends.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Declared after the clock and `cancel`, so it is joined before they go away.
  std::jthread canceller([&] {
    while (!clock.blocked_) std::this_thread::yield();
    cancel();
  });
  auto waited = lim.WaitN(ctx, 1);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(base::kCanceled));
}

TEST(RateLimiter, ReservationsQueueAndCancelGivesBackWhatNoOneReliesOn) {
  FakeClock clock;
  const TimePoint t = clock.Now();
  auto fresh = [&](Limiter& lim) { ASSERT_TRUE(lim.AllowN(t, 10)); };

  Limiter lim(10, 10, clock);
  fresh(lim);
  auto first = lim.ReserveN(t, 5);
  auto second = lim.ReserveN(t, 5);
  EXPECT_EQ(first.TimeToAct(), t + milliseconds(500));
  EXPECT_EQ(second.TimeToAct(), t + seconds(1));
  EXPECT_DOUBLE_EQ(lim.TokensAt(t), -10);

  // The first one's tokens are relied on by the second: nothing comes back.
  first.CancelAt(t);
  EXPECT_DOUBLE_EQ(lim.TokensAt(t), -10);
  // Nothing was reserved after the second, so all 5 return and the latest event moves back from 1
  // s to 500 ms.
  second.CancelAt(t);
  EXPECT_DOUBLE_EQ(lim.TokensAt(t), -5);
  EXPECT_EQ(lim.LastEvent(), t + milliseconds(500));

  auto too_big = lim.ReserveN(t, 11);
  EXPECT_FALSE(too_big.OK());
  EXPECT_EQ(too_big.DelayFrom(t), InfDuration);
  // Cancelling a refusal must leave the balance alone.
  too_big.CancelAt(t);
  EXPECT_DOUBLE_EQ(lim.TokensAt(t), -5);
}

TEST(RateLimiter, WaitSleepsForTheMissingTokensAndRefusesMoreThanTheBurst) {
  FakeClock clock;
  Limiter lim(100, 50, clock);
  ASSERT_TRUE(lim.AllowN(clock.Now(), 50));
  ASSERT_TRUE(lim.WaitN(base::Context::Background(), 25).has_value());
  ASSERT_EQ(clock.slept_.size(), 1u);
  // 25 tokens at 100 per second take 250 ms, and once that time has passed the balance is back at
  // 0.
  EXPECT_EQ(clock.slept_[0], milliseconds(250));

  auto big = lim.WaitN(base::Context::Background(), 51);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            "rate: Wait(n=51) exceeds limiter's burst 50");

  // A changed rate counts from the moment it is set.
  lim.SetLimitAt(clock.Now(), 1000);
  ASSERT_TRUE(lim.WaitN(base::Context::Background(), 10).has_value());
  // From that 0, 10 tokens at the new rate of 1000 per second take 10 ms.
  EXPECT_EQ(clock.slept_.back(), milliseconds(10));
}

TEST(RateConversions, DurationsAndTokens) {
  EXPECT_DOUBLE_EQ(TokensFromDuration(10, milliseconds(1500)), 15);
  EXPECT_EQ(TokensFromDuration(0, seconds(5)), 0);
  EXPECT_EQ(DurationFromTokens(4, 2), milliseconds(500));
  EXPECT_EQ(DurationFromTokens(-1, 2), InfDuration);
  // This would take 1e30 ns, more than Duration can hold.
  EXPECT_EQ(DurationFromTokens(1e-12, 1e9), InfDuration);
}

}  // namespace
}  // namespace cloudsdk::rate
