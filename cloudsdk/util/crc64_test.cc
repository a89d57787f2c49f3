#include "cloudsdk/util/crc64.h"

#include <gtest/gtest.h>

#include <string>

namespace cloudsdk::util {
namespace {

// Bit-at-a-time reference, the polynomial's definition.
uint64_t Slow(std::string_view s) {
  uint64_t c = ~uint64_t(0);
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
  }
  return ~c;
}

TEST(Crc64, PublishedVectorsAndStreaming) {
  // The CRC-64/XZ check value and the empty input.
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);

  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
  for (size_t len : {1u, 15u, 16u, 17u, 31u, 255u, 1000u}) {
    std::string_view part(data.data(), len);
    EXPECT_EQ(Crc64(part), Slow(part)) << len;
  }
  // Fed in uneven pieces, as a body is read, it gives the same sum.
  Crc64Writer w;
  size_t at = 0;
  for (size_t piece : {3u, 100u, 17u, 880u}) {
    ASSERT_TRUE(w.Write(data.data() + at, piece).has_value());
    at += piece;
  }
  EXPECT_EQ(w.Sum64(), Crc64(data));
  w.Reset();
  EXPECT_EQ(w.Sum64(), 0u);
}

}  // namespace
}  // namespace cloudsdk::util
