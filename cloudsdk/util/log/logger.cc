#include "cloudsdk/util/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>

#include "base/logfile/log_queue.h"
#include "base/logfile/rotating_file.h"

namespace cloudsdk::util::log {
namespace {

namespace fs = std::filesystem;

constexpr size_t kQueueCapacity = 100;

struct LocalTime {
  std::tm tm{};
  int64_t micros = 0;
  std::chrono::system_clock::time_point when;
};

LocalTime Now() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                now.time_since_epoch())
                .count();
  time_t secs = time_t(us / 1000000);
  LocalTime t;
  t.when = now;
  localtime_r(&secs, &t.tm);
  t.micros = us % 1000000;
  return t;
}

std::string BaseName(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path
                                                   : path.substr(pos + 1));
}

// The bare function name from the compiler's pretty signature:
// "void ns::Class::Fn(int) const" gives "Fn".
std::string FunctionName(std::string_view pretty) {
  auto paren = pretty.find('(');
  if (paren != std::string_view::npos) pretty = pretty.substr(0, paren);
  // Drop template arguments at the end ("Fn<int>").
  while (!pretty.empty() && pretty.back() == '>') {
    int depth = 0;
    size_t i = pretty.size();
    while (i > 0) {
      --i;
      if (pretty[i] == '>') ++depth;
      if (pretty[i] == '<' && --depth == 0) break;
    }
    pretty = pretty.substr(0, i);
  }
  auto sep = pretty.find_last_of(": ");
  if (sep != std::string_view::npos) pretty = pretty.substr(sep + 1);
  return pretty.empty() ? "???" : std::string(pretty);
}

bool FileInfo(const std::string& path, int64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output errors are ignored
    text.remove_prefix(size_t(n));
  }
}

}  // namespace

const std::vector<std::string>& gDefaultLogFormat() {
  static const std::vector<std::string> kFormat = {"level", "ltime", "location",
                                                   "msg"};
  return kFormat;
}

std::string getSizeString(int64_t size) {
  if (size < 0) return std::to_string(size);
  if (size < 1024) return fmt::format("{}B", size);
  if (size < 1048576) return fmt::format("{}kB", size / 1024);
  if (size < 1073741824) return fmt::format("{}MB", size / 1048576);
  if (size >= 1099511627776) return "SUPER-LARGE";
  return fmt::format("{}GB", size / 1073741824);
}

std::string getNextFileName(std::string_view name) {
  auto first = name.find('.');
  std::string_view head = name.substr(0, first);
  int64_t number = 0;
  if (first != std::string_view::npos) {
    std::string_view rest = name.substr(first + 1);
    std::string_view digits = rest.substr(0, rest.find('.'));
    bool ok = !digits.empty();
    int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok) number = v;
  }
  return fmt::format("{}.{}.log", head, number + 1);
}

namespace {

using base::logfile::LogFile;
using Clock = std::chrono::system_clock;

// The log file series: its name comes from the record's time or, under size
// rotation, from the series rotating-<size>.N.log.
class FileNames : public base::logfile::FileSeries {
 public:
  struct Settings {
    std::string dir;
    RotateStrategy type;
    int64_t size_limit;
  };
  explicit FileNames(std::function<Settings()> settings)
      : settings_(std::move(settings)) {}

  base::Result<LogFile> OpenCurrent(size_t n, Clock::time_point t) override {
    return OpenNext(n, t);
  }
  bool NeedsRotation(const LogFile& f, size_t n, Clock::time_point t) override {
    Choice c = Choose(n, t);
    return c.need_new || c.path != f.path();
  }
  // A file that must be new is created or emptied; an existing one of the
  // chosen name is appended to, never created.
  base::Result<LogFile> OpenNext(size_t n, Clock::time_point t) override {
    Choice c = Choose(n, t);
    log_file_ = c.name;
    return LogFile::Open(
        c.path,
        c.need_new ? LogFile::Mode::kTruncate : LogFile::Mode::kExisting, 0666);
  }

 private:
  struct Choice {
    std::string name;
    fs::path path;
    bool need_new = false;
  };

  Choice Choose(size_t length, Clock::time_point t) {
    Settings s = settings_();
    if (s.dir.empty()) s.dir = "/tmp";
    if (uint8_t(s.type) > 4) s.type = DEFAULT_ROTATE_TYPE;
    if (s.type == RotateStrategy::ROTATE_SIZE && s.size_limit == 0)
      s.size_limit = DEFAULT_ROTATE_SIZE;
    Choice c;
    if (s.type == RotateStrategy::ROTATE_SIZE) {
      std::tie(c.name, c.need_new) =
          NameBySize(s.dir, s.size_limit, int64_t(length));
    } else {
      time_t secs = Clock::to_time_t(t);
      std::tm tm{};
      localtime_r(&secs, &tm);
      switch (s.type) {
        case RotateStrategy::ROTATE_NONE:
          c.name = "default.log";
          break;
        case RotateStrategy::ROTATE_DAY:
          c.name = fmt::format("{:04}-{:02}-{:02}.log", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday);
          break;
        case RotateStrategy::ROTATE_HOUR:
          c.name = fmt::format("{:04}-{:02}-{:02}_{:02}.log", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
          break;
        default:
          c.name = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}.log",
                               tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                               tm.tm_hour, tm.tm_min);
          break;
      }
      int64_t ignored;
      c.need_new = !FileInfo(s.dir + "/" + c.name, &ignored);
    }
    c.path = fs::path(s.dir) / c.name;
    return c;
  }

