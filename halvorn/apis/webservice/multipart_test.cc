/*
 * Checks the form reader from the outside, feeding it bodies in chosen piece sizes and comparing
 * the parts or the error that come back. Pieces plays the request body and hands out bounded
 * slices through the source callback; ReadAll opens a reader over it and alternates Next and Read
 * until the form ends or an error stops it. Tests that leave a part unread or call Text drive the
 * reader directly. Repeating a case with other piece sizes shows that the result doesn't depend on
 * where a read ends.
 */
#include "halvorn/apis/webservice/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/testing/result_matchers.h"

namespace halvorn::apis::webservice {
namespace {

using ::testing::HasSubstr;

// The delimiter becomes "\r\n--XyZ", 7 bytes, so the reader holds back up to 6 bytes that could
// begin one.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// A body handed out `piece` bytes at a time at most, counting what was read.
struct Pieces {
  std::string_view body;
  size_t piece;
  size_t read = 0;
  // The callback keeps a pointer to this object, so the Pieces must stay in place for as long as
  // the reader uses it.
  FormReader::Source Source() {
    return [this](char* buf, size_t size) -> base::Result<size_t> {
      // Once `read` reaches the body's size this is 0, which the reader takes as the end of the
      // body.
      const size_t n = std::min({size, piece, body.size() - read});
      std::memcpy(buf, body.data() + read, n);
      read += n;
      return n;
    };
  }
};

struct Got {
  FormPart head;
  std::string data;
};

// Every part of the form with its data, read in pieces of `step` bytes.
base::Result<std::vector<Got>> ReadAll(std::string_view type,
                                       std::string_view body, size_t piece,
                                       size_t step = 5) {
  Pieces in{body, piece};
  TRY(FormReader form, FormReader::Open(type, in.Source()));
  std::vector<Got> out;
  for (;;) {
    TRY(auto part, form.Next());
    if (!part) return out;
    Got got{*part, ""};
    for (;;) {
      char buf[64];
      // With the default step of 5, "sub/dir" takes at least two reads, so a part is also checked
      // across several calls.
      TRY(size_t n, form.Read(buf, std::min(step, sizeof buf)));
      if (n == 0) break;
      got.data.append(buf, n);
    }
    out.push_back(std::move(got));
  }
}

// However the body arrives, in one read or byte by byte, the parts are the
// same: delimiters split across reads, and look-alikes inside the data.
TEST(MultipartTest, ReadsFieldsAndFilesWithBaseNamesInAnyPieces) {
  // The second part puts filename before name, so the lookup of "name" must pass over the tail of
  // "filename". Its data holds "\r\n--Xy" and ends in "\r\n-", both of which begin like the
  // delimiter but are data. The third part has a blank line right after its delimiter, hence an
  // empty head.
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
      "sub/dir\r\n--XyZ\r\n"
      "content-disposition: form-data; filename=\"..\\\\up/a b.txt\"; "
      "name=file\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\n--Xy\r\nline2\r\n-\r\n--XyZ\r\n\r\n"
      "no head\r\n--XyZ--\r\nepilogue";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    auto parts = ReadAll(kType, body, piece);
    ASSERT_THAT(parts, base::testing::IsOk());
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].head.name, "path");
    EXPECT_EQ((*parts)[0].head.filename, "");
    EXPECT_EQ((*parts)[0].data, "sub/dir");
    EXPECT_EQ((*parts)[1].head.name, "file");
    EXPECT_EQ((*parts)[1].head.filename, "a b.txt");
    EXPECT_EQ((*parts)[1].data, "line1\r\n--Xy\r\nline2\r\n-");
    EXPECT_EQ((*parts)[2].head.name, "");
    EXPECT_EQ((*parts)[2].data, "no head");
  }
}

