// Corbith's one log file. Components log through a cheap Logger value that
// carries a category; every line goes to the process-wide FileLogger, which
// tags it with time, level and category, drops lines below its minimum
// level, rotates the file by size and forces each line to disk before the
// call returns, so a crash loses nothing that was logged.
//
// Nothing is written before InitWithFile, nor after Shutdown.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corbith::internal::logger {

using Level = int;
inline constexpr Level DEBUG = 0;
inline constexpr Level INFO = 1;
inline constexpr Level WARN = 2;
inline constexpr Level ERROR = 3;

// "debug", "info", "warn"/"warning", "error" in any case; anything else
// gives INFO and false.
std::pair<Level, bool> ParseLevel(std::string_view text);
// The 5-character label of a line: "DEBUG", "INFO ", "WARN ", "ERROR", "?    ".
std::string_view LevelLabel(Level level);

// The paths settled at set-up.
struct LogConfig {
  std::string ManagerLogPath;
  std::string SerialLogPath;
};

// Where the logs go for an explicit `path` (may be empty), following
// VM_LOG_DIR, VM_MANAGER_LOG_FILE and VM_SERIAL_LOG_FILE. Creates the log
// folder (failures are ignored).
LogConfig ChoosePaths(std::string_view path);

class FileLogger {
 public:
  struct Options {
    std::string path;
    Level min_level = INFO;
    int64_t max_size = 52428800;  // rotate when a line would pass this
  };
  // Opens (appends to) the file. A fault goes to standard error once, and
  // lines are dropped until the file can be opened again.
  explicit FileLogger(Options options);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool Enabled(Level level) const { return level >= min_level_; }
  // Writes "<UTC time> [<LEVEL>] [<category>] <message>\n" and syncs it.
  void Log(Level level, std::string_view category, std::string_view message);
  // Syncs and closes the file; later lines are dropped.
  void Close();
  // The open file's path; empty when no file is open.
  std::string Path() const;
  // Called with the log's path each time rotation has opened a fresh file
  // (under the logger's lock: it must not log).
  void SetRotatedHook(std::function<void(const std::string&)> hook);

 private:
  struct Impl;
  Level min_level_;
  std::unique_ptr<Impl> impl_;
};

// Sets up the process-wide logger from VM_MANAGER_LOG_LEVEL and the paths of
// ChoosePaths(path). Only the first call acts.
void InitWithFile(std::string_view path);
// Closes the process-wide logger, when there is one.
void Shutdown();

// For tests, which share a process: a process-wide logger of the test's own
// while the object lives, set up as InitWithFile would for `path`; the one
// before it (or none) is back afterwards. A logger replaced is closed but
// kept, since a thread the test started may still log through it.
class ScopedLogFile {
 public:
  explicit ScopedLogFile(std::string_view path);
  ~ScopedLogFile();
  ScopedLogFile(const ScopedLogFile&) = delete;
  ScopedLogFile& operator=(const ScopedLogFile&) = delete;

 private:
  FileLogger* previous_;
  LogConfig previous_config_;
  FileLogger* own_;
};
// The serial-console log path; empty before set-up.
std::string SerialLogPath();
// The path of the open log file; empty when none is open.
std::string LogFilePath();
// The process-wide logger, or nullptr before InitWithFile.
FileLogger* Default();

namespace internal {

// Texts are written as they are; between two operands that are both not
// texts a blank is put, as in "1 2" but "a1".
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prev_text = true;
  auto one = [&](const auto& a) {
    constexpr bool text = kIsText<std::decay_t<decltype(a)>>;
    if (!text && !prev_text) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", a);
    prev_text = text;
  };
  (one(args), ...);
  return out;
}

}  // namespace internal

// A category's handle on the process-wide logger. Cheap to copy; does
// nothing before InitWithFile.
class Logger {
 public:
  explicit Logger(std::string category) : category_(std::move(category)) {}
  const std::string& category() const { return category_; }

  template <typename... A>
  void Debug(fmt::format_string<A...> f, A&&... a) const {
    Emit(DEBUG, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Info(fmt::format_string<A...> f, A&&... a) const {
    Emit(INFO, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warn(fmt::format_string<A...> f, A&&... a) const {
    Emit(WARN, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Error(fmt::format_string<A...> f, A&&... a) const {
    Emit(ERROR, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Emit(INFO, f, std::forward<A>(a)...);
  }
  // The arguments in their plain form, run together, at INFO.
  template <typename... A>
  void Println(const A&... a) const {
    FileLogger* out = Default();
    if (out == nullptr || !out->Enabled(INFO)) return;
    out->Log(INFO, category_, internal::Sprint(a...));
  }

 private:
  template <typename... A>
  void Emit(Level level, fmt::format_string<A...> f, A&&... a) const {
    FileLogger* out = Default();
    // The level test comes first, so a dropped line costs no formatting.
    if (out == nullptr || !out->Enabled(level)) return;
    out->Log(level, category_, fmt::format(f, std::forward<A>(a)...));
  }

  std::string category_;
};

inline Logger New(std::string category) { return Logger(std::move(category)); }

}  // namespace corbith::internal::logger
