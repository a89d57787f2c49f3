#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// What a peer sends stays on one log line; every other text is kept.
TEST(EscapeTest, EscapeControl) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"clean \u00e9 \u4e2d \u2014 \u201c\\n\u201d",
       "clean \u00e9 \u4e2d \u2014 \u201c\\n\u201d"},
      {"id\r\n2024-01-01T00:00:00.000\tERROR\tforged",
       "id\\r\\n2024-01-01T00:00:00.000\\tERROR\\tforged"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16),
       "nul\\x00esc\\x1b[31mdel\\x7f"},
      // NEL, the line and paragraph separators; a lone lead byte is kept.
      {"a\u0085b\u2028c\u2029d", "a\\u0085b\\u2028c\\u2029d"},
      {"cut\xc2", "cut\xc2"},
      {"cut\xe2\x80", "cut\xe2\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
    EXPECT_EQ(HasControl(c.in), c.in != c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
