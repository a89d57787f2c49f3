/*
 * Checks the Host rule with pairs of header and listen address, then spot-checks the two helpers
 * beneath it.
 */
#include "base/host.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostTest, LoopbackHostRule) {
  struct Case {
    const char* header;
    const char* listen;
    bool allowed;
  } cases[] = {
      {"localhost", "127.0.0.1", true},
      {"LOCALHOST:8980", "127.0.0.1", true},
      {"127.0.0.1:19228", "127.0.0.1", true},
      {"127.8.9.10", "127.0.0.1", true},
      {"[::1]:19228", "127.0.0.1", true},
      {"[0:0:0:0:0:0:0:1]", "127.0.0.1", true},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1", true},
      {"localhost:", "127.0.0.1", true},
      {" localhost ", "127.0.0.1", true},
      // The listen address, however it is written.
      {"MyBox:8980", "mybox", true},
      {"[fe80::1]:80", "fe80::1", true},
      {"10.0.0.5:80", "10.0.0.5", true},
      {"10.0.0.5:80", "[10.0.0.6]", false},
      // Other names, and values that are no host at all.
      {"evil.example", "127.0.0.1", false},
      {"localhost.", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.evil.example", "127.0.0.1", false},
      {"128.0.0.1", "127.0.0.1", false},
      {"[::2]", "127.0.0.1", false},
      {"::1", "127.0.0.1", false},  // IPv6 needs its brackets
      {"[::1", "127.0.0.1", false},
      {"[::1]x", "127.0.0.1", false},
      {"localhost:80x", "127.0.0.1", false},
      {"127.1", "127.0.0.1", false},  // not dotted-quad
      {"", "127.0.0.1", false},
      {"", "", false},
  };
  // The message quotes both inputs so that an empty or space-padded row can be recognised.
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackHostAllowed(c.header, c.listen), c.allowed)
        << "'" << c.header << "' listening on '" << c.listen << "'";
  }
  // Called directly, so the letter case is handled here without HostName lowering it first.
  EXPECT_TRUE(IsLoopbackHost("LocalHost"));
  EXPECT_EQ(HostName("[::1]:80"), "::1");
  EXPECT_EQ(HostName("Example.COM:443"), "example.com");
}

}  // namespace
}  // namespace base
