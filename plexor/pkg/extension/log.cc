#include "plexor/pkg/extension/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

namespace plexor::extension {

namespace fs = std::filesystem;

namespace {

constexpr LogCategory kAllCategories[] = {
    LogCategory::kRelay, LogCategory::kSession, LogCategory::kCommand,
    LogCategory::kEvent, LogCategory::kHealth};

std::string errnoText() { return std::strerror(errno); }

std::tm localTm(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

bool matchesCategory(std::string_view name, std::string_view category) {
  return name.size() >= category.size() + 5 &&
         name.substr(0, category.size()) == category &&
         name[category.size()] == '.' && name.ends_with(".log");
}

struct MultiLogger {
  std::mutex mu;
  fs::path dir;
  std::map<LogCategory, RotatingWriter*> writers;  // relay maps to main
  std::vector<std::unique_ptr<RotatingWriter>> owned;
  RotatingWriter* main = nullptr;
  bool initialized = false;

  void closeWriters() {
    for (auto& w : owned) (void)w->Close();
    owned.clear();
    writers.clear();
    main = nullptr;
  }
};

MultiLogger& logger() {
  static MultiLogger* l = new MultiLogger();  // lives to the process end
  return *l;
}

std::atomic<bool> g_debug{false};

struct Throttle {
  std::mutex mu;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> last;
};
Throttle& throttle() {
  static Throttle* t = new Throttle();
  return *t;
}

}  // namespace

std::string_view CategoryName(LogCategory c) {
  switch (c) {
    case LogCategory::kRelay: return "relay";
    case LogCategory::kSession: return "session";
    case LogCategory::kCommand: return "command";
    case LogCategory::kEvent: return "event";
    case LogCategory::kHealth: return "health";
  }
  return "relay";
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  std::tm tm = localTm(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, ms);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  auto trim = [](int64_t whole, int64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac == 0) return s;
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + trim(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return sign + trim(ns / 1000000, ns % 1000000, 6) + "ms";
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += trim(s, frac, 9) + "s";
  return out;
}

// ---------------------------------------------------------------------------
// RotatingWriter

base::Result<std::unique_ptr<RotatingWriter>> RotatingWriter::Open(
    fs::path dir, std::string category) {
  std::unique_ptr<RotatingWriter> w(
      new RotatingWriter(std::move(dir), std::move(category)));
  std::lock_guard l(w->mu_);
  TRY_STATUS(w->openLatest());
  return w;
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<fs::path> ListCategoryFiles(const fs::path& dir,
                                        std::string_view category) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (matchesCategory(name, category)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// The newest file by modification time; on equal times the earlier name wins.
fs::path newestFile(const std::vector<fs::path>& files) {
  fs::path best;
  struct timespec best_t {};
  for (const auto& p : files) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    const struct timespec& t = st.st_mtim;
    if (best.empty() || t.tv_sec > best_t.tv_sec ||
        (t.tv_sec == best_t.tv_sec && t.tv_nsec > best_t.tv_nsec)) {
      best = p;
      best_t = t;
    }
  }
  return best;
}
}  // namespace

base::Status RotatingWriter::openLatest() {
  fs::path latest = newestFile(ListCategoryFiles(dir_, category_));
  if (!latest.empty()) {
    struct stat st {};
    if (::stat(latest.c_str(), &st) == 0 && st.st_size < kMaxLogFileSize) {
      int fd = ::open(latest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                      0644);
      if (fd < 0) {
        return base::Failf("open {}: {}", latest.string(), errnoText());
      }
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      open_ = true;
      path_ = latest;
      size_ = st.st_size;
      return {};
    }
  }
  return rotate();
}

base::Status RotatingWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  open_ = false;
  std::tm tm = localTm(std::chrono::system_clock::now());
  fs::path p = dir_ / fmt::format("{}.{:04}{:02}{:02}-{:02}{:02}{:02}.log",
                                  category_, tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("open {}: {}", p.string(), errnoText());
  fd_ = fd;
  open_ = true;
  path_ = p;
  size_ = 0;
  cleanup();
  return {};
}

void RotatingWriter::cleanup() {
  auto files = ListCategoryFiles(dir_, category_);
  if (files.size() <= kMaxLogFiles) return;
  for (size_t i = 0; i < files.size() - kMaxLogFiles; ++i) {
    std::error_code ec;
    fs::remove(files[i], ec);
  }
}

base::Result<size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard l(mu_);
  if (!open_) return base::Fail("log file not open");
  if (static_cast<int64_t>(data.size()) + size_ > kMaxLogFileSize) {
    TRY_STATUS(rotate());
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      size_ += static_cast<int64_t>(off);
      return base::Failf("write {}: {}", path_.string(), errnoText());
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(off);
  return off;
}

base::Status RotatingWriter::Close() {
  std::lock_guard l(mu_);
  open_ = false;
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return base::Failf("close {}: {}", path_.string(), errnoText());
  return {};
}

int64_t RotatingWriter::size() const {
  std::lock_guard l(mu_);
  return size_;
}

fs::path RotatingWriter::current_path() const {
  std::lock_guard l(mu_);
  return path_;
}

// ---------------------------------------------------------------------------
// The process-wide logger

base::Status InitLogger(const fs::path& dir) {
  MultiLogger& ml = logger();
  if (dir.empty()) {
    std::lock_guard l(ml.mu);
    ml.initialized = false;
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return base::Failf("failed to create log directory {}: {}", dir.string(),
                       ec.message());
  }
  ::chmod(dir.c_str(), 0755);
  std::lock_guard l(ml.mu);
  ml.closeWriters();
  ml.initialized = false;
  ml.dir = dir;
  auto main = RotatingWriter::Open(dir, "relay");
  if (!main) return base::Fail(base::Wrap(main.error(), "failed to create main log writer"));
  ml.main = main->get();
  ml.owned.push_back(std::move(*main));
  for (LogCategory c : kAllCategories) {
    if (c == LogCategory::kRelay) {
      ml.writers[c] = ml.main;
      continue;
    }
    auto w = RotatingWriter::Open(dir, std::string(CategoryName(c)));
    if (!w) {
      ml.closeWriters();
      return base::Fail(base::Wrap(
          w.error(), fmt::format("failed to create log writer for {}",
                                 CategoryName(c))));
    }
    ml.writers[c] = w->get();
    ml.owned.push_back(std::move(*w));
  }
  ml.initialized = true;
  return {};
}

void writeLog(LogCategory category, std::string_view tag, std::string_view msg) {
  std::string line = fmt::format("[{}] {} {}\n",
                                 FormatLogTime(std::chrono::system_clock::now()),
                                 tag, msg);
  MultiLogger& ml = logger();
  std::lock_guard l(ml.mu);
  if (ml.initialized) {
    if (ml.main) (void)ml.main->Write(line);
    if (category != LogCategory::kRelay) {
      auto it = ml.writers.find(category);
      if (it != ml.writers.end()) (void)it->second->Write(line);
    }
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetDebugEnabled(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool DebugMode() { return g_debug.load(std::memory_order_relaxed); }

std::string FindLatestLog(const fs::path& dir, std::string_view category) {
  return newestFile(ListCategoryFiles(dir, category)).string();
}

bool ThrottleAllows(std::string_view key,
                    std::chrono::system_clock::time_point now) {
  Throttle& t = throttle();
  std::lock_guard l(t.mu);
  auto it = t.last.find(std::string(key));
  if (it != t.last.end() && now - it->second < kThrottleInterval) return false;
  t.last[std::string(key)] = now;
  return true;
}

}  // namespace plexor::extension
