// Start-up time to a listening socket and idle resident memory of the real
// halvorn binary. Usage: halvorn_startup_bench [runs]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/process/process.h"

namespace {

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  auto bin = testing_support::BinDir() / "halvorn";
  auto dir = testing_support::MakeTempDir("halvorn_bench_");
  std::vector<double> start_ms;
  std::vector<long> rss;
  for (int i = 0; i < runs; ++i) {
    int port = testing_support::FreePort();
    auto t0 = std::chrono::steady_clock::now();
    testing_support::Process p({bin.string(), "-port", std::to_string(port),
                                "-log-dir", "log", "-log-stdout=false"},
                               dir, dir / "out");
    // Poll the port tightly so the figure is the program's, not the poll's.
    if (!testing_support::WaitForPort(port, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1))) {
      std::fprintf(stderr, "halvorn did not listen:\n%s\n", p.Stderr().c_str());
      return 1;
    }
    start_ms.push_back(std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - t0)
                           .count());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss.push_back(RssKiB(p.pid()));
    p.Signal(SIGTERM);
    p.Wait(std::chrono::seconds(10));
  }
  std::sort(start_ms.begin(), start_ms.end());
  std::sort(rss.begin(), rss.end());
  std::printf(
      "runs=%d startup_ms p50=%.1f max=%.1f idle_rss_kib p50=%ld max=%ld\n",
      runs, start_ms[start_ms.size() / 2], start_ms.back(), rss[rss.size() / 2],
      rss.back());
  std::filesystem::remove_all(dir);
  return 0;
}
