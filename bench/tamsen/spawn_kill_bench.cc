// process_spawn plus process_kill pairs per second over one connection to
// the real tamsen daemon (loopback map of its vsock port, a fresh cgroup2
// tree, a folder bound as its shared tree, its log on a pipe as under the
// service manager), against the machine's own pace at starting /bin/true and
// waiting for its end, in alternating rounds of the same run: process
// creation bounds the pairs. Each --tamsen names a daemon to measure (an
// older build beside this one, say); each gets its own rounds, alternating
// with the others', and its own result line with the spread of the time
// each spawn took to answer.
//
// Usage: tamsen_spawn_kill_bench [--tamsen PATH]... [pairs per round]
// [rounds] [program...] (default: the tamsen beside it, 2000 pairs, 5
// rounds, /bin/true; e.g. "... 500 5 /bin/sleep 30" makes every kill signal
// a live group). Runs as root in a mount namespace of its own; the daemons'
// mounts, bindfs, session programs, cgroups and folders all go when it
// ends. Pin it for steady figures: taskset -c 2,3 ...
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// One daemon under test with everything it runs in: its folder, its cgroup
// tree and its connection. Members go in reverse: the daemon first, then
// its mounts and groups.
struct Instance {
  fs::path bin;
  testing_support::cgroup::CgroupRoot cgroup;
  RunDir root;
  Daemon daemon;
  std::optional<base::net::LineConn> conn;
  int id = 0;
  std::vector<double> rates, ratios, spawn_ms;
  int spawn_errors = 0;
  // Kills refused because the program answered was already gone: a spawn
  // that answered a program which never ran.
  int kills_of_gone = 0;
  Clock::duration kill_time{};

  bool Start() {
    if (!cgroup.ok()) {
      std::fprintf(stderr, "no cgroup2 mount\n");
      return false;
    }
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
    if (!daemon.Start(bin, root.path()) ||
        !testing_support::WaitForPort(port, std::chrono::seconds(30))) {
      std::fprintf(stderr, "%s did not listen\n", bin.c_str());
      return false;
    }
    auto fd = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                 static_cast<uint16_t>(port),
                                 std::chrono::seconds(5));
    if (!fd) {
      std::fprintf(stderr, "dial %s: %s\n", bin.c_str(),
                   fd.error().message().c_str());
      return false;
    }
    conn.emplace(std::move(*fd));
    return true;
  }

  std::optional<base::Json> Call(std::string_view method,
                                 std::string_view params) {
    if (!conn->WriteLine(
            base::jsonrpc::EncodeRequest(method, params, std::to_string(++id))))
      return std::nullopt;
    auto line = conn->ReadLine();
    if (!line) return std::nullopt;
    return base::ParseJson(*line).value_or(base::Json());
  }

  // One round of spawn and kill pairs; false when the connection is lost.
  bool Round(int pairs, const std::string& spawn_params, double baseline) {
    auto t0 = Clock::now();
    for (int i = 0; i < pairs; ++i) {
      auto s0 = Clock::now();
      auto s = Call("process_spawn", spawn_params);
      auto k0 = Clock::now();
      spawn_ms.push_back(
          std::chrono::duration<double, std::milli>(k0 - s0).count());
      if (!s) return false;
      if (!s->contains("result")) {
        ++spawn_errors;
        continue;
      }
      base::Json kill = {{"pid", (*s)["result"]["pid"]}, {"signal", "SIGKILL"}};
      auto k = Call("process_kill", kill.dump());
      if (!k) return false;
      if (k->contains("error") &&
          (*k)["error"].value("message", "").find("not found") !=
              std::string::npos)
        ++kills_of_gone;
      kill_time += Clock::now() - k0;
    }
    rates.push_back(pairs / Seconds(Clock::now() - t0));
    ratios.push_back(rates.back() / baseline);
    return true;
  }
};

int Run(int pairs, int rounds, const std::vector<std::string>& program,
        const std::vector<fs::path>& bins) {
  std::vector<std::unique_ptr<Instance>> daemons;
  for (const fs::path& bin : bins) {
    daemons.push_back(std::make_unique<Instance>());
    daemons.back()->bin = bin;
    if (!daemons.back()->Start()) return 1;
  }
  base::Json spawn = {
      {"path", program[0]},
      {"args", std::vector<std::string>(program.begin() + 1, program.end())},
      {"session_id", "bench"},
      {"home_dir", "/home/bench"}};
  std::string spawn_params = spawn.dump();

  double load_before[3] = {};
  ::getloadavg(load_before, 3);
  std::vector<double> baselines;
  for (int r = 0; r < rounds; ++r) {
    baselines.push_back(BaselinePerSecond(pairs));
    // Each round starts with another daemon, so none always follows the
    // machine's own spawns.
    for (size_t i = 0; i < daemons.size(); ++i) {
      Instance& d = *daemons[(r + i) % daemons.size()];
      if (!d.Round(pairs, spawn_params, baselines.back())) {
        std::fprintf(stderr, "connection to %s lost\n", d.bin.c_str());
        return 1;
      }
    }
  }
  double load_after[3] = {};
  ::getloadavg(load_after, 3);
  Figures base = Spread(baselines);
  int status = 0;
  for (const auto& d : daemons) {
    Figures rate = Spread(d->rates), ratio = Spread(d->ratios),
            spawn_ms = Spread(d->spawn_ms);
    std::printf(
        "tamsen=%s program=%s pairs_per_round=%d rounds=%d spawn_errors=%d "
        "kills_of_gone=%d "
        "pairs_per_sec min=%.0f median=%.0f max=%.0f "
        "baseline_true_per_sec min=%.0f median=%.0f max=%.0f "
        "ratio min=%.2f median=%.2f max=%.2f "
        "spawn_ms min=%.3f median=%.3f max=%.3f mean_kill_ms=%.3f "
        "load1=%.1f->%.1f\n",
        d->bin.c_str(), program[0].c_str(), pairs, rounds, d->spawn_errors,
        d->kills_of_gone, rate.min, rate.median, rate.max, base.min,
        base.median, base.max, ratio.min, ratio.median, ratio.max, spawn_ms.min,
        spawn_ms.median, spawn_ms.max,
        std::chrono::duration<double, std::milli>(d->kill_time).count() /
            (pairs * rounds),
        load_before[0], load_after[0]);
    if (d->spawn_errors != 0) status = 1;
  }
  // The lines must reach a pipe even if the clean-up below fails.
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> bins;
  int arg = 1;
  for (; arg + 1 < argc && std::string_view(argv[arg]) == "--tamsen"; arg += 2)
    bins.push_back(fs::absolute(argv[arg + 1]));
  if (bins.empty()) bins.push_back(testing_support::BinDir() / "tamsen");
  int pairs = argc > arg ? std::atoi(argv[arg]) : 2000;
  int rounds = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 5;
  std::vector<std::string> program = {"/bin/true"};
  if (argc > arg + 2) program.assign(argv + arg + 2, argv + argc);
  if (pairs <= 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "usage: tamsen_spawn_kill_bench [--tamsen PATH]... [pairs] "
                 "[rounds] [program...]\n");
    return 2;
  }
  // Whatever the daemons mount stays in this run's own mount namespace, and
  // whatever they leave running comes back here to be ended.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "private mount namespace: %s (run as root)\n",
                 std::strerror(errno));
    return 1;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int status = Run(pairs, rounds, program, bins);
  testing_support::EndChildren();
  return status;
}
