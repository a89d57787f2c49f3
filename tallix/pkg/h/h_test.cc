#include "tallix/pkg/h/h.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tallix::pkg::h {
namespace {

// Valid base64 of exactly `n` characters (n % 4 == 0).
std::string B64(size_t n) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[(i * 7) % 64]);
  return s;
}

std::string Abbrev(const std::string& s) {
  return s.substr(0, 20) + "...<base64:" + std::to_string(s.size() - 40) +
         " bytes>..." + s.substr(s.size() - 20);
}

TEST(AbbreviateBase64InBytesTest, OnlyLongQuotedBase64IsShortened) {
  std::string b99 = B64(96) + "AAA";  // 99 bytes, raw (unpadded) form
  std::string b120 = B64(120);
  std::string data = B64(200);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"" + b99 + "\"", "\"" + b99 + "\""},
      {"\"" + b120 + "\"", "\"" + Abbrev(b120) + "\""},
      {b120, b120},  // bare text outside quotes
      {R"({"img":"data:image/png;base64,)" + data + R"(","n":1,"k":"v"})",
       R"({"img":"data:image/png;base64,)" + data.substr(0, 20) +
           "...<base64:160 bytes>..." + data.substr(180) +
           R"(","n":1,"k":"v"})"},
      // An escaped quote does not end the string; the escape is not base64.
      {R"({"a":"x\"y",")" + b120 + "\"}",
       R"({"a":"x\"y",")" + Abbrev(b120) + "\"}"},
      // Unterminated string: copied as it is.
      {"{\"a\":\"" + b120, "{\"a\":\"" + b120},
      // A data URL without the base64 marker is kept.
      {"\"data:text/plain," + data + "\"", "\"data:text/plain," + data + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbbreviateBase64InBytes(c.in), c.want) << c.in;
  }
}

TEST(IsBase64StringTest, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {B64(96), false},  // shorter than 100
      {B64(100), true},
      {B64(98) + "==", true},  // padded
      {B64(99) + "=", true},
      {B64(102), true},         // unpadded, 2 spare characters
      {B64(101), false},        // one spare character never decodes
      {B64(100) + "=", false},  // padding where none belongs
      {B64(97) + "===", false},
      {B64(60) + "-_" + B64(60), false},  // URL alphabet
      {B64(60) + "\n" + B64(60), false},
      {"data:image/png;base64," + B64(80), true},
      {"data:" + std::string(50, 'm') + ";base64," + B64(50), true},
      {"data:" + std::string(50, 'm') + ";base64," + B64(49), false},
      {"data:image/png;base64," + B64(60) + "\n" + B64(60), false},
      {"data:image/png," + B64(120), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBase64String(c.in), c.want) << c.in;
  }
}

TEST(AbbreviateBase64Test, Table) {
  std::string b100 = B64(100);
  std::string data100 = B64(100);
  std::string url100 = "data:image/jpeg;base64," + data100;
  std::string data104 = B64(104);
  EXPECT_EQ(AbbreviateBase64(b100), b100);
  EXPECT_EQ(AbbreviateBase64(url100), url100);  // data part at most 100
  EXPECT_EQ(AbbreviateBase64("data:image/jpeg;base64," + data104),
            "data:image/jpeg;base64," + data104.substr(0, 20) +
                "...<base64:64 bytes>..." + data104.substr(84));
  EXPECT_EQ(AbbreviateBase64(B64(104)), Abbrev(B64(104)));
}

TEST(DecodeUnicodeTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(a\u003cb\u003E)", "a<b>"},
      {R"(\u4e2d\u6587)", "中文"},
      {R"(\U0001F600)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d\ude00)", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate halves
      {R"(\U00110000)", "\xEF\xBF\xBD"},                // beyond U+10FFFF
      {R"(\U80000000)", R"(\U80000000)"},               // not a 32-bit int
      {R"(\u12 \uZZZZ \U1234)", R"(\u12 \uZZZZ \U1234)"},
      {R"(\u000a)", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUnicode(c.in), c.want) << c.in;
}

TEST(LogTextFriendly2Test, TextCleanup) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  } cases[] = {
      {"hello\nworld", 0, "helloworld"},
      {"a\r\n\x01\x1f\x7f"
       "b\tc",
       0, "ab\tc"},  // tabs stay
      {"  \t padded \n ", 0, "padded"},
      {"\xC2\xA0 nbsp \xE3\x80\x80", 0, "nbsp"},  // Unicode spaces trimmed
      {"abcdefgh", 5, "abcde... (3 left)"},
      {"abcde", 5, "abcde"},
      {"h\xC3\xA9llo w\xC3\xB6rld", 3, "h\xC3\xA9l... (8 left)"},
      {"a\xFF\xFE"
       "b\xC3",
       0,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"\xED\xA0\x80", 0, "\xEF\xBF\xBD"},  // encoded surrogate is invalid
      {R"({"q":"a\u003cb"})", 0, R"({"q":"a<b"})"},
      // Escaped line breaks are not turned back into real ones.
      {R"(x\u000ay\u0009z)", 0, "x\\u000ay\tz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogTextFriendly2(c.in, c.max), c.want) << c.in;
  }
  std::vector<uint8_t> bytes = {'o', 'k', '\n', 0xFF};
  EXPECT_EQ(LogTextFriendly2(bytes, 0), "ok\xEF\xBF\xBD");
  EXPECT_EQ(MaxLogFriendlyLen.load(), 2048);
}

TEST(LogTextFriendly2Test, ValuesAreJsonEncoded) {
  std::string b = B64(120);
  nlohmann::json j = {{"html", "<b>"}, {"file", b}, {"n", 3}};
  EXPECT_EQ(LogTextFriendly2(j, MaxLogFriendlyLen),
            R"({"file":")" + Abbrev(b) + R"(","html":"<b>","n":3})");

  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = "x\ny";
  EXPECT_EQ(LogTextFriendly2(o, 0), R"({"z":1,"a":"x\ny"})");

  std::map<std::string, int> m = {{"k", 1}};
  EXPECT_EQ(LogTextFriendly2(m, 0), R"({"k":1})");
  EXPECT_EQ(LogTextFriendly2(42, 0), "42");
  EXPECT_EQ(LogTextFriendly2(nlohmann::json("a<b"), 0), "\"a<b\"");

  // Invalid UTF-8 inside a value does not make encoding fail.
  nlohmann::json bad = {{"s", std::string("a\xFF")}};
  EXPECT_EQ(LogTextFriendly2(bad, 0), "{\"s\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tallix::pkg::h
