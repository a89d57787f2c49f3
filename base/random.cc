/*
 * Draws bytes from getrandom and shapes sixteen of them into the text of a UUID.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"

namespace base {

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // A signal came before any byte was delivered, so the same request is repeated; a short read
      // moves on instead.
      if (errno == EINTR) continue;
      std::fputs("fatal: system random source failed\n", stderr);
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // Replaces the high nibble: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122
  std::string h = HexEncode(std::string_view(reinterpret_cast<char*>(b), 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace base
