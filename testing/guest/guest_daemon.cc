#include "testing/guest/guest_daemon.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string f, mount_point;
    for (int i = 0; i < 5 && fields >> f; ++i) mount_point = f;
    return fs::path(mount_point);
  }
  return std::nullopt;
}

// Removes `dir` and every group below it, killing their processes.
void RemoveCgroupTree(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory(ec)) RemoveCgroupTree(e.path());
  }
  for (int i = 0; i < 300; ++i) {
    std::ifstream procs(dir / "cgroup.procs");
    bool any = false;
    for (pid_t pid; procs >> pid;) {
      any = true;
      ::kill(pid, SIGKILL);
    }
    if (!any || ::rmdir(dir.c_str()) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::rmdir(dir.c_str());
}

}  // namespace

GuestDaemon::GuestDaemon()
    : root_(MakeTempDir("guest-daemon")), port_(FreePort()) {
  // A tree of its own in the machine's cgroup2 mount, which the daemon's
  // ownership check of kills needs; without one, a folder that is not a
  // cgroup (sessions then run without limits and cannot be killed).
  static std::atomic<int> counter = 0;
  if (auto mount = Cgroup2Mount()) {
    fs::path dir = *mount / ("kestov-guest-test-" + std::to_string(::getpid()) +
                             "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(dir, ec) && !ec) cgroup_ = dir;
  }
  fs::path cgroup_root = cgroup_.empty() ? root_ / "nocgroup" : cgroup_;
  fs::create_directories(root_ / "nocgroup");
  ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(base()).c_str(), 1);
  ::setenv("TAMSEN_ROOT", root_.c_str(), 1);
  ::setenv("TAMSEN_CGROUP_ROOT", cgroup_root.c_str(), 1);
}

GuestDaemon::~GuestDaemon() {
  Stop();
  if (!cgroup_.empty()) RemoveCgroupTree(cgroup_);
  ::unsetenv("KESTOV_VSOCK_TCP_BASE");
  ::unsetenv("TAMSEN_ROOT");
  ::unsetenv("TAMSEN_CGROUP_ROOT");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void GuestDaemon::Start() {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{(BinDir() / "tamsen").string()}, root_,
      root_ / ("out" + std::to_string(starts_++)));
}

void GuestDaemon::Stop() { process_.reset(); }

void GuestDaemon::MarkInitDone() const {
  fs::create_directories(root_ / "var/lib/vm-init");
  fs::create_directories(root_ / "usr/local/bin");
  std::ofstream(root_ / "usr/local/bin/tamsen");
  fs::permissions(root_ / "usr/local/bin/tamsen", fs::perms::owner_all);
  std::ofstream(root_ / "var/lib/vm-init/.done");
}

std::string GuestDaemon::Log() const {
  return process_ ? process_->Stderr() : "";
}

}  // namespace testing_support
