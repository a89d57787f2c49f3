// Quivel's process log: each line is the local date and time
// ("2006/01/02 15:04:05 ") and the message. It goes to standard error until
// the log folder is ready, then to a file per local day in that folder; the
// last line on standard error names that file.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace quivel {

namespace fs = std::filesystem;

// The log folder, reached through the shared directory; TAMSEN_ROOT, the
// prefix of every fixed guest path, moves it for tests.
fs::path LogDir();

// The process log's sink once the folder exists: appends to
// "transparent-proxy.<YYYY-MM-DD>.log" in `dir`, switching files at the first
// write of a new local day.
class dailyFileWriter {
 public:
  // `now` gives the time whose local date names the file.
  explicit dailyFileWriter(
      fs::path dir, std::function<std::chrono::system_clock::time_point()> now =
                        std::chrono::system_clock::now);
  ~dailyFileWriter();
  dailyFileWriter(const dailyFileWriter&) = delete;
  dailyFileWriter& operator=(const dailyFileWriter&) = delete;

  // Writes `bytes` to today's file. When that file cannot be opened the
  // bytes are lost and the next write tries again.
  base::Status Write(std::string_view bytes);
  // The file a write now goes to.
  fs::path CurrentPath() const;

 private:
  fs::path pathFor(const std::string& date) const;
  std::string today() const;

  std::mutex mu_;
  fs::path dir_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::string date_;  // of the open file, "" before the first write
  std::FILE* file_ = nullptr;
};

// Writes one line to the process log.
void LogLine(std::string_view message);
template <typename... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  LogLine(fmt::format(f, std::forward<A>(a)...));
}
// Sends later lines to `sink` (nullptr: standard error again).
void SetLogOutput(std::function<void(std::string_view)> sink);

// Starts the task that makes `dir` (retrying every second while that fails)
// and then switches the process log to a dailyFileWriter there, saying so
// on standard error, which falls silent from then on. Returns at once; the
// task ends early when `stop` is requested.
std::jthread setupFileLog(fs::path dir);

}  // namespace quivel
