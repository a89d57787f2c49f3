/*
 * Checks the UTF-8 helpers with tables of byte strings and expected results, and by encoding code
 * points and measuring what comes out. DecodeUtf8 and IsUnicodeSpace are not exercised here.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, SeqLen) {
  struct Case {
    std::string_view bytes;
    size_t want;
  } cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // emoji
      {"\xC0\xAF", 0},          // overlong slash
      {"\xE0\x80\xAF", 0},      // overlong, three bytes
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xE2\x82", 0},          // truncated
      {"\x80", 0},              // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8SeqLen(c.bytes, 0), c.want) << c.bytes.size();
  }
}

TEST(Utf8Test, AppendUtf8RoundTripsThroughSeqLen) {
  // Covers the encoded lengths 1, 2, 3, 4 and 4, ending at the highest code point.
  for (uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0x10FFFFu}) {
    std::string s;
    AppendUtf8(s, cp);
    EXPECT_EQ(Utf8SeqLen(s, 0), s.size()) << cp;
  }
}

TEST(Utf8Test, JsonQuotedIsAlwaysValid) {
  // Literals are split before a "b" that follows a hex escape, since the escape would otherwise
  // take it as another digit.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace base
