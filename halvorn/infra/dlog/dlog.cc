#include "halvorn/infra/dlog/dlog.h"

#include <fmt/compile.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/logfile/rotating_file.h"
#include "base/strings.h"
#include "base/thread.h"
#include "tallix/pkg/lumberjack/lumberjack.h"

namespace halvorn::infra::dlog {
namespace {

namespace fs = std::filesystem;
namespace lumberjack = tallix::pkg::lumberjack;

constexpr std::string_view kFnameKey = "halvorn.infra.dlog.fname";
constexpr size_t kBufferSize = 256 * 1024;
constexpr auto kFlushInterval = std::chrono::seconds(3);
constexpr int64_t kMegabyte = 1024 * 1024;

// `LogMaxSize` is configured in bytes; the writers count whole megabytes.
// Zero or less leaves the writer at its own default.
int64_t MegabytesFromBytes(int64_t bytes) {
  if (bytes <= 0) return 0;
  return std::max<int64_t>(1, bytes / kMegabyte);
}

// A line's time stamp ("2006-01-02T15:04:05.000", local time), formatted
// into a buffer of its own: every line has one.
class LineTime {
 public:
  explicit LineTime(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    std::time_t tt = static_cast<std::time_t>(secs.count());
    // Lines come many to a second: the calendar part is computed once per
    // second and thread.
    thread_local std::time_t cached_secs = -1;
    thread_local char cached[kMaxPrefix];
    thread_local size_t cached_size = 0;
    if (tt != cached_secs) {
      std::tm tm{};
      localtime_r(&tt, &tm);
      auto r =
          fmt::format_to_n(cached, kMaxPrefix,
                           FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}."),
                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
      cached_size = std::min(r.size, kMaxPrefix);
      cached_secs = tt;
    }
    std::memcpy(text_, cached, cached_size);
    auto ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since - secs)
            .count());
    char* p = text_ + cached_size;
    *p++ = static_cast<char>('0' + ms / 100);
    *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    size_ = static_cast<size_t>(p - text_);
  }

  std::string_view view() const { return {text_, size_}; }

 private:
  // Room for years of up to eight digits.
  static constexpr size_t kMaxPrefix = 32;
  char text_[kMaxPrefix + 3];
  size_t size_ = 0;
};

std::string LocalTimeText(std::chrono::system_clock::time_point t,
                          bool with_zone) {
  if (!with_zone) return std::string(LineTime(t).view());
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since - secs)
                .count();
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, us, zone);
}

// One rotating file writer. A failed write drops its lines and is reported
// on standard error, once until a write succeeds again: a file that cannot
// be written fails every flush alike. Logging never fails its caller.
class RotateLogger {
 public:
  explicit RotateLogger(const std::string& path,
                        const dlogcore::LogConfigStruct& cfg) {
    writer_.Filename = path;
    writer_.MaxSize = MegabytesFromBytes(cfg.LogMaxSize);
    writer_.MaxAge = cfg.LogMaxAgeDays;
    writer_.MaxBackups = cfg.LogBackup;
    writer_.LocalTime = true;
    writer_.Compress = false;
  }

  void Write(std::span<const std::string_view> lines) {
    write([&] { return writer_.WriteLines(lines); });
  }
  // One line made of `parts`.
  void WriteJoined(std::span<const std::string_view> parts) {
    write([&] { return writer_.WriteJoined(parts); });
  }

 private:
  template <typename F>
  void write(const F& once) {
    auto r = once();
    const bool was_failing = std::exchange(failing_, !r);
    if (r || was_failing) return;
    const std::string& msg = r.error().message();
    auto now = std::chrono::system_clock::now();
    std::fprintf(stderr, "%s logger write error: %s\n",
                 LocalTimeText(now, true).c_str(), msg.c_str());
    if (base::ContainsFold(msg, "transport endpoint is not connected")) {
      std::fprintf(stderr, "%s seems gfs mount error, reopen file...\n",
                   LocalTimeText(now, true).c_str());
      (void)writer_.Close();
      failing_ = !once();
    }
  }

