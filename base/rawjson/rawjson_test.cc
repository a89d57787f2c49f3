/*
 * Pins down the parser, its spans and the edits made at them by comparing exact text, so that a
 * shift in spacing or in one error column fails a test. The parsing cases feed literal documents
 * to Parse and look at keys, spans or a refusal. The editing cases mostly go through Set, which
 * parses, walks to an object, applies the change and parses the output again before the caller
 * compares it.
 */
#include "base/rawjson/rawjson.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace base::rawjson {
namespace {

// Sets `members` on the object at `path` (keys from the root) and returns
// the edited text, which must still be valid JSON.
std::string Set(std::string_view text, std::vector<std::string> path,
                std::vector<std::pair<std::string, std::string>> members) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc) << doc.error().message();
  const Value* v = &*doc;
  // Find's result is used unchecked, so each key in the path must exist. The pointer leads into
  // doc, which has to outlive it.
  for (const auto& k : path) v = &v->Find(k)->value;
  Edits edits(text);
  edits.SetMembers(*v, members);
  auto out = edits.Apply();
  EXPECT_TRUE(out);
  EXPECT_TRUE(Parse(*out)) << *out;
  return *out;
}

TEST(RawJsonTest, SpansAndUnescapedKeys) {
  std::string text = R"( {"a\u002eb": [1, "x", {"c": null}], "d": -1.5e3} )";
  auto doc = Parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(text.substr(doc->begin, doc->end - doc->begin),
            R"({"a\u002eb": [1, "x", {"c": null}], "d": -1.5e3})");
  const Member* ab = doc->Find("a.b");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->value.elements.size(), 3u);
  EXPECT_EQ(doc->Find("a"), nullptr);
  const Member* d = doc->Find("d");
  EXPECT_EQ(text.substr(d->value.begin, d->value.end - d->value.begin),
            "-1.5e3");
  // The surrogate pair combines to U+1F600: 0x10000 + (0x3D << 10) + 0x200, four bytes in UTF-8.
  EXPECT_EQ(Parse(R"({"\ud83d\ude00":1})")->members[0].key, "\xF0\x9F\x98\x80");
}

TEST(RawJsonTest, RefusesMalformedTextWithAPosition) {
  for (const char* bad : {"", "{", "{\"a\" 1}", "{\"a\":}", "[1 2]",
                          "{\"a\":1}x", "\"\x01\"", "01", "-", "1.", "1e",
                          "tru", "{'a':1}", "\"\\x\"", "/* open", "[1,,]"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON at line "))
        << bad;
  }
  // Lines and columns count from 1: two spaces, the quoted key, the colon and a space fill columns
  // 1 to 7.
  EXPECT_EQ(Parse("{\n  \"a\": ?\n}").error().message(),
            "invalid JSON at line 2, column 8: unexpected character '?'");
  // Hostile nesting is refused, not recursed into.
  EXPECT_FALSE(Parse(std::string(100000, '[')));
}

TEST(RawJsonTest, CommentsAndTrailingCommasOnlyWhenAllowed) {
  std::string text = "{\n  // note\n  \"a\": 1, /* b */\n  \"c\": [1,],\n}";
  EXPECT_TRUE(Parse(text));
  // Filled by position, so the order of the fields in ParseOptions matters; the two left out keep
  // their defaults.
  ParseOptions strict{false, false, 256};
  EXPECT_FALSE(Parse(text, strict));
  EXPECT_FALSE(Parse("[1,]", strict));
  EXPECT_TRUE(Parse("[1]", strict));
}

TEST(RawJsonTest, ReadsOnlyTheLevelsAskedForAndChecksWhatItSkips) {
  ParseOptions wire{.allow_comments = false,
                    .allow_trailing_commas = false,
                    .max_depth = 4,
                    .keep_depth = 1,
                    .check_utf8 = true};
  // The root, a's object, b's array and the object inside it make four levels, exactly max_depth.
  std::string text = R"({"a":{"b":[1,{"c":"\u00e9"}]},"k\"":"v\nw"})";
  auto doc = Parse(text, wire);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->members.size(), 2u);
  const Value& a = doc->members[0].value;
  EXPECT_EQ(SpanOf(text, a), R"({"b":[1,{"c":"\u00e9"}]})");
  EXPECT_TRUE(a.members.empty());  // checked and spanned, not kept
  EXPECT_EQ(doc->members[1].key, "k\"");
  EXPECT_EQ(Unquote(SpanOf(text, doc->members[1].value)), "v\nw");
  EXPECT_EQ(Unquote(R"("plain")"), "plain");
  EXPECT_EQ(Unquote(R"("\ud83d\ude00\/")"), "\xF0\x9F\x98\x80/");

  // What is skipped is still checked: syntax, UTF-8 and nesting. The limit
  // counts arrays and objects, not the scalars inside the deepest one.
  for (const char* bad :
       {R"({"a":{"b":[1,]}})", "{\"a\":[\"\xff\"]}", "{\"a\":[\"\xc0\xaf\"]}",
        R"({"a":[[[[]]]]})", R"({"a":{"b":"x)"}) {
    // The bytes C0 AF are an overlong form of the slash, which UTF-8 forbids.
    EXPECT_FALSE(Parse(bad, wire)) << bad;
  }
  EXPECT_TRUE(Parse(R"({"a":[[[1]]]})", wire));
  EXPECT_TRUE(Parse("{\"a\":[\"\xc3\xa9\"]}", wire));
  // Without the check, bytes pass as they are.
  EXPECT_TRUE(Parse("[\"\xff\"]"));
}

