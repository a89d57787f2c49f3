/*
 * Provides text helpers for trimming, splitting, joining, ignoring case, HTTP names and quoted
 * output. Case changes touch ASCII letters only, so bytes from 0x80 up pass unchanged and the
 * locale plays no part; Fields, TrimUnicodeSpace and QuoteText look at UTF-8 sequences instead.
 * The trimming functions and Fields return views into their argument, so its buffer must outlive
 * the result.
 */
#include "base/strings.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/utf8.h"

namespace base {
namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `start` is npos between words and the index of the word's first byte inside one. Runs of spaces
// give no empty entries, and blank input gives an empty result.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [cp, len] = DecodeUtf8(s, i);
    if (IsUnicodeSpace(cp)) {
      if (start != std::string_view::npos)
        out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, len] = DecodeUtf8(s, start);
    if (!IsUnicodeSpace(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Back to the lead byte of the last sequence (at most three steps).
    size_t k = end - 1;
    while (k > start && end - k < 4 &&
           (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) {
      --k;
    }
    auto [cp, len] = DecodeUtf8(s, k);
    // The sequence must reach exactly to `end`, so a decode that covers just part of the tail
    // stops the trim. With "a" followed by E3 80 80, `end` is 4, `k` goes from 3 back to 1, and 1
    // + 3 = 4.
    if (k + len != end || !IsUnicodeSpace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Upper);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  // An empty needle counts as found. In an empty haystack the search gives begin, which equals
  // end, so that case needs the separate test.
  return std::search(haystack.begin(), haystack.end(), needle.begin(),
                     needle.end(),
                     [](char x, char y) { return Lower(x) == Lower(y); }) !=
             haystack.end() ||
         needle.empty();
}

// Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b", and empty text gives one empty
// string. An empty separator would match without moving on, so it gives the whole text.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from,
                       std::string_view to) {
  // An empty `from` would match at `start` without moving it, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    // Goes on behind the match, so inserted text is not searched again: "aaa" with "aa" replaced
    // by "b" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool AllTokenChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Without the cast a char above 0x7f may be negative and index outside the table.
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}
}  // namespace

bool IsHttpToken(std::string_view s) { return !s.empty() && AllTokenChars(s); }

// A name with a non-token character is left as it is. Otherwise letters become upper case at the
// start and after a hyphen, lower case elsewhere: "content-TYPE" gives "Content-Type".
void CanonicalizeHeaderKey(std::string& name) {
  if (!AllTokenChars(name)) return;
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderKey(out);
  return out;
}

// Tabs and line breaks go too: "a\tb" becomes "ab". Bytes from 0x80 up stay, so UTF-8 sequences
// are not broken.
std::string StripControl(std::string_view s) {
  auto control = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  // Nearly every text is clean: copy it whole.
  auto first = std::find_if(s.begin(), s.end(), control);
  std::string out(s.begin(), first);
  if (first == s.end()) return out;
  out.reserve(s.size() - 1);
  std::copy_if(first + 1, s.end(), std::back_inserter(out),
               [&](char c) { return !control(c); });
  return out;
}

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A nonzero length is a sequence to copy whole. On zero this one byte is escaped and the
      // scan resumes at the next: 0xff has the hex digits 15 and 15 and becomes \xff.
      if (size_t n = Utf8SeqLen(s, i)) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters without a short form: 0x1b has the digits 1 and 11 and is written
        // \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace base
