/*
 * Appends log data to one file, renames it to a time-stamped backup when it would outgrow its
 * limit, then prunes and gzips old backups. Writes pass through the shared rotating writer, which
 * asks Series which file to open and when to switch. Opening or switching a file calls Mill, which
 * wakes the maintenance thread, or does the pass inline if that thread cannot start. A pass keeps
 * no list of backups: it finds them again by parsing the stamps in the directory's file names, so
 * FormatStamp and ParseStamp must agree on the layout. Settings are read without a lock, so they
 * must be set before the first write.
 */
#include "tallix/pkg/lumberjack/lumberjack.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "base/thread.h"

namespace tallix::pkg::lumberjack {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSize = 100;
constexpr std::string_view kCompressSuffix = ".gz";
constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

// "op path: no such file or directory": the system's message, lower-cased
// at the start like every other error text here.
std::string SysText(std::string_view op, std::string_view path, int err) {
  // The error number is a parameter because cleanup calls such as close may change errno before
  // the text is built.
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] += 'a' - 'A';
  return fmt::format("{} {}: {}", op, path, msg);
}

// "logs/Main.log" gives "logs", "/Main.log" gives "/", and a bare "Main.log" gives ".", so the
// result can be passed to opendir.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension keeps its dot and starts at the last one: "a.b.log" gives ".log". Without a dot it
// is empty, and the stamp then ends the backup name.
std::string ExtOf(const std::string& base) {
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Fields are zero-padded to a fixed width, so the result has kStampLen characters for four-digit
// years, as ParseStamp requires.
std::string FormatStamp(Logger::Clock::time_point t, bool local) {
  auto since = t.time_since_epoch();
  // Rounding down, not toward zero, keeps the milliseconds within 0 to 999 even for times before
  // 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs)
                .count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, ms);
}

// The caller must ensure that s holds at least pos + n characters. On failure *out is left unset.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Parses a backup stamp; the stamp is read in the zone it was written in.
std::optional<Logger::Clock::time_point> ParseStamp(std::string_view s,
                                                    bool local) {
  // This length check comes first because the loops below index s without further bounds checks.
  if (s.size() != kStampLen) return std::nullopt;
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    if (kLayout[i] != 'd' && s[i] != kLayout[i]) return std::nullopt;
  }
  int year, mon, day, hour, min, sec, ms;
  if (!ParseDigits(s, 0, 4, &year) || !ParseDigits(s, 5, 2, &mon) ||
      !ParseDigits(s, 8, 2, &day) || !ParseDigits(s, 11, 2, &hour) ||
      !ParseDigits(s, 14, 2, &min) || !ParseDigits(s, 17, 2, &sec) ||
      !ParseDigits(s, 20, 3, &ms)) {
    return std::nullopt;
  }
  if (mon < 1 || mon > 12 || hour > 23 || min > 59 || sec > 59) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(unsigned(mon)),
                                  std::chrono::day(unsigned(day))};
  // Rejects days the month lacks. Without this, mktime and timegm would normalise 2025-02-30 to 2
  // March and accept a name that FormatStamp cannot produce.
  if (!ymd.ok()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  std::time_t tt = local ? std::mktime(&tm) : timegm(&tm);
  return Logger::Clock::from_time_t(tt) + std::chrono::milliseconds(ms);
}

// dir/prefix-stamp.ext for dir/prefix.ext; a later free stamp is used when
// that name is taken, so a backup is never overwritten.
std::string BackupName(const std::string& name, bool local,
                       Logger::Clock::time_point t) {
  std::string dir = DirOf(name);
  std::string base = BaseOf(name);
  std::string ext = ExtOf(base);
  std::string prefix = base.substr(0, base.size() - ext.size());
  bool has_dir = name.find('/') != std::string::npos;
  for (;;) {
    std::string file = prefix + "-" + FormatStamp(t, local) + ext;
    std::string path = has_dir ? JoinPath(dir, file) : file;
    struct stat st;
    // lstat does not follow links, so even a dangling symlink counts as taken. If the stamp ending
    // in .042 is in use, the next round tries .043.
    if (::lstat(path.c_str(), &st) != 0) return path;
    t += std::chrono::milliseconds(1);
  }
}

