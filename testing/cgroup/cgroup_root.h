// A fresh directory of the machine's cgroup2 mount for one test, so that
// test runs of several developers never share a tree. Removed with every
// group below it (their processes killed first) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testing_support::cgroup {

// The first cgroup2 mount point, or nullopt when the machine has none.
std::optional<std::filesystem::path> Cgroup2Mount();

class CgroupRoot {
 public:
  CgroupRoot();
  ~CgroupRoot();
  CgroupRoot(const CgroupRoot&) = delete;
  CgroupRoot& operator=(const CgroupRoot&) = delete;

  // False when there is no cgroup2 mount to work in.
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A group of its own under the pids controller, for a test that starves a
// process of threads: on the cgroup2 mount where it offers the controller,
// else on a cgroup v1 pids hierarchy. Removed with its processes.
class PidsGroup {
 public:
  PidsGroup();
  ~PidsGroup();
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  // False when no such group could be made here; why() tells.
  bool ok() const { return !path_.empty(); }
  const std::string& why() const { return why_; }
  // Its directory: a program joins the group by writing its own process id
  // to cgroup.procs there before it starts any thread.
  const std::filesystem::path& path() const { return path_; }

  // Moves process `pid` (all its threads) into the group.
  bool Add(pid_t pid);
  // Tasks (threads) the group may hold, and holds now (-1 unreadable).
  bool SetMax(int64_t n);
  int64_t Current() const;

 private:
  std::filesystem::path path_;
  std::string why_;
};

// Removes `dir` and every group below it, killing their processes.
void RemoveCgroupTree(const std::filesystem::path& dir);

// Runs `fn(group)` in a forked child of this process, the only member of
// `group` (made by the caller, its limit set by the caller or by `fn`), and
// returns how the child ended: fn's result, or 128+signal when a signal
// ended it (134: an abort). A child still running after `limit` is killed.
// The child is a copy of this process with the calling thread alone, so
// that the group counts only what `fn` starts.
int RunInGroup(PidsGroup& group, const std::function<int(PidsGroup&)>& fn,
               std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testing_support::cgroup
