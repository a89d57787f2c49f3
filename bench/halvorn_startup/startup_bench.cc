// Start-up time to a listening socket and idle resident memory of the real
// halvorn binary.
// Usage: halvorn_startup_bench [runs] [binary...]
// Without binaries it measures the build's own halvorn. With several (say an
// older build beside this one) it alternates them round by round, so that
// each sees the same machine, and reports each one's min/median/max.
#include <signal.h>
#include <stdlib.h>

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

struct Figures {
  std::string bin;
  std::vector<double> start_ms;
  std::vector<long> rss;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs] [binary...]\n", argv[0]);
    return 2;
  }
  std::vector<Figures> all;
  for (int i = 2; i < argc; ++i) all.push_back({argv[i], {}, {}});
  if (all.empty())
    all.push_back({(testing_support::BinDir() / "halvorn"), {}, {}});
  auto dir = testing_support::MakeTempDir("halvorn_bench_");
  for (int i = 0; i < runs; ++i) {
    for (auto& f : all) {
      // Each binary keeps its own workspace from start to start.
      auto work = dir / std::to_string(&f - all.data());
      std::filesystem::create_directories(work);
      int port = testing_support::FreePort();
      auto t0 = std::chrono::steady_clock::now();
      testing_support::Process p({f.bin, "-port", std::to_string(port),
                                  "-log-dir", "log", "-log-stdout=false"},
                                 work, work / "out");
      // Poll the port tightly so the figure is the program's, not the poll's.
      if (!testing_support::WaitForPort(port, std::chrono::seconds(10),
                                        std::chrono::milliseconds(1))) {
        std::fprintf(stderr, "%s did not listen:\n%s\n", f.bin.c_str(),
                     p.Stderr().c_str());
        std::filesystem::remove_all(dir);
        return 1;
      }
      f.start_ms.push_back(std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - t0)
                               .count());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      f.rss.push_back(RssKiB(p.pid()));
      p.Signal(SIGTERM);
      p.Wait(std::chrono::seconds(10));
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  for (auto& f : all) {
    std::sort(f.start_ms.begin(), f.start_ms.end());
    std::sort(f.rss.begin(), f.rss.end());
    std::printf(
        "%s runs=%d startup_ms min=%.1f p50=%.1f max=%.1f idle_rss_kib "
        "p50=%ld max=%ld\n",
        f.bin.c_str(), runs, f.start_ms.front(),
        f.start_ms[f.start_ms.size() / 2], f.start_ms.back(),
        f.rss[f.rss.size() / 2], f.rss.back());
  }
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::filesystem::remove_all(dir);
  return 0;
}
