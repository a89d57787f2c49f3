#include "base/escape.h"

namespace base {

namespace {

// Bytes of the control character at s[i] (0 when there is none): an ASCII
// one, a C1 control (C2 80 to C2 9F) or a line or paragraph separator
// (E2 80 A8, E2 80 A9), whose code point goes to `cp`.
size_t ControlAt(std::string_view s, size_t i, unsigned& cp) {
  auto at = [&](size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned u = at(i);
  cp = u;
  if (u < 0x20 || u == 0x7f) return 1;
  if (u == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) {
    cp = at(i + 1);
    return 2;
  }
  if (u == 0xe2 && at(i + 1) == 0x80 &&
      (at(i + 2) == 0xa8 || at(i + 2) == 0xa9)) {
    cp = at(i + 2) == 0xa8 ? 0x2028 : 0x2029;
    return 3;
  }
  return 0;
}

// Where the first control character of `s` begins (s.size() when none).
size_t FirstControl(std::string_view s) {
  unsigned cp = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    // Nearly every byte is plain: only these can begin a control.
    if ((u < 0x20 || u == 0x7f || u == 0xc2 || u == 0xe2) &&
        ControlAt(s, i, cp) != 0) {
      return i;
    }
  }
  return s.size();
}

}  // namespace

bool HasControl(std::string_view s) { return FirstControl(s) != s.size(); }

std::string EscapeControl(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = FirstControl(s);
  std::string out(s.substr(0, i));
  if (i == s.size()) return out;
  out.reserve(s.size() + 8);
  unsigned cp = 0;
  while (i < s.size()) {
    const size_t n = ControlAt(s, i, cp);
    if (n == 0) {
      out.push_back(s[i++]);
    } else if (n > 1) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kHex[(cp >> shift) & 15]);
      }
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 15]);
    }
    i += n;
  }
  return out;
}

}  // namespace base
