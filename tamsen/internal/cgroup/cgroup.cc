/*
 * Manages a "tamsen" subtree of cgroup2 groups through the kernel's control files. A Tree keeps
 * only paths, so the state lives in the kernel and is read afresh by each call. Setup prepares the
 * subtree and its controllers; after that, groups are created, given limits and processes, and at
 * the end killed and removed. Removal works only once a group has no processes or child groups
 * left, which is why killing comes first and why one form of removal waits. Ownership is worked
 * out in reverse, from a process's cgroup path back to a directory in the subtree.
 */
#include "tamsen/internal/cgroup/cgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "tamsen/internal/logger/logger.h"

namespace tamsen::cgroup {
namespace {

using base::Error;
using base::Fail;

// One write of the whole text, as the kernel's control files expect. The
// kernel makes every control file with its group, so none is created here: a
// path outside a cgroup2 mount fails instead of growing a plain file.
base::Status WriteControl(const fs::path& file, std::string_view text) {
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return Fail(base::PathError("open", file, errno));
  ssize_t n = ::write(fd.get(), text.data(), text.size());
  // The kernel reports a refused value, such as a pid that no longer exists, as an error of the
  // write, not of the open.
  if (n < 0) return Fail(base::PathError("write", file, errno));
  if (static_cast<size_t>(n) != text.size())
    return Fail(fmt::format("write {}: short write", file.string()));
  return base::Ok();
}

// Control files are plain writes that would make ordinary files anywhere
// else (the tmpfs at /sys/fs/cgroup of a hybrid host, for one).
base::Status CheckCgroup2(const fs::path& root) {
  struct statfs st;
  if (::statfs(root.c_str(), &st) != 0)
    return Fail(base::PathError("statfs", root, errno));
  if (st.f_type != CGROUP2_SUPER_MAGIC)
    return Fail(fmt::format("{} is not a cgroup2 file system", root.string()));
  return base::Ok();
}

base::Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return base::Ok();
}

// The path of `dir` inside its cgroup2 hierarchy ("/" for the top of the
// mount), from /proc/self/mountinfo; "/" when no cgroup2 mount holds it.
std::string HierarchyPath(const fs::path& dir) {
  // An unreadable table gives "/", the same answer as for a hierarchy mounted at its top.
  auto text = base::ReadFile("/proc/self/mountinfo");
  if (!text) return "/";
  std::string d = dir.string();
  std::string best_mount, best_root = "/";
  for (const std::string& line : base::Split(*text, "\n")) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    if (!line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::vector<std::string> f = base::Split(line.substr(0, dash), " ");
    if (f.size() < 5) continue;
    const std::string& mnt = f[4];
    // The added slash stops "/sys/fs/cgroup2" from counting as lying under "/sys/fs/cgroup".
    bool under = d == mnt || mnt == "/" || d.starts_with(mnt + "/");
    // The longest mount point wins. On equal length the later line does, as a later mount covers
    // an earlier one.
    if (under && mnt.size() >= best_mount.size()) {
      best_mount = mnt;
      best_root = f[3];
    }
  }
  if (best_mount.empty()) return "/";
  // For a mount at "/sys/fs/cgroup" with root "/", the directory "/sys/fs/cgroup/a" leaves "/a"
  // and gives "/a"; the mount point itself gives "/".
  std::string rel = d.substr(std::min(d.size(), best_mount.size()));
  return base::CleanPath(best_root + "/" + rel);
}

}  // namespace

Tree::Tree(fs::path root)
    : root_(base::CleanPath(root.string())), subtree_(root_ / "tamsen") {
  std::string base = HierarchyPath(root_);
  // A top-level root gives "/tamsen/" and a base of "/a" gives "/a/tamsen/". The closing slash
  // keeps a sibling like "/tamsen2" from matching in OwnedByTamsen.
  hierarchy_prefix_ = (base == "/" ? "" : base) + "/tamsen/";
}

