/*
 * Checks the pure name rules with fixed inputs; no console, storage or file is involved.
 */
#include "halvorn/apis/service/share/share.h"

#include <gtest/gtest.h>

namespace halvorn::apis::service::share {
namespace {

TEST(ShareNames, SafeFilename) {
  // Covers runs of unsafe characters, both separators, drive prefixes and names that clean to
  // nothing.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Report (final).pdf", "My_Report_final_.pdf"},
      {"\xe4\xb8\xad\xe6\x96\x87.pdf", ".pdf"},  // two CJK characters
      {"...", ""},
      {"  C:\\Users\\me\\notes.txt ", "notes.txt"},
      {"/home/me/..hidden..", "hidden"},
      {"D:report.md", "report.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFilename(c.in), c.want) << c.in;
}

TEST(ShareNames, SafePathSegmentNeverLeavesItsSegment) {
  // "unknown" is expected wherever nothing usable remains, so a key never gets an empty segment.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unknown"},     {"   ", "unknown"},
      {"..", "unknown"},   {"../../etc", "etc"},
      {"a/b\\c", "a_b_c"}, {"\xe4\xb8\xad", "unknown"},
      {"_.u-1.", "u-1"},   {"shares/team-a", "shares_team-a"},
  };
  for (const auto& c : cases) EXPECT_EQ(safePathSegment(c.in), c.want) << c.in;
}

TEST(ShareNames, KeyRootAndAddress) {
  // Only the outer blanks and slashes go; the inner slash stays at this stage.
  EXPECT_EQ(resolveObjectKeyRoot(" /shares/team-a/ ", "abc", "acct"),
            "shares/team-a");
  // A lone slash counts as no prefix, so the session id is used.
  EXPECT_EQ(resolveObjectKeyRoot(" / ", " abc ", "acct"), "abc");
  EXPECT_EQ(resolveObjectKeyRoot("", "", "acct"), "acct");
  EXPECT_EQ(stovikObjectURL("b", "k/x"), "stovik:/b/k/x");
}

}  // namespace
}  // namespace halvorn::apis::service::share
