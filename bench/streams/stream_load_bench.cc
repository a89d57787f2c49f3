// Many open event streams against the real halvorn binary, and what short
// requests see meanwhile.
// Usage: stream_load_bench [streams] [rounds] [binary...]
// For each binary (say an older build beside this one, alternating round by
// round so that each sees the same machine), it opens `streams` (1,100)
// connections to GET /rererora/scheduler/event, without a body and then with
// a 64 KiB body each, counts the streams answered, and while they stay open
// times GET /health and a small POST (the hub's test broadcast) one after
// the other (a request unanswered within 15 s counts as such), and samples
// the program's threads and memory. It prints
// min/median/max of each and the load average. Each binary keeps its own
// temporary workspace, removed at the end.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bench/streams/load.h"
#include "testing/process/process.h"

namespace {

using namespace bench::streams;
using namespace std::chrono_literals;

struct Figures {
  std::string bin;
  int answered = 0;  // streams with their head, summed over rounds
  int opened = 0;
  int failed = 0;  // short requests without an answer within 15 s
  Spread health_ms, post_ms, threads, rss_mib, hwm_mib, idle_threads;
};

void Round(Figures& f, const std::filesystem::path& work, int streams,
           bool with_body) {
  int port = testing_support::FreePort();
  std::filesystem::create_directories(work / "home");
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "home" / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "home" / "config").c_str(), 1);
  testing_support::Process p({f.bin, "-port", std::to_string(port), "-log-dir",
                              "log", "-log-stdout=false"},
                             work, work / "out");
  if (!testing_support::WaitForPort(port, 30s)) {
    std::fprintf(stderr, "%s did not listen\n", f.bin.c_str());
    return;
  }
  const std::string body(64 * 1024, 'b');
  std::string open =
      "GET /rererora/scheduler/event HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  open += with_body ? "Content-Length: 65536\r\n\r\n" + body : "\r\n";
  std::vector<base::Fd> held;
  for (int i = 0; i < streams; ++i) {
    base::Fd fd(Connect(port));
    if (fd.valid() && SendAll(fd.get(), open)) held.push_back(std::move(fd));
  }
  const auto until = Clock::now() + 10s;
  for (auto& fd : held) {
    f.answered += ReadUntil(fd.get(), "\r\n\r\n", until).find("\r\n\r\n") !=
                  std::string::npos;
    ++f.opened;
  }
  const std::string health =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string small_body = R"({"type":"bench"})";
  const std::string post =
      "POST /global/hub-test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(small_body.size()) + "\r\n\r\n" + small_body;
  for (int i = 0; i < 10; ++i) {
    double h = TimeRequest(port, health);
    double q = TimeRequest(port, post);
    if (h < 0)
      ++f.failed;
    else
      f.health_ms.v.push_back(h);
    if (q < 0)
      ++f.failed;
    else
      f.post_ms.v.push_back(q);
    f.threads.v.push_back(static_cast<double>(Status(p.pid(), "Threads")));
    std::this_thread::sleep_for(100ms);
  }
  f.rss_mib.v.push_back(static_cast<double>(Status(p.pid(), "VmRSS")) / 1024);
  f.hwm_mib.v.push_back(static_cast<double>(Status(p.pid(), "VmHWM")) / 1024);
  held.clear();
  std::this_thread::sleep_for(2s);
  f.idle_threads.v.push_back(static_cast<double>(Status(p.pid(), "Threads")));
  p.Signal(SIGTERM);
  (void)p.Wait(90s);
}

}  // namespace

int main(int argc, char** argv) {
  int streams = argc > 1 ? std::atoi(argv[1]) : 1100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (streams < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [streams] [rounds] [binary...]\n", argv[0]);
    return 2;
  }
  testing_support::RaiseDescriptorLimit(2 * static_cast<uint64_t>(streams) +
                                        1024);
  std::vector<std::string> bins;
  for (int i = 3; i < argc; ++i) bins.push_back(argv[i]);
  if (bins.empty()) bins.push_back(testing_support::BinDir() / "halvorn");
  auto dir = testing_support::MakeTempDir("stream_bench_");
  for (bool with_body : {false, true}) {
    std::vector<Figures> all;
    for (auto& b : bins) all.push_back({b});
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < all.size(); ++i) {
        Round(all[i], dir / std::to_string(i), streams, with_body);
      }
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf(
        "%d streams%s, %d rounds, load %.2f %.2f %.2f (min/median/max)\n",
        streams, with_body ? " with a 64 KiB body each" : "", rounds, load[0],
        load[1], load[2]);
    for (auto& f : all) {
      std::printf(
          "  %s\n    answered %d/%d, short requests unanswered %d\n"
          "    GET /health ms %s, small POST ms %s\n"
          "    threads %s (after: %s), VmRSS MiB %s, VmHWM MiB %s\n",
          f.bin.c_str(), f.answered, f.opened, f.failed,
          f.health_ms.Text().c_str(), f.post_ms.Text().c_str(),
          f.threads.Text(0).c_str(), f.idle_threads.Text(0).c_str(),
          f.rss_mib.Text().c_str(), f.hwm_mib.Text().c_str());
    }
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
