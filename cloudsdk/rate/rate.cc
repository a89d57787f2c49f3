/*
 * Runs the bucket without a timer: the refill is worked out from elapsed time whenever the balance
 * is needed. AllowN(), ReserveN() and WaitN() all go through reserveN(), which may push the
 * balance below zero; that debt makes later callers wait longer. The balance, its timestamp and
 * the latest granted time are guarded by mu_, which Reservation::CancelAt() also takes, so a
 * reservation must not be cancelled after its limiter is gone.
 */
#include "cloudsdk/rate/rate.h"

#include <algorithm>
#include <cmath>

namespace cloudsdk::rate {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  base::Status Sleep(const base::Context& ctx, Duration d) const override {
    // A wait for tokens that never come lasts until the context ends; the
    // timer's own arithmetic would overflow on it.
    if (d > std::chrono::hours(24 * 365 * 100)) {
      ctx.Wait();
      return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    }
    return base::SleepFor(ctx, d);
  }
};

// a + d without running past the largest time point.
TimePoint Add(TimePoint a, Duration d) {
  // Comparing with the room left avoids computing a sum that would overflow, as an InfDuration
  // wait would.
  if (d >= TimePoint::max() - a) return TimePoint::max();
  return a + d;
}

}  // namespace

const Clock& SystemClock() {
  static const SteadyClock clock;
  return clock;
}

double TokensFromDuration(Limit r, Duration d) {
  if (r <= 0) return 0;
  // Whole seconds and the rest are converted apart to keep precision: 1500 ms at rate 10 is (1 +
  // 0.5) x 10 = 15.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  double ns = double((d - secs).count());
  return (double(secs.count()) + ns / 1e9) * r;
}

Duration DurationFromTokens(Limit r, double tokens) {
  if (r <= 0) return InfDuration;
  double ns = tokens / r * 1e9;
  if (ns > 9223372036854775807.0) return InfDuration;
  return Duration(int64_t(ns));
}

// --- Reservation ---

Duration Reservation::DelayFrom(TimePoint t) const {
  if (!ok_) return InfDuration;
  if (time_to_act_ <= t) return Duration::zero();
  return time_to_act_ - t;
}

Duration Reservation::Delay() const {
  return lim_ ? DelayFrom(lim_->clock().Now()) : InfDuration;
}

void Reservation::Cancel() {
  if (lim_) CancelAt(lim_->clock().Now());
}

void Reservation::CancelAt(TimePoint t) {
  if (!ok_ || !lim_) return;
  std::lock_guard lock(lim_->mu_);
  // Nothing was taken at an infinite rate, and a reservation whose time has passed counts as used.
  if (lim_->limit_ == Inf || tokens_ == 0 || time_to_act_ < t) return;
  // Tokens that later reservations counted on stay taken.
  double restore = double(tokens_) -
                   TokensFromDuration(limit_, lim_->last_event_ - time_to_act_);
  // At rate 10, take two reservations of 5 due at 0.5 s and 1 s. Cancelling the first gives 5 - 10
  // x 0.5 = 0, so nothing returns; cancelling the second gives back all 5.
  if (restore <= 0) return;
  double tokens = lim_->advance(t) + restore;
  lim_->tokens_ = std::min(tokens, double(lim_->burst_));
  lim_->last_ = t;
  // Only the newest reservation moves the latest granted time back. The negated count yields a
  // negative duration: -5 tokens at rate 10 is -500 ms.
  if (time_to_act_ == lim_->last_event_) {
    Duration back = DurationFromTokens(limit_, double(-tokens_));
    TimePoint prev =
        back == InfDuration ? TimePoint::min() : time_to_act_ + back;
    if (prev >= t) lim_->last_event_ = prev;
  }
}

// --- Limiter ---

Limiter::Limiter(Limit r, int64_t burst, const Clock& clock)
    : clock_(clock), limit_(r), burst_(burst), tokens_(double(burst)) {}

Limit Limiter::GetLimit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int64_t Limiter::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

TimePoint Limiter::LastEvent() const {
  std::lock_guard lock(mu_);
  return last_event_;
}

