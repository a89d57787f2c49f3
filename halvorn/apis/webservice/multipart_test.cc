#include "halvorn/apis/webservice/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/result_matchers.h"

namespace halvorn::apis::webservice {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

TEST(MultipartTest, ReadsFieldsAndFilesWithBaseNames) {
  std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
      "sub/dir\r\n--XyZ\r\n"
      "content-disposition: form-data; filename=\"..\\\\up/a b.txt\"; "
      "name=file\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\n--Xy\r\nline2\r\n--XyZ--\r\n";
  auto parts = ParseMultipart(kType, body);
  ASSERT_THAT(parts, base::testing::IsOk());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "path");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].data, "sub/dir");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "a b.txt");
  EXPECT_EQ((*parts)[1].data, "line1\r\n--Xy\r\nline2");
}

TEST(MultipartTest, ClosingDelimiterAloneIsAnEmptyForm) {
  EXPECT_THAT(ParseMultipart(kType, "--XyZ--"),
              base::testing::IsOkAndHolds(::testing::IsEmpty()));
}

TEST(MultipartTest, RefusesBadInput) {
  struct Case {
    std::string_view type;
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"text/plain", "--XyZ--", "isn't multipart/form-data"},
      {"multipart/form-data", "--XyZ--", "no multipart boundary param"},
      {kType, "no delimiter", "multipart: NextPart: EOF"},
      {kType, "--XyZ", "multipart: bad delimiter"},
      {kType, "--XyZ\r\nname: x\r\n", "multipart: truncated part header"},
      {kType, "--XyZ\r\n\r\ndata", "multipart: truncated part"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ParseMultipart(c.type, c.body),
                base::testing::HasError(::testing::HasSubstr(c.error)))
        << c.body;
  }
}

}  // namespace
}  // namespace halvorn::apis::webservice
