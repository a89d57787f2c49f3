/*
 * Checks which text a coded error shows, and that its code and its cause's kind can be found after
 * wrapping.
 */
#include "halvorn/apis/webservice/error/api_error.h"

#include <gtest/gtest.h>

namespace halvorn::apis::webservice::error {
namespace {

TEST(APIErrorTest, TextPrefersMessageThenCause) {
  EXPECT_EQ(NewAPIError("C", "shown").message(), "shown");
  EXPECT_EQ(NewAPIError("C", "", base::Error("cause text")).message(),
            "cause text");
  EXPECT_EQ(NewAPIError("C", "").message(), "");
}

TEST(APIErrorTest, FoundThroughWrappingAndKeepsCauseKind) {
  base::Error cause("disk gone", &base::kIo);
  // The message is empty, so the text comes from the cause, and Wrap puts "import skill: " before
  // it.
  base::Error wrapped =
      base::Wrap(NewAPIError("SKILL_004", "", cause), "import skill");
  const APIError* api = wrapped.As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, "SKILL_004");
  EXPECT_EQ(api->Error(), "disk gone");
  // kIo belongs to the cause, below both the wrap and the coded error.
  EXPECT_TRUE(wrapped.Is(base::kIo));
  EXPECT_EQ(wrapped.message(), "import skill: disk gone");
}

}  // namespace
}  // namespace halvorn::apis::webservice::error
