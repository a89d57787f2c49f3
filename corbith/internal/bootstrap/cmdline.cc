/*
 * Turns an argument list into one command line and back by the Windows quoting rules. JoinArgs
 * escapes each argument and separates them with spaces; SplitCommandLine reverses this. Both
 * directions count runs of backslashes, because these are special only before a quote.
 */
#include "corbith/internal/bootstrap/cmdline.h"

namespace corbith::internal::bootstrap {

std::string EscapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool space = false, special = false;
  for (char c : s) {
    if (c == '"' || c == '\\') special = true;
    if (c == ' ' || c == '\t') space = true;
  }
  if (!space && !special) return std::string(s);
  std::string out;
  if (space) out += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (space) {
    out.append(slashes, '\\');  // so the closing quote stays a quote
    out += '"';
  }
  return out;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    // An empty argument is escaped to two quotes, so `out` is empty only before the first one.
    if (!out.empty()) out += ' ';
    out += EscapeArg(a);
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_arg = false, quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) out.push_back(std::move(cur));
      cur.clear();
      in_arg = false;
      ++i;
      continue;
    }
    // Set before any character is added, so "" still yields an empty argument.
    in_arg = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      // Before a quote, each pair gives one backslash and an odd one left over makes the quote
      // literal: three and a quote give \". After an even run, the quote is handled next round.
      if (i < line.size() && line[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur += '"';
          ++i;
        }
      } else {
        cur.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';  // "" inside quotes is one literal quote
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    cur += c;
    ++i;
  }
  if (in_arg) out.push_back(std::move(cur));
  return out;
}

}  // namespace corbith::internal::bootstrap
