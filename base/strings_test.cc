/*
 * Exercises the text helpers in two ways. Tables and single calls compare returned values at run
 * time, while concepts and static_asserts settle at compile time which argument types the
 * view-returning helpers accept, so a wrongly accepted temporary stops the build instead of
 * failing a test. The inputs lean on the edges: empty text, embedded control bytes, and bytes that
 * are not UTF-8.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringsTest, Basics) {
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n"), "");
  EXPECT_EQ(ToLower("AbC-1"), "abc-1");
  EXPECT_EQ(ToUpper("warning"), "WARNING");
  EXPECT_TRUE(EqualFold("Text/Event-Stream", "text/event-stream"));
  EXPECT_TRUE(
      ContainsFold("Application/JSON; charset=utf-8", "application/json"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // U+3000 separates just as a tab does, and the runs at both ends yield no empty piece, unlike
  // Split above, which keeps the one between two commas.
  EXPECT_EQ(Fields(" 0\t9\u3000 *  "),
            (std::vector<std::string_view>{"0", "9", "*"}));
  EXPECT_TRUE(Fields(" \u00a0").empty());
  EXPECT_EQ(Join({"a", "b"}, "/"), "a/b");
  EXPECT_EQ(ReplaceAll("a\\b\\c", "\\", "/"), "a/b/c");
}

// The helpers that return views into their argument refuse a temporary
// string, whose bytes are gone by the next statement.
template <typename T>
concept Trimmable = requires(T&& t) {
  // Forwarding restores the value category held in T: a plain std::string arrives as an rvalue and
  // picks the deleted overload, which makes the expression invalid and the concept false.
  TrimSpace(std::forward<T>(t));
};
template <typename T>
concept UnicodeTrimmable = requires(T&& t) {
  TrimUnicodeSpace(std::forward<T>(t));
};
template <typename T>
concept Splittable = requires(T&& t) {
  Fields(std::forward<T>(t));
};
// The const form counts too, since TemporaryString strips const before it compares.
static_assert(!Trimmable<std::string> && !Trimmable<const std::string>);
static_assert(!UnicodeTrimmable<std::string> && !Splittable<std::string>);
// For an lvalue the template parameter deduces to a reference type, which is not std::string, so
// the deleted overload drops out.
static_assert(Trimmable<std::string&> && Trimmable<const std::string&>);
static_assert(Trimmable<std::string_view> && Trimmable<const char*>);
static_assert(UnicodeTrimmable<const std::string&> &&
              Splittable<const std::string&>);

TEST(StringsTest, StripControl) {
  struct Case {
    // Held as std::string because one row embeds a NUL: its explicit length of 11 covers ten
    // written characters and the literal's terminator, so two NULs have to go.
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"clean text \u00e9", "clean text \u00e9"},
      {std::string("ti\r\ntle\0x\x7f", 11), "titlex"},
      {"\ttab first", "tab first"},
      {"last\n", "last"},
      {"\r\n\x1f\x7f", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripControl(c.in), c.want) << c.in;
}

TEST(StringsTest, HttpTokensAndCanonicalHeaderKeys) {
  struct Case {
    std::string in;
    bool token;
    std::string canonical;
  } cases[] = {
      {"content-type", true, "Content-Type"},
      {"x-REQUEST-id", true, "X-Request-Id"},
      {"GET", true, "Get"},
      {"a!#$%&'*+-.^_`|~9", true, "A!#$%&'*+-.^_`|~9"},
      {"", false, ""},
      {"bad name", false, "bad name"},  // not a token: kept as given
      {"x:y", false, "x:y"},
      {"caf\xc3\xa9", false, "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHttpToken(c.in), c.token) << c.in;
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.canonical) << c.in;
  }
}

TEST(StringsTest, TrimUnicodeSpace) {
  // The last row spells U+3000 as its three raw bytes and is trimmed; the row before it has just
  // the first two, which must stay.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\u3000\u00a0 a b\t\u2029", "a b"},
      {"\u200a\u0085", ""},
      {"\u3000\u65e5\u3000", "\u65e5"},  // CJK inside stays
      // A byte that is not UTF-8 is no white space, and a truncated
      // ideographic space at the end is not trimmed.
      {" \xff ", "\xff"},
      {" x\xe3\x80", "x\xe3\x80"},
      {"\u00a0\xe3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
