#include "halvorn/apis/webservice/query.h"

#include <gtest/gtest.h>

namespace halvorn::apis::webservice {
namespace {

TEST(QueryTest, ParseAndSortedReencoding) {
  auto q = ParseQuery("workspace=w%201&b=2&a=x+y&a=z&bad=%zz&semi=1;2&flag");
  EXPECT_EQ(q["workspace"], std::vector<std::string>{"w 1"});
  EXPECT_EQ(q["a"], (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(q["flag"], std::vector<std::string>{""});
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_FALSE(q.contains("semi"));
  q["directory"] = {"/home/u/my dir&x"};
  EXPECT_EQ(
      EncodeQuery(q),
      "a=x+y&a=z&b=2&directory=%2Fhome%2Fu%2Fmy+dir%26x&flag=&workspace=w+1");
}

TEST(QueryTest, PathUnescape) {
  EXPECT_EQ(PathUnescape("/a%20b+c"), "/a b+c");
  EXPECT_FALSE(PathUnescape("/a%2").has_value());
  EXPECT_FALSE(PathUnescape("/a%g0").has_value());
}

}  // namespace
}  // namespace halvorn::apis::webservice
