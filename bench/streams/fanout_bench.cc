// Large events fanned out to clients that never read, against the real
// halvorn binary: its peak memory against the number of such clients, how
// long /health takes meanwhile, and how long SIGTERM takes to end it while
// they still hold on.
// Usage: fanout_bench [rounds] [clients,...] [hub|scheduler|both|join]
//                     [binary...]
// For each load, each number of clients (default 0,250,500,1000) and each
// binary (say an older build beside this one), alternating round by round so
// that each sees the same machine, a fresh halvorn (with the agent double of
// testing/ in this process) gets that many clients that never read (4 KiB
// receive buffers), then:
//   hub        20 POST /global/hub-test of 1 MB to as many /global/hub
//              WebSockets, one after the other as one more client reads
//              each (so each has been offered to all);
//   scheduler  10 jobs whose message is 900 KB, each triggered once (two
//              events with the whole job each) to as many
//              /rererora/scheduler/event streams;
//   join       a /global/hub client that reads everything, then that many
//              /global/hub clients that never read joining one at a time,
//              each followed by a distinct POST /global/hub-test of 1 MB
//              (it prints VmRSS at the end as well, and how many messages
//              the reading client got of those sent).
// Meanwhile GET /health is timed every 200 ms. It prints, as
// min/median/max over the rounds with the load average: VmHWM above the
// idle program, the slowest /health (a probe unanswered within 5 s counts
// as 5,000 ms), the time from SIGTERM to exit (cut at 30 s, then killed),
// and the threads and descriptors at the peak. Nothing is left behind.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bench/streams/load.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"

