// GoogleTest matchers for Result and Status, so a failing check prints the
// error's text:
//
//   EXPECT_THAT(ReadFile(p), IsOk());
//   EXPECT_THAT(ParseJson("1"), IsOkAndHolds(1));
//   EXPECT_THAT(ReadFile(missing), HasErrorKind(base::kNotFound));
//   EXPECT_THAT(Startup(bad), HasError(testing::HasSubstr("yaml")));
#pragma once

#include <gmock/gmock.h>

#include <utility>

#include "base/error.h"

namespace base::testing {

// gmock sets negation when the matcher is wrapped in Not, so the expectation reads correctly both
// ways.
MATCHER(IsOk, negation ? "is an error" : "is ok") {
  if (arg) return true;
  *result_listener << "error: " << arg.error().message();
  return false;
}

// The inner matcher may be a bare value such as 1, so describing it needs the held type; the
// unevaluated dereference names that type without a Result at hand.
MATCHER_P(IsOkAndHolds, value_matcher,
          "is ok and holds a value that " +
              ::testing::DescribeMatcher<decltype(*std::declval<arg_type>())>(
                  value_matcher)) {
  if (!arg) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  // Passing the listener on lets the inner matcher add its own explanation.
  return ::testing::ExplainMatchResult(value_matcher, *arg, result_listener);
}

MATCHER_P(HasError, message_matcher,
          "is an error whose text " +
              ::testing::DescribeMatcher<std::string>(message_matcher)) {
  // Success is ruled out first, because error() has meaning just for a failure.
  if (arg) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return ::testing::ExplainMatchResult(message_matcher, arg.error().message(),
                                       result_listener);
}

MATCHER_P(HasErrorKind, kind,
          std::string("is an error of kind \"") + std::string(kind.name) +
              "\"") {
  if (arg) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  // The text is already in the listener, so a wrong kind still shows which error came instead.
  return arg.error().Is(kind);
}

}  // namespace base::testing
