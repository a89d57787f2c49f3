/*
 * Settles where the logs go, and writes the manager log through one process-wide FileLogger.
 * InitWithFile picks the paths and the level from its argument and the environment, then publishes
 * the logger through an atomic pointer that Default reads. Each log call stamps and escapes its
 * line under the logger's mutex and hands it to a RotatingFile, for which ManagerLogSeries opens
 * the file, judges when it is full and shifts the backups. A closed logger stays in place and
 * drops what it is given, so late callers still have an object to call.
 */
#include "corbith/internal/logger/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/escape.h"
#include "base/logfile/rotating_file.h"
#include "base/strings.h"

namespace corbith::internal::logger {

namespace fs = std::filesystem;

std::pair<Level, bool> ParseLevel(std::string_view text) {
  std::string t = base::ToLower(text);
  if (t == "debug") return {DEBUG, true};
  if (t == "info") return {INFO, true};
  if (t == "warn" || t == "warning") return {WARN, true};
  if (t == "error") return {ERROR, true};
  return {INFO, false};
}

std::string_view LevelLabel(Level level) {
  switch (level) {
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO ";
    case WARN:
      return "WARN ";
    case ERROR:
      return "ERROR";
    default:
      return "?    ";
  }
}

namespace {

// An unset variable and one set to nothing look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// An explicit path beats VM_LOG_DIR, and VM_LOG_DIR beats both file variables, which are then not
// read. Given "/a/m.log", the serial log becomes "/a/vm-serial.log" unless VM_SERIAL_LOG_FILE
// names another.
LogConfig ChoosePaths(std::string_view path) {
  std::error_code ec;
  std::string dir = Env("VM_LOG_DIR");
  if (path.empty() && !dir.empty()) {
    fs::create_directories(dir, ec);
    return {(fs::path(dir) / "vm-manager.log").string(),
            (fs::path(dir) / "vm-serial.log").string()};
  }
  std::string log_file(path);
  if (log_file.empty()) log_file = Env("VM_MANAGER_LOG_FILE");
  if (log_file.empty()) {
    log_file = (fs::temp_directory_path(ec) / "vm-manager.log").string();
  }
  fs::path folder = fs::path(log_file).parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
  std::string serial = Env("VM_SERIAL_LOG_FILE");
  // A bare file name has an empty folder, so the serial log then lands in the working directory as
  // well.
  if (serial.empty()) serial = (folder / "vm-serial.log").string();
  return {log_file, serial};
}

namespace {

// One log file of at most `max_size` bytes with two numbered backups:
// "<path>.1" the newest, "<path>.2" the one before. Faults are reported on
// standard error once per run of failures.
class ManagerLogSeries final : public base::logfile::FileSeries {
 public:
  ManagerLogSeries(std::string path, int64_t max_size)
      : path_(std::move(path)), max_size_(max_size) {}

  std::function<void(const std::string&)> on_rotated;

  base::Result<base::logfile::LogFile> OpenCurrent(
      size_t, base::logfile::Clock::time_point) override {
    auto f = Open();
    if (!f) {
      Report("logger: failed to open log file {}: {}\n", path_,
             f.error().message());
    }
    return f;
  }

  bool NeedsRotation(const base::logfile::LogFile& current, size_t n,
                     base::logfile::Clock::time_point) override {
    // A line that fills the file exactly still fits: with a cap of 100 and 90 bytes present, 10
    // more stay and 11 rotate.
    return current.size() + int64_t(n) > max_size_;
  }

  base::Result<base::logfile::LogFile> OpenNext(
      size_t, base::logfile::Clock::time_point) override {
    std::error_code ec;
    // Oldest first: moving the current file to ".1" before ".1" has become ".2" would overwrite
    // the newer backup. Errors are ignored because the backups do not exist at first; if the
    // current file cannot be moved, Open simply appends to it again.
    fs::remove(Backup(2), ec);
    fs::rename(Backup(1), Backup(2), ec);
    fs::rename(path_, Backup(1), ec);
    auto f = Open();
    if (!f) {
      Report("logger: failed to reopen log file after rotation: {}\n",
             f.error().message());
    } else if (on_rotated) {
      on_rotated(path_);
    }
    return f;
  }

 private:
  base::Result<base::logfile::LogFile> Open() {
    auto f = base::logfile::LogFile::Open(
        path_, base::logfile::LogFile::Mode::kAppend, 0644);
    // Success ends the run of failures, so the next fault is reported again.
    if (f) failing_ = false;
    return f;
  }
  std::string Backup(int n) const { return path_ + "." + std::to_string(n); }

  template <typename... A>
  void Report(fmt::format_string<A...> f, A&&... a) {
    if (failing_) return;
    failing_ = true;
    std::fputs(fmt::format(f, std::forward<A>(a)...).c_str(), stderr);
  }

