/*
 * Appends log data to a file that a FileSeries picks and replaces. RotatingFile takes mu_, opens
 * the current file or rotates when the series asks for it, and passes the parts to LogFile, which
 * writes them and keeps count of the size. Methods ending in Locked expect mu_ to be held. A
 * failed rotation leaves no file open, and the next write starts over with OpenCurrent.
 */
#include "base/logfile/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace base::logfile {
namespace fs = std::filesystem;

namespace {

// "op path: no such file or directory"
Error SysError(std::string_view op, const fs::path& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] += 'a' - 'A';
  return Error(fmt::format("{} {}: {}", op, path.string(), msg), &kIo);
}

}  // namespace

Result<LogFile> LogFile::Open(fs::path path, Mode mode, unsigned perm) {
  // O_APPEND puts each write at the current end of the file, even when others append too. A mode
  // that adds no flag below needs the file to exist already.
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  if (mode == Mode::kAppend) flags |= O_CREAT;
  if (mode == Mode::kTruncate) flags |= O_CREAT | O_TRUNC;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  struct stat st {};
  int64_t size = 0;
  // An existing file counts with the length it has; if fstat fails, counting starts at 0.
  if (::fstat(fd, &st) == 0) size = st.st_size;
  return LogFile(std::move(path), fd, size);
}

// The source is left with -1, so just one of the two objects closes the descriptor.
LogFile::LogFile(LogFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status LogFile::Append(std::span<const std::string_view> parts) {
  if (fd_ < 0)
    return Fail(fmt::format("write {}: file closed", path_.string()));
  std::vector<struct iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) {
    // Empty parts must not reach the loop: with only those left, writev returns 0, `at` stays put
    // and the loop never ends.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t at = 0;
  while (at < iov.size()) {
    // The system refuses more than IOV_MAX entries in one call, so long lists go out in several.
    int count = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t n = ::writev(fd_, &iov[at], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", path_, errno));
    }
    // Counted after each call, so the size includes what was written before a later failure.
    size_ += n;
    // A write may stop midway. With parts of 5 and 7 bytes and n = 8, the first is finished and
    // the second moves on by 3, leaving 4 for the next call.
    for (auto left = static_cast<size_t>(n); left > 0;) {
      size_t step = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + step;
      iov[at].iov_len -= step;
      left -= step;
      if (iov[at].iov_len == 0) ++at;
    }
  }
  return {};
}

Status LogFile::Sync() {
  if (fd_ < 0) return {};
  if (::fdatasync(fd_) != 0) {
    return std::unexpected(SysError("sync", path_, errno));
  }
  return {};
}

Status LogFile::Close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before the result is known, so a failed close is not tried again on a number
  // that may by then belong to another file.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return std::unexpected(SysError("close", path_, errno));
  return {};
}

Status MakeDirs(const fs::path& dir, unsigned perm) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // Parents come first: for a/b/c, a is made, then a/b. The root is its own parent, which would
  // recurse forever without the comparison.
  if (!parent.empty() && parent != dir) TRY_STATUS(MakeDirs(parent, perm));
  // Someone else may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
    return std::unexpected(SysError("mkdir", dir, errno));
  }
  return {};
}

// ---------------------------------------------------------------------------

RotatingFile::RotatingFile(std::unique_ptr<FileSeries> series)
    : RotatingFile(std::move(series), Options{}) {}

RotatingFile::RotatingFile(std::unique_ptr<FileSeries> series, Options options)
    : series_(std::move(series)), options_(options) {}

Status RotatingFile::EnsureOpenLocked(size_t n, Clock::time_point now) {
  if (!file_) {
    TRY(LogFile f, series_->OpenCurrent(n, now));
    file_.emplace(std::move(f));
  }
  // A file just opened is checked as well, since it may already hold data from earlier. `n` is the
  // size about to be written.
  if (series_->NeedsRotation(*file_, n, now)) return RotateLocked(n, now);
  return {};
}

