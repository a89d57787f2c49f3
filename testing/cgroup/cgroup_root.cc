#include "testing/cgroup/cgroup_root.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testing_support::cgroup {

namespace fs = std::filesystem;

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

CgroupRoot::CgroupRoot() {
  auto mount = Cgroup2Mount();
  if (!mount) return;
  static std::atomic<int> counter = 0;
  std::random_device rd;
  path_ = *mount /
          ("kestov-tamsen-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
  std::error_code ec;
  fs::create_directory(path_, ec);
  if (ec) path_.clear();
}

CgroupRoot::~CgroupRoot() {
  if (!path_.empty()) RemoveCgroupTree(path_);
}

void RemoveCgroupTree(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory(ec)) RemoveCgroupTree(e.path());
  }
  // Kill what is left and wait for the group to empty.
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

}  // namespace testing_support::cgroup
