#include "tallix/pkg/clearuuid/clearuuid.h"

#include <gtest/gtest.h>

#include <set>

namespace tallix::pkg::clearuuid {
namespace {

TEST(NewRandIDWithLengthTest, LengthAlphabetAndSpread) {
  EXPECT_EQ(NewRandIDWithLength(0), "");
  EXPECT_EQ(NewRandIDWithLength(-3), "");
  std::set<std::string> ids;
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewRandIDWithLength(8);
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
      seen.insert(c);
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2000u);  // 36^8 ids: a repeat here means no entropy
  EXPECT_EQ(seen.size(), 36u);   // every character is reachable
}

}  // namespace
}  // namespace tallix::pkg::clearuuid
