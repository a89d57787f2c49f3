// The daemon's own subtree of the unified cgroup hierarchy: one group per
// session with CPU and memory caps, killed as a whole, and membership as the
// proof that a process id is one the daemon started. Every operation is one
// read or write of a kernel control file; the kernel serialises them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamsen::cgroup {

namespace fs = std::filesystem;

class Tree {
 public:
  // Builds the subtree "tamsen" under `root`, a directory of a cgroup2 mount
  // (the mount itself inside the VM).
  explicit Tree(fs::path root);

  // Creates the subtree and enables the cpu and memory controllers at the
  // root and in the subtree (failures to enable are logged, not returned).
  base::Status Setup() const;

  // The group <subtree>/<name>, created when missing (an existing one is
  // reused as it is).
  base::Result<fs::path> Create(std::string_view name) const;
  base::Status AddPID(const fs::path& group, pid_t pid) const;
  // Moves `pid` into the root group itself (out of the daemon's own), when
  // the root is a cgroup2 directory; nothing is written otherwise.
  base::Status MoveToRoot(pid_t pid) const;
  // Member process ids in the file's order.
  base::Result<std::vector<pid_t>> ListPIDs(const fs::path& group) const;
  // Kills every member at once.
  base::Status KillAll(const fs::path& group) const;
  // Removes an empty group; a group already gone is fine, other failures
  // are logged.
  void Remove(const fs::path& group) const;
  // Removes the group once the processes still in it have left (killed
  // ones finishing their exit), waiting at most `wait` for that; true when
  // it is gone. A group that holds another group is not removed.
  bool RemoveOnceEmpty(const fs::path& group,
                       std::chrono::milliseconds wait) const;
  // cpu.max: "max 100000" for cores <= 0, else quota and period in µs.
  base::Status SetCPUMax(const fs::path& group, double cores) const;
  // memory.max: "max" for bytes <= 0.
  base::Status SetMemoryMax(const fs::path& group, int64_t bytes) const;

  struct Ownership {
    bool owned = false;
    fs::path group;  // set when owned
  };
  // Whether `pid` lives in the subtree, read from /proc/<pid>/cgroup; an
  // error when the process does not exist.
  base::Result<Ownership> OwnedByTamsen(pid_t pid) const;

  const fs::path& subtree() const { return subtree_; }

 private:
  fs::path root_;
  fs::path subtree_;
  // The subtree as /proc/<pid>/cgroup names it, with a trailing "/":
  // "/tamsen/" when `root` is the top of its mount.
  std::string hierarchy_prefix_;
};

}  // namespace tamsen::cgroup
