// A fresh directory of the machine's cgroup2 mount for one test, so that
// test runs of several developers never share a tree. Removed with every
// group below it (their processes killed first) when the object goes.
#pragma once

#include <filesystem>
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

// Removes `dir` and every group below it, killing their processes.
void RemoveCgroupTree(const std::filesystem::path& dir);

}  // namespace testing_support::cgroup
