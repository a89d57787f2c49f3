#include "corbith/internal/descriptors/budget.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corbith::internal::descriptors {
namespace {

// Whatever the limit, the shares together leave the rest of the process a
// quarter of it, and at least 64.
TEST(BudgetTest, SharesLeaveTheRestOfTheProcessItsReserve) {
  auto taken = [](const Budget::Bounds& b) {
    size_t n = 0;
    for (size_t s = 0; s < Budget::kShares; ++s)
      n += b.shares[s] * Budget::kCost[s];
    return n;
  };
  for (size_t limit = 0; limit <= (1 << 20); limit += 1 + limit / 7) {
    SCOPED_TRACE(limit);
    Budget::Bounds b = Budget::BoundsFor(limit);
    EXPECT_LE(taken(b) + std::max<size_t>(limit / 4, 64),
              std::max<size_t>(limit, 64));
    EXPECT_LE(b.files_per_connection, b[Budget::kNinePFiles]);
  }
  // Too small a limit for any.
  EXPECT_EQ(taken(Budget::BoundsFor(64)), 0u);
  // The usual limit: 256 kept, the rest shared out.
  Budget::Bounds usual = Budget::BoundsFor(1024);
  EXPECT_EQ(usual[Budget::kNinePConnections], 64u);
  EXPECT_EQ(usual[Budget::kNinePFiles], 256u);
  EXPECT_EQ(usual.files_per_connection, 128u);
  EXPECT_EQ(usual[Budget::kRelayConnections], 53u);
  EXPECT_EQ(usual[Budget::kDNSConnections], 64u);
  // The shares grow with the limit: from 4096 up, the DNS share holds the
  // 256 lookups the guest's forwarder makes at once.
  EXPECT_EQ(Budget::BoundsFor(4096)[Budget::kNinePConnections], 256u);
  EXPECT_EQ(Budget::BoundsFor(4096)[Budget::kDNSConnections], 256u);
}

// Relayed connections also hold kernel buffers: their share is what both
// the descriptors and the memory for those allow.
TEST(BudgetTest, RelayedConnectionsAlsoFitTheirKernelBuffers) {
  EXPECT_EQ(Budget::BoundsFor(1 << 20, 64 << 20)[Budget::kRelayConnections],
            (64u << 20) / Budget::kRelayKernelBytes);
  EXPECT_EQ(Budget::BoundsFor(1024, size_t{1} << 40)[Budget::kRelayConnections],
            53u);
  EXPECT_EQ(Budget::BoundsFor(1 << 20, 0)[Budget::kRelayConnections], 0u);
  // The other shares do not depend on it.
  EXPECT_EQ(Budget::BoundsFor(4096, 0)[Budget::kDNSConnections], 256u);
}

TEST(BudgetTest, EachShareIsTakenUpToItsBound) {
  Budget::Bounds bounds{
      .limit = 100, .shares = {2, 3, 1}, .files_per_connection = 2};
  Budget budget(bounds);
  EXPECT_TRUE(budget.Take(Budget::kRelayConnections));
  EXPECT_FALSE(budget.Take(Budget::kRelayConnections));
  // Other shares are not touched by a full one.
  EXPECT_TRUE(budget.Take(Budget::kNinePConnections));
  EXPECT_TRUE(budget.Take(Budget::kNinePConnections));
  EXPECT_FALSE(budget.Take(Budget::kNinePConnections));
  // Files: one connection's bound, then everyone's.
  EXPECT_TRUE(budget.TakeFile(0));
  EXPECT_TRUE(budget.TakeFile(1));
  EXPECT_FALSE(budget.TakeFile(2));
  EXPECT_TRUE(budget.TakeFile(0));
  EXPECT_FALSE(budget.TakeFile(0));
  EXPECT_EQ(budget.held(Budget::kNinePFiles), 3u);
  budget.Give(Budget::kRelayConnections);
  EXPECT_TRUE(budget.Take(Budget::kRelayConnections));
}

// One line per interval for each share, with a count of those not logged;
// one share's refusals neither silence nor count towards another's.
TEST(BudgetTest, RefusalsAreLoggedOnceInAWhileForEachShare) {
  Budget budget(Budget::BoundsFor(1024));
  budget.SetLogEvery(std::chrono::hours(1));
  size_t unlogged = 99;
  EXPECT_TRUE(budget.LogRefusal(Budget::kRelayConnections, &unlogged));
  EXPECT_EQ(unlogged, 0u);
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(budget.LogRefusal(Budget::kRelayConnections, &unlogged));
  EXPECT_TRUE(budget.LogRefusal(Budget::kNinePFiles, &unlogged));
  EXPECT_EQ(unlogged, 0u);
  budget.SetLogEvery(std::chrono::seconds(0));
  EXPECT_TRUE(budget.LogRefusal(Budget::kRelayConnections, &unlogged));
  EXPECT_EQ(unlogged, 5u);
  EXPECT_EQ(UnloggedNote(unlogged),
            "; 5 more refused since the last such line");
  EXPECT_EQ(UnloggedNote(0), "");
}

}  // namespace
}  // namespace corbith::internal::descriptors
