/*
 * Runs known texts through both Base64 variants in both directions, checks hex and hash values,
 * then feeds each decoder texts it must refuse.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EncodingTest, RoundTripsAndKnownVectors) {
  struct {
    // The last case yields indexes 62 and 63, the two places where the alphabets differ.
    std::string raw, std, url;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64Decode(c.std), c.raw);
    EXPECT_EQ(Base64URLDecode(c.url), c.raw);
  }
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(EncodingTest, StrictDecodingRejectsMalformedInput) {
  // "Zh==" has valid characters and padding but leaves a nonzero bit after its one byte.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!", "====="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"Zg==", "Zg=", "+/8", "Z", "Zh"}) {
    EXPECT_EQ(Base64URLDecode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace base