Status RotatingFile::RotateLocked(size_t n, Clock::time_point now) {
  if (file_) {
    Status closed = file_->Close();
    // Dropped before the close error is returned, so that no later call finds a closed file here.
    file_.reset();
    TRY_STATUS(closed);
  }
  TRY(LogFile next, series_->OpenNext(n, now));
  file_.emplace(std::move(next));
  return {};
}

Status RotatingFile::FlushLocked(std::span<const std::string_view> parts) {
  if (parts.empty()) return {};
  TRY_STATUS(file_->Append(parts));
  if (options_.sync_each_write) TRY_STATUS(file_->Sync());
  return {};
}

Status RotatingFile::Open(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return EnsureOpenLocked(0, now);
}

Result<size_t> RotatingFile::Write(std::string_view data,
                                   Clock::time_point now) {
  return WriteJoined(std::span(&data, 1), now);
}

Result<size_t> RotatingFile::WriteJoined(
    std::span<const std::string_view> parts, Clock::time_point now) {
  size_t n = 0;
  // The parts are placed by their total size, so a rotation cannot fall between them.
  for (std::string_view p : parts) n += p.size();
  std::lock_guard lock(mu_);
  TRY_STATUS(EnsureOpenLocked(n, now));
  int64_t before = file_->size();
  Status st = FlushLocked(parts);
  if (!st) return std::unexpected(std::move(st).error());
  return static_cast<size_t>(file_->size() - before);
}

// Gathers neighbouring lines that go to the same file and writes them together. An error does not
// stop the loop: later lines are still tried, and the first error is returned at the end.
Result<size_t> RotatingFile::WriteLines(std::span<const std::string_view> lines,
                                        Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::optional<Error> first_error;
  auto note = [&](Status st) {
    if (!st && !first_error) first_error = std::move(st).error();
  };
  size_t written = 0;
  size_t start = 0;    // first line not yet written
  size_t pending = 0;  // bytes of lines[start, i)
  auto flush = [&](size_t end) {
    if (end > start && file_) {
      int64_t before = file_->size();
      note(FlushLocked(lines.subspan(start, end - start)));
      // Taken from the file size, so bytes written before a failed append count too.
      written += static_cast<size_t>(file_->size() - before);
    }
    start = end;
    pending = 0;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t n = lines[i].size();
    bool ok = true;
    if (!file_) {
      // Opening (and a rotation the series does itself) is retried for
      // every line; one that cannot be placed is dropped.
      auto opened = series_->OpenCurrent(n, now);
      if (opened) {
        file_.emplace(std::move(*opened));
      } else {
        note(std::unexpected(std::move(opened).error()));
        ok = false;
      }
    }
    // Gathered lines are not in the file's size yet, so they are added: with 60 bytes pending and
    // a line of 50, the series is asked about 110.
    if (ok && series_->NeedsRotation(*file_, pending + n, now)) {
      // Earlier lines belong to the old file and must be written before it is closed.
      flush(i);
      Status st = RotateLocked(n, now);
      if (!st) {
        note(std::move(st));
        ok = false;
      }
    }
    if (!ok) {
      flush(i);
      start = i + 1;  // this line is lost
      continue;
    }
    pending += n;
  }
  flush(lines.size());
  // An error takes the place of the count, even when some lines were written.
  if (first_error) return std::unexpected(std::move(*first_error));
  return written;
}

Status RotatingFile::Rotate(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return RotateLocked(0, now);
}

Status RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  return file_ ? file_->Sync() : Status{};
}

Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return {};
  Status st = file_->Close();
  // Done even when closing failed; the next write opens a file again.
  file_.reset();
  return st;
}

bool RotatingFile::is_open() const {
  std::lock_guard lock(mu_);
  return file_.has_value();
}

fs::path RotatingFile::path() const {
  std::lock_guard lock(mu_);
  // Returned by value, so the result stays valid after the lock is released and the file rotates.
  return file_ ? file_->path() : fs::path();
}

int64_t RotatingFile::size() const {
  std::lock_guard lock(mu_);
  return file_ ? file_->size() : 0;
}

}  // namespace base::logfile
