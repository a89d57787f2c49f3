/*
 * Decodes and encodes percent escapes, and builds query parsing and writing on top of them. One
 * decoder and one encoder do the byte work; the public functions choose how '+' and blanks are
 * treated and which extra bytes stay as they are. Decoding gives nullopt at the first malformed
 * escape, which the query parser answers by dropping that pair and going on.
 */
#include "base/url.h"

namespace base {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie within the text: "%2" has size 2, so i + 2 reaches the end and
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, true);
}

std::optional<std::string> PathUnescape(std::string_view s) {
  return unescape(s, false);
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, std::string_view keep_also,
                   bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up index the hex table correctly: 0xC3 gives 'C' and '3'.
  for (unsigned char c : s) {
    // NUL is escaped whatever keep_also holds.
    if (unreserved(c) ||
        (c != 0 && keep_also.find(static_cast<char>(c)) != keep_also.npos)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return escape(s, "", /*space_as_plus=*/true);
}

std::string PathEscape(std::string_view s) {
  // As they stand these would be steps within the path, not a name in it.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return escape(s, "$&+:=@", /*space_as_plus=*/false);
}

std::string PercentEncode(std::string_view s, std::string_view keep_also) {
  return escape(s, keep_also, /*space_as_plus=*/false);
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // After the last pair raw becomes empty, which ends the loop.
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The first '=' splits, so "a=b=c" has the value "b=c"; with none, the whole pair is a name
    // with an empty value.
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding waits until after the split, so an escaped "%26" or "%3D" stays part of its name or
    // value.
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    values[*k].push_back(std::move(*v));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    // A name with an empty list writes nothing.
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace base
