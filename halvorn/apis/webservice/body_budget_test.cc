#include "halvorn/apis/webservice/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace halvorn::apis::webservice {
namespace {

using Place = BodyBudget::Place;

// Whole places are granted first come, first served: a small request that
// would fit does not pass one waiting ahead of it, and every place given
// back (or shrunk) lets the line move on.
TEST(BodyBudgetTest, PlacesAreGrantedInTheOrderAskedFor) {
  BodyBudget budget(100);
  std::vector<int> woken;
  Place a, b, c, d;
  EXPECT_TRUE(budget.Take(a, 70, [] {}));
  EXPECT_FALSE(budget.Take(b, 50, [&] { woken.push_back(2); }));
  EXPECT_FALSE(budget.Take(c, 10, [&] { woken.push_back(3); }));
  EXPECT_EQ(budget.Load(), (std::pair<uint64_t, size_t>{70, 2}));
  EXPECT_TRUE(budget.Contended());

  a.Shrink(40);  // 40 + 50 fit; then 10 more
  EXPECT_EQ(woken, (std::vector<int>{2, 3}));
  EXPECT_TRUE(b.granted());
  EXPECT_EQ(budget.Load(), (std::pair<uint64_t, size_t>{100, 0}));

  // One larger than the whole budget waits until no other holds a place.
  EXPECT_FALSE(budget.Take(d, 250, [&] { woken.push_back(4); }));
  a.Give();
  b.Give();
  EXPECT_EQ(woken.size(), 2u);
  c.Give();
  EXPECT_EQ(woken.back(), 4);
  EXPECT_EQ(d.bytes(), 250u);
  d.Give();
  EXPECT_EQ(budget.Load(), (std::pair<uint64_t, size_t>{0, 0}));
}

// Growing never waits and never jumps the line: a step that does not fit,
// or that others wait ahead of, is refused with nothing taken.
TEST(BodyBudgetTest, GrowingTakesOnlyFreeRoomNobodyWaitsFor) {
  BodyBudget budget(100);
  Place grown, whole, waiting;
  EXPECT_TRUE(budget.Grow(grown, 30));
  EXPECT_TRUE(budget.Grow(grown, 30));
  EXPECT_FALSE(budget.Grow(grown, 50));
  EXPECT_EQ(grown.bytes(), 60u);

  EXPECT_TRUE(budget.Take(whole, 30, [] {}));
  EXPECT_FALSE(budget.Take(waiting, 20, [] {}));
  EXPECT_FALSE(budget.Grow(grown, 5));  // room for it, but one waits
  EXPECT_EQ(budget.Load(), (std::pair<uint64_t, size_t>{90, 1}));

  grown.Shrink(10);
  EXPECT_TRUE(waiting.granted());
  EXPECT_EQ(budget.Load(), (std::pair<uint64_t, size_t>{60, 0}));
}

// A handler that wants a body whole waits on its own thread until there is
// room, giving back what it held first; closing wakes it without a place.
TEST(BodyBudgetTest, WaitersAreWokenByRoomOrByClosing) {
  BodyBudget budget(100);
  Place held, grown;
  ASSERT_TRUE(budget.Take(held, 80, [] {}));
  ASSERT_TRUE(budget.Grow(grown, 20));
  auto got =
      std::async(std::launch::async, [&] { return budget.Wait(grown, 50); });
  while (budget.Load().second != 1) std::this_thread::yield();
  EXPECT_EQ(budget.Load().first, 80u) << "the grown steps went back";
  held.Give();
  EXPECT_TRUE(got.get());
  EXPECT_EQ(grown.bytes(), 50u);

  Place other;
  ASSERT_TRUE(budget.Take(other, 40, [] {}));
  auto refused =
      std::async(std::launch::async, [&] { return budget.Wait(held, 60); });
  while (budget.Load().second != 1) std::this_thread::yield();
  budget.Close();
  EXPECT_FALSE(refused.get());
  EXPECT_FALSE(budget.Grow(other, 1));
  EXPECT_FALSE(budget.Take(held, 1, [] {}));
}

}  // namespace
}  // namespace halvorn::apis::webservice