// Callers hold mu_, which is not recursive, so this must not lock. A `t` before the last update
// earns nothing instead of a negative refill.
double Limiter::advance(TimePoint t) const {
  TimePoint last = last_;
  if (t < last) last = t;
  double tokens = tokens_ + TokensFromDuration(limit_, t - last);
  return std::min(tokens, double(burst_));
}

double Limiter::TokensAt(TimePoint t) const {
  std::lock_guard lock(mu_);
  return advance(t);
}

double Limiter::Tokens() const { return TokensAt(clock_.Now()); }

bool Limiter::Allow() { return AllowN(clock_.Now(), 1); }

bool Limiter::AllowN(TimePoint t, int64_t n) {
  return reserveN(t, n, Duration::zero()).ok_;
}

Reservation Limiter::Reserve() { return ReserveN(clock_.Now(), 1); }

Reservation Limiter::ReserveN(TimePoint t, int64_t n) {
  return reserveN(t, n, InfDuration);
}

Reservation Limiter::reserveN(TimePoint t, int64_t n, Duration max_wait) {
  std::lock_guard lock(mu_);
  Reservation r;
  r.lim_ = this;
  if (limit_ == Inf) {
    r.ok_ = true;
    r.tokens_ = n;
    r.time_to_act_ = t;
    return r;
  }
  double tokens = advance(t) - double(n);
  Duration wait = Duration::zero();
  if (tokens < 0) wait = DurationFromTokens(limit_, -tokens);
  // From an empty bucket at rate 100, 25 tokens leave -25 and a wait of 250 ms. A refused request
  // changes nothing, and AllowN() passes a zero max_wait, so it is granted only when no wait is
  // needed.
  bool ok = n <= burst_ && wait <= max_wait;
  r.ok_ = ok;
  r.limit_ = limit_;
  if (ok) {
    r.tokens_ = n;
    r.time_to_act_ = Add(t, wait);
    last_ = t;
    tokens_ = tokens;
    last_event_ = r.time_to_act_;
  }
  return r;
}

base::Status Limiter::Wait(const base::Context& ctx) { return WaitN(ctx, 1); }

base::Status Limiter::WaitN(const base::Context& ctx, int64_t n) {
  int64_t burst;
  Limit limit;
  {
    // Copying the values lets the lock go before reserveN() takes the same mutex.
    std::lock_guard lock(mu_);
    burst = burst_;
    limit = limit_;
  }
  if (n > burst && limit != Inf) {
    return base::Failf("rate: Wait(n={}) exceeds limiter's burst {}", n, burst);
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  TimePoint now = clock_.Now();
  Duration max_wait = InfDuration;
  if (auto deadline = ctx.Deadline()) {
    // The time left is measured on base::Clock, not clock_, and a deadline already past counts as
    // zero.
    max_wait =
        std::max(Duration::zero(), Duration(*deadline - base::Clock::now()));
  }
  Reservation r = reserveN(now, n, max_wait);
  if (!r.ok_) {
    return base::Failf("rate: Wait(n={}) would exceed context deadline", n);
  }
  Duration delay = r.DelayFrom(now);
  if (delay == Duration::zero()) return {};
  if (auto st = clock_.Sleep(ctx, delay); !st) {
    r.Cancel();
    return st;
  }
  return {};
}

void Limiter::SetLimit(Limit r) { SetLimitAt(clock_.Now(), r); }

void Limiter::SetLimitAt(TimePoint t, Limit r) {
  std::lock_guard lock(mu_);
  // Time passed so far must be credited at the old rate before the new one applies.
  catchUp(t);
  limit_ = r;
}

void Limiter::SetBurst(int64_t burst) { SetBurstAt(clock_.Now(), burst); }

void Limiter::SetBurstAt(TimePoint t, int64_t burst) {
  std::lock_guard lock(mu_);
  catchUp(t);
  burst_ = burst;
}

void Limiter::catchUp(TimePoint t) {
  tokens_ = advance(t);
  last_ = t;
}

}  // namespace cloudsdk::rate
