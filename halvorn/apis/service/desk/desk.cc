/*
 * Gathers recently changed log files, plus dump folders named by the caller, into a gzipped tar in
 * the temporary directory, uploads it and deletes it. PackAndUploadAppLog drives the steps in
 * order: roots, candidates, selection, archive, upload, removal. Each step works on the result of
 * an earlier one, and a failing step ends the run with its error. A root's position in the list
 * carries meaning: index 0 can earn priority in the selection, and dump roots must come last
 * because they are recognised by counting from the end.
 */
#include "halvorn/apis/service/desk/desk.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/json/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8_locale.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/stovik/stovik.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/eventpush/eventpush.h"

namespace halvorn::apis::service::desk {

namespace fs = std::filesystem;

namespace {

// Fixed and independent of recentHours, which only decides what is collected.
constexpr auto kPriorityWindow = std::chrono::hours(24);

// Has to run before anything else that may set errno. In the return statements below it is
// evaluated before the destructors that close descriptors.
std::string Errno() { return std::strerror(errno); }

base::Result<std::string> ConfigDir() {
  auto dir = cfg::UserConfigDir();
  if (!dir)
    return base::Fail(base::Wrap(dir.error(), "get user config dir failed"));
  return dir;
}

// Keeps the sub-second part, so files written within the same second still sort by age.
TimePoint MTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) +
      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Absolute on this system or on the desktop's (a drive or a UNC path).
bool LooksAbsolute(std::string_view p) {
  if (p.starts_with('/') || p.starts_with('\\')) return true;
  // A letter and a colon are enough: C:dumps counts as well as C:\dumps.
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// Neither the root nor a folder between `base` and it is a link: a dump
// folder named by the caller must not lead out of the base.
bool LinkBelow(const fs::path& base, const fs::path& root) {
  // The caller has already checked that root lies below base, so no ".." turns up here. For base
  // /c/app and root /c/app/a/b the loop tests /c/app/a, then /c/app/a/b.
  fs::path at = base;
  for (const auto& part : root.lexically_relative(base)) {
    if (part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;  // does not exist yet
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Root /x/log and path /x/log/sub/b.log give sub/b.log. If no relative path can be formed, or path
// is the root itself, the bare file name is used.
std::string sanitizeRelPath(const std::string& root, const std::string& path) {
  std::string rel = fs::path(path).lexically_relative(root).string();
  if (rel.empty() || rel == ".") rel = fs::path(path).filename().string();
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Closes the archive writer and its file on every way out.
struct TarWriter {
  archive* a = nullptr;
  int fd = -1;
  ~TarWriter() {
    // Freed before the descriptor is closed, since freeing an unfinished archive may still write
    // to it.
    if (a) archive_write_free(a);
    if (fd >= 0) ::close(fd);
  }
  std::string Error() const {
    const char* e = archive_error_string(a);
    return e ? e : "archive error";
  }
};

// Checks and reads go through one open descriptor, so they concern the same file even if the path
// changes meanwhile. An error may leave an entry half written, which is why createTarGz gives up
// on the first one.
base::Status appendFileToTar(TarWriter& w, const logCandidate& f) {
  // O_NOFOLLOW refuses a link that has taken the file's place since collection, and O_NONBLOCK
  // keeps the open from waiting if a pipe has.
  int fd =
      ::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return base::Failf("open file failed: {}, err={}", f.path, Errno());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::Failf("stat opened file failed: {}, err={}", f.path, Errno());
  if (!S_ISREG(st.st_mode))
    return base::Failf("open file failed: {}, err=not a regular file", f.path);
  // The size may have changed since collection, so the range is worked out again. With a readSize
  // of 10 MiB, a tail candidate now at 41 MiB starts at 31 MiB, while one cut to 4 MiB is read
  // whole from 0. A non-tail file that has grown gives only its first readSize bytes.
  const int64_t current = st.st_size;
  int64_t start = 0;
  if (f.tailOnly && current > f.readSize) start = current - f.readSize;
  const int64_t count = std::min(current - start, f.readSize);
  // Emptied since collection: skipped before a header is written, so the archive stays well
  // formed.
  if (count <= 0) return {};
  if (start > 0 && ::lseek(fd, start, SEEK_SET) < 0)
    return base::Failf("seek tail failed: {}, err={}", f.path, Errno());

  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
      archive_entry_new(), archive_entry_free);
  const std::string name = f.rootTarDir + "/" + sanitizeRelPath(f.root, f.path);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  // The tar header precedes the body and states its length, so exactly count bytes have to follow.
  archive_entry_set_size(entry.get(), count);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      f.modTime.time_since_epoch())
                      .count();
  // Rounded to the nearest second: 1499 ms becomes 1, 1500 ms becomes 2.
  archive_entry_set_mtime(entry.get(), (ms + 500) / 1000, 0);
  if (archive_write_header(w.a, entry.get()) != ARCHIVE_OK)
    return base::Failf("write tar header failed: {}, err={}", f.path,
                       w.Error());

  std::vector<char> buf(1 << 16);
  int64_t left = count;
  while (left > 0) {
    ssize_t n =
        ::read(fd, buf.data(), size_t(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return base::Failf("write tar body failed: {}, err={}", f.path, Errno());
    // The file was cut short while being read, so the length promised in the header can no longer
    // be met.
    if (n == 0)
      return base::Failf("write tar body failed: {}, err=unexpected EOF",
                         f.path);
    if (archive_write_data(w.a, buf.data(), size_t(n)) != n)
      return base::Failf("write tar body failed: {}, err={}", f.path,
                         w.Error());
    left -= n;
  }
  return {};
}

base::Status cleanupUploadedArchive(const base::Context& ctx,
                                    const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // Saved first, because the logging call may change errno.
  std::string err = Errno();
  infra::dlog::APP(ctx).Errorf("remove temp archive failed, file={} err={}",
                               path, err);
  return base::Failf("remove temp archive failed: {}", err);
}

std::string JoinRoots(const std::vector<std::string>& roots) {
  std::string out = "[";
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i) out += " ";
    out += roots[i];
  }
  return out + "]";
}

}  // namespace

// Trimming serves the blank test only; any other id is returned exactly as configured.
std::string logUserID() {
  const std::string& id = cfg::AppCfg().VarnelUserID;
  return base::TrimSpace(id).empty() ? "global" : id;
}

// Only the first folder is built from configDir; the other three lie below
// cfg::SystemUserDataDir() and the user id. The application's own log folder must stay first to
// keep its priority in selectLogFiles.
std::vector<std::string> collectLogRoots(const std::string& configDir) {
  const cfg::Cfg& c = cfg::AppCfg();
  const fs::path data =
      fs::path(cfg::SystemUserDataDir()) / logUserID() / "data";
  return {(fs::path(configDir) / c.SystemAppDataDirname / "log").string(),
          (data / "log").string(), (data / "logs").string(),
          (data / "rererora" / "log").string()};
}

// Blank entries are dropped, but one refused entry fails the whole call. The folders need not
// exist.
base::Result<std::vector<std::string>> collectDumpRoots(
    const std::vector<std::string>& dumpDirs) {
  std::vector<std::string> roots;
  if (dumpDirs.empty()) return roots;
  TRY(std::string config, ConfigDir());
  const fs::path base = (fs::path(config) / cfg::AppCfg().SystemAppDataDirname)
                            .lexically_normal();
  for (const std::string& given : dumpDirs) {
    std::string entry(base::TrimSpace(given));
    if (entry.empty()) continue;
    if (LooksAbsolute(entry))
      return base::Failf("dump dir must be relative: {}", entry);
    // Converted in a copy, so error messages show the caller's own separators.
    std::string local = entry;
    std::replace(local.begin(), local.end(), '\\', '/');
    fs::path root = (base / local).lexically_normal();
    // "dumps/" keeps its slash through normalizing. It has to go, because lstat on a path with a
    // trailing slash looks through a link, and both LinkBelow and collectRecentLogFiles need to
    // see the link itself.
    if (root.native().size() > 1 && root.native().ends_with('/'))
      root = root.parent_path();
    std::string rel = root.lexically_relative(base).string();
    // Testing for "../" rather than a leading ".." still admits a folder called "..old". LinkBelow
    // comes last because it needs a path known to be below base.
    if (rel.empty() || rel == ".." || rel.starts_with("../") ||
        LinkBelow(base, root))
      return base::Failf("dump dir escapes userData: {}", entry);
    roots.push_back(root.string());
  }
  return roots;
}

// Flattens a root into one folder name. With config dir /u/cfg, /u/cfg/app/log becomes app-log; a
// root outside it, such as /srv/x/logs, keeps its whole path and becomes srv-x-logs.
std::string rootTarDirName(const std::string& userConfigDir,
                           const std::string& root) {
  std::string rel = fs::path(root).lexically_relative(userConfigDir).string();
  if (rel.empty() || rel.starts_with("..")) {
    rel = fs::path(root).lexically_normal().string();
    while (rel.starts_with('/')) rel.erase(0, 1);
  }
  std::replace(rel.begin(), rel.end(), '\\', '/');
  std::replace(rel.begin(), rel.end(), '/', '-');
  if (rel.empty() || rel == ".") return "logs";
  return rel;
}

base::Result<std::vector<logCandidate>> collectRecentLogFiles(
    const std::vector<std::string>& roots, TimePoint now, int recentHours,
    int dumpRootCount) {
  const TimePoint cutoff = now - std::chrono::hours(recentHours);
  TRY(std::string config, ConfigDir());
  // Four log roots and two dump roots give 4, so indexes 4 and 5 are dumps.
  const int firstDump = int(roots.size()) - dumpRootCount;
  std::vector<logCandidate> out;
  for (int i = 0; i < int(roots.size()); ++i) {
    const std::string& root = roots[i];
    struct stat rs {};
    if (::lstat(root.c_str(), &rs) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::Failf("stat log dir failed: {}, err={}", root, Errno());
    }
    if (!S_ISDIR(rs.st_mode)) continue;  // links included
    const bool isDump = dumpRootCount > 0 && i >= firstDump;
    const std::string tarDir = rootTarDirName(config, root);
    // Folders still to be listed. As links are not entered, no link can lead the walk back to a
    // parent folder.
    std::vector<fs::path> pending = {root};
    while (!pending.empty()) {
      fs::path dir = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(dir, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        struct stat st {};
        // A file may vanish between the listing and this call; that is no reason to fail.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          pending.push_back(p);
          continue;
        }
        // Links, devices, pipes and sockets are never packed.
        if (!S_ISREG(st.st_mode)) continue;
        const TimePoint mtime = MTime(st);
        if (mtime < cutoff || st.st_size <= 0) continue;
        logCandidate c;
        c.path = p.string();
        c.root = root;
        c.rootTarDir = tarDir;
        c.rootIndex = i;
        c.modTime = mtime;
        c.sourceSize = st.st_size;
        c.isDump = isDump;
        // A log of exactly 30 MiB is taken whole; a larger one counts with its last 10 MiB. Dumps
        // are taken whole at any size, so one may exceed the budget by itself.
        c.tailOnly = !isDump && st.st_size > kLargeLogFile;
        c.readSize = c.tailOnly ? kTailSize : st.st_size;
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

std::vector<logCandidate> selectLogFiles(std::vector<logCandidate> candidates,
                                         TimePoint now) {
  const TimePoint priorityFrom = now - kPriorityWindow;
  auto priority = [&](const logCandidate& c) {
    return c.rootIndex == 0 && c.modTime >= priorityFrom;
  };
  // The final tie-break on path makes the result independent of the order in which the folders
  // were listed.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const logCandidate& a, const logCandidate& b) {
                     bool pa = priority(a), pb = priority(b);
                     if (pa != pb) return pa;
                     if (a.modTime != b.modTime) return a.modTime > b.modTime;
                     if (a.rootIndex != b.rootIndex)
                       return a.rootIndex < b.rootIndex;
                     return a.path < b.path;
                   });
  std::vector<logCandidate> picked;
  int64_t total = 0;
  for (auto& c : candidates) {
    // Skips instead of stopping, so a smaller file further down can still use the room left. The
    // budget counts bytes read, before compression.
    if (total + c.readSize > kArchiveBudget) continue;
    total += c.readSize;
    picked.push_back(std::move(c));
    if (total == kArchiveBudget) break;
  }
  return picked;
}

base::Status createTarGz(const std::string& archivePath,
                         const std::vector<logCandidate>& files) {
  // Names of log files in any language, stored as UTF-8.
  const base::Utf8ArchiveNames utf8_names;
  // Declared after utf8_names and so destroyed before it: the guard still holds while the archive
  // is freed.
  TarWriter w;
  // Private to the user: the logs may hold personal data. A fresh id names
  // the file, so an existing one is never reused.
  w.fd =
      ::open(archivePath.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (w.fd < 0)
    return base::Failf("create tar.gz failed: open {}: {}", archivePath,
                       Errno());
  w.a = archive_write_new();
  if (!w.a || archive_write_add_filter_gzip(w.a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(w.a) != ARCHIVE_OK ||
      archive_write_open_fd(w.a, w.fd) != ARCHIVE_OK) {
    return base::Failf("create tar.gz failed: {}",
                       w.a ? w.Error() : "out of memory");
  }
  for (const auto& f : files) TRY_STATUS(appendFileToTar(w, f));
  // A trailer that cannot be written leaves a broken archive: not a success.
  if (archive_write_close(w.a) != ARCHIVE_OK)
    return base::Failf("create tar.gz failed: {}", w.Error());
  // close can report a late write error, so its result counts. The exchange leaves -1 behind,
  // which keeps the destructor from closing the same number twice.
  if (::close(std::exchange(w.fd, -1)) != 0)
    return base::Failf("create tar.gz failed: {}", Errno());
  return {};
}

// The returned id names both the temporary file and the uploaded object.
base::Result<std::string> PackAndUploadAppLog(
    const base::Context& ctx, int recentHours,
    const std::vector<std::string>& dumpDirs) {
  const auto start = std::chrono::steady_clock::now();
  base::Json timing = base::Json::object();
  const std::string userID = logUserID();
  TRY(std::string config, ConfigDir());
  std::vector<std::string> roots = collectLogRoots(config);
  TRY(std::vector<std::string> dumps, collectDumpRoots(dumpDirs));
  roots.insert(roots.end(), dumps.begin(), dumps.end());
  infra::dlog::APP(ctx).Infof("collect logs from {}", JoinRoots(roots));

  // Replaced before use, so the "no log files" message below shows the window really applied.
  if (recentHours <= 0) recentHours = kDefaultRecentHours;
  const TimePoint now = std::chrono::system_clock::now();
  TRY(auto candidates,
      collectRecentLogFiles(roots, now, recentHours, int(dumps.size())));
  if (candidates.empty())
    return base::Failf("no log files modified in last {} hours", recentHours);
  auto selected = selectLogFiles(std::move(candidates), now);
  if (selected.empty()) return base::Fail("no log files selected");

  const std::string id = base::NewUUID();
  const std::string archive =
      (fs::temp_directory_path() / (id + ".tar.gz")).string();
  TRY_STATUS(createTarGz(archive, selected));
  timing["t0_collect_done"] = SecondsSince(start);

  const auto upload_start = std::chrono::steady_clock::now();
  TRY_STATUS(clients::stovik::UploadFileToStovik(
      ctx, archive, kFeedbackBucket,
      std::string(kLogUploadDir) + "/" + userID + "/" + id + ".tar.gz"));
  // Counts from upload_start, whereas t0_collect_done counts from start and includes the packing.
  timing["t1_upload_done"] = SecondsSince(upload_start);
  TRY_STATUS(cleanupUploadedArchive(ctx, archive));

  (void)mods::eventpush::PushAnaEvent(ctx, "app.help", "upload_log_cost", "",
                                      {{"total", SecondsSince(start)}}, timing);
  return id;
}

}  // namespace halvorn::apis::service::desk
