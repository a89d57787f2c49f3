#include "corbith/internal/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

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

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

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
  if (serial.empty()) serial = (folder / "vm-serial.log").string();
  return {log_file, serial};
}

// TODO(corbith): replace with the shared rotating writer once it lands.
struct FileLogger::Impl {
  std::mutex mu;
  int fd = -1;
  std::string path;
  int64_t size = 0;
  int64_t max_size = 0;

  bool Open() {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    return true;
  }
  void CloseLocked() {
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
    fd = -1;
  }
  void Rotate() {
    CloseLocked();
    for (int n = 2; n >= 1; --n) {
      std::string backup = path + "." + std::to_string(n);
      ::unlink(backup.c_str());
      std::string from = n == 2 ? path + ".1" : path;
      ::rename(from.c_str(), backup.c_str());
    }
    if (!Open()) {
      std::fprintf(stderr,
                   "logger: failed to reopen log file after rotation: %s\n",
                   std::strerror(errno));
    }
  }
};

FileLogger::FileLogger(Options options)
    : min_level_(options.min_level), impl_(std::make_unique<Impl>()) {
  impl_->path = options.path;
  impl_->max_size = options.max_size;
  fs::path folder = fs::path(options.path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !fs::create_directories(folder, ec) && ec) {
    std::fprintf(stderr, "logger: failed to create directory %s: %s\n",
                 folder.c_str(), ec.message().c_str());
  }
  if (!impl_->Open()) {
    std::fprintf(stderr, "logger: failed to open log file %s: %s\n",
                 options.path.c_str(), std::strerror(errno));
  }
}

FileLogger::~FileLogger() { Close(); }

void FileLogger::Log(Level level, std::string_view category,
                     std::string_view message) {
  if (level < min_level_) return;
  std::lock_guard lock(impl_->mu);
  if (impl_->fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = fmt::format("{} [{}] [{}] {}\n", stamp, LevelLabel(level),
                                 category, message);
  if (impl_->size + int64_t(line.size()) > impl_->max_size) impl_->Rotate();
  if (impl_->fd < 0) return;
  ssize_t n = ::write(impl_->fd, line.data(), line.size());
  if (n > 0) impl_->size += n;
  ::fdatasync(impl_->fd);
}

void FileLogger::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->CloseLocked();
}

std::string FileLogger::Path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fd >= 0 ? impl_->path : "";
}

namespace {

std::once_flag g_once;
std::atomic<FileLogger*> g_logger{nullptr};
LogConfig g_config;  // written once, under g_once

}  // namespace

void InitWithFile(std::string_view path) {
  std::call_once(g_once, [&] {
    g_config = ChoosePaths(path);
    auto [level, ok] = ParseLevel(Env("VM_MANAGER_LOG_LEVEL"));
    // Lives as long as the process: log calls may come from any thread
    // until the very end.
    auto* logger = new FileLogger(
        {.path = g_config.ManagerLogPath, .min_level = ok ? level : INFO});
    g_logger.store(logger, std::memory_order_release);
  });
}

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