  std::string path_;
  int64_t max_size_;
  bool failing_ = false;
};

}  // namespace

struct FileLogger::Impl {
  std::mutex mu;  // one line at a time: time stamp, rotation, write, sync
  // Must stay declared before `file`: members are initialised in this order, and the pointer has
  // to be read from `s` before `s` is moved away.
  ManagerLogSeries* series;  // owned by `file`
  base::logfile::RotatingFile file;
  bool closed = false;

  Impl(std::unique_ptr<ManagerLogSeries> s)
      : series(s.get()), file(std::move(s), {.sync_each_write = true}) {}
};

FileLogger::FileLogger(Options options) : min_level_(options.min_level) {
  fs::path folder = fs::path(options.path).parent_path();
  if (!folder.empty()) {
    if (auto st = base::logfile::MakeDirs(folder); !st) {
      std::fputs(fmt::format("logger: failed to create directory {}: {}\n",
                             folder.string(), st.error().message())
                     .c_str(),
                 stderr);
    }
  }
  impl_ = std::make_unique<Impl>(
      std::make_unique<ManagerLogSeries>(options.path, options.max_size));
  (void)impl_->file.Open();  // a fault is reported by the series
}

FileLogger::~FileLogger() { Close(); }

void FileLogger::Log(Level level, std::string_view category,
                     std::string_view message) {
  // Needs no lock, as the minimum level is set at construction and not changed afterwards.
  if (level < min_level_) return;
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Messages carry what peers sent (method names, paths, guest output): a
  // control character in them must not start a line of its own.
  std::string line = fmt::format("{} [{}] [{}] {}\n", stamp, LevelLabel(level),
                                 category, base::EscapeControl(message));
  // A line that cannot be written is dropped; the series has said why.
  (void)impl_->file.Write(line);
}

// May be called repeatedly: Shutdown or ScopedLogFile can close the logger before its destructor
// does.
void FileLogger::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  (void)impl_->file.Sync();
  (void)impl_->file.Close();
}

std::string FileLogger::Path() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return "";
  return impl_->file.path().string();
}

void FileLogger::SetRotatedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  // Rotation runs inside Log under this same lock, so the hook cannot change while it is being
  // called.
  impl_->series->on_rotated = std::move(hook);
}

namespace {

std::once_flag g_once;
std::atomic<FileLogger*> g_logger{nullptr};
LogConfig g_config;  // written under g_once, or by a test's ScopedLogFile

// Lives as long as the process: log calls may come from any thread until
// the very end.
FileLogger* NewProcessLogger(std::string_view path) {
  g_config = ChoosePaths(path);
  auto [level, ok] = ParseLevel(Env("VM_MANAGER_LOG_LEVEL"));
  return new FileLogger(
      {.path = g_config.ManagerLogPath, .min_level = ok ? level : INFO});
}

}  // namespace

void InitWithFile(std::string_view path) {
  std::call_once(g_once, [&] {
    // The release store pairs with the acquire load in Default: a thread that sees the pointer
    // also sees the finished logger and the g_config written before it.
    g_logger.store(NewProcessLogger(path), std::memory_order_release);
  });
}

// The previous logger and paths are saved first, because NewProcessLogger overwrites g_config.
// Nested objects must therefore end in reverse order.
ScopedLogFile::ScopedLogFile(std::string_view path)
    : previous_(Default()), previous_config_(g_config) {
  own_ = NewProcessLogger(path);
  g_logger.store(own_, std::memory_order_release);
}

ScopedLogFile::~ScopedLogFile() {
  // The old logger is put back before this one closes, so new lines go there; a thread that
  // already fetched this one finds it closed and its line is dropped.
  g_logger.store(previous_, std::memory_order_release);
  g_config = previous_config_;
  own_->Close();
  // Kept, closed, for the process's life: a thread the test started may
  // still log through it.
  static std::mutex mu;
  // The vector itself is never deleted, so no destructor at exit frees a logger that a thread may
  // still hold.
  static auto* retired = new std::vector<std::unique_ptr<FileLogger>>;
  std::lock_guard lock(mu);
  retired->emplace_back(own_);
}

// The pointer stays set, so afterwards LogFilePath gives an empty string while SerialLogPath still
// gives its path.
void Shutdown() {
  if (FileLogger* l = Default()) l->Close();
}

FileLogger* Default() { return g_logger.load(std::memory_order_acquire); }

std::string SerialLogPath() { return Default() ? g_config.SerialLogPath : ""; }

std::string LogFilePath() {
  FileLogger* l = Default();
  return l ? l->Path() : "";
}

}  // namespace corbith::internal::logger