// Loops because write may accept only part of the data. *written is kept up to date, so after a
// failure it tells how many bytes did reach the file.
base::Status WriteAll(int fd, std::string_view data, std::string_view name,
                      size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    ssize_t n = ::write(fd, data.data() + *written, data.size() - *written);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return base::Fail(SysText("write", name, errno));
    }
    *written += size_t(n);
  }
  return base::Ok();
}

struct LogInfo {
  Logger::Clock::time_point timestamp;
  std::string name;  // base name inside the log directory
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<Logger::Clock::time_point> TimeFromName(std::string_view name,
                                                      std::string_view prefix,
                                                      std::string_view ext,
                                                      bool local) {
  if (!name.starts_with(prefix)) return std::nullopt;  // mismatched prefix
  if (!EndsWith(name, ext)) return std::nullopt;       // mismatched extension
  // The prefix and extension could overlap in a short name. The length subtraction below is
  // unsigned and would then wrap to a huge value.
  if (name.size() < prefix.size() + ext.size()) return std::nullopt;
  return ParseStamp(
      name.substr(prefix.size(), name.size() - prefix.size() - ext.size()),
      local);
}

// Lists the backups of filename, plain and compressed, by name alone. Files whose middle part is
// not a valid stamp are left out, which protects unrelated files in the directory from being
// pruned.
base::Result<std::vector<LogInfo>> OldLogFiles(const std::string& filename,
                                               bool local) {
  std::string dir = DirOf(filename);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return base::Failf("can't read log file directory: {}",
                       SysText("open", dir, errno));
  }
  std::string base = BaseOf(filename);
  std::string ext = ExtOf(base);
  std::string prefix = base.substr(0, base.size() - ext.size()) + "-";
  // For Main.log a compressed backup ends in ".log.gz". It fails the match against ".log" and is
  // picked up by the second attempt with this suffix.
  std::string gz_ext = ext + std::string(kCompressSuffix);
  std::vector<LogInfo> files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Also skips entries that vanished since readdir returned them.
    if (::lstat(JoinPath(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (auto t = TimeFromName(name, prefix, ext, local)) {
      files.push_back({*t, name});
    } else if (auto tz = TimeFromName(name, prefix, gz_ext, local)) {
      files.push_back({*tz, name});
    }
  }
  ::closedir(d);
  // Newest first; a backup and its compressed twin side by side.
  std::sort(files.begin(), files.end(), [](const LogInfo& a, const LogInfo& b) {
    // MillRunOnce relies on this order: it keeps the first names it meets and removes the rest.
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.name < b.name;
  });
  return files;
}

// Writes the whole gzip file and closes it before removing the source. On a failure the partial
// output is deleted and the source stays, so a later pass can try again.
base::Status CompressLogFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return base::Failf("failed to open log file: {}",
                       SysText("open", src, errno));
  }
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return base::Failf("failed to stat log file: {}",
                       SysText("stat", src, err));
  }
  // Truncating replaces a partial file left by an interrupted pass. The output is created with the
  // source's permission bits, less the umask.
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC,
                   st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Failf("failed to open compressed log file: {}",
                       SysText("open", dst, err));
  }

  // Shared cleanup for failures once both files are open. It does not free the zlib state, so
  // callers past deflateInit2 must call deflateEnd first.
  auto fail = [&](std::string why) -> base::Status {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(dst.c_str());
    return base::Failf("failed to compress log file: {}", why);
  };

  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: cannot initialise the compressor");
  }
  std::vector<unsigned char> inbuf(64 * 1024), outbuf(64 * 1024);
  bool done = false;
  while (!done) {
    ssize_t n = ::read(in, inbuf.data(), inbuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      deflateEnd(&zs);
      return fail(SysText("read", src, err));
    }
    // A read of zero bytes means end of file, and Z_FINISH then makes deflate write out what it
    // still holds and the trailer. An empty source thus still yields a valid gzip file.
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = inbuf.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      int rc = deflate(&zs, flush);
      // Z_BUF_ERROR is not treated as a failure: it only means no progress was possible, for
      // example when the previous round filled the output buffer exactly and nothing was left.
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return fail("gzip: stream error");
      }
      size_t have = outbuf.size() - zs.avail_out;
      size_t written = 0;
      auto st_write = WriteAll(
          out,
          std::string_view(reinterpret_cast<const char*>(outbuf.data()), have),
          dst, &written);
      if (!st_write) {
        deflateEnd(&zs);
        return fail(st_write.error().message());
      }
      // A full output buffer may mean that more output is waiting, so the inner loop repeats until
      // deflate leaves room. Stream end is reached only after Z_FINISH, and it ends the outer
      // loop.
      if (rc == Z_STREAM_END) done = true;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  int close_rc = ::close(out);
  int close_err = errno;
  // Marks the descriptor as closed, so that fail does not close it a second time.
  out = -1;
  if (close_rc != 0) return fail(SysText("close", dst, close_err));
  ::close(in);
  // If the source cannot be removed, the new copy is deleted instead, so the backup does not stay
  // on disk twice.
  if (::unlink(src.c_str()) != 0) {
    int err = errno;
    ::unlink(dst.c_str());
    return base::Failf("failed to compress log file: {}",
                       SysText("remove", src, err));
  }
  return base::Ok();
}