  lumberjack::Logger writer_;
  bool failing_ = false;  // the last write failed and was reported
};

// One log file: its writer and, for .log files, a buffer per logging
// thread. A thread appends its lines to its own buffer under a lock that
// only the writer task ever shares, so threads logging at once never wait
// for each other; the writer task takes every buffer every 3 s (or when one
// holds 256 KiB), merges their lines by time and writes them in one go.
// Every logger that writes this path shares the one sink, so rotation
// counts all of the file's bytes and lines stay in time order.
class FileSink {
 public:
  using Time = std::chrono::system_clock::time_point;

  FileSink(const std::string& path, const dlogcore::LogConfigStruct& cfg,
           bool buffered, std::chrono::milliseconds flush_interval)
      : id_(next_id_.fetch_add(1)),
        buffered_(buffered),
        flush_interval_(flush_interval),
        writer_(path, cfg) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() { Stop(); }

  // Appends one line that `format` writes to the end of the string it is
  // given; `time` orders it among other threads' lines.
  template <typename F>
  void Append(Time time, F&& format) {
    if (buffered_) {
      std::shared_ptr<Buffer> b = local();
      if (b) {
        bool full;
        {
          std::lock_guard lock(b->mu);
          if (!b->closed) {
            const size_t before = b->text.size();
            format(b->text);
            b->ends.push_back({time, b->text.size()});
            // Only the line that fills the buffer wakes the writer; the lines
            // after it go with it, and a wake-up each would make the writer
            // run again for lines that fill nothing.
            full = before < kBufferSize && b->text.size() >= kBufferSize;
          } else {
            full = false;
            b.reset();
          }
        }
        if (full) wakeWriter();
        if (b) return;
      }
    }
    std::string line;
    format(line);
    std::string_view view = line;
    std::lock_guard lock(write_mu_);
    writer_.Write(std::span(&view, 1));
  }

  // Writes one line made of `parts` now, after every line appended so far,
  // without joining them: for a line too large to be copied.
  void WriteJoined(std::span<const std::string_view> parts) {
    std::lock_guard lock(write_mu_);
    if (buffered_) writeBuffered(false);
    writer_.WriteJoined(parts);
  }

  // Writes every line appended so far.
  void Flush() {
    if (!buffered_) return;
    std::lock_guard lock(write_mu_);
    writeBuffered(false);
  }

