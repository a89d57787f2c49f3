/*
 * Checks the digest, encoding, id and time helpers, and the section reader, against fixed expected
 * values. Checksums are run over whole input, over input in pieces and over input that ends too
 * soon. One case writes a real file in the temporary directory to watch its position.
 */
#include "cloudsdk/util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace cloudsdk::util {
namespace {

// Covers both slash modes, reserved characters, a two-byte UTF-8 letter and empty input. The row
// with a NUL byte passes its length, because a plain literal would stop at the NUL.
TEST(SdkUriEncodeTest, Table) {
  struct {
    std::string in;
    bool slash;
    std::string out;
  } cases[] = {
      {"a/b c~", false, "a/b%20c~"},
      {"a/b c~", true, "a%2Fb%20c~"},
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"+*=&?#%!", true, "%2B%2A%3D%26%3F%23%25%21"},
      {"\xc3\xa9", false, "%C3%A9"},
      {std::string("\0\xff", 2), false, "%00%FF"},
      {"", true, ""},
  };
  for (auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.slash), c.out) << c.in;
}

TEST(SdkDigestTest, KnownVectors) {
  // RFC 4231 test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(
      HmacSha256Hex(std::string(131, '\xaa'),
                    "Test Using Larger Than Block-Size Key - Hash Key First"),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

  // Only the first 11 bytes, "hello world", may enter the hash; reading on into "EXTRA" would
  // change the result.
  BytesReader md5_in("hello worldEXTRA");
  auto md5 = CalculateContentMD5(md5_in, 11);
  ASSERT_TRUE(md5) << md5.error().message();
  EXPECT_EQ(*md5, "XrY7u+Ae7tCTyyK7j1rNww==");

  BytesReader crc_in("123456789");
  EXPECT_EQ(CalculateContentCrc32(crc_in, 9).value(), "3421780262");

  // The same nine digits in two writes must give the checksum of the single pass above, which
  // shows that state carries over.
  Crc32Writer w;
  ASSERT_TRUE(w.Write("1234", 4));
  ASSERT_TRUE(w.Write("56789", 5));
  EXPECT_EQ(w.Sum32(), 3421780262u);

  // CRC-32C (Castagnoli), fed in pieces, and its reset for a replay.
  Crc32cWriter c;
  ASSERT_TRUE(c.Write("1234", 4));
  ASSERT_TRUE(c.Write("56789", 5));
  EXPECT_EQ(c.Sum32(), 0xE3069283u);
  // Without the reset, the next write would continue from the first nine digits and give another
  // value.
  c.Reset();
  ASSERT_TRUE(c.Write("123456789", 9));
  EXPECT_EQ(c.Sum32(), 0xE3069283u);
}

TEST(SdkDigestTest, ShortReaderFails) {
  BytesReader in("abc");
  auto md5 = CalculateContentMD5(in, 10);
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error().message(), "calculate content-md5 occurs error: EOF");

  // A new reader is needed because the MD5 attempt has already used up the first one.
  BytesReader in2("abc");
  auto crc = CalculateContentCrc32(in2, 10);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().message(), "calculate content-crc32 occurs error: EOF");
  // The added text must not hide the cause: callers can still recognise the end of data by its
  // code.
  EXPECT_TRUE(crc.error().Is(base::kEof));
}

TEST(SdkDigestTest, Crc32FromFileRestoresPosition) {
  // The process id keeps test runs going on at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() /
              ("sdkcrc-" + std::to_string(::getpid()));
  auto f = File::Create(path.string()).value();
  ASSERT_TRUE(f->Write("xx123456789yy", 13));
  // Position 5 is neither the range's start, 2, nor its end, 11, so a missing restore would show.
  ASSERT_TRUE(f->Seek(5, Whence::kStart));
  EXPECT_EQ(CalculateContentCrc32FromFile(*f, 2, 9).value(), "3421780262");
  EXPECT_EQ(f->Seek(0, Whence::kCurrent).value(), 5);
  // Past the end: the error comes back and the position is still restored.
  EXPECT_FALSE(CalculateContentCrc32FromFile(*f, 10, 9));
  // From offset 10 only 3 of the 13 bytes remain, so the 9-byte read fails after the file has
  // moved.
  EXPECT_EQ(f->Seek(0, Whence::kCurrent).value(), 5);
  std::filesystem::remove(path);
}

TEST(SdkIdsAndTimeTest, UuidAndDates) {
  // The fixed 4 is the UUID version, and the digit from 8 to b carries the variant bits.
  std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 64; ++i) {
    std::string id = NewRequestId();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  }
  EXPECT_NE(NewUUID(), NewUUID());
  EXPECT_EQ(FormatISO8601Date(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatISO8601Date(1704164645), "2024-01-02T03:04:05Z");
  // The two clock reads can fall in different seconds, hence the tolerance.
  EXPECT_NEAR(double(NowUTCSeconds()), double(::time(nullptr)), 2.0);
}

TEST(SdkStreamsTest, SectionReaderReadsItsWindow) {
  auto src = std::make_shared<BytesReader>("0123456789");
  SectionReader s(src, 3, 4);
  char buf[16];
  auto all = ReadAll(s);
  EXPECT_EQ(all.value(), "3456");
  // Positions count from the window's start: 1 is source index 4, so three bytes, "456", are left
  // of "3456".
  EXPECT_EQ(s.Seek(1, Whence::kStart).value(), 1);
  ASSERT_EQ(s.Read(buf, sizeof buf).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "456");
  EXPECT_TRUE(IsEof(s.Read(buf, 1).error()));
  // Huge sizes cap at the largest position instead of overflowing.
  SectionReader big(src, 8, INT64_MAX);
  // Offset 8 plus INT64_MAX does not fit in 64 bits; with the cap, reading just runs to the end of
  // the source.
  EXPECT_EQ(ReadAll(big).value(), "89");
}

}  // namespace
}  // namespace cloudsdk::util
