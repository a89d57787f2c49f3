// process_spawn plus process_kill pairs per second over one connection to
// the real tamsen daemon (loopback map of its vsock port, a fresh cgroup2
// tree, its log on a pipe as under the service manager).
//
// Usage: tamsen_spawn_kill_bench [pairs per round] [rounds] [program...]
// (default 2000 pairs, 5 rounds, /bin/true; e.g. "... 500 5 /bin/sleep 30"
// makes every kill signal a live group). The last figure is the machine's
// own pace at starting /bin/true and waiting for its end, measured in the
// same run: process creation bounds the pairs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/jsonrpc/jsonrpc.h"
#include "base/net/line_conn.h"
#include "base/net/socket.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/process/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The machine's own pace for comparison: posix_spawn of /bin/true and a
// wait for its end, per second.
double BaselinePerSecond(int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    pid_t pid;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
      return 0;
    ::waitpid(pid, nullptr, 0);
  }
  return n /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
             .count();
}

// The daemon with its standard error on a pipe that a thread drains.
struct Daemon {
  pid_t pid = -1;
  std::jthread drain;
  ~Daemon() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

bool Start(Daemon& d, const fs::path& bin, const fs::path& cwd) {
  int p[2];
  if (::pipe(p) != 0) return false;
  d.pid = ::fork();
  if (d.pid == 0) {
    ::setpgid(0, 0);
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  d.drain = std::jthread([fd = p[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<std::string> program = {"/bin/true"};
  if (argc > 3) program.assign(argv + 3, argv + argc);

  testing_support::cgroup::CgroupRoot cgroup;
  if (!cgroup.ok()) {
    std::fprintf(stderr, "no cgroup2 mount\n");
    return 1;
  }
  fs::path root = testing_support::MakeTempDir("tamsen-bench");
  int port = testing_support::FreePort();
  ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(port - 1024).c_str(), 1);
  ::setenv("TAMSEN_ROOT", root.c_str(), 1);
  ::setenv("TAMSEN_CGROUP_ROOT", cgroup.path().c_str(), 1);
  Daemon daemon;
  if (!Start(daemon, testing_support::BinDir() / "tamsen", root) ||
      !testing_support::WaitForPort(port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "tamsen did not listen\n");
    return 1;
  }
  auto fd =
      base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                         static_cast<uint16_t>(port), std::chrono::seconds(5));
  if (!fd) return 1;
  base::net::LineConn conn(std::move(*fd));

  base::Json spawn = {
      {"path", program[0]},
      {"args", std::vector<std::string>(program.begin() + 1, program.end())},
      {"session_id", "bench"},
      {"home_dir", "/home/bench"}};
  std::string spawn_params = spawn.dump();
  int id = 0, spawn_errors = 0;
  auto call = [&](std::string_view method,
                  std::string_view params) -> base::Json {
    if (!conn.WriteLine(
            base::jsonrpc::EncodeRequest(method, params, std::to_string(++id))))
      std::exit(1);
    auto line = conn.ReadLine();
    if (!line) std::exit(1);
    return base::ParseJson(*line).value_or(base::Json());
  };

  std::vector<double> rates;
  std::chrono::duration<double, std::milli> spawn_time{0}, kill_time{0};
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < pairs; ++i) {
      auto s0 = std::chrono::steady_clock::now();
      base::Json s = call("process_spawn", spawn_params);
      auto k0 = std::chrono::steady_clock::now();
      spawn_time += k0 - s0;
      if (!s.contains("result")) {
        ++spawn_errors;
        continue;
      }
      base::Json kill = {{"pid", s["result"]["pid"]}, {"signal", "SIGKILL"}};
      call("process_kill", kill.dump());
      kill_time += std::chrono::steady_clock::now() - k0;
    }
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    rates.push_back(pairs / secs);
  }
  std::sort(rates.begin(), rates.end());
  double baseline = BaselinePerSecond(pairs);
  std::printf(
      "program=%s pairs_per_round=%d rounds=%d spawn_errors=%d "
      "pairs_per_sec min=%.0f median=%.0f max=%.0f "
      "mean_ms spawn=%.3f kill=%.3f baseline_true_per_sec=%.0f\n",
      program[0].c_str(), pairs, rounds, spawn_errors, rates.front(),
      rates[rates.size() / 2], rates.back(),
      spawn_time.count() / (pairs * rounds),
      kill_time.count() / (pairs * rounds), baseline);
  daemon.drain.detach();
  ::kill(daemon.pid, SIGKILL);
  daemon.pid = -1;
  // Let the last clean-ups settle before the tree goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove_all(root);
  return 0;
}