// Fails only if the subtree cannot be made. A controller that cannot be enabled is logged, and the
// limits that need it will then fail when they are set.
base::Status Tree::Setup() const {
  auto s = CheckCgroup2(root_);
  if (s) s = MakeDirs(subtree_);
  if (!s)
    return Fail(base::WrapAs(
        s.error(), fmt::format("create cgroup root {}: {}", subtree_.string(),
                               s.error().message())));
  // The root comes before the subtree because a group can only pass on controllers that its parent
  // has enabled for it. Writing them one by one keeps a missing controller from blocking the
  // other.
  for (const char* ctrl : {"cpu", "memory"}) {
    if (auto s = WriteControl(root_ / "cgroup.subtree_control",
                              std::string("+") + ctrl);
        !s) {
      logger::Warn("cgroup: enable controller at root failed, continuing",
                   "ctrl", ctrl, "err", s.error());
    }
  }
  for (const char* ctrl : {"cpu", "memory"}) {
    if (auto s = WriteControl(subtree_ / "cgroup.subtree_control",
                              std::string("+") + ctrl);
        !s) {
      logger::Warn(
          "cgroup: enable controller in tamsen subtree failed, continuing",
          "ctrl", ctrl, "err", s.error());
    }
  }
  return base::Ok();
}

// Succeeds for a group that already exists, whose limits and processes then stay as they are.
base::Result<fs::path> Tree::Create(std::string_view name) const {
  fs::path group = subtree_ / name;
  // Checked before making folders, since elsewhere they would turn out as ordinary directories.
  auto s = CheckCgroup2(root_);
  if (s) s = MakeDirs(group);
  if (!s)
    return Fail(base::WrapAs(s.error(),
                             fmt::format("create cgroup {}: {}", group.string(),
                                         s.error().message())));
  return group;
}

base::Status Tree::AddPID(const fs::path& group, pid_t pid) const {
  if (auto s = WriteControl(group / "cgroup.procs", std::to_string(pid)); !s)
    return Fail(base::WrapAs(
        s.error(), fmt::format("add pid {} to {}: {}", pid, group.string(),
                               s.error().message())));
  return base::Ok();
}

// Takes a process out of the subtree, so that killing or removing a group there no longer concerns
// it.
base::Status Tree::MoveToRoot(pid_t pid) const {
  auto s = CheckCgroup2(root_);
  if (s) s = WriteControl(root_ / "cgroup.procs", std::to_string(pid));
  if (!s)
    return Fail(base::WrapAs(
        s.error(), fmt::format("add pid {} to {}: {}", pid, root_.string(),
                               s.error().message())));
  return base::Ok();
}

// Gives a snapshot of the group's direct members; processes in child groups are not included, and
// the list may be out of date on return.
base::Result<std::vector<pid_t>> Tree::ListPIDs(const fs::path& group) const {
  fs::path file = group / "cgroup.procs";
  auto text = base::ReadFile(file);
  if (!text)
    return Fail(base::WrapAs(
        text.error(), fmt::format("read cgroup.procs {}: {}", group.string(),
                                  text.error().message())));
  std::vector<pid_t> pids;
  for (const std::string& line : base::Split(base::TrimSpace(*text), "\n")) {
    pid_t pid = 0;
    auto [end, ec] =
        std::from_chars(line.data(), line.data() + line.size(), pid);
    // Skips a line unless the whole of it is a number, which also covers the empty line left by an
    // empty group.
    if (line.empty() || ec != std::errc() || end != line.data() + line.size())
      continue;
    pids.push_back(pid);
  }
  return pids;
}

// The kernel kills the group's processes and those of its descendants in one step, so a fork under
// way cannot slip past. They may still be exiting on return, so an immediate rmdir can fail as
// busy.
base::Status Tree::KillAll(const fs::path& group) const {
  if (auto s = WriteControl(group / "cgroup.kill", "1"); !s)
    return Fail(base::WrapAs(s.error(),
                             fmt::format("cgroup.kill {}: {}", group.string(),
                                         s.error().message())));
  return base::Ok();
}

