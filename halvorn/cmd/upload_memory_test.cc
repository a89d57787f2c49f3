// Runs the real halvorn under many uploads at once and samples its peak.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/process/process.h"
#include "testing/skillsource/fake_skill_hosts.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using namespace std::chrono_literals;

// Concurrent curl imports of a 20 MB skill zip each leave halvorn's peak
// within the body budget (256 MiB) and 256 MiB more: neither the bodies nor
// the archives are held twice, and what is freed goes back to the system
// rather than staying with the threads that used it (left to glibc, the
// same load raised the peak by over a gigabyte).
TEST(HalvornUploadMemoryTest, ConcurrentImportsStayWithinTheBodyBudget) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  constexpr int kImports = 64;
  constexpr size_t kData = 20'000'000;
  constexpr int64_t kBoundKiB = (256 + 256) << 10;
  ts::RaiseDescriptorLimit(1024);
  ts::TempHome home("halvorn_uploads_");
  const fs::path& dir = home.dir();
  for (const char* d : {"ws", "zips", "out"}) fs::create_directories(dir / d);
  {
    // Bytes that do not compress, stored: each zip is as large as they are.
    const std::string data = ts::Noise(kData);
    for (int i = 0; i < kImports; ++i) {
      const std::string name = fmt::format("burst-{:02}", i);
      std::ofstream(dir / "zips" / (name + ".zip"), std::ios::binary)
          << ts::skillsource::MakeRawZip(
                 {{name + "/SKILL.md", ts::skillsource::SkillMd(name)},
                  {name + "/data.bin", data}});
    }
  }
  const int port = ts::FreePort();
  ts::Process halvorn(
      {(ts::BinDir() / "halvorn").string(), "-port", std::to_string(port),
       "-rererora-workspace-path", (dir / "ws").string(), "-log-dir",
       (dir / "log").string(), "-log-stdout=false"},
      dir, dir / "out");
  ASSERT_TRUE(ts::WaitForPort(port, 10s)) << halvorn.Stderr();
  std::this_thread::sleep_for(1s);  // the start's own work settles
  const int64_t before = ts::ResidentKiB(halvorn.pid());

  const std::string url =
      fmt::format("http://127.0.0.1:{}/w/default/skills/import/local", port);
  std::vector<std::unique_ptr<ts::Process>> curls;
  for (int i = 0; i < kImports; ++i) {
    const fs::path out = dir / "out" / std::to_string(i);
    fs::create_directories(out);
    curls.push_back(std::make_unique<ts::Process>(
        std::vector<std::string>{
            "/usr/bin/curl", "-sS", "-o", (out / "body").string(), "-w",
            "%{http_code}", "-F",
            fmt::format(
                "files=@{}",
                (dir / "zips" / fmt::format("burst-{:02}.zip", i)).string()),
            url},
        dir, out));
  }
  for (int i = 0; i < kImports; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(curls[i]->Wait(300s), 0) << curls[i]->Stderr();
    EXPECT_EQ(curls[i]->Stdout(), "200");
    auto body = nlohmann::json::parse(
        base::ReadFile(dir / "out" / std::to_string(i) / "body").value_or(""),
        nullptr, false);
    EXPECT_TRUE(body.is_object() && body.value("success", false)) << body;
  }
  const int64_t growth = ts::PeakResidentKiB(halvorn.pid()) - before;
  halvorn.Signal(SIGTERM);
  EXPECT_TRUE(halvorn.Wait(90s).has_value());
  EXPECT_LT(growth, kBoundKiB) << "KiB over " << before << " KiB before";
}

}  // namespace
