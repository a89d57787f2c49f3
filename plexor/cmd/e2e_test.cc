// Drives real Chromium through the relay with a real CDP client; the driver
// lives in testing/node (see plexor_e2e.mjs).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "plexor/source_dir.h"

namespace plexor::cmd {
namespace {

namespace fs = std::filesystem;

// Runs the node driver against the built relay binary in a shell and judges the run from outside.
// Tools that are absent skip the test instead of failing it. The run passes when the driver exits
// with 0, its output holds PASS, and the scratch home and temporary folders are empty afterwards.
// The captured output is attached to the first two checks, so a failure shows what the driver
// printed.
TEST(PlexorEndToEnd, PlaywrightThroughRelayToChromium) {
  const char* src = std::getenv("KESTOV_SOURCE_DIR");
  if (!src) src = kPlexorSourceDir;
  const char* build = std::getenv("KESTOV_BUILD_DIR");
  if (!build) GTEST_SKIP() << "run through ctest";
  fs::path node_dir = fs::path(src) / "testing" / "node";
  fs::path chromium =
      std::getenv("CHROMIUM") ? std::getenv("CHROMIUM") : "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  if (!fs::exists(node_dir / "node_modules" / "playwright-core")) {
    GTEST_SKIP()
        << "testing/node/node_modules is absent (scripts/setup installs it)";
  }
  if (std::system("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed";
  // A home and temporary folder of the test's own: whatever the run leaves
  // there would have been left in the real ones.
  std::string tmpl = (fs::temp_directory_path() / "pxe-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so tmpl names a real folder only after this
  // call.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path scratch = tmpl;
  fs::create_directories(scratch / "h");
  fs::create_directories(scratch / "t");
  // The two assignments hold for the whole command, so processes started by the driver inherit
  // them. timeout ends the run after 240 s and kills it 5 s later if it is still there, which
  // keeps the read loop below from waiting forever on a stuck driver. Error output is merged so
  // that it reaches the failure message.
  std::string cmd =
      fmt::format("HOME='{}' TMPDIR='{}' timeout -k 5 240 node '{}' '{}' 2>&1",
                  (scratch / "h").string(), (scratch / "t").string(),
                  (node_dir / "plexor_e2e.mjs").string(),
                  (fs::path(build) / "bin" / "plexor").string());
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  // pclose gives a wait status, not an exit code. A run cut off by timeout exits non-zero and
  // fails here.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("PASS"), std::string::npos) << out;
  for (const char* dir : {"h", "t"}) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(scratch / dir)) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty())
        << dir << " keeps " << fmt::format("{}", fmt::join(left, ", "));
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace plexor::cmd
