/*
 * Checks JSON parsing and dumping: failures come back as values instead of exceptions, nesting is
 * capped, ordered documents keep their key order, and the dump variants agree with one another.
 * The expected text is either a literal or the JSON library's own dump with broken UTF-8 replaced,
 * so exact bytes are compared.
 */
#include "base/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(JsonTest, ParseReportsErrorsWithoutThrowing) {
  EXPECT_EQ(ParseJson(R"({"a":1})").value()["a"], 1);
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded NUL bytes: "{}\0junk" is seven bytes long, so the parser sees
  // what follows the NUL and must refuse it.
  for (std::string_view bad :
       {""sv, "{"sv, "{\"a\":}"sv, "[1,]"sv, "nul"sv, "{}\0junk"sv, "0 \0"sv}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kInvalidArgument));
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(JsonTest, FirstValueIgnoresWhatFollows) {
  EXPECT_EQ(ParseFirstJson(R"({"a":[1,2]} trailing)").value()["a"].size(), 2u);
  EXPECT_FALSE(ParseFirstJson("{nope"));
  EXPECT_FALSE(ParseFirstJson(std::string(100'000, '[')));
}

TEST(JsonTest, RefusesDeepNestingBeforeBuildingIt) {
  auto nest = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly kMaxJsonDepth levels still parse; one level more is the first to be refused.
  EXPECT_TRUE(ParseJson(nest(kMaxJsonDepth, '[', ']')));
  for (const std::string& deep :
       {nest(kMaxJsonDepth + 1, '[', ']'), nest(100'000, '[', ']'),
        std::string(10 << 20, '['),  // unterminated: refused in one pass
        std::string("{\"a\":") + nest(100'000, '[', ']') + "}"}) {
    auto r = ParseOrderedJson(deep);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kInvalidArgument));
    EXPECT_THAT(r.error().message(), testing::HasSubstr("nested deeper"));
  }
  // Brackets inside strings, escaped quotes included, do not count.
  std::string in_string =
      "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  EXPECT_TRUE(ParseJson(in_string)) << in_string.substr(0, 20);
  // A string ending in escaped backslashes ends there; brackets after it
  // count again.
  std::string after = "[\"a\\\\\"," + nest(kMaxJsonDepth, '[', ']') + "]";
  // The outer bracket adds one level to the kMaxJsonDepth inside it, so this is over the limit
  // only if the string is seen to end.
  EXPECT_TRUE(JsonTooDeep(after));
  // Here the text is an escaped backslash and then an escaped quote, so the string stays open and
  // the 600 brackets are part of it.
  EXPECT_FALSE(JsonTooDeep("[\"a\\\\\\\"" + std::string(600, '[') + "\"]"));
}

TEST(JsonTest, OrderedKeepsKeyOrderAndDumpSurvivesBadUtf8) {
  auto j = ParseOrderedJson(R"({"z":1,"a":2})").value();
  EXPECT_EQ(DumpJson(j), R"({"z":1,"a":2})");
  // Neither byte can occur in UTF-8, and the library's default dump throws on them.
  Json bad = std::string("\xff\xfe");
  EXPECT_NO_THROW(DumpJson(bad));
}

TEST(JsonTest, DumpIsTheLibrarysCompactDumpOnEveryThread) {
  // Each thread reuses one serializer: a document must not see anything of
  // the one before it, a broken string included.
  const OrderedJson docs[] = {
      OrderedJson::parse(R"({"b":1,"a":[true,null,2.5,-0.0,1e300,"q\"\n"]})"),
      OrderedJson(std::string("\xC3\xA9\xFF\xE2\x82")),
      OrderedJson(std::string(600, '\x01')),
      OrderedJson::object(),
      OrderedJson(18446744073709551615u),
  };
  auto check = [&] {
    // The second round dumps the first document again after the broken strings, on a serializer
    // already used.
    for (int round = 0; round < 2; ++round) {
      for (const auto& d : docs) {
        EXPECT_EQ(
            DumpJson(d),
            d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        EXPECT_EQ(DumpJson(Json(d)),
                  Json(d).dump(-1, ' ', false,
                               nlohmann::json::error_handler_t::replace));
      }
    }
  };
  check();
  std::thread(check).join();
}

TEST(JsonTest, PrefixMatchesTheWholeDump) {
  std::string big(100'000, 'x');
  // In the array, the leading bracket and quote move this character to bytes 199 to 201, so
  // prefixes of 200 and 201 bytes end inside it.
  big.replace(197, 3, "\xE2\x82\xAC");  // a multi-byte character at the cut
  const OrderedJson values[] = {
      OrderedJson::parse(R"({"b":1,"a":[true,null,2.5,"q\"\n"],"c":{}})"),
      OrderedJson{{"data", big}, {"after", 1}},
      OrderedJson::array({big, big}),
      OrderedJson("\xC3\xA9\xFF tail"),
      OrderedJson(42),
  };
  for (const auto& v : values) {
    const std::string whole = DumpJson(v);
    for (size_t max : {0, 1, 5, 50, 199, 200, 201, 1000}) {
      EXPECT_EQ(DumpJsonPrefix(v, max), whole.substr(0, max)) << max;
    }
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(JsonTest, HTMLSafeDumpEscapesOnlyInsideStrings) {
  // U+2028 and U+2029 are escaped as well: JSON allows them raw, but JavaScript treats them as
  // line terminators.
  Json j = {{"a<b", "x>&y\xE2\x80\xA8z\xE2\x80\xA9"}, {"n", 1}};
  EXPECT_EQ(DumpJsonHTMLSafe(j),
            R"({"a\u003cb":"x\u003e\u0026y\u2028z\u2029","n":1})");
  OrderedJson o;
  o["z"] = "é<";
  o["a"] = true;
  EXPECT_EQ(DumpJsonHTMLSafe(o), R"({"z":"é\u003c","a":true})");
  EXPECT_EQ(DumpJsonHTMLSafe(o, 1),
            "{\n \"z\": \"é\\u003c\",\n \"a\": true\n}");
  EXPECT_EQ(EscapeHTMLInJson(R"("plain")"), R"("plain")");
}

}  // namespace
}  // namespace base
