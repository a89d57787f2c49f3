// Plexor's categorised logs: one folder per listening port, a combined relay
// file that receives every line and one file series per further category,
// each rotating at 10 MiB with the ten newest kept. Until InitLogger succeeds
// every line goes to standard error instead.
#pragma once

#include <fmt/format.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plexor::extension {

enum class LogCategory : int {
  kRelay = 0,
  kSession = 1,
  kCommand = 2,
  kEvent = 3,
  kHealth = 4,
};

inline constexpr int64_t kMaxLogFileSize = 10 * 1024 * 1024;
inline constexpr size_t kMaxLogFiles = 10;
inline constexpr std::chrono::seconds kThrottleInterval{300};

// The file stem of a category ("relay", "session", ...).
std::string_view CategoryName(LogCategory c);

// One category's file series "<category>.<YYYYMMDD-HHMMSS>.log".
class RotatingWriter {
 public:
  static base::Result<std::unique_ptr<RotatingWriter>> Open(
      std::filesystem::path dir, std::string category);
  ~RotatingWriter();

  base::Result<size_t> Write(std::string_view data);
  // Appends whole lines, gathered into as few writes as the size limit
  // allows; each rotation falls between the same two lines as it would with
  // one Write per line. Returns the bytes written.
  base::Result<size_t> WriteLines(std::span<const std::string_view> lines);
  base::Status Close();
  int64_t size() const;
  std::filesystem::path current_path() const;

 private:
  RotatingWriter(std::filesystem::path dir, std::string category)
      : dir_(std::move(dir)), category_(std::move(category)) {}
  base::Result<size_t> appendLocked(std::span<const std::string_view> lines);
  base::Status writeAllLocked(std::vector<struct iovec>& iov);
  base::Status openLatest();
  base::Status rotate();
  void cleanup();

  mutable std::mutex mu_;
  std::filesystem::path dir_;
  std::string category_;
  int fd_ = -1;
  bool open_ = false;
  std::filesystem::path path_;
  int64_t size_ = 0;
};

// Sets up the folder and every category's writer. An empty folder leaves the
// logger writing to standard error.
base::Status InitLogger(const std::filesystem::path& dir);

// The one writer of lines: "[time] tag message\n". Once the logger is
// initialised the line is queued, and a background thread appends queued lines
// in order, each line whole, so callers never wait on the disk. FlushLogs
// waits until every line queued before it is written; it also runs at exit.
void writeLog(LogCategory category, std::string_view tag, std::string_view msg);
void FlushLogs();

void SetDebugEnabled(bool on);
bool DebugMode();

// The file of `category` in `dir` with the latest modification time, or "".
std::string FindLatestLog(const std::filesystem::path& dir,
                          std::string_view category);
// Every file of the category's series in `dir`, in name order.
std::vector<std::filesystem::path> ListCategoryFiles(
    const std::filesystem::path& dir, std::string_view category);

// Local time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// True when a line under `key` may be written at `now` (at most once per
// kThrottleInterval); records the time when it returns true.
bool ThrottleAllows(std::string_view key,
                    std::chrono::system_clock::time_point now);

template <typename... A>
void Log(fmt::format_string<A...> f, A&&... a) {
  writeLog(LogCategory::kRelay, "[Relay]",
           fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void LogSession(fmt::format_string<A...> f, A&&... a) {
  writeLog(LogCategory::kSession, "[Session]",
           fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void LogCommand(fmt::format_string<A...> f, A&&... a) {
  writeLog(LogCategory::kCommand, "[Command]",
           fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void LogEvent(fmt::format_string<A...> f, A&&... a) {
  writeLog(LogCategory::kEvent, "[Event]",
           fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void LogHealth(fmt::format_string<A...> f, A&&... a) {
  writeLog(LogCategory::kHealth, "[Health]",
           fmt::format(f, std::forward<A>(a)...));
}
inline std::string HealthTag(std::string_view component) {
  return component.empty() ? std::string("[Health]")
                           : fmt::format("[{}]", component);
}
template <typename... A>
void LogHealthWith(std::string_view component, fmt::format_string<A...> f,
                   A&&... a) {
  writeLog(LogCategory::kHealth, HealthTag(component),
           fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void LogHealthThrottled(std::string_view key, std::string_view component,
                        fmt::format_string<A...> f, A&&... a) {
  if (!ThrottleAllows(key, std::chrono::system_clock::now())) return;
  writeLog(LogCategory::kHealth, HealthTag(component),
           fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void debugLog(fmt::format_string<A...> f, A&&... a) {
  if (!DebugMode()) return;
  writeLog(LogCategory::kRelay, "[Debug]",
           fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void debugLogCat(LogCategory c, fmt::format_string<A...> f, A&&... a) {
  if (!DebugMode()) return;
  writeLog(c, "[Debug]", fmt::format(f, std::forward<A>(a)...));
}

}  // namespace plexor::extension
