#include "plexor/pkg/extension/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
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

// How long the writer thread waits for more lines after the first of a
// burst, and how many lines end the wait early.
constexpr auto kLogLinger = std::chrono::milliseconds(2);
constexpr size_t kLogBatchLines = 512;

struct QueuedLine {
  LogCategory category;
  std::string text;
};

struct MultiLogger {
  std::mutex mu;
  fs::path dir;
  std::map<LogCategory, RotatingWriter*> writers;  // relay maps to main
  std::vector<std::unique_ptr<RotatingWriter>> owned;
  RotatingWriter* main = nullptr;
  bool initialized = false;

  // Lines waiting for the writer thread, and its progress in line counts.
  std::vector<QueuedLine> pending;
  uint64_t queued = 0;
  uint64_t written = 0;
  bool writing = false;         // a batch is being written outside the lock
  bool writer_waiting = false;  // the writer thread sleeps on `wake`
  bool writer_started = false;
  bool flush_requested = false;  // FlushLogs cuts the gathering short
  std::condition_variable wake;
  std::condition_variable progress;

  // The writers must not change while a batch is in flight.
  void waitIdle(std::unique_lock<std::mutex>& l) {
    progress.wait(l, [&] { return pending.empty() && !writing; });
  }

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
    case LogCategory::kRelay:
      return "relay";
    case LogCategory::kSession:
      return "session";
    case LogCategory::kCommand:
      return "command";
    case LogCategory::kEvent:
      return "event";
    case LogCategory::kHealth:
      return "health";
  }
  return "relay";
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  // Lines come in bursts: the calendar part changes once a second.
  thread_local sys_seconds cached_sec{seconds::min()};
  thread_local std::string cached;
  if (secs != cached_sec) {
    std::tm tm = localTm(t);
    cached = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = secs;
  }
  return fmt::format("{}.{:03}", cached, ms);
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
  return appendLocked(std::span(&data, 1));
}

base::Result<size_t> RotatingWriter::WriteLines(
    std::span<const std::string_view> lines) {
  std::lock_guard l(mu_);
  return appendLocked(lines);
}

base::Result<size_t> RotatingWriter::appendLocked(
    std::span<const std::string_view> lines) {
  if (!open_) return base::Fail("log file not open");
  std::vector<struct iovec> iov;
  iov.reserve(lines.size());
  int64_t gathered = 0;
  size_t total = 0;
  for (std::string_view line : lines) {
    if (static_cast<int64_t>(line.size()) + size_ + gathered >
        kMaxLogFileSize) {
      TRY_STATUS(writeAllLocked(iov));
      total += static_cast<size_t>(gathered);
      gathered = 0;
      TRY_STATUS(rotate());
    }
    iov.push_back({const_cast<char*>(line.data()), line.size()});
    gathered += static_cast<int64_t>(line.size());
  }
  TRY_STATUS(writeAllLocked(iov));
  return total + static_cast<size_t>(gathered);
}

// Writes and clears `iov`, counting every byte that reached the file.
base::Status RotatingWriter::writeAllLocked(std::vector<struct iovec>& iov) {
  size_t at = 0;
  while (at < iov.size()) {
    int count = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t n = ::writev(fd_, &iov[at], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      iov.clear();
      return base::Failf("write {}: {}", path_.string(), errnoText());
    }
    size_ += n;
    for (auto left = static_cast<size_t>(n); left > 0 && at < iov.size();) {
      size_t step = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + step;
      iov[at].iov_len -= step;
      left -= step;
      if (iov[at].iov_len == 0) ++at;
    }
    while (at < iov.size() && iov[at].iov_len == 0) ++at;
  }
  iov.clear();
  return {};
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

namespace {

// Drains the queue in batches: under load one write per file carries many
// lines, and the threads that log never wait on the disk. Write errors are
// ignored, as they are for a single line.
void writerLoop() {
  MultiLogger& ml = logger();
  std::vector<QueuedLine> batch;
  std::vector<std::string_view> all;
  constexpr size_t kCategories = std::size(kAllCategories);
  std::array<RotatingWriter*, kCategories> writers{};
  std::array<std::vector<std::string_view>, kCategories> own;
  std::unique_lock l(ml.mu);
  for (;;) {
    while (ml.pending.empty()) {
      ml.writer_waiting = true;
      ml.wake.wait(l);
    }
    ml.writer_waiting = false;
    // Let a burst gather, so that under load the loggers rarely pay for a
    // wake-up and one write carries many lines.
    ml.wake.wait_for(l, kLogLinger, [&] {
      return ml.flush_requested || ml.pending.size() >= kLogBatchLines;
    });
    ml.flush_requested = false;
    batch.swap(ml.pending);
    uint64_t upto = ml.queued;
    RotatingWriter* main = ml.main;
    for (LogCategory c : kAllCategories) {
      auto it = ml.writers.find(c);
      writers[static_cast<size_t>(c)] =
          c == LogCategory::kRelay || it == ml.writers.end() ? nullptr
                                                             : it->second;
    }
    for (const QueuedLine& q : batch) {
      all.push_back(q.text);
      auto c = static_cast<size_t>(q.category);
      if (c < kCategories && writers[c]) own[c].push_back(q.text);
    }
    ml.writing = true;
    l.unlock();

    if (main) (void)main->WriteLines(all);
    for (size_t c = 0; c < kCategories; ++c) {
      if (!own[c].empty()) (void)writers[c]->WriteLines(own[c]);
      own[c].clear();
    }
    all.clear();
    batch.clear();

    l.lock();
    ml.writing = false;
    ml.written = upto;
    ml.progress.notify_all();
  }
}

}  // namespace

base::Status InitLogger(const fs::path& dir) {
  MultiLogger& ml = logger();
  if (dir.empty()) {
    std::unique_lock l(ml.mu);
    ml.waitIdle(l);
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
  std::unique_lock l(ml.mu);
  ml.waitIdle(l);
  ml.closeWriters();
  ml.initialized = false;
  ml.dir = dir;
  auto main = RotatingWriter::Open(dir, "relay");
  if (!main)
    return base::Fail(
        base::Wrap(main.error(), "failed to create main log writer"));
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
          w.error(),
          fmt::format("failed to create log writer for {}", CategoryName(c))));
    }
    ml.writers[c] = w->get();
    ml.owned.push_back(std::move(*w));
  }
  ml.initialized = true;
  if (!ml.writer_started) {
    ml.writer_started = true;
    std::thread(writerLoop).detach();
    std::atexit(FlushLogs);
  }
  return {};
}

void writeLog(LogCategory category, std::string_view tag,
              std::string_view msg) {
  std::string line =
      fmt::format("[{}] {} {}\n",
                  FormatLogTime(std::chrono::system_clock::now()), tag, msg);
  MultiLogger& ml = logger();
  std::unique_lock l(ml.mu);
  if (ml.initialized) {
    ml.pending.push_back({category, std::move(line)});
    ++ml.queued;
    if (ml.writer_waiting || ml.pending.size() == kLogBatchLines) {
      ml.writer_waiting = false;
      l.unlock();
      ml.wake.notify_one();
    }
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FlushLogs() {
  MultiLogger& ml = logger();
  std::unique_lock l(ml.mu);
  uint64_t target = ml.queued;
  if (ml.written >= target) return;
  ml.flush_requested = true;
  ml.wake.notify_one();
  ml.progress.wait(l, [&] { return ml.written >= target; });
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
