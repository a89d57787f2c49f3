/*
 * Turns log calls into one-line entries and sends them through a single background queue to
 * rotating files, one series per category. writeLog stamps and escapes text on the caller's thread
 * and pushes it; MultiLogger::write then takes batches from the queue, giving the relay writer
 * every line and the other writers their own. CategoryFiles decides which file a writer opens and
 * when it moves on. Lines reach the queue only after InitLogger has succeeded with a folder, and
 * go to standard error otherwise. The logger's mutex covers the writers, while the on/off flags
 * are atomics read without it.
 */
#include "plexor/pkg/extension/log.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/logfile/log_queue.h"

namespace plexor::extension {

namespace fs = std::filesystem;

namespace {

// The enum values index the writers array, whose size is the length of this list, so a new
// category must be added here and its value must stay below that length.
constexpr LogCategory kAllCategories[] = {
    LogCategory::kRelay, LogCategory::kSession, LogCategory::kCommand,
    LogCategory::kEvent, LogCategory::kHealth};

std::tm localTm(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's tm, so threads formatting at the same time share no static
  // buffer.
  localtime_r(&secs, &tm);
  return tm;
}

bool matchesCategory(std::string_view name, std::string_view category) {
  // The 5 counts the dot after the category plus ".log", so one dot cannot serve as both:
  // "relay.log" has 9 characters, fewer than 10, and is refused.
  return name.size() >= category.size() + 5 &&
         name.substr(0, category.size()) == category &&
         name[category.size()] == '.' && name.ends_with(".log");
}

std::atomic<bool> g_debug{false};
std::atomic<bool> g_echo{false};

struct Throttle {
  std::mutex mu;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> last;
};
Throttle& throttle() {
  // Never deleted, so code that runs during static destruction can still use it.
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
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "relay";
}

namespace {
// Appends "YYYY-MM-DD HH:MM:SS.mmm" in local time.
void appendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down rather than towards zero, which keeps ms within 0 to 999 even for times
  // before 1970; the digit arithmetic below depends on that.
  auto secs = floor<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  // Lines come in bursts: the calendar part changes once a second.
  thread_local sys_seconds cached_sec{seconds::min()};
  // Each thread has its own cache, so no lock is needed. The starting value of cached_sec matches
  // no real time, which makes the first call format.
  thread_local std::string cached;
  if (secs != cached_sec) {
    std::tm tm = localTm(t);
    cached = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = secs;
  }
  out += cached;
  // 42 ms gives 42 / 100 = 0, 42 / 10 % 10 = 4 and 42 % 10 = 2, so ".042". The array has no
  // terminator, hence the explicit length in append.
  char frac[4] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10),
                  char('0' + ms % 10)};
  out.append(frac, 4);
}
}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  std::string out;
  appendLogTime(out, t);
  return out;
}

// ---------------------------------------------------------------------------
// Category files

std::vector<fs::path> ListCategoryFiles(const fs::path& dir,
                                        std::string_view category) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms do not throw: a folder that cannot be opened gives an empty list, and an
  // error midway ends the scan with the files found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (matchesCategory(name, category)) out.push_back(it->path());
  }
  // The time stamp in a name is zero-padded from year to second, so name order is order of
  // creation; cleanup() relies on it to find the oldest.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

using base::logfile::LogFile;

