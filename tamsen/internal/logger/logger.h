// The one log sink of every Tamsen mode: single-line key=value records on
// standard error, where the VM's service manager collects them.
//
//   logger::Info("process_spawn success", "path", path, "pid", pid);
//
// writes time, level, source (the caller's file:line), msg, then the
// attributes in the order given.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <filesystem>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signals.h"
#include "base/timefmt.h"

namespace tamsen::logger {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// TAMSEN_LOG_LEVEL's reading: DEBUG, WARN or WARNING, ERROR (after trimming,
// any case); anything else is INFO.
Level ParseLevel(std::string_view text);
// Sets the threshold from TAMSEN_LOG_LEVEL; done once at start-up.
void InitFromEnv();
void SetLevel(Level level);
bool Enabled(Level level);
// Sends records to `fd` instead of standard error (tests).
void SetOutputFd(int fd);

// A signal as an attribute: written as its description ("terminated").
struct Signal {
  int number;
};

namespace internal {

inline std::string Text(std::string_view s) { return std::string(s); }
inline std::string Text(const char* s) { return s; }
inline std::string Text(const std::string& s) { return s; }
inline std::string Text(const std::filesystem::path& p) { return p.string(); }
inline std::string Text(bool b) { return b ? "true" : "false"; }
template <std::integral T>
requires(!std::same_as<T, bool>) std::string Text(T v) {
  return std::to_string(v);
}
std::string Text(double v);
inline std::string Text(const base::Error& e) { return e.message(); }
inline std::string Text(Signal s) { return base::SignalName(s.number); }
template <typename Rep, typename Period>
std::string Text(std::chrono::duration<Rep, Period> d) {
  return base::FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// `kv` alternates keys and values.
void Emit(Level level, const std::source_location& loc, std::string_view msg,
          std::span<const std::string> kv);

template <typename... Args>
void Log(Level level, const std::source_location& loc, std::string_view msg,
         const Args&... args) {
  static_assert(sizeof...(Args) % 2 == 0, "attributes come in key/value pairs");
  if (!Enabled(level)) return;
  std::array<std::string, sizeof...(Args)> kv{Text(args)...};
  Emit(level, loc, msg, kv);
}

[[noreturn]] void Exit();

}  // namespace internal

// Each is used as a call: logger::Warn("...", "err", err). They are types
// only so that the caller's position can follow the attributes.
#define TAMSEN_LOGGER_LEVEL(Name, level)                              \
  template <typename... Args>                                         \
  struct Name {                                                       \
    explicit Name(                                                    \
        std::string_view msg, const Args&... args,                    \
        std::source_location loc = std::source_location::current()) { \
      internal::Log(level, loc, msg, args...);                        \
    }                                                                 \
  };                                                                  \
  template <typename... Args>                                         \
  Name(std::string_view, const Args&...) -> Name<Args...>;

TAMSEN_LOGGER_LEVEL(Debug, Level::kDebug)
TAMSEN_LOGGER_LEVEL(Info, Level::kInfo)
TAMSEN_LOGGER_LEVEL(Warn, Level::kWarn)
TAMSEN_LOGGER_LEVEL(Error, Level::kError)
#undef TAMSEN_LOGGER_LEVEL

// As Error, then ends the process at once with exit status 1: nothing the
// caller registered runs.
template <typename... Args>
struct Fatal {
  [[noreturn]] explicit Fatal(
      std::string_view msg, const Args&... args,
      std::source_location loc = std::source_location::current()) {
    std::array<std::string, sizeof...(Args)> kv{internal::Text(args)...};
    internal::Emit(Level::kError, loc, msg, kv);
    internal::Exit();
  }
};
template <typename... Args>
Fatal(std::string_view, const Args&...) -> Fatal<Args...>;

}  // namespace tamsen::logger
