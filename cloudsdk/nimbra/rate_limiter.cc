#include "cloudsdk/nimbra/rate_limiter.h"

namespace cloudsdk::nimbra {

std::shared_ptr<RateLimiter> newRateLimiter(int64_t) { return nullptr; }

}  // namespace cloudsdk::nimbra