  // Writes what is buffered and joins the writer task; later lines are
  // written straight through.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (!buffered_) return;
    std::lock_guard lock(write_mu_);
    writeBuffered(true);
  }

 private:
  struct LineEnd {
    Time time;
    size_t end;  // offset just past the line in `text`
  };
  struct Buffer {
    std::mutex mu;
    std::string text;
    std::vector<LineEnd> ends;
    bool closed = false;  // the sink has stopped: write straight through
  };

  // This thread's buffer, made on its first line; null once stopped.
  std::shared_ptr<Buffer> local() {
    // Per thread: the buffers it holds, by sink id (ids are never reused).
    thread_local std::vector<std::pair<uint64_t, std::shared_ptr<Buffer>>> mine;
    for (auto& [id, b] : mine) {
      if (id == id_) return b;
    }
    std::shared_ptr<Buffer> b;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || unbuffered_) return nullptr;
      if (!thread_.joinable()) {
        auto writer = base::StartThread([this] { run(); });
        if (!writer) {
          // Lines are then written as they come, one write each.
          unbuffered_ = true;
          static std::atomic<bool> said = false;
          if (!said.exchange(true)) {
            std::fprintf(
                stderr, "%s log writer task not started: %s\n",
                LocalTimeText(std::chrono::system_clock::now(), true).c_str(),
                writer.error().message().c_str());
          }
          return nullptr;
        }
        thread_ = std::move(*writer);
      }
      b = std::make_shared<Buffer>();
      buffers_.push_back(b);
    }
    mine.emplace_back(id_, b);
    return b;
  }

  void wakeWriter() {
    {
      std::lock_guard lock(mu_);
      if (full_) return;
      full_ = true;
    }
    cv_.notify_one();
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    std::unique_lock lock(mu_);
    while (!stopped_) {
      cv_.wait_for(lock, flush_interval_, [&] { return stopped_ || full_; });
      full_ = false;
      lock.unlock();
      {
        std::lock_guard write(write_mu_);
        writeBuffered(false);
      }
      lock.lock();
    }
  }

  // Takes every thread's lines and writes them merged by time (write_mu_
  // held); `last`: the buffers take no more lines.
  void writeBuffered(bool last) {
    std::vector<std::shared_ptr<Buffer>> buffers;
    {
      std::lock_guard lock(mu_);
      // A buffer whose thread has ended is dropped once empty.
      std::erase_if(buffers_, [last](const std::shared_ptr<Buffer>& b) {
        if (last || b.use_count() > 1) return false;
        std::lock_guard l(b->mu);
        return b->ends.empty();
      });
      buffers = buffers_;
    }
    std::vector<Taken> taken;
    for (auto& b : buffers) {
      Taken t;
      {
        std::lock_guard lock(b->mu);
        b->closed = last;
        if (b->ends.empty()) continue;
        t.text.swap(b->text);
        t.ends.swap(b->ends);
      }
      taken.push_back(std::move(t));
    }
    if (taken.empty()) return;
    std::vector<std::string_view> lines;
    merge(taken, lines);
    writer_.Write(lines);
  }

  struct Taken {
    std::string text;
    std::vector<LineEnd> ends;
    size_t next = 0;  // index into ends
  };

  // Each buffer is in time order already; repeatedly takes the earliest
  // head (a handful of threads: a linear scan beats a heap).
  static void merge(std::vector<Taken>& taken,
                    std::vector<std::string_view>& lines) {
    size_t total = 0;
    for (auto& t : taken) total += t.ends.size();
    lines.reserve(total);
    auto view = [](const Taken& t, size_t i) {
      size_t begin = i == 0 ? 0 : t.ends[i - 1].end;
      return std::string_view(t.text).substr(begin, t.ends[i].end - begin);
    };
    if (taken.size() == 1) {
      for (size_t i = 0; i < taken[0].ends.size(); ++i)
        lines.push_back(view(taken[0], i));
      return;
    }
    while (lines.size() < total) {
      Taken* best = nullptr;
      for (auto& t : taken) {
        if (t.next == t.ends.size()) continue;
        if (!best || t.ends[t.next].time < best->ends[best->next].time)
          best = &t;
      }
      lines.push_back(view(*best, best->next));
      ++best->next;
    }
  }

  static inline std::atomic<uint64_t> next_id_{1};
  const uint64_t id_;
  const bool buffered_;
  const std::chrono::milliseconds flush_interval_;
  std::mutex write_mu_;  // orders writes to the file
  RotateLogger writer_;  // write_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Buffer>> buffers_;  // mu_
  bool full_ = false;                             // mu_
  bool stopped_ = false;                          // mu_
  bool unbuffered_ = false;  // mu_; the writer task could not start
  std::jthread thread_;      // last: joined before the members above go
};

const char* LevelWord(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "";
}

const char* LevelColour(Level l) {
  switch (l) {
    case Level::kDebug:
      return "35";
    case Level::kInfo:
      return "34";
    case Level::kWarn:
      return "33";
    case Level::kError:
      return "31";
  }
  return "0";
}

Level ConsoleLevel(int64_t log_level) {
  if (log_level == 1) return Level::kInfo;
  if (log_level == 0) return Level::kWarn;
  return Level::kDebug;
}

