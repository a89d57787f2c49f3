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
  EXPECT_EQ(Join({"a", "b"}, "/"), "a/b");
  EXPECT_EQ(ReplaceAll("a\\b\\c", "\\", "/"), "a/b/c");
  EXPECT_EQ(StripControl(std::string("ti\r\ntle\0x\x7f", 11)), "titlex");
}

}  // namespace
}  // namespace base
