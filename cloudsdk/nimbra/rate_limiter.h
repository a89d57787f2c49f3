// Bandwidth limiting of exclusive clients: a token bucket counted in bytes,
// hung on the read or write hooks of every connection of the client, so that
// each read or write of n bytes waits for n tokens before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "cloudsdk/rate/rate.h"

namespace cloudsdk::nimbra {

struct RateLimiter {
  int64_t Bandwidth = 0;  // bytes per second
  std::shared_ptr<rate::Limiter> Limiter;

  // Waits for `n` tokens; a chunk larger than the bucket passes at once.
  void LimitBandwidth(int64_t n) const;
};

inline constexpr int RateLimiterSlotRx = 0;  // downloads
inline constexpr int RateLimiterSlotTx = 1;  // uploads
inline constexpr int RateLimiterSlots = 2;
using RateLimiterArray =
    std::array<std::shared_ptr<RateLimiter>, RateLimiterSlots>;

// A bucket of 4 MiB (a 64th of the rate above 256 MiB/s) that starts empty,
// so the first bytes already wait for the refill.
std::shared_ptr<rate::Limiter> newTokenBucket(
    int64_t bytesPerSecond, const rate::Clock& clock = rate::SystemClock());

// The limiter for a configured rate in KiB per second.
std::shared_ptr<RateLimiter> newRateLimiter(
    int64_t kibPerSecond, const rate::Clock& clock = rate::SystemClock());

}  // namespace cloudsdk::nimbra