// Identity of a base logger: module, file tag, file-name prefix, console.
using Identity = std::tuple<std::string, std::string, std::string, bool>;

}  // namespace

class BaseLogger {
 public:
  BaseLogger(std::string module, bool console, Level console_level,
             std::shared_ptr<FileSink> log, std::shared_ptr<FileSink> err,
             std::mutex* console_mu)
      : module_(std::move(module)),
        console_(console),
        console_level_(console_level),
        log_(std::move(log)),
        err_(std::move(err)),
        console_mu_(console_mu) {}

  // Everything of a line before its message, as of now.
  std::string Prefix(Level level, std::string_view padded_id) const {
    std::string time = LocalTimeText(std::chrono::system_clock::now(), false);
    const char* word = LevelWord(level);
    std::string pad(5 - std::strlen(word), ' ');
    return fmt::format("{}\t{}\t{}\t[{}]\t{}\t", time, word, pad, module_,
                       padded_id);
  }

  // Whether lines of `level` go to the file alone, so that several can be
  // handed over as one text.
  bool FileOnly(Level level) const {
    return level < Level::kError && !(console_ && level >= console_level_);
  }

  // Whole lines, each ending in a line feed, for the file alone.
  void WriteLines(std::string_view lines) {
    if (!log_) return;
    log_->Append(std::chrono::system_clock::now(),
                 [&](std::string& out) { out += lines; });
  }

  // A line for the file alone whose message is `msg` joined, written now
  // without joining it.
  void WriteJoined(Level level, std::string_view padded_id,
                   std::span<const std::string_view> msg) {
    if (!log_) return;
    const std::string prefix = Prefix(level, padded_id);
    std::vector<std::string> escaped;
    escaped.reserve(msg.size());
    std::vector<std::string_view> parts{prefix};
    for (std::string_view m : msg) {
      if (base::HasControl(m)) {
        escaped.push_back(base::EscapeControl(m));
        m = escaped.back();
      }
      parts.push_back(m);
    }
    parts.push_back("\n");
    log_->WriteJoined(parts);
  }

  void Write(Level level, std::string_view padded_id, std::string_view msg) {
    // One record, one line: text a peer sent cannot end it or forge another.
    std::string escaped;
    if (base::HasControl(msg)) {
      escaped = base::EscapeControl(msg);
      msg = escaped;
    }
    auto now = std::chrono::system_clock::now();
    LineTime line_time(now);
    std::string_view time = line_time.view();
    const char* word = LevelWord(level);
    std::string_view pad = std::string_view("     ").substr(std::strlen(word));
    auto format = [&](std::string& out) {
      fmt::format_to(std::back_inserter(out),
                     FMT_COMPILE("{}\t{}\t{}\t[{}]\t{}\t{}\n"), time, word, pad,
                     module_, padded_id, msg);
    };
    if (level >= Level::kError && err_) err_->Append(now, format);
    if (console_ && level >= console_level_) {
      std::string coloured =
          fmt::format("{}\t\x1b[{}m{}\x1b[0m\t{}\t[{}]\t{}\t{}\n", time,
                      LevelColour(level), word, pad, module_, padded_id, msg);
      std::lock_guard lock(*console_mu_);
      std::fwrite(coloured.data(), 1, coloured.size(), stdout);
      std::fflush(stdout);
    }
    // Formatted straight into the thread's buffer.
    if (log_) log_->Append(now, format);
  }

 private:
  std::string module_;
  bool console_;
  Level console_level_;
  std::shared_ptr<FileSink> log_;
  std::shared_ptr<FileSink> err_;
  std::mutex* console_mu_;
};

namespace {

// Process-wide logging state. Never destroyed, so threads still logging
// while the process exits never touch a dead object; the buffers are
// flushed and the flushers joined by an exit handler instead.
struct State {
  std::mutex cfg_mu;
  dlogcore::LogConfigStruct cfg;

