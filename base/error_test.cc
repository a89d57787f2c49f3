/*
 * Checks that wrapping keeps kind and detail reachable, and that TRY hands an error on unchanged
 * or unpacks the value.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

Result<int> Parse(bool ok) {
  if (!ok) return Fail("bad number", &kInvalidArgument);
  return 7;
}

// TRY returns from this function when Parse fails, so the doubling runs only on a real value.
Result<int> Twice(bool ok) {
  TRY(int v, Parse(ok));
  return v * 2;
}

TEST(ErrorTest, WrapKeepsTextKindAndDetailAlongTheChain) {
  Error inner("boom", &kNotFound, std::make_shared<CodeDetail>(404));
  // The outer two errors have no kind or detail of their own; both are found by walking down to
  // `inner`.
  Error outer = Wrap(Wrap(inner, "read"), "load config");
  EXPECT_EQ(outer.message(), "load config: read: boom");
  EXPECT_TRUE(outer.Is(kNotFound));
  EXPECT_FALSE(outer.Is(kCanceled));
  ASSERT_NE(outer.As<CodeDetail>(), nullptr);
  EXPECT_EQ(outer.As<CodeDetail>()->code, 404);

  Error custom = WrapAs(inner, "custom text");
  // WrapAs does not add the cause's text by itself.
  EXPECT_EQ(custom.message(), "custom text");
  EXPECT_TRUE(custom.Is(kNotFound));
}

TEST(ErrorTest, TryPropagatesAndPasses) {
  EXPECT_EQ(Twice(true).value(), 14);
  auto r = Twice(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad number");
  EXPECT_TRUE(r.error().Is(kInvalidArgument));
}

}  // namespace
}  // namespace base
