// process_spawn plus process_kill pairs per second over one connection to
// the real tamsen daemon (loopback map of its vsock port, a fresh cgroup2
// tree, a folder bound as its shared tree, its log on a pipe as under the
// service manager), against the machine's own pace at starting /bin/true and
// waiting for its end, in alternating rounds of the same run: process
// creation bounds the pairs.
//
// Usage: tamsen_spawn_kill_bench [pairs per round] [rounds] [program...]
// (default 2000 pairs, 5 rounds, /bin/true; e.g. "... 500 5 /bin/sleep 30"
// makes every kill signal a live group). Runs as root in a mount namespace
// of its own; the daemon's mounts, bindfs, session programs, cgroups and
// folders all go when it ends. Pin it for steady figures: taskset -c 2,3 ...
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/jsonrpc/jsonrpc.h"
#include "base/net/line_conn.h"
#include "base/net/socket.h"
#include "tamsen/internal/config/bind_mounts.h"
#include "tamsen/internal/service/sessions.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/process/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The machine's own pace: posix_spawn of /bin/true and a wait for its end,
// per second.
double BaselinePerSecond(int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    pid_t pid;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
      return 0;
    ::waitpid(pid, nullptr, 0);
  }
  return n / Seconds(Clock::now() - t0);
}

// The daemon in a process group of its own, its standard error on a pipe
// that a thread drains. Everything it started goes with it.
class Daemon {
 public:
  bool Start(const fs::path& bin, const fs::path& cwd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(p[1], 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    if (pid_ < 0) {
      ::close(p[0]);
      return false;
    }
    drain_ = std::jthread([fd = p[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    return true;
  }
  // Ends the daemon and every process that came back to this one (bindfs,
  // the 9P carrier, session programs); the log pipe then closes.
  ~Daemon() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    testing_support::EndChildren();
  }

 private:
  pid_t pid_ = -1;
  std::jthread drain_;
};

// The run's folder: the mounts the daemon made below it are detached
// (deepest first) before it is removed.
class RunDir {
 public:
  RunDir() : dir_(testing_support::MakeTempDir("tamsen-bench")) {}
  ~RunDir() {
    auto mounts = tamsen::service::CollectMountsUnder(dir_);
    std::sort(mounts.rbegin(), mounts.rend());
    for (const std::string& m : mounts) (void)tamsen::config::DetachMount(m);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec)
      std::fprintf(stderr, "remove %s: %s\n", dir_.c_str(),
                   ec.message().c_str());
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

struct Figures {
  double min, median, max;
};
Figures Spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

int Run(int pairs, int rounds, const std::vector<std::string>& program) {
  testing_support::cgroup::CgroupRoot cgroup;
  if (!cgroup.ok()) {
    std::fprintf(stderr, "no cgroup2 mount\n");
    return 1;
  }
  RunDir root;
  fs::path share = root.path() / "share";
  fs::create_directories(share);
  int port = testing_support::FreePort();
  ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(port - 1024).c_str(), 1);
  ::setenv("TAMSEN_ROOT", root.path().c_str(), 1);
  ::setenv("TAMSEN_CGROUP_ROOT", cgroup.path().c_str(), 1);
  ::setenv("TAMSEN_SHARED_ROOT", ("bind:" + share.string()).c_str(), 1);
  // The forwarder must not take the machine's port 53.
  ::setenv("TAMSEN_DNS_LISTEN", "127.0.0.1:0", 1);
  fs::create_directories(root.path() / "tmp");
  ::setenv("TMPDIR", (root.path() / "tmp").c_str(), 1);

  Daemon daemon;
  if (!daemon.Start(testing_support::BinDir() / "tamsen", root.path()) ||
      !testing_support::WaitForPort(port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "tamsen did not listen\n");
    return 1;
  }
  auto fd =
      base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                         static_cast<uint16_t>(port), std::chrono::seconds(5));
  if (!fd) {
    std::fprintf(stderr, "dial tamsen: %s\n", fd.error().message().c_str());
    return 1;
  }
  base::net::LineConn conn(std::move(*fd));

  base::Json spawn = {
      {"path", program[0]},
      {"args", std::vector<std::string>(program.begin() + 1, program.end())},
      {"session_id", "bench"},
      {"home_dir", "/home/bench"}};
  std::string spawn_params = spawn.dump();
  int id = 0, spawn_errors = 0;
  auto call = [&](std::string_view method,
                  std::string_view params) -> std::optional<base::Json> {
    if (!conn.WriteLine(
            base::jsonrpc::EncodeRequest(method, params, std::to_string(++id))))
      return std::nullopt;
    auto line = conn.ReadLine();
    if (!line) return std::nullopt;
    return base::ParseJson(*line).value_or(base::Json());
  };

  double load_before[3] = {};
  ::getloadavg(load_before, 3);
  std::vector<double> rates, baselines, ratios;
  Clock::duration spawn_time{}, kill_time{};
  for (int r = 0; r < rounds; ++r) {
    baselines.push_back(BaselinePerSecond(pairs));
    auto t0 = Clock::now();
    for (int i = 0; i < pairs; ++i) {
      auto s0 = Clock::now();
      auto s = call("process_spawn", spawn_params);
      auto k0 = Clock::now();
      spawn_time += k0 - s0;
      if (!s) {
        std::fprintf(stderr, "connection to tamsen lost\n");
        return 1;
      }
      if (!s->contains("result")) {
        ++spawn_errors;
        continue;
      }
      base::Json kill = {{"pid", (*s)["result"]["pid"]}, {"signal", "SIGKILL"}};
      if (!call("process_kill", kill.dump())) {
        std::fprintf(stderr, "connection to tamsen lost\n");
        return 1;
      }
      kill_time += Clock::now() - k0;
    }
    rates.push_back(pairs / Seconds(Clock::now() - t0));
    ratios.push_back(rates.back() / baselines.back());
  }
  double load_after[3] = {};
  ::getloadavg(load_after, 3);
  Figures rate = Spread(rates), base = Spread(baselines),
          ratio = Spread(ratios);
  std::printf(
      "program=%s pairs_per_round=%d rounds=%d spawn_errors=%d "
      "pairs_per_sec min=%.0f median=%.0f max=%.0f "
      "baseline_true_per_sec min=%.0f median=%.0f max=%.0f "
      "ratio min=%.2f median=%.2f max=%.2f "
      "mean_ms spawn=%.3f kill=%.3f load1=%.1f->%.1f\n",
      program[0].c_str(), pairs, rounds, spawn_errors, rate.min, rate.median,
      rate.max, base.min, base.median, base.max, ratio.min, ratio.median,
      ratio.max,
      std::chrono::duration<double, std::milli>(spawn_time).count() /
          (pairs * rounds),
      std::chrono::duration<double, std::milli>(kill_time).count() /
          (pairs * rounds),
      load_before[0], load_after[0]);
  // The line must reach a pipe even if the clean-up below fails.
  std::fflush(stdout);
  return spawn_errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<std::string> program = {"/bin/true"};
  if (argc > 3) program.assign(argv + 3, argv + argc);
  if (pairs <= 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "usage: tamsen_spawn_kill_bench [pairs] [rounds] "
                 "[program...]\n");
    return 2;
  }
  // Whatever the daemon mounts stays in this run's own mount namespace, and
  // whatever it leaves running comes back here to be ended.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "private mount namespace: %s (run as root)\n",
                 std::strerror(errno));
    return 1;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int status = Run(pairs, rounds, program);
  testing_support::EndChildren();
  return status;
}
