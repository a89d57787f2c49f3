/*
 * Checks that the first caller owns the checker, that Detach frees it for the next one, and that
 * the macro aborts elsewhere.
 */
#include "base/sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(SequenceCheckerTest, BindsToTheFirstThreadUntilDetached) {
  SequenceChecker checker;
  bool other = true;
  // The join makes the write to other visible before it is read.
  std::thread([&] { other = checker.CalledOnValidSequence(); }).join();
  EXPECT_TRUE(other);  // bound to that thread now
  EXPECT_FALSE(checker.CalledOnValidSequence());
  checker.Detach();
  EXPECT_TRUE(checker.CalledOnValidSequence());
  std::thread([&] { other = checker.CalledOnValidSequence(); }).join();
  EXPECT_FALSE(other);
}

#ifndef NDEBUG
TEST(SequenceCheckerDeathTest, TheMacroStopsADebugBuildOffTheSequence) {
  SequenceChecker checker;
  DCHECK_CALLED_ON_VALID_SEQUENCE(checker);
  // The abort happens in a child process, so the test itself carries on.
  EXPECT_DEATH(
      std::thread([&] { DCHECK_CALLED_ON_VALID_SEQUENCE(checker); }).join(),
      "called off its sequence");
}
#endif

}  // namespace
}  // namespace base
