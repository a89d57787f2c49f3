/*
 * Keeps one folder per session below a common directory and removes those that have not been
 * touched for a given time. Touch renews the modification time that GcStale compares with its
 * limit, so the folder's own timestamp is the only record of use. GcStale hands each stale name to
 * Cleanup, which detaches mounts, reads the mount table again and deletes the folder only when
 * nothing is mounted there any more. Apart from Create, failures are logged and not returned.
 */
#include "tamsen/internal/service/sessions.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "tamsen/internal/logger/logger.h"

namespace tamsen::service {
namespace {

// /proc/mounts writes blanks, tabs, newlines and backslashes in paths as
// three-digit octal escapes.
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands. For \040 the sum is
    // 0*64 + 4*8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 +
                               (s[i + 3] - '0'));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool ValidSessionID(std::string_view id) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
  };
  // The first-character rule turns away ".", ".." and names that look like options; with "/"
  // excluded too, a valid id stays one path element below the sessions folder.
  if (id.empty() || id.size() > 63 || !alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

base::Status Sessions::Create(std::string_view id) const {
  std::error_code ec;
  fs::path dir = Dir(id);
  // An existing folder is no error here, so repeated calls for one session succeed. Missing parent
  // folders are made as well.
  fs::create_directories(dir, ec);
  if (ec) return base::Failf("mkdir {}: {}", dir.string(), ec.message());
  return base::Ok();
}

void Sessions::Touch(std::string_view id) const {
  fs::path dir = Dir(id);
  if (::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0) != 0) {
    logger::Warn("touch session dir failed", "session_id", id, "err",
                 base::PathError("chtimes", dir, errno));
  }
}

void Sessions::GcStale(std::chrono::seconds max_age) const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      logger::Warn("gcStaleSessionDirs: read dir failed", "dir", dir_, "err",
                   ec.message());
    return;
  }
  auto now = std::chrono::system_clock::now();
  // Names are gathered first and removed after the loop, so the directory does not change while it
  // is being read.
  std::vector<std::string> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st;
    // A symbolic link is judged by its own time, not its target's; an entry that has vanished
    // meanwhile is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    auto age = now - mtime;
    // An entry exactly max_age old is kept.
    if (age <= max_age) continue;
    std::string name = it->path().filename().string();
    logger::Info("gcStaleSessionDirs: removing stale session", "session_id",
                 name, "age", std::chrono::round<std::chrono::seconds>(age));
    stale.push_back(std::move(name));
    if (ec) break;
  }
  for (const std::string& name : stale) Cleanup(name);
}

void Sessions::Cleanup(std::string_view id) const {
  fs::path dir = Dir(id);
  std::vector<std::string> mounts = CollectMountsUnder(dir);
  // In descending order a longer path comes before its own prefix, so /s/a/b is detached before
  // /s/a.
  std::sort(mounts.rbegin(), mounts.rend());
  for (const std::string& target : mounts) {
    // MNT_DETACH takes a busy mount out of the tree at once. A failure does not end the loop; the
    // second look at the table decides whether deletion may go on.
    if (::umount2(target.c_str(), MNT_DETACH) != 0) {
      logger::Warn("cleanupSessionDir: unmount failed", "target", target, "err",
                   base::PathError("unmount", target, errno));
    }
  }
  // Never descend into a file system that is still mounted below.
  if (auto left = CollectMountsUnder(dir); !left.empty()) {
    logger::Warn("cleanupSessionDir: remove failed", "dir", dir, "err",
                 fmt::format("{} is still mounted", left.front()));
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    logger::Warn("cleanupSessionDir: remove failed", "dir", dir, "err",
                 ec.message());
    return;
  }
  logger::Info("session dir cleaned up", "session_id", id);
}

std::vector<std::string> CollectMountsUnder(const fs::path& dir,
                                            const fs::path& mounts_file) {
  std::vector<std::string> out;
  auto text = base::ReadFile(mounts_file);
  if (!text) return out;
  std::string d = dir.string();
  for (const std::string& line : base::Split(*text, "\n")) {
    std::vector<std::string> f = base::Split(line, " ");
    // Drops lines without a mount point field, such as the empty piece after the last newline.
    if (f.size() < 2) continue;
    std::string target = UnescapeMountField(f[1]);
    // The added slash keeps siblings out: for /srv/s, the mount /srv/s/a matches but /srv/s2 does
    // not.
    if (target == d || target.starts_with(d + "/")) out.push_back(target);
  }
  return out;
}

}  // namespace tamsen::service
