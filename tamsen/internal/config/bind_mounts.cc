/*
 * Turns mount specs into bind mounts, holding both ends by descriptor so that the folders checked
 * are the folders mounted. For each spec the path is cleaned, its place below the shared root is
 * worked out, and source and target are walked component by component and created where missing.
 * Only then is an old mount on the target detached and the source bound over it. The two walks
 * differ in their rule for links: the source may follow one that stays beneath, the target may
 * follow none. The lookups in the kernel's mount tables serve logging here and are also offered to
 * callers.
 */
#include "tamsen/internal/config/bind_mounts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "tamsen/internal/logger/logger.h"

namespace tamsen::config {
namespace {

namespace fs = std::filesystem;
using base::QuoteText;

std::string Errno(int err) { return std::strerror(err); }

// Goes through syscall() with a zeroed open_how, because the kernel rejects stray values in fields
// that the flags do not use. Only an interrupted call is repeated; for other failures errno is
// left for the caller.
int OpenAt2(int dir, const std::string& name, uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve;
  int fd;
  do {
    fd = static_cast<int>(
        ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Walks `rel` (relative, clean) below `dir` one component at a time under
// `resolve`, creating missing folders (mode 0755). Fails with the errno of
// the first component that cannot be opened or made.
std::expected<base::Fd, int> WalkCreate(base::Fd dir, std::string_view rel,
                                        uint64_t resolve, bool* created) {
  // Empty parts are skipped, so an absolute path can be walked from "/" and an empty `rel` returns
  // `dir` itself. `resolve` applies to one component at a time, which means RESOLVE_BENEATH is
  // measured from the folder reached so far, not from the tree's root.
  for (std::string_view part : base::Split(rel, "/")) {
    if (part.empty()) continue;
    std::string name(part);
    int fd = OpenAt2(dir.get(), name, resolve);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because someone else may have made the folder since the failed open.
      // The second open decides whether what is there now can be used; a dangling link, for
      // instance, still fails.
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(errno);
      if (created != nullptr) *created = true;
      fd = OpenAt2(dir.get(), name, resolve);
    }
    if (fd < 0) return std::unexpected(errno);
    dir.Reset(fd);
  }
  return dir;
}

base::Result<base::Fd> OpenDir(const fs::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno(errno));
  return base::Fd(fd);
}

// Following this link leads the kernel to the very folder that was opened, even if its path has
// since been renamed or replaced. The descriptor must stay open until the mount call has returned.
std::string FdPath(const base::Fd& fd) {
  return "/proc/self/fd/" + std::to_string(fd.get());
}

// The source folder beneath the tree's root, made when missing.
base::Result<base::Fd> OpenSource(const fs::path& vfs_root,
                                  const std::string& subpath,
                                  const std::string& source) {
  auto root = OpenDir(vfs_root);
  if (!root)
    return base::Failf("source {}: {}", source, root.error().message());
  bool created = false;
  auto fd = WalkCreate(std::move(*root), subpath,
                       RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, &created);
  if (!fd) {
    // openat2 reports EXDEV when a component would leave its starting folder, and ELOOP for a
    // magic link or too many links.
    if (fd.error() == EXDEV || fd.error() == ELOOP)
      return base::Failf("source path {} escapes virtiofs root",
                         QuoteText(source));
    return base::Failf("{} {}: {}", created ? "mkdir source" : "source", source,
                       Errno(fd.error()));
  }
  return std::move(*fd);
}

// The target folder, made when missing; no component may be a link.
base::Result<base::Fd> OpenTarget(const std::string& target) {
  auto root = OpenDir("/");
  if (!root) return base::Failf("mkdir {}: {}", target, root.error().message());
  auto fd = WalkCreate(std::move(*root), target, RESOLVE_NO_SYMLINKS, nullptr);
  if (!fd) {
    if (fd.error() == ELOOP)
      return base::Failf("mount_path {} crosses a symbolic link",
                         QuoteText(target));
    return base::Failf("mkdir {}: {}", target, Errno(fd.error()));
  }
  return std::move(*fd);
}

}  // namespace

std::vector<MountSpec> DecodeMountSpecsEnv(std::string_view text) {
  std::vector<MountSpec> out;
  if (text.empty()) return out;
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    // Later tabs belong to the share path: "/d", TAB, "x", TAB, "y" gives the path "/d" and a
    // share path that still contains a tab.
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      out.push_back({std::string(line), ""});
    } else {
      out.push_back({std::string(line.substr(0, tab)),
                     std::string(line.substr(tab + 1))});
    }
  }
  return out;
}

