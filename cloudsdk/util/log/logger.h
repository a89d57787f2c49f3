// The cloud SDK's own logger, kept apart from the host program's logs.
//
// Records are formatted on the caller's thread and handed through a bounded
// queue to one writer thread per logger, which writes them to standard output,
// standard error and/or a rotating log file. The process-wide default logger
// has no output, so every package-level call returns before formatting.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cloudsdk::util::log {

enum class Level : uint8_t { DEBUG = 0, INFO, WARN, ERROR, FATAL, PANIC };

// Level names as they appear in records, indexed by Level.
inline constexpr std::string_view gLevelString[] = {"DEBUG", "INFO",  "WARN",
                                                    "ERROR", "FATAL", "PANIC"};

// Output bit set.
enum class Handler : uint8_t { NONE = 0, STDOUT = 1, STDERR = 2, FILE = 4 };
constexpr Handler operator|(Handler a, Handler b) {
  return Handler(uint8_t(a) | uint8_t(b));
}
constexpr bool HasBit(Handler set, Handler bit) {
  return (uint8_t(set) & uint8_t(bit)) != 0;
}

enum class RotateStrategy : uint8_t {
  ROTATE_NONE = 0,
  ROTATE_DAY = 1,
  ROTATE_HOUR = 2,
  ROTATE_MINUTE = 3,
  ROTATE_SIZE = 4,
};
inline constexpr RotateStrategy DEFAULT_ROTATE_TYPE =
    RotateStrategy::ROTATE_HOUR;
inline constexpr int64_t DEFAULT_ROTATE_SIZE = 1073741824;

// Default record layout: level, time with microseconds, caller, message.
const std::vector<std::string>& gDefaultLogFormat();

class Logger {
 public:
  // Starts the writer thread. No output until a handler is set.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Cheap check that the package functions make before formatting anything.
  bool Enabled(Level level) const {
    return handler_.load(std::memory_order_relaxed) != uint8_t(Handler::NONE) &&
           uint8_t(level) >= threshold_.load(std::memory_order_relaxed);
  }

  void SetHandler(Handler h);
  void SetLevel(Level threshold);
  void SetLogDir(std::string dir);
  void SetLogFormat(std::vector<std::string> keys);
  void SetRotateType(RotateStrategy type);
  void SetRotateSize(int64_t bytes);

  // Formats one record from an already filled message and queues it; waits
  // while the queue is full. Does nothing when the level is not enabled.
  void Logging(Level level, const std::source_location& loc,
               std::string_view msg);

  // Waits until every record queued so far has been written.
  void Flush();

 private:
  struct State;
  std::atomic<uint8_t> handler_{uint8_t(Handler::NONE)};
  std::atomic<uint8_t> threshold_{uint8_t(Level::DEBUG)};
  std::unique_ptr<State> state_;
};

std::unique_ptr<Logger> NewLogger();

// The process-wide logger every SDK package writes to.
Logger& gDefaultLogger();

// Every value in its plain text form, joined with single spaces.
template <typename... Ts>
std::string concat(const Ts&... values) {
  std::string out;
  bool first = true;
  auto add = [&](const auto& v) {
    if (!first) out.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", v);
  };
  (add(values), ...);
  return out;
}

// Size-rotation helpers, exposed for tests.
std::string getSizeString(int64_t size);
std::string getNextFileName(std::string_view name);

namespace internal {

template <typename... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> format;
  std::source_location loc;
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatWithLocation(
      const S& s, std::source_location l = std::source_location::current())
      : format(s), loc(l) {}
};

template <typename... Args>
void LogFormat(Level level, const std::source_location& loc,
               fmt::format_string<Args...> format, Args&&... args) {
  Logger& l = gDefaultLogger();
  if (!l.Enabled(level)) return;
  std::string msg = fmt::format(format, std::forward<Args>(args)...);
  msg.push_back('\n');
  l.Logging(level, loc, msg);
}

}  // namespace internal

// The first value of a value-form call; it carries the caller's location and
// formats the value only when asked to.
class Loggable {
 public:
  template <typename T>
  Loggable(const T& value,
           std::source_location loc = std::source_location::current())
      : value_(&value),
        append_([](std::string& out, const void* p) {
          fmt::format_to(std::back_inserter(out), "{}",
                         *static_cast<const T*>(p));
        }),
        loc_(loc) {}
  void AppendTo(std::string& out) const { append_(out, value_); }
  const std::source_location& loc() const { return loc_; }

 private:
  const void* value_;
  void (*append_)(std::string&, const void*);
  std::source_location loc_;
};

namespace internal {
template <typename... Ts>
void LogLoggable(Level level, const Loggable& first, const Ts&... rest) {
  Logger& l = gDefaultLogger();
  if (!l.Enabled(level)) return;
  std::string msg;
  first.AppendTo(msg);
  if constexpr (sizeof...(rest) > 0) {
    msg.push_back(' ');
    msg += concat(rest...);
  }
  msg.push_back('\n');
  l.Logging(level, first.loc(), msg);
}
}  // namespace internal

// Package-level functions on the default logger. The value forms join their
// arguments with spaces; the f forms take a {fmt} format. Both append a line
// feed. Fatal only logs; it never ends the process.
#define CLOUDSDK_LOG_VALUES_FN(Name, Lvl)               \
  template <typename... Ts>                             \
  void Name(const Loggable& first, const Ts&... rest) { \
    internal::LogLoggable(Level::Lvl, first, rest...);  \
  }

CLOUDSDK_LOG_VALUES_FN(Debug, DEBUG)
CLOUDSDK_LOG_VALUES_FN(Info, INFO)
CLOUDSDK_LOG_VALUES_FN(Warn, WARN)
CLOUDSDK_LOG_VALUES_FN(Error, ERROR)
CLOUDSDK_LOG_VALUES_FN(Fatal, FATAL)
#undef CLOUDSDK_LOG_VALUES_FN

#define CLOUDSDK_LOG_FORMAT_FN(Name, Lvl)                                  \
  template <typename... Args>                                              \
  void Name(internal::FormatWithLocation<std::type_identity_t<Args>...> f, \
            Args&&... args) {                                              \
    internal::LogFormat<Args...>(Level::Lvl, f.loc, f.format,              \
                                 std::forward<Args>(args)...);             \
  }

CLOUDSDK_LOG_FORMAT_FN(Debugf, DEBUG)
CLOUDSDK_LOG_FORMAT_FN(Infof, INFO)
CLOUDSDK_LOG_FORMAT_FN(Warnf, WARN)
CLOUDSDK_LOG_FORMAT_FN(Errorf, ERROR)
#undef CLOUDSDK_LOG_FORMAT_FN

}  // namespace cloudsdk::util::log