namespace {

using namespace bench::streams;
using namespace std::chrono_literals;
using nlohmann::json;

enum class Load { kHub, kScheduler, kJoin };

struct Figures {
  std::string bin;
  Spread hwm_mib, rss_mib, health_ms, term_s, threads, fds;
  // Scheduler runs not recorded within 60 s, or without an agent session.
  int runs_missing = 0;
  int undelivered = 0;  // hub messages the reader did not get in 60 s
  int sent = 0;         // hub messages sent (join)
};

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads exactly `n` bytes into `out` (appended), by `until`.
bool ReadExact(int fd, size_t n, std::string& out, Clock::time_point until) {
  const size_t want = out.size() + n;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buf[65536];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Reads one WebSocket message from the server (its frames up to the last),
// dropped.
bool ReadMessage(int fd, Clock::time_point until) {
  for (bool last = false; !last;) {
    std::string head;
    if (!ReadExact(fd, 2, head, until)) return false;
    last = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
    uint64_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    if (len >= 126) {
      const size_t extra = len == 126 ? 2 : 8;
      std::string more;
      if (!ReadExact(fd, extra, more, until)) return false;
      len = 0;
      for (char c : more) len = len << 8 | static_cast<unsigned char>(c);
    }
    std::string payload;
    if (!ReadExact(fd, len, payload, until)) return false;
  }
  return true;
}

// The JSON body of the answer to `request`, or null.
json Call(int port, const std::string& request) {
  base::Fd fd(Connect(port));
  if (!fd.valid() || !SendAll(fd.get(), request)) return nullptr;
  // The server closes after the answer.
  std::string got = ReadUntil(fd.get(), "\r\n\r\n\r\n", Clock::now() + 30s);
  size_t body = got.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  std::string text = got.substr(body + 4);
  if (got.substr(0, body).find("chunked") != std::string::npos) {
    std::string whole;
    size_t at = 0;
    while (at < text.size()) {
      size_t line = text.find("\r\n", at);
      if (line == std::string::npos) break;
      size_t n = std::stoul(text.substr(at, line - at), nullptr, 16);
      if (n == 0) break;
      whole += text.substr(line + 2, n);
      at = line + 2 + n + 2;
    }
    text = std::move(whole);
  }
  return json::parse(text, nullptr, false);
}

std::string Clients(Load load, int port) {
  if (load != Load::kScheduler) {
    return "GET /global/hub HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  }
  return "GET /rererora/scheduler/event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void Round(Figures& f, Load load, int clients,
           const std::filesystem::path& work) {
  testing_support::rererora::FakeAgent agent;
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work / "home");
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "home" / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "home" / "config").c_str(), 1);
  const int port = testing_support::FreePort();
  testing_support::Process p(
      {f.bin, "-port", std::to_string(port), "-rererora-base-url", agent.URL(),
       "-rererora-workspace-path", (work / "ws").string(), "-log-dir", "log",
       "-log-stdout=false"},
      work, work / "out");
  if (!testing_support::WaitForPort(port, 30s)) {
    std::fprintf(stderr, "%s did not listen\n", f.bin.c_str());
    return;
  }
  const std::string health =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)TimeRequest(port, health);

  std::vector<std::string> jobs;
  if (load == Load::kScheduler) {
    for (int j = 0; j < 10; ++j) {
      json body = {{"name", "Large " + std::to_string(j)},
                   {"cronExpr", "0 9 * * *"},
                   {"timezone", "UTC"},
                   {"executor", {{"message", std::string(900'000, 'm')}}}};
      json created = Call(port, Post("/rererora/scheduler/job", body.dump()));
      if (created.is_object() && created.contains("result"))
        jobs.push_back(created["result"].value("id", ""));
    }
  }
  const long idle_kib = Status(p.pid(), "VmRSS");

  std::vector<base::Fd> held;
  const std::string open = Clients(load, port);
  for (int i = 0; i < clients && load != Load::kJoin; ++i) {
    base::Fd fd(Connect(port, 4096));
    if (fd.valid() && SendAll(fd.get(), open)) held.push_back(std::move(fd));
  }
  for (auto& fd : held)
    (void)ReadUntil(fd.get(), "\r\n\r\n", Clock::now() + 10s);

  std::atomic<bool> probing{true};
  std::atomic<double> slowest{0};
  std::thread prober([&] {
    while (probing) {
      double ms = TimeRequest(port, health, 5s);
      if (ms < 0) ms = 5000;
      if (ms > slowest) slowest = ms;
      std::this_thread::sleep_for(200ms);
    }
  });
  long peak_threads = 0, peak_fds = 0;
  auto sample = [&] {
    peak_threads = std::max(peak_threads, Status(p.pid(), "Threads"));
    peak_fds = std::max(peak_fds, static_cast<long>(Descriptors(p.pid())));
  };
  if (load == Load::kJoin) {
    // The reader takes messages as they come, on its own thread.
    base::Fd reader(Connect(port));
    if (reader.valid() && SendAll(reader.get(), open))
      (void)ReadUntil(reader.get(), "\r\n\r\n", Clock::now() + 10s);
    std::atomic<int> got{0}, sent{0};
    std::atomic<bool> reading{true};
    std::thread take([&] {
      while (reading || got < sent) {
        if (!ReadMessage(reader.get(), Clock::now() + 30s)) return;
        ++got;
      }
    });
    for (int i = 0; i < clients; ++i) {
      base::Fd fd(Connect(port, 4096));
      if (!fd.valid() || !SendAll(fd.get(), open)) continue;
      (void)ReadUntil(fd.get(), "\r\n\r\n", Clock::now() + 10s);
      held.push_back(std::move(fd));
      const std::string body = R"({"type":"join","properties":{"n":)" +
                               std::to_string(i) + R"(,"data":")" +
                               std::string(1'000'000, 'x') + R"("}})";
      (void)Call(port, Post("/global/hub-test", body));
      ++sent;
      sample();
    }
    reading = false;
    take.join();
    f.sent += sent;
    f.undelivered += sent - got;
    f.rss_mib.v.push_back(
        static_cast<double>(Status(p.pid(), "VmRSS") - idle_kib) / 1024);
  } else if (load == Load::kHub) {
    // A client that reads each message before the next goes: the hub has
    // then offered it to every other client too.
    base::Fd reader(Connect(port));
    if (reader.valid() && SendAll(reader.get(), open)) {
      (void)ReadUntil(reader.get(), "\r\n\r\n", Clock::now() + 10s);
    }
    const std::string body = R"({"type":"bulk","properties":{"data":")" +
                             std::string(1'000'000, 'x') + R"("}})";
    for (int m = 0; m < 20; ++m) {
      (void)Call(port, Post("/global/hub-test", body));
      if (!ReadMessage(reader.get(), Clock::now() + 60s)) ++f.undelivered;
      sample();
    }
  } else {
    for (const auto& id : jobs) {
      (void)Call(port, Post("/rererora/scheduler/job/trigger",
                            json({{"jobId", id}}).dump()));
      sample();
    }
    // Every run recorded: each job's last status is set.
    const auto until = Clock::now() + 60s;
    size_t done = 0, sessions = 0;
    while (Clock::now() < until) {
      json list = Call(port,
                       "GET /rererora/scheduler/job HTTP/1.1\r\nHost: "
                       "127.0.0.1\r\nConnection: close\r\n\r\n");
      done = 0;
      sessions = 0;
      if (list.is_object() && list["result"].is_array()) {
        for (const auto& j : list["result"]) {
          done += !j["state"].value("lastStatus", "").empty();
          sessions += !j["state"].value("latestSessionId", "").empty();
        }
      }
      sample();
      if (done == jobs.size()) break;
      std::this_thread::sleep_for(500ms);
    }
    f.runs_missing += static_cast<int>(jobs.size() - done);
    // A run without an agent session publishes nothing.
    f.runs_missing += static_cast<int>(jobs.size() - sessions);
  }
  std::this_thread::sleep_for(1s);
  sample();
  probing = false;
  prober.join();
  f.health_ms.v.push_back(slowest);
  f.hwm_mib.v.push_back(
      static_cast<double>(Status(p.pid(), "VmHWM") - idle_kib) / 1024);
  f.threads.v.push_back(static_cast<double>(peak_threads));
  f.fds.v.push_back(static_cast<double>(peak_fds));

  // The clients still hold on.
  const auto t0 = Clock::now();
  p.Signal(SIGTERM);
  if (!p.Wait(30s)) {
    p.Signal(SIGKILL);
    (void)p.Wait(30s);
  }
  f.term_s.v.push_back(
      std::chrono::duration<double>(Clock::now() - t0).count());
  held.clear();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> counts;
  std::stringstream list(argc > 2 ? argv[2] : "0,250,500,1000");
  for (std::string n; std::getline(list, n, ',');)
    counts.push_back(std::stoi(n));
  if (rounds < 1 || counts.empty()) {
    std::fprintf(stderr,
                 "usage: %s [rounds] [clients,...] [hub|scheduler|both|join] "
                 "[binary...]\n",
                 argv[0]);
    return 2;
  }
  int most = *std::max_element(counts.begin(), counts.end());
  testing_support::RaiseDescriptorLimit(2 * static_cast<uint64_t>(most) + 1024);
  const std::string which = argc > 3 ? argv[3] : "both";
  std::vector<Load> loads;
  if (which == "join") {
    loads.push_back(Load::kJoin);
  } else {
    if (which != "scheduler") loads.push_back(Load::kHub);
    if (which != "hub") loads.push_back(Load::kScheduler);
  }
  std::vector<std::string> bins;
  for (int i = 4; i < argc; ++i) bins.push_back(argv[i]);
  if (bins.empty()) bins.push_back(testing_support::BinDir() / "halvorn");
  auto dir = testing_support::MakeTempDir("fanout_bench_");
  for (Load load : loads) {
    for (int n : counts) {
      std::vector<Figures> all;
      for (auto& b : bins) all.push_back({b});
      for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < all.size(); ++i) {
          Round(all[i], load, n, dir / std::to_string(i));
        }
      }
      double avg[3] = {};
      getloadavg(avg, 3);
      std::printf(
          "%s, %d clients that never read, %d rounds, load %.2f %.2f "
          "%.2f (min/median/max)\n",
          load == Load::kHub    ? "hub: 20 x 1 MB"
          : load == Load::kJoin ? "hub: a 1 MB message after each joins"
                                : "scheduler: 10 runs x 2 x 900 KB",
          n, rounds, avg[0], avg[1], avg[2]);
      for (auto& f : all) {
        std::string missed;
        if (f.runs_missing)
          missed += ", runs not recorded or without a session: " +
                    std::to_string(f.runs_missing);
        if (f.undelivered || load == Load::kJoin)
          missed += ", hub messages the reader did not get: " +
                    std::to_string(f.undelivered) + " of " +
                    std::to_string(f.sent);
        if (!f.rss_mib.v.empty())
          missed += ", VmRSS above idle at the end MiB " + f.rss_mib.Text();
        std::printf(
            "  %s\n    VmHWM above idle MiB %s, slowest /health ms %s, "
            "SIGTERM to exit s %s\n    threads %s, descriptors %s%s\n",
            f.bin.c_str(), f.hwm_mib.Text().c_str(),
            f.health_ms.Text(0).c_str(), f.term_s.Text(2).c_str(),
            f.threads.Text(0).c_str(), f.fds.Text(0).c_str(), missed.c_str());
      }
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
