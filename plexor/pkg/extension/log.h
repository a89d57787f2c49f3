// Plexor's categorised logs: one folder per listening port, a combined relay
// file that receives every line and one file series per further category,
// each rotating at 10 MiB with the ten newest kept. Until InitLogger succeeds
// every line goes to standard error instead.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logfile/rotating_file.h"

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

// One category's file series "<category>.<YYYYMMDD-HHMMSS>.log" in `dir`,
// opened: its newest file when that is below the limit, else a new one.
base::Result<std::unique_ptr<base::logfile::RotatingFile>> NewRotatingWriter(
    const std::filesystem::path& dir, std::string_view category);

// Sets up the folder and every category's writer. An empty folder leaves the
// logger writing to standard error.
base::Status InitLogger(const std::filesystem::path& dir);

// The one writer of lines: "[time] tag message\n", with control characters
// in the message escaped so that every entry stays one line. Once the logger
// is initialised the line is queued, and a background thread appends queued
// lines in order, each line whole, so callers never wait on the disk.
// FlushLogs waits until every line queued before it is written. StopLogs
// writes what is queued and joins that thread (it runs at exit); lines
// logged later are written on the caller's thread.
void writeLog(LogCategory category, std::string_view tag, std::string_view msg);
// writeLog of a formatted message, formatted on the stack.
void vwriteLog(LogCategory category, std::string_view tag, fmt::string_view f,
               fmt::format_args args);
void FlushLogs();
void StopLogs();

void SetDebugEnabled(bool on);
bool DebugMode();
// Copies every line to standard error as well (the foreground debug mode).
void SetConsoleEcho(bool on);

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
  vwriteLog(LogCategory::kRelay, "[Relay]", f, fmt::make_format_args(a...));
}
template <typename... A>
void LogSession(fmt::format_string<A...> f, A&&... a) {
  vwriteLog(LogCategory::kSession, "[Session]", f, fmt::make_format_args(a...));
}
template <typename... A>
void LogCommand(fmt::format_string<A...> f, A&&... a) {
  vwriteLog(LogCategory::kCommand, "[Command]", f, fmt::make_format_args(a...));
}
template <typename... A>
void LogEvent(fmt::format_string<A...> f, A&&... a) {
  vwriteLog(LogCategory::kEvent, "[Event]", f, fmt::make_format_args(a...));
}
template <typename... A>
void LogHealth(fmt::format_string<A...> f, A&&... a) {
  vwriteLog(LogCategory::kHealth, "[Health]", f, fmt::make_format_args(a...));
}
inline std::string HealthTag(std::string_view component) {
  return component.empty() ? std::string("[Health]")
                           : fmt::format("[{}]", component);
}
template <typename... A>
void LogHealthWith(std::string_view component, fmt::format_string<A...> f,
                   A&&... a) {
  vwriteLog(LogCategory::kHealth, HealthTag(component), f,
            fmt::make_format_args(a...));
}
template <typename... A>
void LogHealthThrottled(std::string_view key, std::string_view component,
                        fmt::format_string<A...> f, A&&... a) {
  if (!ThrottleAllows(key, std::chrono::system_clock::now())) return;
  vwriteLog(LogCategory::kHealth, HealthTag(component), f,
            fmt::make_format_args(a...));
}
template <typename... A>
void debugLog(fmt::format_string<A...> f, A&&... a) {
  if (!DebugMode()) return;
  vwriteLog(LogCategory::kRelay, "[Debug]", f, fmt::make_format_args(a...));
}
template <typename... A>
void debugLogCat(LogCategory c, fmt::format_string<A...> f, A&&... a) {
  if (!DebugMode()) return;
  vwriteLog(c, "[Debug]", f, fmt::make_format_args(a...));
}

}  // namespace plexor::extension