// The error_code overload does not throw when there is no usable temporary directory; /tmp is used
// then.
std::string DefaultFilename() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  std::string dir = ec ? std::string("/tmp") : tmp.string();
  return JoinPath(
      dir, std::string(program_invocation_short_name) + "-lumberjack.log");
}

}  // namespace

using base::logfile::LogFile;

// The names and size rule of one Logger's file, read from its settings.
class Logger::Series : public base::logfile::FileSeries {
 public:
  explicit Series(Logger* owner) : l_(owner) {}

  // Continues the file, or moves it aside first when the write would bring
  // it to the limit.
  base::Result<LogFile> OpenCurrent(size_t n, Clock::time_point now) override {
    // Requested even when the file is merely continued, so backups left by an earlier run are
    // pruned without waiting for a rotation.
    l_->Mill();
    std::string name = l_->ResolvedFilename();
    struct stat info;
    if (::stat(name.c_str(), &info) != 0) {
      if (errno == ENOENT) return OpenNew(now);
      return base::Failf("error getting log file info: {}",
                         SysText("stat", name, errno));
    }
    // Reaching the limit exactly counts as full here, unlike in NeedsRotation. With MaxSize 1, a
    // file of 1048000 bytes and a write of 576 make 1048576, so the file is moved aside; had it
    // already been open, it would take the write.
    if (info.st_size + static_cast<int64_t>(n) >= l_->MaxBytes()) {
      return OpenNext(n, now);
    }
    auto f = LogFile::Open(name, LogFile::Mode::kExisting);
    if (!f) return OpenNew(now);  // e.g. no longer writable: start anew
    return f;
  }

  bool NeedsRotation(const LogFile& f, size_t n, Clock::time_point) override {
    return f.size() + static_cast<int64_t>(n) > l_->MaxBytes();
  }

  // Mill comes after OpenNew so that the pass it requests can find the backup just made. If
  // OpenNew fails, TRY returns early and no pass is requested.
  base::Result<LogFile> OpenNext(size_t, Clock::time_point now) override {
    TRY(LogFile f, OpenNew(now));
    l_->Mill();
    return f;
  }

 private:
  // Moves an existing file aside and creates a fresh one under the same name. The rename must
  // precede the open, because kTruncate would otherwise discard the old contents.
  base::Result<LogFile> OpenNew(Clock::time_point now) {
    std::string name = l_->ResolvedFilename();
    if (auto st = base::logfile::MakeDirs(DirOf(name)); !st) {
      return base::Failf("can't make directories for new logfile: {}",
                         st.error().message());
    }
    mode_t mode = l_->NewFileMode == 0 ? 0600 : (l_->NewFileMode & 07777);
    struct stat info;
    if (::stat(name.c_str(), &info) == 0) {
      // A file that replaces an existing one takes over its permissions; NewFileMode matters only
      // when there was none.
      mode = info.st_mode & 0777;
      std::string backup = BackupName(name, l_->LocalTime, now);
      if (::rename(name.c_str(), backup.c_str()) != 0) {
        return base::Failf("can't rename log file: {}",
                           SysText("rename", name + " " + backup, errno));
      }
    }
    auto f = LogFile::Open(name, LogFile::Mode::kTruncate, mode);
    if (!f) {
      return base::Failf("can't open new logfile: {}", f.error().message());
    }
    return f;
  }

  // Not owned. The Logger owns file_, which holds this Series, and it cannot be copied, so the
  // pointer stays valid.
  Logger* l_;
};

