// The one writer of rotating log files. Each program keeps its own line
// format, file names and rotation rules; this writer does the rest: opening,
// appending whole writes, counting bytes, moving on to the next file when the
// names say so, retrying after a failure, and (with LogQueue, log_queue.h)
// writing in the background.
//
// How to use it:
//   1. Describe the file series by implementing FileSeries: which file to
//      continue, when a write must start a new one, and how the next one is
//      made (renaming or pruning old files there is the series' business).
//   2. Own a RotatingFile over it. Synchronous use: call Write per line;
//      with Options::sync_each_write every line is on disk when Write
//      returns. Batched use: push lines into a LogQueue whose sink calls
//      WriteLines, so callers never wait on the disk.
//
// Failures never stick: a write whose file cannot be opened, or whose
// rotation fails, returns the error and loses only that write; the next
// write opens the series again (OpenCurrent), and so retries the rotation
// when the file is still too full.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace base::logfile {

using Clock = std::chrono::system_clock;

// One open log file, written only at its end, with the bytes it holds: its
// size when opened plus everything written through it since.
class LogFile {
 public:
  enum class Mode {
    kAppend,    // append; created when missing
    kTruncate,  // created, or emptied when it exists
    kExisting,  // append; fails when missing
  };
  // Opens `path`; `perm` applies to a file it creates. Parent directories
  // are not created (see MakeDirs).
  static Result<LogFile> Open(std::filesystem::path path, Mode mode,
                              unsigned perm = 0644);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  ~LogFile();

  const std::filesystem::path& path() const { return path_; }
  int64_t size() const { return size_; }

  // Appends every part, in order, in as few system calls as it can.
  Status Append(std::span<const std::string_view> parts);
  Status Sync();
  Status Close();

 private:
  LogFile(std::filesystem::path path, int fd, int64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  std::filesystem::path path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// "mkdir -p" with `perm` for every directory it creates.
Status MakeDirs(const std::filesystem::path& dir, unsigned perm = 0755);

// The names and rules of one file series, supplied by the user of the
// writer. Called under the writer's lock, one call at a time.
class FileSeries {
 public:
  virtual ~FileSeries() = default;
  // The file the next `n` bytes go to when none is open: at the first write,
  // after Close, and after a failed open or rotation. May rotate itself.
  virtual Result<LogFile> OpenCurrent(size_t n, Clock::time_point now) = 0;
  // True when `n` more bytes at `now` must go to a new file first.
  virtual bool NeedsRotation(const LogFile& current, size_t n,
                             Clock::time_point now) = 0;
  // Called with the current file closed: moves old files aside or prunes
  // them as the series' rules say, and opens the next file.
  virtual Result<LogFile> OpenNext(size_t n, Clock::time_point now) = 0;
};

class RotatingFile {
 public:
  struct Options {
    // Flush every write to disk before returning (a crash loses no line).
    bool sync_each_write = false;
  };

  explicit RotatingFile(std::unique_ptr<FileSeries> series);
  RotatingFile(std::unique_ptr<FileSeries> series, Options options);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the series now, as the first write would.
  Status Open(Clock::time_point now = Clock::now());
  // Appends `data` whole, to a new file first when the series says so.
  // Returns the bytes written.
  Result<size_t> Write(std::string_view data,
                       Clock::time_point now = Clock::now());
  // Write of the parts joined, without joining them (a large line made of
  // a few pieces).
  Result<size_t> WriteJoined(std::span<const std::string_view> parts,
                             Clock::time_point now = Clock::now());
  // Appends lines in as few writes as the series allows: a rotation falls
  // between the same two lines as with one Write per line. Returns the bytes
  // written; on a failure the lines after it are not written.
  Result<size_t> WriteLines(std::span<const std::string_view> lines,
                            Clock::time_point now = Clock::now());
  // Starts the next file now.
  Status Rotate(Clock::time_point now = Clock::now());
  Status Sync();
  // Closes the current file; the next write opens the series again.
  Status Close();

  bool is_open() const;
  std::filesystem::path path() const;  // of the open file, or empty
  int64_t size() const;                // of the open file, or 0

  // The series, for its owner's settings and tests. Not locked.
  FileSeries& series() { return *series_; }

 private:
  Status EnsureOpenLocked(size_t n, Clock::time_point now);
  Status RotateLocked(size_t n, Clock::time_point now);
  Status FlushLocked(std::span<const std::string_view> parts);

  mutable std::mutex mu_;
  std::unique_ptr<FileSeries> series_;
  Options options_;
  std::optional<LogFile> file_;
};

}  // namespace base::logfile
