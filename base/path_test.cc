/*
 * Runs CleanPath over a table of inputs and wanted results, among them the empty path and climbs
 * past the start or the root.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, CleanPath) {
  std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},
      {"./", "."},         {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"}, {"..", ".."},
      {"../x", "../x"},    {"a/../../x", "../x"},
      {"/../x", "/x"},     {"/", "/"},
      {"//a", "/a"},       {"a/..", "."},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace base