Logger::Logger() : file_(std::make_unique<Series>(this)) {}

// mill_thread_, the last member, is stopped and joined first; the file
// closes with file_.
Logger::~Logger() = default;

std::string Logger::ResolvedFilename() const {
  return Filename.empty() ? DefaultFilename() : Filename;
}

void Logger::SetNowForTest(NowFunc now) {
  std::lock_guard lock(now_mu_);
  now_ = std::move(now);
}

// The replacement clock runs with now_mu_ held, so it must not call SetNowForTest or Now on the
// same Logger, which would deadlock.
Logger::Clock::time_point Logger::Now() const {
  std::lock_guard lock(now_mu_);
  return now_ ? now_() : Clock::now();
}

// The default of 100 gives 100 * 1048576 = 104857600 bytes.
int64_t Logger::MaxBytes() const {
  return (MaxSize == 0 ? kDefaultMaxSize : MaxSize) * kMegabyte;
}

base::Result<size_t> Logger::Write(std::string_view p) {
  return WriteJoined(std::span(&p, 1));
}

base::Result<size_t> Logger::WriteJoined(
    std::span<const std::string_view> parts) {
  int64_t n = 0;
  for (std::string_view p : parts) n += static_cast<int64_t>(p.size());
  // Refused before the file is touched, since not even an empty file could hold it. A write of
  // exactly MaxBytes is allowed.
  if (n > MaxBytes()) {
    return base::Failf("write length {} exceeds maximum file size {}", n,
                       MaxBytes());
  }
  return file_.WriteJoined(parts, Now());
}

// Oversized lines are filtered out here, and the rest go to the shared writer in their original
// order. The views are not copied, so the callers' text must stay alive during the call.
base::Result<size_t> Logger::WriteLines(
    std::span<const std::string_view> lines) {
  std::optional<base::Error> too_long;
  std::vector<std::string_view> fit;
  fit.reserve(lines.size());
  for (std::string_view l : lines) {
    if (static_cast<int64_t>(l.size()) <= MaxBytes()) {
      fit.push_back(l);
    } else if (!too_long) {
      too_long = base::Error(
          fmt::format("write length {} exceeds maximum file size {}", l.size(),
                      MaxBytes()));
    }
  }
  auto r = file_.WriteLines(fit, Now());
  // An error from the writer takes precedence. Otherwise the oversized line is reported although
  // the other lines were written, so an error here does not mean that nothing was.
  if (r && too_long) return std::unexpected(std::move(*too_long));
  return r;
}

base::Status Logger::Close() { return file_.Close(); }

base::Status Logger::Rotate() { return file_.Rotate(Now()); }

base::Status Logger::Sync() { return file_.Sync(); }

// Requests a maintenance pass. The thread is started on the first request, so a Logger that never
// opens a file has none; after a failed start, the next request tries again.
void Logger::Mill() {
  std::unique_lock lock(mill_mu_);
  if (!mill_thread_.joinable()) {
    auto task = base::StartThread([this](std::stop_token st) { MillLoop(st); });
    if (!task) {
      // No thread for it: the caller does the maintenance, one at a time.
      static std::atomic<bool> said = false;
      // The flag is static, so the message appears once per process, not once per Logger.
      if (!said.exchange(true)) {
        std::fprintf(stderr, "lumberjack: maintenance runs inline: %s\n",
                     task.error().message().c_str());
      }
      // mill_running_ stands in for the mutex during the pass, which lets file work run unlocked
      // while other callers wait here for their turn.
      mill_cv_.wait(lock, [this] { return !mill_running_; });
      mill_running_ = true;
      lock.unlock();
      (void)MillRunOnce();
      lock.lock();
      mill_running_ = false;
      mill_cv_.notify_all();
      return;
    }
    mill_thread_ = std::move(*task);
  }
  mill_pending_ = true;  // a wake-up already pending absorbs this one
  mill_cv_.notify_all();
}