  std::shared_mutex loggers_mu;
  std::map<Identity, std::shared_ptr<BaseLogger>> loggers;
  std::mutex init_mu;  // serialises building base loggers

  std::mutex sinks_mu;
  std::map<std::string, std::shared_ptr<FileSink>> sinks;  // by absolute path
  bool exit_hook = false;

  std::mutex console_mu;

  // Read on every logger look-up: kept apart from `cfg` so that no lock is
  // taken for them.
  std::atomic<bool> log_to_std{dlogcore::LogConfigStruct{}.LogToStd};
  // The log folder cannot be used: loggers write to no file.
  std::atomic<bool> files_off{false};
  // Bumped when the loggers are dropped (tests), so threads forget theirs.
  std::atomic<uint64_t> generation{0};
  // For sinks made from now on (sinks_mu).
  std::chrono::milliseconds flush_interval{kFlushInterval};
};

State& S() {
  static State* s = new State;
  return *s;
}

dlogcore::LogConfigStruct Config() {
  std::lock_guard lock(S().cfg_mu);
  return S().cfg;
}

bool LogToStd() { return S().log_to_std.load(std::memory_order_relaxed); }

// Appends the key to `out`, which may be a string or an inline buffer.
template <typename Out>
void AppendCacheKey(Out& out, std::string_view fname, std::string_view module,
                    bool console) {
  auto add = [&out](std::string_view part) {
    out.append(part.data(), part.data() + part.size());
  };
  add("station-log-");
  add(fname);
  add("-");
  add(module);
  add(console ? "-true" : "-false");
}

std::string CacheKey(std::string_view fname, std::string_view module,
                     bool console) {
  fmt::memory_buffer key;
  AppendCacheKey(key, fname, module, console);
  return fmt::to_string(key);
}

void StopAllSinks() {
  std::map<std::string, std::shared_ptr<FileSink>> sinks;
  {
    std::lock_guard lock(S().sinks_mu);
    sinks = S().sinks;
  }
  for (auto& [path, sink] : sinks) sink->Stop();
  std::fflush(stdout);
}

std::shared_ptr<FileSink> SinkFor(const fs::path& path,
                                  const dlogcore::LogConfigStruct& cfg,
                                  bool buffered) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  std::string key = (ec ? path : abs).lexically_normal().string();
  std::lock_guard lock(S().sinks_mu);
  auto it = S().sinks.find(key);
  if (it != S().sinks.end()) return it->second;
  if (!S().exit_hook) {
    S().exit_hook = true;
    std::atexit(StopAllSinks);
  }
  auto sink = std::make_shared<FileSink>(path.string(), cfg, buffered,
                                         S().flush_interval);
  S().sinks.emplace(key, sink);
  return sink;
}

// The .log and .err sinks of a base logger.
std::pair<std::shared_ptr<FileSink>, std::shared_ptr<FileSink>> DefScrollSync(
    const std::string& fname, const std::string& prefix,
    const dlogcore::LogConfigStruct& cfg) {
  std::string base_name =
      prefix + (base::TrimSpace(fname).empty() ? cfg.LogDefModName : fname);
  fs::path dir(cfg.LogDir);
  return {SinkFor(dir / (base_name + ".log"), cfg, /*buffered=*/true),
          SinkFor(dir / (base_name + ".err"), cfg, /*buffered=*/false)};
}

std::shared_ptr<BaseLogger> initLoggerShared(const Identity& id);

