/*
 * Passes names and build numbers to correctWindowsProductName and pins build 22000 as the first
 * that turns a missing or "Windows 10" name into Windows 11, while a server name stays unchanged.
 */
#include "corbith/cmd/corbith/entry.h"

#include <gtest/gtest.h>

namespace corbith::cmd {
namespace {

TEST(ProductNameTest, Corrections) {
  struct Case {
    const char* name;
    int build;
    const char* want;
  } cases[] = {
      {"Windows 10 Pro", 22631, "Windows 11 Pro"},
      {"Windows 10 Pro", 19045, "Windows 10 Pro"},
      {"Windows 10", 22000, "Windows 11"},
      {"", 19045, "Windows 10"},
      {"", 22000, "Windows 11"},
      {"Windows Server 2022", 26100, "Windows Server 2022"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correctWindowsProductName(c.name, c.build), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corbith::cmd
