// What one large agent event costs the other event relays of the real
// halvorn binary, and its memory.
// Usage: large_event_bench [rounds] [sizes in MiB, comma-separated]
//                          [binary...]
// For each size and binary (binaries alternate round by round, so that each
// sees the same machine), halvorn runs against the agent double in this
// process with six relays open on GET /rererora/event: five get a small
// event every 50 ms, the sixth one event of the given size (generated in
// parts, never held by the double) that its client reads as fast as it
// can. It prints, as min/median/max over the rounds: the longest a small
// event took from the agent to its client while the large one was on its
// way, the longest spell in which no small event arrived at all, the time
// of the large event from the agent to its client, and halvorn's memory
// peak (VmHWM) and resident memory afterwards, each less its resident
// memory before; then the load average.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bench/streams/load.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"

namespace {

using bench::streams::Connect;
using bench::streams::SendAll;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::Request;

constexpr int kSmall = 5;
constexpr auto kTick = 50ms;

// One relay's client: opens the stream and reads its head.
base::Fd OpenRelay(int port, const std::string& directory) {
  base::Fd fd(Connect(port));
  if (!fd.valid()) return fd;
  SendAll(fd.get(), "GET /rererora/event?directory=" + directory +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    char c;
    if (::poll(&p, 1, 10'000) <= 0 || ::recv(fd.get(), &c, 1, 0) != 1)
      return base::Fd();
    got += c;
  }
  return fd;
}

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

struct Spread {
  std::vector<double> v;
  std::string Text() const {
    if (v.empty()) return "-";
    auto s = v;
    std::sort(s.begin(), s.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f/%.0f/%.0f", s.front(), s[s.size() / 2],
                  s.back());
    return buf;
  }
};

struct Figures {
  std::string bin;
  Spread delay_ms, gap_ms, large_ms, hwm_mib, kept_mib;
  int failed = 0;
};

// Reads the small events of one relay, noting the longest delay of those
// sent from `from` on and the longest spell between arrivals then.
void ReadSmall(int fd, const std::atomic<bool>& stop,
               const std::atomic<int64_t>& from, std::atomic<int64_t>& delay,
               std::atomic<int64_t>& gap) {
  std::string buf;
  int64_t last = 0;
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    const int64_t now = Nanos(Clock::now());
    size_t at;
    while ((at = buf.find("\n\n")) != std::string::npos) {
      size_t t = buf.find("\"t\":");
      if (t != std::string::npos && t < at) {
        const int64_t sent = std::atoll(buf.c_str() + t + 4);
        const int64_t start = from.load();
        if (start != 0 && sent >= start) {
          int64_t d = now - sent;
          if (d > delay.load()) delay.store(d);
          // Silence counts from the large event's start.
          const int64_t since = std::max(last, start);
          if (now - since > gap.load()) gap.store(now - since);
          last = now;
        }
      }
      buf.erase(0, at + 2);
    }
  }
}

void Round(Figures& f, FakeAgent& agent, const std::filesystem::path& work,
           uint64_t size) {
  int port = testing_support::FreePort();
  std::filesystem::create_directories(work / "home");
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "home" / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "home" / "config").c_str(), 1);
  agent.ClearRequests();
  testing_support::Process p(
      {f.bin, "-port", std::to_string(port), "-rererora-base-url", agent.URL(),
       "-log-dir", "log", "-log-stdout=false"},
      work, work / "out");
  if (!testing_support::WaitForPort(port, 30s)) {
    std::fprintf(stderr, "%s did not listen\n", f.bin.c_str());
    ++f.failed;
    return;
  }
  std::vector<base::Fd> small;
  for (int i = 0; i < kSmall; ++i) small.push_back(OpenRelay(port, "/small"));
  base::Fd large = OpenRelay(port, "/large");
  // Halvorn may hold streams of its own: the relays' are told by their
  // directory.
  auto relayed = [&] {
    size_t n = 0;
    for (const auto& r : agent.Requests("GET", "/global/event")) {
      n += r.Query("directory") == "/small" || r.Query("directory") == "/large";
    }
    return n;
  };
  for (auto until = Clock::now() + 20s;
       relayed() < kSmall + 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  if (!large.valid() ||
      std::any_of(small.begin(), small.end(),
                  [](const base::Fd& fd) { return !fd.valid(); }) ||
      relayed() < kSmall + 1) {
    std::fprintf(stderr, "relays did not open\n");
    ++f.failed;
    p.Signal(SIGTERM);
    (void)p.Wait(30s);
    return;
  }
  auto to = [](std::string directory) {
    return [directory](const Request& r) {
      return r.path == "/global/event" && r.Query("directory") == directory;
    };
  };
  std::atomic<bool> stop{false};
  std::atomic<int64_t> from{0}, delay{0}, gap{0};
  std::thread ticker([&] {
    while (!stop.load()) {
      agent.PushData(
          "{\"directory\":\"/small\",\"payload\":{\"type\":\"bench.tick\","
          "\"properties\":{\"t\":" +
              std::to_string(Nanos(Clock::now())) + "}}}",
          to("/small"));
      std::this_thread::sleep_for(kTick);
    }
  });
  std::vector<std::thread> readers;
  for (auto& fd : small) {
    readers.emplace_back(
        [&, fd = fd.get()] { ReadSmall(fd, stop, from, delay, gap); });
  }
  std::this_thread::sleep_for(500ms);
  const int64_t rss_before = testing_support::ResidentKiB(p.pid());

  const auto t0 = Clock::now();
  from.store(Nanos(t0));
  const std::string head =
      "data: {\"directory\":\"/large\",\"payload\":{\"type\":\"bench.large\","
      "\"properties\":{\"text\":\"";
  const std::string tail = "\"}}}\n\n";
  agent.PushRaw(head, to("/large"));
  agent.PushPattern(size, to("/large"));
  agent.PushRaw(tail, to("/large"));
  // The large event's client reads as fast as it can, keeping only the end
  // of what it read.
  std::string last;
  bool whole = false;
  while (!whole) {
    pollfd pl{large.get(), POLLIN, 0};
    if (::poll(&pl, 1, 60'000) <= 0) break;
    char chunk[1 << 16];
    ssize_t n = ::recv(large.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    last.append(chunk, static_cast<size_t>(n));
    if (last.size() > 64) last.erase(0, last.size() - 64);
    whole = last.find("\"}}\n\n") != std::string::npos ||
            last.find("\"}}\r\n") != std::string::npos;
  }
  const auto t1 = Clock::now();
  // The small events of the next second still count: one held up behind
  // the large event may arrive after it.
  std::this_thread::sleep_for(1s);
  stop.store(true);
  ticker.join();
  for (auto& r : readers) r.join();
  if (!whole) {
    std::fprintf(stderr, "the large event did not arrive whole\n");
    ++f.failed;
  } else {
    f.delay_ms.v.push_back(static_cast<double>(delay.load()) / 1e6);
    f.gap_ms.v.push_back(static_cast<double>(gap.load()) / 1e6);
    f.large_ms.v.push_back(
        std::chrono::duration<double, std::milli>(t1 - t0).count());
    f.hwm_mib.v.push_back(
        static_cast<double>(testing_support::PeakResidentKiB(p.pid()) -
                            rss_before) /
        1024);
    f.kept_mib.v.push_back(
        static_cast<double>(testing_support::ResidentKiB(p.pid()) -
                            rss_before) /
        1024);
  }
  small.clear();
  large.Reset();
  p.Signal(SIGTERM);
  (void)p.Wait(30s);
  (void)agent.WaitForStreams(0, 10s);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<uint64_t> sizes;
  {
    std::string list = argc > 2 ? argv[2] : "15,30,60";
    size_t at = 0;
    while (at < list.size()) {
      sizes.push_back(std::strtoull(list.c_str() + at, nullptr, 10) << 20);
      at = list.find(',', at);
      if (at == std::string::npos) break;
      ++at;
    }
  }
  if (rounds < 1 || sizes.empty()) {
    std::fprintf(stderr, "usage: %s [rounds] [MiB,MiB,...] [binary...]\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::string> bins;
  for (int i = 3; i < argc; ++i) bins.push_back(argv[i]);
  if (bins.empty()) bins.push_back(testing_support::BinDir() / "halvorn");
  for (auto& b : bins) b = std::filesystem::absolute(b);
  FakeAgent agent;
  auto dir = testing_support::MakeTempDir("large_event_bench_");
  for (uint64_t size : sizes) {
    std::vector<Figures> all;
    for (auto& b : bins) all.push_back({b});
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < all.size(); ++i) {
        Round(all[i], agent, dir / std::to_string(i), size);
      }
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf(
        "%llu MiB event, %d rounds, load %.2f %.2f %.2f "
        "(min/median/max)\n",
        static_cast<unsigned long long>(size >> 20), rounds, load[0], load[1],
        load[2]);
    for (auto& f : all) {
      std::printf(
          "  %s%s\n    other relays: longest delay ms %s, longest silence "
          "ms %s\n    large event to its client ms %s\n"
          "    VmHWM growth MiB %s, kept after MiB %s\n",
          f.bin.c_str(),
          f.failed ? (" (" + std::to_string(f.failed) + " failed)").c_str()
                   : "",
          f.delay_ms.Text().c_str(), f.gap_ms.Text().c_str(),
          f.large_ms.Text().c_str(), f.hwm_mib.Text().c_str(),
          f.kept_mib.Text().c_str());
    }
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