// The newest file by modification time; on equal times the earlier name wins.
fs::path newestFile(const std::vector<fs::path>& files) {
  fs::path best;
  struct timespec best_t {};
  for (const auto& p : files) {
    struct stat st {};
    // A file may disappear between the listing and this call; it is passed over.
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

// One category's files: each named for its creation time, 10 MiB at most,
// the ten newest by name kept.
class CategoryFiles : public base::logfile::FileSeries {
 public:
  CategoryFiles(fs::path dir, std::string category)
      : dir_(std::move(dir)), category_(std::move(category)) {}

  // The newest file while it is below the limit, else a new one.
  base::Result<LogFile> OpenCurrent(
      size_t n, base::logfile::Clock::time_point now) override {
    fs::path latest = newestFile(ListCategoryFiles(dir_, category_));
    struct stat st {};
    // A file of 10485759 bytes is continued; one of 10485760 or more falls through to OpenNext, as
    // does one that cannot be examined.
    if (!latest.empty() && ::stat(latest.c_str(), &st) == 0 &&
        st.st_size < kMaxLogFileSize) {
      return LogFile::Open(latest, LogFile::Mode::kAppend);
    }
    return OpenNext(n, now);
  }

  bool NeedsRotation(const LogFile& f, size_t n,
                     base::logfile::Clock::time_point) override {
    // Filling a file exactly to the limit is allowed: 10485759 + 1 stays in the file, and the next
    // byte asks for a new one.
    return f.size() + static_cast<int64_t>(n) > kMaxLogFileSize;
  }

  // Two files started within one second share a name: the second continues
  // the first.
  base::Result<LogFile> OpenNext(
      size_t, base::logfile::Clock::time_point now) override {
    std::tm tm = localTm(now);
    fs::path p =
        dir_ / fmt::format("{}.{:04}{:02}{:02}-{:02}{:02}{:02}.log", category_,
                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Opening comes before cleanup, so a failed open returns with the old files untouched, and the
    // new file counts as one of the ten kept.
    TRY(LogFile f, LogFile::Open(p, LogFile::Mode::kAppend));
    cleanup();
    return f;
  }

 private:
  void cleanup() {
    auto files = ListCategoryFiles(dir_, category_);
    // Also protects the unsigned subtraction below, which would wrap around with fewer than ten
    // files. With eleven, only index 0, the oldest name, is removed.
    if (files.size() <= kMaxLogFiles) return;
    for (size_t i = 0; i < files.size() - kMaxLogFiles; ++i) {
      std::error_code ec;
      // A failed removal is ignored; the file is still listed when the next cleanup runs.
      fs::remove(files[i], ec);
    }
  }

  fs::path dir_;
  std::string category_;
};

}  // namespace

base::Result<std::unique_ptr<base::logfile::RotatingFile>> NewRotatingWriter(
    const fs::path& dir, std::string_view category) {
  auto w = std::make_unique<base::logfile::RotatingFile>(
      std::make_unique<CategoryFiles>(dir, std::string(category)));
  // Opening here reports an unusable folder to the caller at once instead of at the first line.
  TRY_STATUS(w->Open());
  return w;
}

// ---------------------------------------------------------------------------
// The process-wide logger

namespace {

constexpr size_t kCategories = std::size(kAllCategories);

struct MultiLogger {
  std::mutex mu;  // guards the writers; held while a batch is written
  fs::path dir;
  // By category; the relay entry is the main writer, which takes every line.
  std::array<std::unique_ptr<base::logfile::RotatingFile>, kCategories> writers;
  // Read by writeLog without the mutex. InitLogger sets it last, so a thread that sees true also
  // sees the queue pointer.
  std::atomic<bool> initialized{false};

  // Created by the first InitLogger; lives to the process end.
  std::unique_ptr<base::logfile::LogQueue> queue;
  std::once_flag queue_once;
  // Kept as members so their capacity is reused between batches. They hold views into the batch's
  // text, so write() must empty them before it returns.
  std::vector<std::string_view> all, own[kCategories];  // sink scratch

  // Appends a batch: every line to the main file, each to its category's.
  void write(std::span<const base::logfile::LogLine> batch) {
    std::lock_guard l(mu);
    for (const auto& line : batch) {
      all.push_back(line.text);
      auto c = static_cast<size_t>(line.tag);
      // Relay lines are already in `all`. A tag out of range, including a negative one that the
      // cast turns into a huge index, reaches the main file only.
      if (c != static_cast<size_t>(LogCategory::kRelay) && c < kCategories) {
        own[c].push_back(line.text);
      }
    }
    // Write errors lose those lines only; the writers retry on the next.
    auto& main = writers[static_cast<size_t>(LogCategory::kRelay)];
    if (main) (void)main->WriteLines(all);
    for (size_t c = 0; c < kCategories; ++c) {
      if (!own[c].empty() && writers[c]) (void)writers[c]->WriteLines(own[c]);
      // Cleared even when there is no writer, or stale views would be written with the next batch.
      own[c].clear();
    }
    all.clear();
    if (g_echo.load(std::memory_order_relaxed)) {
      for (const auto& line : batch) {
        std::fwrite(line.text.data(), 1, line.text.size(), stderr);
      }
      std::fflush(stderr);
    }
  }

  // The caller must hold mu. The emptied entries are null, which write() skips.
  void closeWriters() {
    for (auto& w : writers) {
      if (w) (void)w->Close();
      w.reset();
    }
  }
};

MultiLogger& logger() {
  static MultiLogger* l = new MultiLogger();  // lives to the process end
  return *l;
}

// Every control character but the tab, as \n, \r or \xNN: an entry is one
// line whatever text it quotes.
bool needsEscape(unsigned char c) {
  // Bytes from 0x80 up pass, so UTF-8 text stays readable. The parameter is unsigned because as
  // signed values those bytes would be negative and count as below 0x20.
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Every line pays for this check, so it looks at eight bytes at a time and
// at single bytes only where a word holds one below 0x20 or 0x7f.
bool hasControl(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // The XOR turns a 0x7f byte into zero, so looking for 0x7f becomes looking for a zero byte.
    uint64_t del = x ^ (kOnes * 0x7f);
    // A byte below 0x20 borrows into its high bit: 0x0a - 0x20 gives 0xea, while 0x41 gives 0x21.
    // Masking with ~x drops bytes that had the high bit already. Tabs trigger this as well, so the
    // loop inside decides byte by byte.
    if ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kHigh) {
      for (size_t j = i; j < i + 8; ++j) {
        if (needsEscape(static_cast<unsigned char>(s[j]))) return true;
      }
    }
  }
  for (; i < s.size(); ++i) {
    if (needsEscape(static_cast<unsigned char>(s[i]))) return true;
  }
  return false;
}

// A backslash already in the text is copied unchanged, so the escaped form cannot be reversed with
// certainty.
void appendEscaped(std::string& out, std::string_view msg) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : msg) {
    auto c = static_cast<unsigned char>(ch);
    if (!needsEscape(c)) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      // Two digits always: 0x01 becomes "\x01" and 0x7f becomes "\x7f".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

}  // namespace

// May be called again to change folder or to resume after StopLogs. If the folder cannot be
// created, the earlier setup stays in force; if a writer cannot be opened, all are closed and
// lines go to standard error.
base::Status InitLogger(const fs::path& dir) {
  MultiLogger& ml = logger();
  if (ml.queue) ml.queue->Flush();  // lines already queued keep their files
  if (dir.empty()) {
    std::lock_guard l(ml.mu);
    // Only the flag changes; the writers stay open.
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
  // Keeps the queue's thread out of write() while the writers are replaced.
  std::lock_guard l(ml.mu);
  // Lowered before the writers close, so lines logged meanwhile go to standard error instead of to
  // a queue with no files behind it.
  ml.initialized = false;
  ml.closeWriters();
  ml.dir = dir;
  for (LogCategory c : kAllCategories) {
    auto w = NewRotatingWriter(dir, CategoryName(c));
    if (!w) {
      ml.closeWriters();
      if (c == LogCategory::kRelay) {
        return base::Fail(
            base::Wrap(w.error(), "failed to create main log writer"));
      }
      return base::Fail(base::Wrap(
          w.error(),
          fmt::format("failed to create log writer for {}", CategoryName(c))));
    }
    ml.writers[static_cast<size_t>(c)] = std::move(*w);
  }
  // Later calls reuse the same queue, so its pointer stays fixed once set and the exit handler is
  // registered once.
  std::call_once(ml.queue_once, [&ml] {
    ml.queue = std::make_unique<base::logfile::LogQueue>(
        [&ml](std::span<const base::logfile::LogLine> batch) {
          ml.write(batch);
        },
        base::logfile::LogQueue::Options{.linger = std::chrono::milliseconds(2),
                                         .batch_lines = 512,
                                         .thread_name = "plexor-log"});
    std::atexit(StopLogs);
  });
  ml.queue->Restart();
  // Comes after Restart, because writeLog pushes as soon as it sees true.
  ml.initialized = true;
  return {};
}

void writeLog(LogCategory category, std::string_view tag,
              std::string_view msg) {
  std::string line;
  // The 30 leaves room for the 28 fixed characters: two brackets, 23 of time, two spaces and the
  // newline. Only escaping can outgrow it.
  line.reserve(tag.size() + msg.size() + 30);
  line.push_back('[');
  appendLogTime(line, std::chrono::system_clock::now());
  line += "] ";
  line += tag;
  line.push_back(' ');
  // Only msg is checked, so a tag must not contain control characters itself.
  if (hasControl(msg)) {
    appendEscaped(line, msg);
  } else {
    line += msg;
  }
  line.push_back('\n');
  MultiLogger& ml = logger();
  if (ml.initialized.load(std::memory_order_acquire)) {
    ml.queue->Push({std::move(line), {}, static_cast<int>(category)});
    return;
  }
  // One fwrite per line, because stdio locks the stream per call and lines from several threads
  // then do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void vwriteLog(LogCategory category, std::string_view tag, fmt::string_view f,
               fmt::format_args args) {
  // Short messages fit the buffer's inline storage; longer ones move to the heap.
  fmt::memory_buffer msg;
  fmt::vformat_to(std::back_inserter(msg), f, args);
  writeLog(category, tag, std::string_view(msg.data(), msg.size()));
}

void FlushLogs() {
  MultiLogger& ml = logger();
  // The queue is null until InitLogger has first succeeded with a folder, and there is then
  // nothing to wait for.
  if (ml.queue) ml.queue->Flush();
}

void StopLogs() {
  MultiLogger& ml = logger();
  if (ml.queue) ml.queue->Stop();
}

void SetDebugEnabled(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool DebugMode() { return g_debug.load(std::memory_order_relaxed); }
void SetConsoleEcho(bool on) { g_echo.store(on, std::memory_order_relaxed); }

std::string FindLatestLog(const fs::path& dir, std::string_view category) {
  return newestFile(ListCategoryFiles(dir, category)).string();
}

bool ThrottleAllows(std::string_view key,
                    std::chrono::system_clock::time_point now) {
  Throttle& t = throttle();
  // Held over both the lookup and the update, so two threads with one key cannot both be let
  // through.
  std::lock_guard l(t.mu);
  auto it = t.last.find(std::string(key));
  // A refusal leaves the stored time alone, so steady calls cannot postpone the next line: after
  // one at 0 s, 200 s is refused and 300 s passes.
  if (it != t.last.end() && now - it->second < kThrottleInterval) return false;
  t.last[std::string(key)] = now;
  return true;
}

}  // namespace plexor::extension