std::shared_ptr<BaseLogger> InitLogger(std::string_view module,
                                       std::string_view fname,
                                       std::string_view prefix, bool console) {
  // Each thread remembers the base loggers it used, so the common look-up
  // shares no lock (not even a reader's) with other threads, and builds no
  // strings.
  struct Cached {
    Identity id;
    std::shared_ptr<BaseLogger> logger;
  };
  thread_local std::vector<Cached> cache;
  thread_local uint64_t cache_generation = 0;
  uint64_t generation = S().generation.load(std::memory_order_acquire);
  if (cache_generation != generation) {
    cache.clear();
    cache_generation = generation;
  }
  for (const auto& c : cache) {
    const auto& [m, f, p, con] = c.id;
    if (con == console && m == module && f == fname && p == prefix)
      return c.logger;
  }
  Identity id{std::string(module), std::string(fname), std::string(prefix),
              console};
  auto logger = initLoggerShared(id);
  if (cache.size() < 32) cache.push_back({std::move(id), logger});
  return logger;
}

std::shared_ptr<BaseLogger> initLoggerShared(const Identity& id) {
  const auto& [module, fname, prefix, console] = id;
  {
    std::shared_lock lock(S().loggers_mu);
    if (auto it = S().loggers.find(id); it != S().loggers.end()) {
      return it->second;
    }
  }
  std::lock_guard init(S().init_mu);
  {
    std::shared_lock lock(S().loggers_mu);
    if (auto it = S().loggers.find(id); it != S().loggers.end()) {
      return it->second;
    }
  }
  auto cfg = Config();
  std::shared_ptr<FileSink> log, err;
  if (!S().files_off.load(std::memory_order_relaxed))
    std::tie(log, err) = DefScrollSync(fname, prefix, cfg);
  auto logger = std::make_shared<BaseLogger>(
      module, console, ConsoleLevel(cfg.LogLevel), std::move(log),
      std::move(err), &S().console_mu);
  std::unique_lock lock(S().loggers_mu);
  S().loggers.emplace(id, logger);
  return logger;
}

Logger GetLogger(const base::Context& ctx, const char* module) {
  bool console = LogToStd();
  static const std::string kNoFname;
  const std::string* tag = ctx.ValueAs<std::string>(kFnameKey);
  const std::string& fname = tag ? *tag : kNoFname;
  // Looked up on every request: the key is built without an allocation.
  fmt::memory_buffer key;
  AppendCacheKey(key, fname, module, console);
  if (const Logger* cached =
          ctx.ValueAs<Logger>(std::string_view(key.data(), key.size()))) {
    return *cached;
  }
  const std::string* id = ctx.ValueAs<std::string>(kLogIdKey);
  return Logger(InitLogger(module, fname, "", console),
                PadLogId(id ? *id : "-"));
}

}  // namespace

Logger::Logger(std::shared_ptr<BaseLogger> base, std::string padded_id)
    : base_(std::move(base)), padded_id_(std::move(padded_id)) {}

void Logger::Log(Level level, std::string_view msg) const {
  if (base_) base_->Write(level, padded_id_, msg);
}

LineBatch::LineBatch(const Logger& logger, Level level)
    : logger_(logger),
      level_(level),
      batched_(logger.base_ && logger.base_->FileOnly(level)) {}

std::string& LineBatch::Begin() {
  line_start_ = text_.size();
  if (batched_) {
    // The time of a batch is that of its first line.
    if (lines_ == 0)
      prefix_ = logger_.base_->Prefix(level_, logger_.padded_id_);
    text_ += prefix_;
  }
  return text_;
}

void LineBatch::End() {
  if (!batched_) {
    logger_.Log(level_, std::string_view(text_).substr(line_start_));
    text_.clear();
    return;
  }
  const size_t msg_start = line_start_ + prefix_.size();
  if (base::HasControl(std::string_view(text_).substr(msg_start))) {
    std::string escaped =
        base::EscapeControl(std::string_view(text_).substr(msg_start));
    text_.resize(msg_start);
    text_ += escaped;
  }
  text_ += '\n';
  ++lines_;
}

void LineBatch::Write() {
  if (batched_ && lines_ > 0) {
    logger_.base_->WriteLines(text_);
    text_.clear();
  }
  lines_ = 0;
  // A batch that held a large line lets go of its room.
  if (text_.capacity() > kKeep) std::string().swap(text_);
}

