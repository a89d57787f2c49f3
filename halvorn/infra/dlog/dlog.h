// Halvorn's module loggers. Every package logs through one of the five
// accessors; lines carry the request's log id taken from the context.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/infra/dlog/dlogcore/log_config.h"

namespace halvorn::infra::dlog {

// Context key under which the request-log middleware stores the log id.
inline constexpr std::string_view kLogIdKey = "DireduzLogId";

enum class Level { kDebug, kInfo, kWarn, kError };

class BaseLogger;  // one per (module, file tag, console flag); owns outputs

// A cheap handle: a base logger plus the padded log id of one call site.
class Logger {
 public:
  Logger(std::shared_ptr<BaseLogger> base, std::string padded_id);

  void Log(Level level, std::string_view msg) const;
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }

  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::kWarn, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::kError, fmt::format(f, std::forward<A>(a)...));
  }

  const std::string& padded_id() const { return padded_id_; }

 private:
  friend class LineBatch;
  std::shared_ptr<BaseLogger> base_;
  std::string padded_id_;
};

// Lines of one logger at one level gathered and handed to its file in one
// piece, for streams that log every item they pass on: each line reads as
// Log writes it, all with the time of the batch's first line. Lines bound for
// the console as well go out one by one.
class LineBatch {
 public:
  LineBatch(const Logger& logger, Level level);

  // Begins a line: its message is appended to the text returned, until End.
  std::string& Begin();
  void End();
  // Hands the lines over; the next line begins a new batch.
  void Write();
  bool empty() const { return lines_ == 0; }
  // Hands the lines over, then writes a line whose message is `message`
  // joined straight to the file, without a copy of it: for a line too large
  // to gather. Waits for the file; not for a thread that must not wait.
  void WriteJoined(std::initializer_list<std::string_view> message);

 private:
  const Logger& logger_;
  Level level_;
  bool batched_;
  std::string prefix_;
  std::string text_;
  size_t line_start_ = 0;
  size_t lines_ = 0;
  // Room kept between batches.
  static constexpr size_t kKeep = 256 * 1024;
};

// The five accessors.
Logger APP(const base::Context& ctx);
Logger Access(const base::Context& ctx);
Logger Gateway(const base::Context& ctx);
Logger AgtEvent(const base::Context& ctx);
Logger DB(const base::Context& ctx);

// Replaces the process-wide settings; call once, before the first line.
void SetDefaultConfig(const dlogcore::LogConfigStruct& cfg);
const dlogcore::LogConfigStruct& DefaultConfig();

// Makes the configured log folder. When it cannot hold the log files, the
// error says why (the entry reports it once) and loggers made afterwards
// write no file; the console still gets its lines.
base::Status OpenLogDir();

// Writes every buffered line to its file now (the entry calls it at exit so
// the last lines are never lost).
void FlushAll();

// "-" padded to 10, an id cut to 9 characters plus ".", or the id as is.
std::string PadLogId(std::string_view id);

// The file tag a context carries (empty when none). A logger whose context
// carries a tag writes <tag>.log and <tag>.err instead of the default files.
std::string FnameFrom(const base::Context& ctx);
base::Context WithFname(const base::Context& ctx, std::string fname);

// The key under which a request context may keep a finished logger for
// `module` ("station-log-<tag>-<module>-<true|false>"); an accessor called
// with a context holding a Logger under that key returns it as it is.
std::string LoggerCacheKey(const base::Context& ctx, std::string_view module);

// Tests only: flushes and drops every logger and file writer and restores
// the default settings. Loggers still held keep writing to their old files.
void ResetForTest();
// Tests only: files opened from now on write their buffered lines every
// `interval` (3 s otherwise) as well as whenever a buffer fills, until
// ResetForTest.
void SetFlushIntervalForTest(std::chrono::milliseconds interval);

}  // namespace halvorn::infra::dlog
