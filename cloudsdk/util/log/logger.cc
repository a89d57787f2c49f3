#include "cloudsdk/util/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include "base/channel.h"

namespace cloudsdk::util::log {
namespace {

constexpr size_t kQueueCapacity = 100;

struct LocalTime {
  std::tm tm{};
  int64_t micros = 0;
};

LocalTime Now() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                now.time_since_epoch())
                .count();
  time_t secs = time_t(us / 1000000);
  LocalTime t;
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

struct Logger::State {
  struct Record {
    std::string text;
    int64_t length = 0;  // size rotation
    std::tm time{};      // time rotation
  };
  using Item = std::variant<Record, std::shared_ptr<std::promise<void>>>;

  // Settings, read by callers (format) and the writer (outputs).
  std::mutex mu;
  std::vector<std::string> log_format = gDefaultLogFormat();
  std::string log_dir;
  RotateStrategy rotate_type = RotateStrategy::ROTATE_NONE;
  int64_t rotate_size = 0;
  uint8_t handler = 0;

  base::Channel<Item> queue{kQueueCapacity};

  // Writer thread only.
  std::map<uint8_t, int> writers;
  int file_fd = -1;
  std::string log_file;

  std::jthread writer;

  ~State() {
    queue.Close();
    if (writer.joinable()) writer.join();
    if (file_fd >= 0) ::close(file_fd);
  }

  void Run() {
    while (auto item = queue.Recv()) {
      if (auto* barrier = std::get_if<1>(&*item)) {
        (*barrier)->set_value();
        continue;
      }
      try {
        Write(std::get<0>(*item));
      } catch (const std::exception& e) {
        std::string line = fmt::format("sdk logger: {}\n", e.what());
        WriteAll(STDOUT_FILENO, line);
      }
    }
  }

  void Write(const Record& rec) {
    BuildWriter(rec);
    for (auto& [bit, fd] : writers) WriteAll(fd, rec.text);
  }

  void BuildWriter(const Record& rec) {
    uint8_t h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    for (uint8_t bit : {uint8_t(Handler::STDOUT), uint8_t(Handler::STDERR),
                        uint8_t(Handler::FILE)}) {
      if ((h & bit) == 0) {
        writers.erase(bit);
        continue;
      }
      if (bit == uint8_t(Handler::STDOUT)) writers[bit] = STDOUT_FILENO;
      if (bit == uint8_t(Handler::STDERR)) writers[bit] = STDERR_FILENO;
      if (bit == uint8_t(Handler::FILE)) writers[bit] = BuildFileWriter(rec);
    }
  }

  // Returns the descriptor to write the record to: the current file, a new
  // one, or standard error when the file cannot be opened.
  int BuildFileWriter(const Record& rec) {
    std::string dir;
    RotateStrategy type;
    int64_t size_limit;
    {
      std::lock_guard lock(mu);
      dir = log_dir;
      type = rotate_type;
      size_limit = rotate_size;
    }
    if (dir.empty()) dir = "/tmp";
    if (uint8_t(type) > 4) type = DEFAULT_ROTATE_TYPE;
    if (type == RotateStrategy::ROTATE_SIZE && size_limit == 0)
      size_limit = DEFAULT_ROTATE_SIZE;

    std::string name;
    bool need_new = false;
    if (type == RotateStrategy::ROTATE_SIZE) {
      std::tie(name, need_new) = NameBySize(dir, size_limit, rec.length);
    } else {
      const std::tm& t = rec.time;
      switch (type) {
        case RotateStrategy::ROTATE_NONE:
          name = "default.log";
          break;
        case RotateStrategy::ROTATE_DAY:
          name = fmt::format("{:04}-{:02}-{:02}.log", t.tm_year + 1900,
                             t.tm_mon + 1, t.tm_mday);
          break;
        case RotateStrategy::ROTATE_HOUR:
          name = fmt::format("{:04}-{:02}-{:02}_{:02}.log", t.tm_year + 1900,
                             t.tm_mon + 1, t.tm_mday, t.tm_hour);
          break;
        default:
          name =
              fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}.log", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
          break;
      }
      int64_t ignored;
      need_new = !FileInfo(dir + "/" + name, &ignored);
    }
    bool name_changed = name != log_file;
    log_file = name;
    std::string path = dir + "/" + name;

    if (need_new) {
      if (file_fd >= 0) ::close(file_fd);
      file_fd =
          ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else if (file_fd < 0 || name_changed) {
      if (file_fd >= 0) ::close(file_fd);
      file_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    return file_fd >= 0 ? file_fd : STDERR_FILENO;
  }

  std::pair<std::string, bool> NameBySize(const std::string& dir, int64_t limit,
                                          int64_t length) {
    int64_t size = 0;
    if (!log_file.empty()) {
      if (!FileInfo(dir + "/" + log_file, &size)) return {log_file, true};
      if (size + length > limit) return {getNextFileName(log_file), true};
      return {log_file, false};
    }
    std::string name =
        fmt::format("{}-{}.0.log", "rotating", getSizeString(limit));
    while (true) {
      if (!FileInfo(dir + "/" + name, &size)) return {name, true};
      if (size + length <= limit) return {name, false};
      name = getNextFileName(name);
    }
  }
};

Logger::Logger() : state_(std::make_unique<State>()) {
  state_->writer = std::jthread([s = state_.get()] { s->Run(); });
}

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
  State::Record rec;
  rec.length = int64_t(record.size());
  rec.time = t;
  rec.text = std::move(record);
  (void)state_->queue.Send(base::Context::Background(), std::move(rec));
}

void Logger::Flush() {
  auto barrier = std::make_shared<std::promise<void>>();
  auto done = barrier->get_future();
  if (state_->queue.Send(base::Context::Background(), std::move(barrier)))
    done.wait();
}

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(); }

Logger& gDefaultLogger() {
  static Logger logger;
  return logger;
}

}  // namespace cloudsdk::util::log