void LineBatch::WriteJoined(std::initializer_list<std::string_view> message) {
  if (!batched_) {
    std::string line;
    for (std::string_view m : message) line += m;
    logger_.Log(level_, line);
    return;
  }
  Write();
  logger_.base_->WriteJoined(level_, logger_.padded_id_,
                             std::span(message.begin(), message.size()));
}

Logger APP(const base::Context& ctx) { return GetLogger(ctx, "Kestov"); }
Logger Access(const base::Context& ctx) { return GetLogger(ctx, "Access"); }
Logger Gateway(const base::Context& ctx) {
  return GetLogger(WithFname(ctx, "Gateway"), "Gateway");
}
Logger AgtEvent(const base::Context& ctx) {
  return GetLogger(WithFname(ctx, "AgtEvent"), "AgtEvent");
}
Logger DB(const base::Context& ctx) {
  return GetLogger(WithFname(ctx, "DB"), "DB");
}

void SetDefaultConfig(const dlogcore::LogConfigStruct& cfg) {
  std::lock_guard lock(S().cfg_mu);
  S().cfg = cfg;
  S().log_to_std.store(cfg.LogToStd, std::memory_order_relaxed);
}

base::Status OpenLogDir() {
  const std::string dir = Config().LogDir;
  auto st = base::logfile::MakeDirs(dir);
  if (st && ::access(dir.c_str(), W_OK | X_OK) != 0) {
    st = base::Failf("access {}: {}", dir, std::strerror(errno));
  }
  if (st) return st;
  S().files_off.store(true, std::memory_order_relaxed);
  return base::Fail(
      base::Wrap(std::move(st).error(),
                 fmt::format("log dir {} is unusable, no log file is written",
                             base::QuoteText(dir))));
}

const dlogcore::LogConfigStruct& DefaultConfig() {
  // Set once before the first line and never changed afterwards.
  return S().cfg;
}

void FlushAll() {
  std::map<std::string, std::shared_ptr<FileSink>> sinks;
  {
    std::lock_guard lock(S().sinks_mu);
    sinks = S().sinks;
  }
  for (auto& [path, sink] : sinks) sink->Flush();
  std::lock_guard lock(S().console_mu);
  std::fflush(stdout);
}

std::string PadLogId(std::string_view id) {
  if (id.size() < 10) return std::string(id) + std::string(10 - id.size(), ' ');
  if (id.size() > 10) return std::string(id.substr(0, 9)) + ".";
  return std::string(id);
}

std::string FnameFrom(const base::Context& ctx) {
  const std::string* f = ctx.ValueAs<std::string>(kFnameKey);
  return f ? *f : std::string();
}

base::Context WithFname(const base::Context& ctx, std::string fname) {
  return ctx.WithValue(std::string(kFnameKey), std::move(fname));
}

std::string LoggerCacheKey(const base::Context& ctx, std::string_view module) {
  return CacheKey(FnameFrom(ctx), module, LogToStd());
}

void ResetForTest() {
  std::lock_guard init(S().init_mu);
  {
    std::unique_lock lock(S().loggers_mu);
    S().loggers.clear();
    S().generation.fetch_add(1, std::memory_order_release);
  }
  std::map<std::string, std::shared_ptr<FileSink>> sinks;
  {
    std::lock_guard lock(S().sinks_mu);
    sinks.swap(S().sinks);
  }
  for (auto& [path, sink] : sinks) sink->Stop();
  {
    std::lock_guard lock(S().sinks_mu);
    S().flush_interval = kFlushInterval;
  }
  S().files_off.store(false, std::memory_order_relaxed);
  SetDefaultConfig(dlogcore::LogConfigStruct{});
}

void SetFlushIntervalForTest(std::chrono::milliseconds interval) {
  std::lock_guard lock(S().sinks_mu);
  S().flush_interval = interval;
}

}  // namespace halvorn::infra::dlog
