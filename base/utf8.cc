/*
 * Checks, decodes and encodes UTF-8, and writes JSON string literals. Utf8SeqLen alone decides
 * what is well formed: DecodeUtf8 and AppendJsonQuoted both ask it for a length and treat 0 as one
 * bad byte, so they agree on where each sequence ends. AppendUtf8 goes the other way, from code
 * point to bytes, and does no checking. Nothing is kept between calls.
 */
#include "base/utf8.h"

namespace base {

// The lead byte is read before any length check, so i must be below s.size().
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms. The test of
  // left comes first so that cont(1) cannot read past the end.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  const size_t len = Utf8SeqLen(s, i);
  // Length 1, not 0, keeps a caller that steps by the length moving over bad input.
  if (len == 0) return {0xFFFD, 1};
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return {b(0), 1};
    case 2:
      // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
      return {(uint32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F), 2};
    case 3:
      return {(uint32_t{b(0)} & 0x0F) << 12 | (uint32_t{b(1)} & 0x3F) << 6 |
                  (b(2) & 0x3F),
              3};
    default:
      return {(uint32_t{b(0)} & 0x07) << 18 | (uint32_t{b(1)} & 0x3F) << 12 |
                  (uint32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F),
              4};
  }
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For 0x20AC the three bytes are E2, 82 and AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendJsonQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  // Reads i by reference, so it has to run before i moves past the byte being replaced.
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t len = Utf8SeqLen(s, i)) {
        i += len;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a truncated E2 82 yields two replacement characters.
      run = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  flush();
  out += '"';
}

}  // namespace base