// A handler that wants only some parts reads only those: the rest is
// skipped as it passes, and nothing after the closing delimiter is read.
TEST(MultipartTest, SkipsWhatIsNotReadAndStopsAtTheEnd) {
  // Larger than the reader's 64 KiB read size, so skipping this part takes many refills.
  const std::string big(300'000, 'b');
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; "
      "name=\"skip\"; filename=\"x.bin\"\r\n\r\n" +
      big +
      "\r\n--XyZ\r\nContent-Disposition: form-data; "
      "name=\"keep\"\r\n\r\nv\r\n--XyZ--" +
      std::string(200'000, 'e');
  Pieces in{body, 4096};
  auto form = FormReader::Open(kType, in.Source());
  ASSERT_THAT(form, base::testing::IsOk());
  auto part = form->Next();
  ASSERT_THAT(part, base::testing::IsOk());
  EXPECT_EQ((*part)->filename, "x.bin");
  // Nothing of x.bin was read: Next itself has to run through its data to reach the following
  // part.
  part = form->Next();
  ASSERT_THAT(part, base::testing::IsOk());
  EXPECT_EQ((*part)->name, "keep");
  EXPECT_THAT(form->Text(), base::testing::IsOkAndHolds("v"));
  EXPECT_THAT(form->Next(), base::testing::IsOkAndHolds(std::nullopt));
  EXPECT_THAT(form->Next(), base::testing::IsOkAndHolds(std::nullopt));
  // The 200,000 bytes after the closing delimiter may be touched by read-ahead, but at least
  // 100,000 of them must stay unread.
  EXPECT_LT(in.read, body.size() - 100'000);
}

TEST(MultipartTest, ClosingDelimiterAloneIsAnEmptyForm) {
  EXPECT_THAT(ReadAll(kType, "--XyZ--", 1),
              base::testing::IsOkAndHolds(::testing::IsEmpty()));
}

TEST(MultipartTest, RefusesBadInput) {
  // 20,000 bytes of padding exceed the 16 KiB (16,384 bytes) allowed for a part's head, although
  // the form is otherwise complete.
  const std::string long_head =
      "--XyZ\r\nX-Pad: " + std::string(20'000, 'p') + "\r\n\r\nv\r\n--XyZ--";
  struct Case {
    std::string_view type;
    std::string_view body;
    std::string_view error;
  };
  // The cases follow the reader's path: Open refuses the first two, then come the search for the
  // first delimiter, the two bytes after it, the head and the data. In the "--XyZ+" case the first
  // part reads well and the error comes from the second Next.
  const Case cases[] = {
      {"text/plain", "--XyZ--", "isn't multipart/form-data"},
      {"multipart/form-data", "--XyZ--", "no multipart boundary param"},
      {kType, "no delimiter", "multipart: NextPart: EOF"},
      {kType, "--XyZ", "multipart: bad delimiter"},
      {kType, "--XyZ\r\nname: x\r\n", "multipart: truncated part header"},
      {kType, "--XyZ\r\n\r\ndata", "multipart: truncated part"},
      {kType, "--XyZ\r\n\r\ndata\r\n--XyZ+", "multipart: bad delimiter"},
      {kType, long_head, "multipart: part header too large"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{1} << 20}) {
      EXPECT_THAT(ReadAll(c.type, c.body, piece),
                  base::testing::HasError(HasSubstr(c.error)))
          << c.body.substr(0, 40) << " in pieces of " << piece;
    }
  }
}

// A plain field is kept only up to its bound.
TEST(MultipartTest, AFieldPastItsBoundIsRefused) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; "
      "name=\"path\"\r\n\r\n" +
      std::string(101, 'p') + "\r\n--XyZ--";
  // The field has 101 bytes: one over the first bound, exactly at the second, which must still be
  // accepted.
  for (size_t max : {size_t{100}, size_t{101}}) {
    Pieces in{body, 7};
    auto form = FormReader::Open(kType, in.Source());
    ASSERT_THAT(form, base::testing::IsOk());
    ASSERT_THAT(form->Next(), base::testing::IsOk());
    if (max == 100) {
      EXPECT_THAT(form->Text(max),
                  base::testing::HasError(::testing::Eq(
                      "multipart: field \"path\" is longer than 100 bytes")));
    } else {
      EXPECT_THAT(form->Text(max),
                  base::testing::IsOkAndHolds(std::string(101, 'p')));
    }
  }
}

}  // namespace
}  // namespace halvorn::apis::webservice
