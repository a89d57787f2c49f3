// The built guest daemon, run as a real process on the loopback map of its
// vsock port, with its fixed paths under a temporary root and its sessions
// in a cgroup tree of its own (removed with their processes at the end). While
// the object lives, KESTOV_VSOCK_TCP_BASE, TAMSEN_ROOT, TAMSEN_CGROUP_ROOT and
// TAMSEN_SHARED_ROOT are set in this process's environment, so programs started
// from here (a simulated guest launcher) find the same daemon settings.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/cgroup/cgroup_root.h"
#include "testing/process/process.h"

namespace testing_support {

class GuestDaemon {
 public:
  GuestDaemon();
  ~GuestDaemon();
  GuestDaemon(const GuestDaemon&) = delete;
  GuestDaemon& operator=(const GuestDaemon&) = delete;

  // Starts the daemon (again); it listens a moment later.
  void Start();
  // Waits until the daemon says it listens (its own line, so another program
  // that answers on its port does not count).
  bool WaitListening(std::chrono::milliseconds timeout) const;
  // Ends it (SIGKILL) and waits for it.
  void Stop();
  // The daemon's command line: in mount and process namespaces of its own,
  // so its mounts stay private and what it leaves behind (bindfs) ends with
  // it. LauncherCommand is the same as a shell line for a guest launcher.
  static std::vector<std::string> Argv();
  static std::string LauncherCommand();
  // Marks the guest's initialisation as finished (marker and binary).
  void MarkInitDone() const;

  // Where the daemon listens: 127.0.0.1:port.
  int port() const { return port_; }
  // The value of KESTOV_VSOCK_TCP_BASE.
  int base() const { return port_ - 1024; }
  const std::filesystem::path& root() const { return root_; }
  std::string Log() const;
  // Processes in the daemon's session cgroups, as host pids (the guest's
  // own pids belong to its process namespace); 0 without a cgroup2 mount.
  size_t SessionProcesses() const;

 private:
  std::filesystem::path root_;
  cgroup::CgroupRoot cgroup_;  // not ok() without a cgroup2 mount
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
