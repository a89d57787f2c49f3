/*
 * Creates limiters that make a caller wait until enough byte tokens have accumulated.
 */
#include "cloudsdk/nimbra/rate_limiter.h"

namespace cloudsdk::nimbra {

std::shared_ptr<rate::Limiter> newTokenBucket(int64_t b,
                                              const rate::Clock& clock) {
  constexpr int64_t kMinBurst = 4194304;
  // Multiplying first keeps precision: 536870912 bytes per second gives 8388608, while 102400
  // gives 1600 and is raised to the minimum.
  int64_t burst = b * 4194304 / 268435456;
  if (burst < kMinBurst) burst = kMinBurst;
  // The AllowN call takes the whole burst at once, which leaves the bucket empty.
  auto lim = std::make_shared<rate::Limiter>(rate::Limit(b), burst, clock);
  (void)lim->AllowN(clock.Now(), burst);
  return lim;
}

std::shared_ptr<RateLimiter> newRateLimiter(int64_t kibPerSecond,
                                            const rate::Clock& clock) {
  auto r = std::make_shared<RateLimiter>();
  r->Bandwidth = kibPerSecond * 1024;
  r->Limiter = newTokenBucket(r->Bandwidth, clock);
  return r;
}

void RateLimiter::LimitBandwidth(int64_t n) const {
  (void)Limiter->WaitN(base::Context::Background(), n);
}

}  // namespace cloudsdk::nimbra
