/*
 * Makes a thousand UUIDs and checks the form of each, version digit and variant included, and that
 * none repeats.
 */
#include "base/random.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace base {
namespace {

TEST(RandomTest, UuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(RE2::FullMatch(
        id,
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace base
