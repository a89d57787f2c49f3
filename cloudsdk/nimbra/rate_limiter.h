// Seam for bandwidth limiting of exclusive clients. The token-bucket limiter
// itself is not built yet: newRateLimiter returns null, and a client whose
// configuration asks for a rate is refused rather than silently left
// unthrottled.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace cloudsdk::nimbra {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Bytes per second.
  virtual int64_t Bandwidth() const = 0;
  // Waits until `n` bytes may pass.
  virtual void LimitBandwidth(int64_t n) = 0;
};

inline constexpr int RateLimiterSlotRx = 0;  // downloads
inline constexpr int RateLimiterSlotTx = 1;  // uploads
inline constexpr int RateLimiterSlots = 2;
using RateLimiterArray =
    std::array<std::shared_ptr<RateLimiter>, RateLimiterSlots>;

// The limiter for a configured rate in KiB per second; null while bandwidth
// limiting is not available.
std::shared_ptr<RateLimiter> newRateLimiter(int64_t kibPerSecond);

}  // namespace cloudsdk::nimbra
