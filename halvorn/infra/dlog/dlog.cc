#include "halvorn/infra/dlog/dlog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <tuple>
#include <vector>

#include "base/logfile/log_queue.h"
#include "base/strings.h"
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

std::string LocalTimeText(std::chrono::system_clock::time_point t,
                          bool with_zone) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  if (!with_zone) {
    // Lines come many to a second: the calendar part is computed once per
    // second and thread.
    thread_local std::time_t cached_secs = -1;
    thread_local std::string cached_prefix;
    if (tt != cached_secs) {
      std::tm tm{};
      localtime_r(&tt, &tm);
      cached_prefix = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
      cached_secs = tt;
    }
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(since - secs)
            .count();
    return fmt::format("{}{:03}", cached_prefix, ms);
  }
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

// One rotating file writer. A failed write is reported on standard error and
// the lines dropped; logging never fails its caller.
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
    auto r = writer_.WriteLines(lines);
    if (r) return;
    const std::string& msg = r.error().message();
    auto now = std::chrono::system_clock::now();
    std::fprintf(stderr, "%s logger write error: %s\n",
                 LocalTimeText(now, true).c_str(), msg.c_str());
    if (base::ContainsFold(msg, "transport endpoint is not connected")) {
      std::fprintf(stderr, "%s seems gfs mount error, reopen file...\n",
                   LocalTimeText(now, true).c_str());
      (void)writer_.Close();
      (void)writer_.WriteLines(lines);
    }
  }

 private:
  lumberjack::Logger writer_;
};

// One log file: its writer and, for .log files, the queue in front of it,
// whose background writer appends every 3 s or once 256 KiB are waiting.
// Every logger that writes this path shares the one sink, so rotation
// counts all of the file's bytes and lines stay in order.
class FileSink {
 public:
  FileSink(const std::string& path, const dlogcore::LogConfigStruct& cfg,
           bool buffered)
      : writer_(path, cfg) {
    if (buffered) {
      queue_ = std::make_unique<base::logfile::LogQueue>(
          [this](std::span<const base::logfile::LogLine> lines) {
            std::vector<std::string_view> views;
            views.reserve(lines.size());
            for (const auto& l : lines) views.push_back(l.text);
            std::lock_guard lock(mu_);
            writer_.Write(views);
          },
          base::logfile::LogQueue::Options{.linger = kFlushInterval,
                                           .batch_bytes = kBufferSize});
    }
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void Append(std::string line) {
    if (queue_) {
      queue_->Push({std::move(line)});
      return;
    }
    std::string_view view = line;
    std::lock_guard lock(mu_);
    writer_.Write(std::span(&view, 1));
  }

  void Flush() {
    if (queue_) queue_->Flush();
  }

  // Writes what is queued and joins the writer; later lines are written
  // straight through.
  void Stop() {
    if (queue_) queue_->Stop();
  }

 private:
  std::mutex mu_;  // orders writes to the file
  RotateLogger writer_;
  std::unique_ptr<base::logfile::LogQueue> queue_;  // last: stopped first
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
  void WriteLines(std::string lines) { log_->Append(std::move(lines)); }

  void Write(Level level, std::string_view padded_id, std::string_view msg) {
    std::string time = LocalTimeText(std::chrono::system_clock::now(), false);
    const char* word = LevelWord(level);
    std::string pad(5 - std::strlen(word), ' ');
    std::string line = fmt::format("{}\t{}\t{}\t[{}]\t{}\t{}\n", time, word,
                                   pad, module_, padded_id, msg);
    if (level >= Level::kError) err_->Append(line);
    if (console_ && level >= console_level_) {
      std::string coloured =
          fmt::format("{}\t\x1b[{}m{}\x1b[0m\t{}\t[{}]\t{}\t{}\n", time,
                      LevelColour(level), word, pad, module_, padded_id, msg);
      std::lock_guard lock(*console_mu_);
      std::fwrite(coloured.data(), 1, coloured.size(), stdout);
      std::fflush(stdout);
    }
    log_->Append(std::move(line));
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
};

State& S() {
  static State* s = new State;
  return *s;
}

dlogcore::LogConfigStruct Config() {
  std::lock_guard lock(S().cfg_mu);
  return S().cfg;
}

bool LogToStd() {
  std::lock_guard lock(S().cfg_mu);
  return S().cfg.LogToStd;
}

std::string CacheKey(std::string_view fname, std::string_view module,
                     bool console) {
  return fmt::format("station-log-{}-{}-{}", fname, module, console);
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
  auto sink = std::make_shared<FileSink>(path.string(), cfg, buffered);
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

std::shared_ptr<BaseLogger> InitLogger(const std::string& module,
                                       const std::string& fname,
                                       const std::string& prefix,
                                       bool console) {
  Identity id{module, fname, prefix, console};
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
  auto [log, err] = DefScrollSync(fname, prefix, cfg);
  auto logger = std::make_shared<BaseLogger>(
      module, console, ConsoleLevel(cfg.LogLevel), std::move(log),
      std::move(err), &S().console_mu);
  std::unique_lock lock(S().loggers_mu);
  S().loggers.emplace(id, logger);
  return logger;
}

Logger GetLogger(const base::Context& ctx, const char* module) {
  bool console = LogToStd();
  std::string fname = FnameFrom(ctx);
  if (const Logger* cached =
          ctx.ValueAs<Logger>(CacheKey(fname, module, console))) {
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
  text_ += '\n';
  ++lines_;
}

void LineBatch::Write() {
  if (batched_ && lines_ > 0) {
    logger_.base_->WriteLines(std::move(text_));
    text_.clear();
  }
  lines_ = 0;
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
  }
  std::map<std::string, std::shared_ptr<FileSink>> sinks;
  {
    std::lock_guard lock(S().sinks_mu);
    sinks.swap(S().sinks);
  }
  for (auto& [path, sink] : sinks) sink->Stop();
  SetDefaultConfig(dlogcore::LogConfigStruct{});
}

}  // namespace halvorn::infra::dlog
