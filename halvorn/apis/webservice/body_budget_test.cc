#include "halvorn/apis/webservice/body_budget.h"

#include <gtest/gtest.h>

namespace halvorn::apis::webservice {
namespace {

using Load = BodyBudget::Load;

// Memory and file room are taken only while they fit, and spilled bytes
// count as memory too when the folder is in memory.
TEST(BodyBudgetTest, RoomIsTakenOnlyWhileItFits) {
  for (bool spill_in_memory : {false, true}) {
    SCOPED_TRACE(spill_in_memory);
    BodyBudget budget(100, 60, 1, spill_in_memory);
    EXPECT_TRUE(budget.TakeMemory(70));
    EXPECT_FALSE(budget.TakeMemory(31));
    EXPECT_TRUE(budget.TakeSpill(30));
    EXPECT_FALSE(budget.TakeSpill(31));
    EXPECT_EQ(budget.load(), (Load{spill_in_memory ? 100u : 70u, 30, 0}));
    // In memory, the spill took the rest of the memory.
    EXPECT_EQ(budget.TakeMemory(30), !spill_in_memory);
    budget.GiveSpill(30);
    budget.GiveMemory(spill_in_memory ? 70 : 100);
    // Files up to their bound.
    EXPECT_TRUE(budget.TakeFile());
    EXPECT_FALSE(budget.TakeFile());
    EXPECT_EQ(budget.load(), (Load{0, 0, 0, 1}));
    budget.GiveFile();
    EXPECT_EQ(budget.load(), Load{});
  }
}

// Memory given back goes to whichever waiters it fits, in the order they
// asked; one that does not fit keeps nobody waiting, and memory for one
// larger than the whole budget is granted once nothing else is held.
TEST(BodyBudgetTest, WaitersGetMemoryThatFitsThem) {
  BodyBudget budget(100, 0, 1, false);
  ASSERT_TRUE(budget.TakeMemory(90));
  int woken_large = 0, woken_small = 0, woken_alone = 0;
  BodyBudget::Waiter large, small, alone, fits;
  EXPECT_FALSE(budget.Wait(large, 60, [&] { ++woken_large; }));
  EXPECT_FALSE(budget.Wait(alone, 150, [&] { ++woken_alone; }));
  EXPECT_FALSE(budget.Wait(small, 20, [&] { ++woken_small; }));
  // Fits at once beside those that wait.
  EXPECT_TRUE(budget.Wait(fits, 10, [] {}));
  EXPECT_EQ(budget.load(), (Load{100, 0, 3}));
  budget.GiveMemory(30);  // 70 held: 20 fits, 60 not yet
  EXPECT_EQ(woken_small, 1);
  EXPECT_EQ(woken_large, 0);
  EXPECT_TRUE(budget.Granted(small));
  EXPECT_TRUE(budget.Cancel(small));
  budget.GiveMemory(50);  // 40 held
  EXPECT_EQ(woken_large, 1);
  EXPECT_TRUE(budget.Cancel(large));
  EXPECT_EQ(budget.load(), (Load{100, 0, 1}));
  budget.GiveMemory(100);
  EXPECT_EQ(woken_alone, 1);
  EXPECT_TRUE(budget.Cancel(alone));
  EXPECT_EQ(budget.load(), (Load{150, 0, 0}));
  budget.GiveMemory(150);
  EXPECT_EQ(budget.load(), Load{});
}

// A waiter that goes away stops waiting, and gives back memory granted
// to it meanwhile; closing wakes those waiting without memory.
TEST(BodyBudgetTest, WaitsEndByLeavingOrClosing) {
  BodyBudget budget(100, 0, 1, false);
  ASSERT_TRUE(budget.TakeMemory(100));
  {
    BodyBudget::Waiter gone, granted;
    EXPECT_FALSE(budget.Wait(gone, 50, [] {}));
    EXPECT_FALSE(budget.Wait(granted, 50, [] {}));
    budget.GiveMemory(50);
    EXPECT_TRUE(budget.Granted(gone));
    EXPECT_EQ(budget.load(), (Load{100, 0, 1}));
  }
  EXPECT_EQ(budget.load(), (Load{50, 0, 0}));
  ASSERT_TRUE(budget.TakeMemory(50));
  BodyBudget::Waiter closed;
  int woken = 0;
  EXPECT_FALSE(budget.Wait(closed, 10, [&] { ++woken; }));
  budget.Close();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(budget.Cancel(closed));
  budget.GiveMemory(100);
  BodyBudget::Waiter late;
  EXPECT_FALSE(budget.Wait(late, 10, [] {}));
  EXPECT_EQ(budget.load(), Load{});
}

}  // namespace
}  // namespace halvorn::apis::webservice