void Tree::Remove(const fs::path& group) const {
  // A group that is already gone counts as removed. Control files need no deleting, as the kernel
  // drops them with the directory.
  if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return;
  logger::Warn("cgroup: remove failed", "path", group, "err",
               base::PathError("remove", group, errno));
}

// Returns true once the group is gone, and false at the deadline or on an error that waiting
// cannot cure. It kills nothing itself.
bool Tree::RemoveOnceEmpty(const fs::path& group,
                           std::chrono::milliseconds wait) const {
  if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return true;
  if (errno != EBUSY) return false;
  // cgroup.events says "populated 0" once no process is left below the
  // group. A poll on it wakes at a change of that line, but the kernel
  // holds a change back for up to 10 ms after the group's previous one (its
  // last program came in a moment ago), so it is also read again every
  // quarter of a millisecond.
  base::Fd events(
      ::open((group / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!events.valid()) return errno == ENOENT;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    char buf[256];
    // Reading at offset 0 gets the current state each time without reopening the file.
    ssize_t n = ::pread(events.get(), buf, sizeof buf - 1, 0);
    if (n < 0) return false;
    std::string_view text(buf, static_cast<size_t>(n));
    if (text.starts_with("populated 0") ||
        text.find("\npopulated 0") != std::string_view::npos)
      // Still busy now: it holds a group of its own.
      return ::rmdir(group.c_str()) == 0 || errno == ENOENT;
    // Tested after the read, so even a wait of zero gets one look at the state.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd pfd{events.get(), POLLPRI, 0};
    timespec tick{.tv_sec = 0, .tv_nsec = 250'000};
    if (::ppoll(&pfd, 1, &tick, nullptr) < 0 && errno != EINTR) return false;
  }
}

// The quota is in microseconds per period of 100000: 1.5 cores become "150000 100000". Zero or
// less lifts the limit.
base::Status Tree::SetCPUMax(const fs::path& group, double cores) const {
  std::string text =
      cores <= 0
          ? "max 100000\n"
          : fmt::format("{} 100000\n",
                        static_cast<int64_t>(std::trunc(cores * 100000)));
  if (auto s = WriteControl(group / "cpu.max", text); !s)
    return Fail(base::WrapAs(s.error(),
                             fmt::format("set cpu.max {}: {}", group.string(),
                                         s.error().message())));
  return base::Ok();
}

// Zero or a negative size lifts the limit; otherwise the bytes are written as given.
base::Status Tree::SetMemoryMax(const fs::path& group, int64_t bytes) const {
  std::string text = bytes <= 0 ? "max\n" : fmt::format("{}\n", bytes);
  if (auto s = WriteControl(group / "memory.max", text); !s)
    return Fail(base::WrapAs(
        s.error(), fmt::format("set memory.max {}: {}", group.string(),
                               s.error().message())));
  return base::Ok();
}

// A process outside the subtree is a normal result with `owned` false; an error means that its
// cgroup file could not be read, for example because it has exited.
base::Result<Tree::Ownership> Tree::OwnedByTamsen(pid_t pid) const {
  std::string file = fmt::format("/proc/{}/cgroup", pid);
  auto text = base::ReadFile(file);
  if (!text)
    return Fail(base::WrapAs(
        text.error(),
        fmt::format("read /proc/{}/cgroup: {}", pid, text.error().message())));
  for (const std::string& line : base::Split(base::TrimSpace(*text), "\n")) {
    size_t a = line.find(':');
    if (a == std::string::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    // Hierarchy number 0 marks the cgroup2 entry; on a hybrid host the other lines belong to v1
    // controllers.
    if (line.substr(0, a) != "0") continue;
    std::string_view path = std::string_view(line).substr(b + 1);
    if (!path.starts_with(hierarchy_prefix_)) continue;
    // With the prefix "/tamsen/", the line "0::/tamsen/job/x" yields "job/x" below the subtree, so
    // a process in a nested group reports that inner group.
    return Ownership{.owned = true,
                     .group = subtree_ / path.substr(hierarchy_prefix_.size())};
  }
  return Ownership{};
}

}  // namespace tamsen::cgroup
