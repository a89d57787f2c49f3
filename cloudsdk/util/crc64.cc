/*
 * Computes a checksum that can be continued from call to call, using tables built at compile time.
 * Crc64Update folds in sixteen bytes per step by looking each one up in the table for its distance
 * from the block's end, then takes the remaining bytes singly through t[0].
 */
#include "cloudsdk/util/crc64.h"

#include <array>
#include <cstring>

namespace cloudsdk::util {

namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;  // ECMA-182, reflected
constexpr int kSlices = 16;

using Tables = std::array<std::array<uint64_t, 256>, kSlices>;

constexpr Tables MakeTables() {
  Tables t{};
  for (int i = 0; i < 256; ++i) {
    uint64_t c = uint64_t(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (int i = 0; i < 256; ++i) {
    for (int s = 1; s < kSlices; ++s) {
      uint64_t prev = t[s - 1][i];
      // Appends a zero byte to the previous slice's result, so t[s][i] stands for byte i followed
      // by s zero bytes.
      t[s][i] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only, as everything this tree runs on
}

}  // namespace

uint64_t Crc64Update(uint64_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto& t = kTables;
  // Undoes the closing inversion of the previous call; a start value of 0 becomes all ones.
  crc = ~crc;
  while (len >= 16) {
    uint64_t a = Load64(p) ^ crc;
    uint64_t b = Load64(p + 8);
    // The block's first byte has fifteen behind it, hence t[15]; the last has none, hence t[0].
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^
          t[12][(a >> 24) & 0xFF] ^ t[11][(a >> 32) & 0xFF] ^
          t[10][(a >> 40) & 0xFF] ^ t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^
          t[7][b & 0xFF] ^ t[6][(b >> 8) & 0xFF] ^ t[5][(b >> 16) & 0xFF] ^
          t[4][(b >> 24) & 0xFF] ^ t[3][(b >> 32) & 0xFF] ^
          t[2][(b >> 40) & 0xFF] ^ t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56];
    p += 16;
    len -= 16;
  }
  while (len--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace cloudsdk::util