base::Result<bool> DetachMount(const fs::path& target) {
  if (::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return true;
  // EINVAL is how umount2 says that the target is not a mount point. When mounts are stacked, one
  // call takes off only the topmost.
  if (errno == EINVAL) return false;
  return base::Fail(Errno(errno));
}

base::Status PerformMountsWithRoot(const fs::path& vfs_root,
                                   std::string_view home_dir,
                                   const std::vector<MountSpec>& specs) {
  if (specs.empty()) return base::Ok();
  std::string home(home_dir);
  bool needs_home = false;
  // The home folder is checked only when some spec falls back on it, and before the first mount,
  // so a bad one fails the call with nothing changed.
  for (const MountSpec& s : specs) needs_home |= s.share_path.empty();
  if (needs_home) {
    if (home.empty()) return base::Fail("home_dir must not be empty");
    if (!home.starts_with('/'))
      return base::Failf("home_dir {} must be an absolute path",
                         QuoteText(home));
    home = base::CleanPath(home);
  }
  std::set<std::string> done;
  for (const MountSpec& spec : specs) {
    if (!spec.path.starts_with('/'))
      return base::Failf("mount_path {} must be an absolute path",
                         QuoteText(spec.path));
    std::string target = base::CleanPath(spec.path);
    // The comparison uses the cleaned path, and the first spec wins: a later one for the same
    // target is dropped even if its share path differs.
    if (done.contains(target)) {
      logger::Info("bind mount home: skipping duplicate", "target", target);
      continue;
    }
    std::string share = spec.share_path.empty() ? home : spec.share_path;
    if (!share.starts_with('/'))
      return base::Failf("share_path {} must be an absolute path",
                         QuoteText(share));
    std::string eff = base::CleanPath(share);
    std::string subpath;
    // For the target /home/u/proj, the share root /home/u gives "proj" and "/" gives
    // "home/u/proj"; a share root equal to the target leaves this empty, which selects the whole
    // tree. The added "/" keeps /home/user from counting as below /home/u.
    if (target == eff) {
    } else if (eff == "/") {
      subpath = target.substr(1);
    } else if (target.starts_with(eff + "/")) {
      subpath = target.substr(eff.size() + 1);
    } else {
      return base::Failf("mount_path {} is not under share_root {}",
                         QuoteText(spec.path), QuoteText(eff));
    }
    std::string source =
        subpath.empty() ? vfs_root.string() : (vfs_root / subpath).string();
    // This compares text only; links are dealt with when the source is opened. A root of "/" needs
    // its own case, since appending a slash would give "//", which no clean path starts with.
    std::string clean_source = base::CleanPath(source);
    std::string clean_root = base::CleanPath(vfs_root.string());
    if (clean_source != clean_root &&
        !clean_source.starts_with(clean_root == "/" ? "/" : clean_root + "/"))
      return base::Failf("source path {} escapes virtiofs root",
                         QuoteText(source));
    // Both folders are opened before anything is detached, so a refused source or target leaves
    // the present mount in place. The source goes first, so its failure does not create a target
    // folder either.
    TRY(base::Fd source_fd, OpenSource(vfs_root, subpath, source));
    TRY(base::Fd made_target, OpenTarget(target));
    made_target.Reset();

    if (std::string info = FindMountInfo(target); !info.empty()) {
      logger::Info("bind mount home: existing mount before detach", "target",
                   target, "mount_info", info);
    } else {
      logger::Info("bind mount home: no existing mount", "target", target);
    }
    auto detached = DetachMount(target);
    if (!detached)
      return base::Failf("unmount existing {}: {}", target,
                         detached.error().message());
    if (*detached)
      logger::Info("bind mount home: detached existing mount", "target", target,
                   "vfs_root", vfs_root);
    logger::Info("bind mount home", "source", source, "target", target,
                 "subpath", subpath, "share_path", spec.share_path,
                 "eff_share_root", eff, "vfs_root", vfs_root);
    // Opened again after the detach, so the bind lands on the folder itself.
    TRY(base::Fd target_fd, OpenTarget(target));
    // MS_REC brings along whatever is mounted below the source folder.
    if (::mount(FdPath(source_fd).c_str(), FdPath(target_fd).c_str(), nullptr,
                MS_BIND | MS_REC, nullptr) != 0)
      return base::Failf("bind mount {} -> {}: {}", source, target,
                         Errno(errno));
    if (std::string info = FindMountInfo(target); !info.empty())
      logger::Info("bind mount home: mount after bind", "target", target,
                   "mount_info", info);
    done.insert(target);
  }
  return base::Ok();
}

std::string FindMountInfo(std::string_view target) {
  std::istringstream in(base::ReadFile("/proc/self/mountinfo").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    auto fields = base::Fields(line);
    // The mount point is the fifth field of a mountinfo line, but the second in /proc/mounts,
    // which Mounted reads. With several mounts on one target the first line listed is returned.
    if (fields.size() >= 5 && fields[4] == target) return line;
  }
  return "";
}

base::Result<bool> Mounted(std::string_view target) {
  TRY(std::string table, base::ReadFile("/proc/mounts"));
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    auto fields = base::Fields(line);
    if (fields.size() >= 2 && fields[1] == target) return true;
  }
  return false;
}

bool IsMounted(std::string_view target) {
  return Mounted(target).value_or(false);
}

}  // namespace tamsen::config
