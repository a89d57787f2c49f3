/*
 * Checks query parsing, the writing of a parsed and changed query, and the different escape sets
 * for queries and path segments, including inputs that must be refused.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QueryTest, ParseAndSortedReencoding) {
  auto q = ParseQuery("workspace=w%201&b=2&a=x+y&a=z&bad=%zz&semi=1;2&flag");
  EXPECT_EQ(q["workspace"], std::vector<std::string>{"w 1"});
  EXPECT_EQ(q["a"], (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(q["flag"], std::vector<std::string>{""});
  // Uses contains because operator[] would insert the missing name and alter the encoding checked
  // below.
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_FALSE(q.contains("semi"));
  q["directory"] = {"/home/u/my dir&x"};
  EXPECT_EQ(
      EncodeQuery(q),
      "a=x+y&a=z&b=2&directory=%2Fhome%2Fu%2Fmy+dir%26x&flag=&workspace=w+1");
}

TEST(QueryTest, EscapingOfQueryAndPath) {
  const std::string_view in = "a b/c?d&e=f+g:h@i$j;k,l~m\xC3\xA9";
  EXPECT_EQ(QueryEscape(in),
            "a+b%2Fc%3Fd%26e%3Df%2Bg%3Ah%40i%24j%3Bk%2Cl~m%C3%A9");
  // Same input as above, yet here the blank becomes "%20" and "&=+:@$" stay.
  EXPECT_EQ(PathEscape(in), "a%20b%2Fc%3Fd&e=f+g:h@i$j%3Bk%2Cl~m%C3%A9");
  // One segment, never a step: dots alone are escaped, dots in a name kept.
  EXPECT_EQ(PathEscape(".."), "%2E%2E");
  EXPECT_EQ(PathEscape("."), "%2E");
  EXPECT_EQ(PathEscape("..."), "...");
  EXPECT_EQ(PathEscape("../../admin/wipe?all=1#"),
            "..%2F..%2Fadmin%2Fwipe%3Fall=1%23");
  // The explicit length of 8 carries the embedded NUL into the string.
  EXPECT_EQ(PathEscape(std::string("rt\0other", 8)), "rt%00other");
}

TEST(QueryTest, PathUnescape) {
  EXPECT_EQ(PathUnescape("/a%20b+c"), "/a b+c");
  // One escape lacks its second digit; the other has a letter that is not hex.
  EXPECT_FALSE(PathUnescape("/a%2").has_value());
  EXPECT_FALSE(PathUnescape("/a%g0").has_value());
}

}  // namespace
}  // namespace base
