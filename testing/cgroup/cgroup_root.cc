/*
 * Gives tests cgroups of their own and takes them down again. Both constructors find a hierarchy
 * through the process's mount table and make a uniquely named directory there; when that fails the
 * path stays empty, which is what ok() reports and what tells the destructor to do nothing.
 * RunInGroup forks a child that joins a PidsGroup before it calls the test's function, then polls
 * until it ends or the limit passes. RemoveCgroupTree does the clearing for both classes, killing
 * whatever still runs in the groups.
 */
#include "testing/cgroup/cgroup_root.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support::cgroup {

namespace fs = std::filesystem;

std::optional<fs::path> Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The file system type follows the lone dash in a mountinfo line, so the fields wanted below
    // all lie before it.
    auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string f, mount_point;
    // The mount point is the fifth field: "30 23 0:26 / /sys/fs/cgroup rw" yields /sys/fs/cgroup.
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
  // The process id separates concurrent runs, the counter separates objects within one process,
  // and the random part guards against leftovers of an earlier process with the same id.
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

namespace {

// The mount point of the cgroup v1 hierarchy that has the pids controller.
std::optional<fs::path> pidsV1Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto dash = line.find(" - cgroup ");
    if (dash == std::string::npos) continue;
    std::string super = line.substr(line.rfind(' ') + 1);
    // Commas around both texts make whole names match at either end of the list: "rw,pids" becomes
    // ",rw,pids,".
    if (("," + super + ",").find(",pids,") == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string f, mount_point;
    for (int i = 0; i < 5 && fields >> f; ++i) mount_point = f;
    return fs::path(mount_point);
  }
  return std::nullopt;
}

bool writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
  // The stream buffers the text, so a refusal by the kernel shows up only once it is flushed; the
  // state returned next depends on this.
  out.flush();
  return bool(out);
}

std::string uniqueName() {
  static std::atomic<int> counter = 0;
  std::random_device rd;
  return "kestov-pids-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(rd() % 100000);
}

}  // namespace

PidsGroup::PidsGroup() {
  std::vector<fs::path> parents;
  if (auto v2 = Cgroup2Mount()) {
    std::ifstream in(*v2 / "cgroup.controllers");
    std::string controllers((std::istreambuf_iterator<char>(in)), {});
    // The leading blank lets the name match even when it comes first in the list.
    if ((" " + controllers + " ").find(" pids") != std::string::npos) {
      // Child groups get pids files only once the parent hands the controller down. The result is
      // not checked here, since the test for pids.max below settles it.
      writeFile(*v2 / "cgroup.subtree_control", "+pids");
      parents.push_back(*v2);
    }
  }
  if (auto v1 = pidsV1Mount()) parents.push_back(*v1);
  for (const fs::path& parent : parents) {
    fs::path dir = parent / uniqueName();
    std::error_code ec;
    // False also when the directory already exists, so a group made by someone else is not taken
    // over.
    if (!fs::create_directory(dir, ec)) continue;
    if (fs::exists(dir / "pids.max")) {
      path_ = dir;
      return;
    }
    ::rmdir(dir.c_str());
  }
  why_ = parents.empty() ? "no cgroup hierarchy with the pids controller"
                         : "no pids group could be made";
}

PidsGroup::~PidsGroup() {
  if (!path_.empty()) RemoveCgroupTree(path_);
}

bool PidsGroup::Add(pid_t pid) {
  return writeFile(path_ / "cgroup.procs", std::to_string(pid));
}

bool PidsGroup::SetMax(int64_t n) {
  return writeFile(path_ / "pids.max", std::to_string(n));
}

int64_t PidsGroup::Current() const {
  std::ifstream in(path_ / "pids.current");
  // If the file cannot be opened, the read stores nothing and -1 is returned.
  int64_t n = -1;
  in >> n;
  return n;
}

void RemoveCgroupTree(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // Inner groups go first, because a group that still has children cannot be removed.
    if (e.is_directory(ec)) RemoveCgroupTree(e.path());
  }
  // Kill what is left and wait for the group to empty.
  for (int i = 0; i < 300; ++i) {
    // Opened anew in each round to get the current members; a killed process stays listed until it
    // has really exited.
    std::ifstream procs(dir / "cgroup.procs");
    bool any = false;
    for (pid_t pid; procs >> pid;) {
      any = true;
      ::kill(pid, SIGKILL);
    }
    // An empty group leaves the loop for the rmdir after it. If the rmdir here has succeeded, that
    // last one merely fails. The wait is bounded at 300 rounds of 10 ms, about three seconds.
    if (!any || ::rmdir(dir.c_str()) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::rmdir(dir.c_str());
}

int RunInGroup(PidsGroup& group, const std::function<int(PidsGroup&)>& fn,
               std::chrono::seconds limit) {
  pid_t child = ::fork();
  if (child == 0) {
    // Joining first makes everything `fn` starts count against the group. Exit code 125 reports
    // that joining failed. The child leaves through _exit, so it runs no destructors and does not
    // remove the parent's group.
    if (!group.Add(::getpid())) ::_exit(125);
    ::_exit(fn(group));
  }
  if (child < 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      // The blocking wait has already collected the killed child, so the result is normally 128 +
      // 9 = 137.
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testing_support::cgroup
