// For tests: the 6-byte header a guest stream starts with, naming the
// destination a.b.c.d:port.
#pragma once

#include <cstdint>
#include <string>

namespace corbith::internal::hostrelay {

inline std::string header(uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                          uint16_t port) {
  return {char(a), char(b),         char(c),
          char(d), char(port >> 8), char(port & 0xff)};
}

}  // namespace corbith::internal::hostrelay
