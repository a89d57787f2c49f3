#include "tamsen/internal/logger/logger.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"

namespace tamsen::logger {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<int> g_fd{STDERR_FILENO};
std::mutex g_mu;

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// RFC 3339 local time with milliseconds: 2024-05-01T10:20:30.123+08:00.
std::string Now() {
  auto now = base::ZonedTime::NowLocal();
  std::string text = base::FormatRFC3339(now);  // whole seconds
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                now.at.time_since_epoch())
                .count() %
            1000;
  text.insert(sizeof("2006-01-02T15:04:05") - 1, fmt::format(".{:03}", ms));
  return text;
}

// The C1 controls (NEL among them) and the line and paragraph separators:
// characters past ASCII that a log reader may take as a line break.
bool IsUnicodeControl(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
}

// Quoting escapes every control character, so no value (a peer's text
// included) can break the record's line or forge another one.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
    auto [cp, n] = base::DecodeUtf8(s, i);
    if (base::Utf8SeqLen(s, i) == 0 || IsUnicodeControl(cp)) return true;
    i += n;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out += v;
    return;
  }
  // QuoteText escapes the ASCII controls and keeps valid UTF-8 as it is;
  // the controls past ASCII become \uNNNN here.
  std::string quoted = base::QuoteText(v);
  for (size_t i = 0; i < quoted.size();) {
    auto [cp, n] = base::DecodeUtf8(quoted, i);
    if (IsUnicodeControl(cp)) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(quoted, i, n);
    }
    i += n;
  }
}

// The source file from the repository's top, as the build names it.
std::string_view SourceFile(const char* file) {
  std::string_view f(file);
  if (auto at = f.rfind("/tamsen/"); at != std::string_view::npos)
    return f.substr(at + 1);
  return f;
}

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string v = base::ToUpper(base::TrimSpace(text));
  if (v == "DEBUG") return Level::kDebug;
  if (v == "WARN" || v == "WARNING") return Level::kWarn;
  if (v == "ERROR") return Level::kError;
  return Level::kInfo;
}

void InitFromEnv() {
  const char* v = std::getenv("TAMSEN_LOG_LEVEL");
  SetLevel(ParseLevel(v ? v : ""));
}

void SetLevel(Level level) { g_level = static_cast<int>(level); }

bool Enabled(Level level) { return static_cast<int>(level) >= g_level; }

void SetOutputFd(int fd) { g_fd = fd; }

namespace internal {

std::string Text(double v) { return fmt::format("{}", v); }

void Emit(Level level, const std::source_location& loc, std::string_view msg,
          std::span<const std::string> kv) {
  if (!Enabled(level)) return;
  std::string line = "time=";
  line += Now();
  line += " level=";
  line += LevelName(level);
  line += " source=";
  AppendValue(line,
              fmt::format("{}:{}", SourceFile(loc.file_name()), loc.line()));
  line += " msg=";
  AppendValue(line, msg);
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    line += ' ';
    AppendValue(line, kv[i]);
    line += '=';
    AppendValue(line, kv[i + 1]);
  }
  line += '\n';
  std::lock_guard lock(g_mu);
  int fd = g_fd;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  (void)::fsync(fd);
}

void Exit() { std::_Exit(1); }

}  // namespace internal
}  // namespace tamsen::logger
