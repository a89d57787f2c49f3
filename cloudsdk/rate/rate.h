// A token-bucket limiter: a bucket of `burst` tokens refilled at `limit`
// tokens per second. Requests take tokens now (AllowN), reserve them for
// later (ReserveN) or wait for them (WaitN). The time source is injectable,
// so the limiter's timing can be checked without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace cloudsdk::rate {

// Events per second.
using Limit = double;
// The largest finite double: no limit at all.
inline constexpr Limit Inf = std::numeric_limits<double>::max();

using Duration = std::chrono::nanoseconds;
inline constexpr Duration InfDuration = Duration::max();
using TimePoint = std::chrono::steady_clock::time_point;

// Where the limiter reads the time and how WaitN sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Sleeps for `d` unless `ctx` ends first (its error then).
  virtual base::Status Sleep(const base::Context& ctx, Duration d) const = 0;
};

// The steady clock and a real timer.
const Clock& SystemClock();

class Limiter;

class Reservation {
 public:
  bool OK() const { return ok_; }
  // InfDuration when not granted; else the wait from `t`, at least 0.
  Duration DelayFrom(TimePoint t) const;
  Duration Delay() const;
  // Gives back the tokens that no later reservation has relied on.
  void CancelAt(TimePoint t);
  void Cancel();

  TimePoint TimeToAct() const { return time_to_act_; }
  int64_t Tokens() const { return tokens_; }

 private:
  friend class Limiter;
  bool ok_ = false;
  Limiter* lim_ = nullptr;
  int64_t tokens_ = 0;
  TimePoint time_to_act_{};
  Limit limit_ = 0;
};

class Limiter {
 public:
  // A full bucket of `burst` tokens.
  Limiter(Limit r, int64_t burst, const Clock& clock = SystemClock());
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  Limit GetLimit() const;
  int64_t Burst() const;
  double TokensAt(TimePoint t) const;
  double Tokens() const;

  bool Allow();
  bool AllowN(TimePoint t, int64_t n);
  Reservation Reserve();
  Reservation ReserveN(TimePoint t, int64_t n);
  base::Status Wait(const base::Context& ctx);
  base::Status WaitN(const base::Context& ctx, int64_t n);

  void SetLimit(Limit r);
  void SetLimitAt(TimePoint t, Limit r);
  void SetBurst(int64_t burst);
  void SetBurstAt(TimePoint t, int64_t burst);

  TimePoint LastEvent() const;
  const Clock& clock() const { return clock_; }

 private:
  friend class Reservation;
  // Tokens at `t` after the refill since `last_`, capped at the burst.
  double advance(TimePoint t) const;
  // Stores the refill up to `t` (under the lock).
  void catchUp(TimePoint t);
  Reservation reserveN(TimePoint t, int64_t n, Duration max_wait);

  const Clock& clock_;
  mutable std::mutex mu_;
  Limit limit_;
  int64_t burst_;
  double tokens_;
  TimePoint last_{};
  TimePoint last_event_{};
};

// Tokens earned in `d` at rate `r`; none for a rate of 0 or below.
double TokensFromDuration(Limit r, Duration d);
// Time needed for `tokens` at rate `r`; InfDuration when it never comes.
Duration DurationFromTokens(Limit r, double tokens);

}  // namespace cloudsdk::rate