TEST(RawJsonTest, SetMembersFollowsTheObjectsLayout) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"a":1})", R"({"a":1,"b":2})"},
      {R"({"a": 1, "c": 3})", R"({"a": 1, "c": 3, "b": 2})"},
      {R"({ "a" : 1 })", R"({ "a" : 1, "b" : 2 })"},
      {R"({})", R"({"b": 2})"},
      {"{\n  \"a\": 1\n}", "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"{\n    \"a\": 1 // one\n}", "{\n    \"a\": 1,\n    \"b\": 2 // one\n}"},
      {"{\n  \"x\": {\n  }\n}", "{\n  \"x\": {\n    \"b\": 2\n  }\n}"},
      {R"({"a":1,})", R"({"a":1,"b":2,})"},
      {R"({"a":1,"b":"old","c":3})", R"({"a":1,"b":2,"c":3})"},
  };
  // Appended text goes directly after the last value: a comment or trailing comma that followed
  // that value ends up behind the new member. Only the case with an "x" key edits a nested object.
  for (const auto& c : cases) {
    std::vector<std::string> path;
    if (std::string_view(c.in).find("\"x\"") != std::string_view::npos)
      path = {"x"};
    EXPECT_EQ(Set(c.in, path, {{"b", "2"}}), c.want) << c.in;
  }
  EXPECT_EQ(Set(R"({"a":1})", {}, {{"a", "5"}, {"b", "6"}, {"c", "7"}}),
            R"({"a":5,"b":6,"c":7})");
  EXPECT_EQ(Set(R"({})", {}, {{"q\"k", "1"}}), R"({"q\"k": 1})");
}

TEST(RawJsonTest, OverlappingEditsAreRefused) {
  std::string text = R"({"a":{"b":1}})";
  auto doc = Parse(text);
  Edits edits(text);
  // The value of a spans [5, 12) and that of b spans [10, 11), so the second edit falls inside the
  // first.
  edits.Replace(doc->Find("a")->value, "1");
  edits.Replace(doc->Find("a")->value.Find("b")->value, "2");
  EXPECT_FALSE(edits.Apply());
}

}  // namespace
}  // namespace base::rawjson
