#include "base/json/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonTest, ParseReportsErrorsWithoutThrowing) {
  EXPECT_EQ(ParseJson(R"({"a":1})").value()["a"], 1);
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kInvalidArgument));
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(JsonTest, OrderedKeepsKeyOrderAndDumpSurvivesBadUtf8) {
  auto j = ParseOrderedJson(R"({"z":1,"a":2})").value();
  EXPECT_EQ(DumpJson(j), R"({"z":1,"a":2})");
  Json bad = std::string("\xff\xfe");
  EXPECT_NO_THROW(DumpJson(bad));
}

}  // namespace
}  // namespace base