  std::pair<std::string, bool> NameBySize(const std::string& dir, int64_t limit,
                                          int64_t length) {
    int64_t size = 0;
    if (!log_file_.empty()) {
      if (!FileInfo(dir + "/" + log_file_, &size)) return {log_file_, true};
      if (size + length > limit) return {getNextFileName(log_file_), true};
      return {log_file_, false};
    }
    std::string name =
        fmt::format("{}-{}.0.log", "rotating", getSizeString(limit));
    while (true) {
      if (!FileInfo(dir + "/" + name, &size)) return {name, true};
      if (size + length <= limit) return {name, false};
      name = getNextFileName(name);
    }
  }

  std::function<Settings()> settings_;
  std::string log_file_;  // name of the current file
};

}  // namespace

struct Logger::State {
  // Settings, read by callers (format) and the writer (outputs).
  std::mutex mu;
  std::vector<std::string> log_format = gDefaultLogFormat();
  std::string log_dir;
  RotateStrategy rotate_type = RotateStrategy::ROTATE_NONE;
  int64_t rotate_size = 0;
  uint8_t handler = 0;

  // The writer thread's file; a record it cannot take goes to standard
  // error, and the next record tries the file again.
  base::logfile::RotatingFile file{std::make_unique<FileNames>([this] {
    std::lock_guard lock(mu);
    return FileNames::Settings{log_dir, rotate_type, rotate_size};
  })};

  // Last: its thread is joined before the members above go.
  base::logfile::LogQueue queue{
      [this](std::span<const base::logfile::LogLine> records) {
        for (const auto& r : records) Write(r);
      },
      base::logfile::LogQueue::Options{.capacity = kQueueCapacity}};

  void Write(const base::logfile::LogLine& rec) {
    try {
      uint8_t h;
      {
        std::lock_guard lock(mu);
        h = handler;
      }
      if (h & uint8_t(Handler::STDOUT)) WriteAll(STDOUT_FILENO, rec.text);
      if (h & uint8_t(Handler::STDERR)) WriteAll(STDERR_FILENO, rec.text);
      if ((h & uint8_t(Handler::FILE)) && !file.Write(rec.text, rec.time)) {
        WriteAll(STDERR_FILENO, rec.text);
      }
    } catch (const std::exception& e) {
      std::string line = fmt::format("sdk logger: {}\n", e.what());
      WriteAll(STDOUT_FILENO, line);
    }
  }
};

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger::~Logger() = default;

void Logger::SetHandler(Handler h) {
  {
    std::lock_guard lock(state_->mu);
    state_->handler = uint8_t(h);
  }
  handler_.store(uint8_t(h), std::memory_order_relaxed);
}

void Logger::SetLevel(Level threshold) {
  threshold_.store(uint8_t(threshold), std::memory_order_relaxed);
}

void Logger::SetLogDir(std::string dir) {
  std::lock_guard lock(state_->mu);
  state_->log_dir = std::move(dir);
}

void Logger::SetLogFormat(std::vector<std::string> keys) {
  std::lock_guard lock(state_->mu);
  state_->log_format = std::move(keys);
}

void Logger::SetRotateType(RotateStrategy type) {
  std::lock_guard lock(state_->mu);
  state_->rotate_type = type;
}

void Logger::SetRotateSize(int64_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->rotate_size = bytes;
}

void Logger::Logging(Level level, const std::source_location& loc,
                     std::string_view msg) {
  if (!Enabled(level)) return;
  LocalTime now = Now();
  std::vector<std::string> keys;
  {
    std::lock_guard lock(state_->mu);
    keys = state_->log_format;
  }
  std::string record;
  auto part = [&]() -> std::string& {
    if (!record.empty()) record.push_back(' ');
    return record;
  };
  const std::tm& t = now.tm;
  for (const auto& key : keys) {
    if (key == "level") {
      fmt::format_to(std::back_inserter(part()), "[{}]",
                     gLevelString[uint8_t(level)]);
    } else if (key == "ltime") {
      fmt::format_to(std::back_inserter(part()),
                     "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}",
                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, now.micros);
    } else if (key == "time") {
      fmt::format_to(std::back_inserter(part()),
                     "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    } else if (key == "location") {
      std::string fn = loc.function_name()[0] != '\0'
                           ? FunctionName(loc.function_name())
                           : "???";
      fmt::format_to(std::back_inserter(part()),
                     "{}:{}:{}:", BaseName(loc.file_name()), loc.line(), fn);
    } else if (key == "msg") {
      part().append(msg);
    }
  }
  state_->queue.Push({std::move(record), now.when});
}

void Logger::Flush() { state_->queue.Flush(); }

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(); }

Logger& gDefaultLogger() {
  static Logger logger;
  return logger;
}

}  // namespace cloudsdk::util::log