void Logger::MillLoop(std::stop_token st) {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    // Wakes for a request or for a stop. The predicate is checked first, so a request made before
    // the stop still gets its pass.
    mill_cv_.wait(lock, st, [this] { return mill_pending_; });
    if (!mill_pending_) return;  // stop requested, nothing left to do
    // Cleared before the pass, not after, so that a request arriving while it runs sets the flag
    // again and leads to another pass. That matters because the directory may already have been
    // listed.
    mill_pending_ = false;
    mill_running_ = true;
    lock.unlock();
    (void)MillRunOnce();  // maintenance failures are not reported
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

void Logger::WaitMaintenanceIdle() {
  std::unique_lock lock(mill_mu_);
  // The loop clears the pending flag and sets the running one under a single hold of the lock, so
  // no gap between them can look idle.
  mill_cv_.wait(lock, [this] { return !mill_pending_ && !mill_running_; });
}

base::Status Logger::MillRunOnce() {
  // The settings are fixed before the first write.
  std::string filename = ResolvedFilename();
  int64_t max_backups = MaxBackups, max_age = MaxAge;
  bool compress = Compress, local = LocalTime;
  Clock::time_point now = Now();
  // With no limit and no compression there is nothing to do, so the directory is not read.
  if (max_backups == 0 && max_age == 0 && !compress) return base::Ok();

  TRY(std::vector<LogInfo> files, OldLogFiles(filename, local));
  std::vector<LogInfo> remove, to_compress;

  if (max_backups > 0 && max_backups < static_cast<int64_t>(files.size())) {
    // A backup and its compressed twin count once.
    std::set<std::string> preserved;
    std::vector<LogInfo> remaining;
    for (auto& f : files) {
      std::string fn = f.name;
      if (EndsWith(fn, kCompressSuffix)) {
        fn.resize(fn.size() - kCompressSuffix.size());
      }
      preserved.insert(fn);
      // Files come newest first and the set only grows, so once the limit is passed, older backups
      // are removed too. With a limit of 2 and A.log, A.log.gz, B.log, C.log, the set sizes are 1,
      // 1, 2, 3, and only C.log goes.
      if (static_cast<int64_t>(preserved.size()) > max_backups) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (max_age > 0) {
    // A day is a flat 24 hours: MaxAge 7 gives a cutoff 168 hours ago. The age comes from the
    // stamp in the name, not from the file's modification time.
    auto cutoff = now - std::chrono::hours(24 * max_age);
    std::vector<LogInfo> remaining;
    for (auto& f : files) {
      if (f.timestamp < cutoff) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (compress) {
    // Only backups that survived both limits are left in files, so none is compressed just to be
    // deleted.
    for (auto& f : files) {
      if (!EndsWith(f.name, kCompressSuffix)) to_compress.push_back(f);
    }
  }

  std::string dir = DirOf(filename);
  std::optional<base::Error> first_err;
  for (auto& f : remove) {
    std::string path = JoinPath(dir, f.name);
    // A file that is already gone counts as removed. Other failures do not stop the pass; the
    // first is kept and returned at the end.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first_err) {
      first_err = base::Error(SysText("remove", path, errno));
    }
  }
  for (auto& f : to_compress) {
    std::string path = JoinPath(dir, f.name);
    // If a compressed twin already exists, it is overwritten from the plain file, which is the
    // complete one when an earlier compression was cut short.
    auto st = CompressLogFile(path, path + std::string(kCompressSuffix));
    if (!st && !first_err) first_err = st.error();
  }
  if (first_err) return base::Fail(*first_err);
  return base::Ok();
}

void from_json(const nlohmann::json& j, Logger& l) {
  auto get = [&j](const char* key, auto& field) {
    // A missing or null key leaves the field as it was, so defaults survive a partial
    // configuration. A value of the wrong type makes get_to throw.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      it->get_to(field);
    }
  };
  get("filename", l.Filename);
  get("maxsize", l.MaxSize);
  get("maxage", l.MaxAge);
  get("maxbackups", l.MaxBackups);
  get("localtime", l.LocalTime);
  get("compress", l.Compress);
  get("newfilemode", l.NewFileMode);
}

// The mode is written as a plain number, and JSON has no octal form: 0600 appears as 384, and
// from_json expects it that way too.
void to_json(nlohmann::json& j, const Logger& l) {
  j = nlohmann::json{
      {"filename", l.Filename},      {"maxsize", l.MaxSize},
      {"maxage", l.MaxAge},          {"maxbackups", l.MaxBackups},
      {"localtime", l.LocalTime},    {"compress", l.Compress},
      {"newfilemode", l.NewFileMode}};
}

}  // namespace tallix::pkg::lumberjack
