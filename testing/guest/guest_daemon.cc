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

// A daemon port (vsock 1024) whose map base leaves the other vsock ports
// that tests serve (22, 1025, 1034, 1564) free as well, all below the
// ephemeral range, so the connections of a busy machine (open or in
// TIME-WAIT) neither hold them nor fail a start at random.
int FreeDaemonPort() {
  int port = 0;
  for (int tries = 0; tries < 50; ++tries) {
    int base = PortBelowEphemeral(1565);
    port = base + 1024;
    bool all_free = true;
    for (int vsock : {22, 1024, 1025, 1034, 1564}) {
      HeldPorts one = HoldConsecutivePorts(1, base + vsock);
      all_free = one.first == base + vsock;
      if (!all_free) break;
    }
    if (all_free) return port;
  }
  return port;
}

}  // namespace

GuestDaemon::GuestDaemon()
    : root_(MakeTempDir("guest-daemon")), port_(FreeDaemonPort()) {
  // A tree of its own in the machine's cgroup2 mount, which the daemon's
  // ownership check of kills needs; without one, a folder that is not a
  // cgroup (sessions then run without limits and cannot be killed).
  fs::path cgroup_root = cgroup_.ok() ? cgroup_.path() : root_ / "nocgroup";
  fs::create_directories(root_ / "nocgroup");
  ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(base()).c_str(), 1);
  ::setenv("TAMSEN_ROOT", root_.c_str(), 1);
  ::setenv("TAMSEN_CGROUP_ROOT", cgroup_root.c_str(), 1);
  // The daemon mounts its shared root at start and ends without one; a
  // folder of its own is bound there, inside the namespaces of Argv.
  fs::create_directories(root_ / "shared");
  ::setenv("TAMSEN_SHARED_ROOT",
           ("bind:" + (root_ / "shared").string()).c_str(), 1);
}

std::vector<std::string> GuestDaemon::Argv() {
  return {"/usr/bin/unshare", "--mount",      "--propagation",
          "private",          "--pid",        "--fork",
          "--kill-child",     "--mount-proc", (BinDir() / "tamsen").string()};
}

std::string GuestDaemon::LauncherCommand() {
  std::string out = "exec";
  for (const auto& a : Argv()) out += " " + a;
  return out;
}

GuestDaemon::~GuestDaemon() {
  Stop();
  ::unsetenv("KESTOV_VSOCK_TCP_BASE");
  ::unsetenv("TAMSEN_ROOT");
  ::unsetenv("TAMSEN_CGROUP_ROOT");
  ::unsetenv("TAMSEN_SHARED_ROOT");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void GuestDaemon::Start() {
  process_ = std::make_unique<Process>(
      Argv(), root_, root_ / ("out" + std::to_string(starts_++)));
}

bool GuestDaemon::WaitListening(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (Log().find("server listening") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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

size_t GuestDaemon::SessionProcesses() const {
  if (!cgroup_.ok()) return 0;
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cgroup_.path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "cgroup.procs") continue;
    std::ifstream procs(it->path());
    for (pid_t pid; procs >> pid;) ++n;
  }
  return n;
}

}  // namespace testing_support
