/*
 * Turns JSON text into typed values and typed values back into text. Reading has two steps: Parser
 * checks the whole text in one pass and records a flat list of nodes with byte offsets, then the
 * Read overloads decode single nodes from that text when asked. An error found inside nested
 * values gains its field path through AddPath on the way out. Writing appends to one buffer, and a
 * failure is remembered until Finish returns it in place of the text. Each thread keeps one spare
 * node buffer, handed from a destroyed document to the next parse.
 */
#include "halvorn/clients/rererora/model/wire.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace halvorn::clients::rererora::model {

namespace {

using Node = JsonDoc::Node;

// These errors carry no FieldErrorDetail, so AddPath returns them unchanged.
base::Error SyntaxError(std::string message) {
  return base::Error(std::move(message), &base::kInvalidArgument);
}

base::Error UnexpectedEnd() {
  // The same words callers see from other JSON decoders for a cut-off text.
  return SyntaxError("unexpected end of JSON input");
}

// Bytes outside printable ASCII are shown in hex, a newline as '\x0a', so the message stays
// readable whatever the input holds.
std::string QuoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

// A position at the end has no character to quote, so it becomes the end-of-input error. Offsets
// count bytes from 0.
base::Error InvalidChar(std::string_view text, size_t pos,
                        std::string_view context) {
  if (pos >= text.size()) return UnexpectedEnd();
  return SyntaxError(fmt::format("invalid character {} {} (offset {})",
                                 QuoteChar(text[pos]), context, pos));
}

// Just the four characters JSON allows; std::isspace would also take vertical tab and form feed.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Single pass over the text. With kBuild the value tree is recorded in
// `nodes`; without it the text is only checked.
template <bool kBuild>
class Parser {
 public:
  // `nodes` may be null when kBuild is false, because then no method touches it.
  Parser(std::string_view text, std::vector<Node>* nodes)
      : s_(text), n_(text.size()), nodes_(nodes) {}

  base::Status Run() {
    // Offsets and node indexes are stored as uint32_t. Every node takes at least one byte of text,
    // so this bound covers both.
    if (n_ >= std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(SyntaxError("JSON text too large"));
    }
    SkipSpace();
    // Open containers: node index (or 0 when not building) and kind.
    struct Open {
      uint32_t index;
      bool object;
    };
    // An explicit stack instead of recursion, so deep nesting does not use up the call stack here.
    std::vector<Open> stack;
    for (;;) {
      // A value starts at p_.
      if (p_ >= n_) return std::unexpected(UnexpectedEnd());
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        // Tested before the push, so exactly kMaxDepth containers may be open at once. The limit
        // also bounds the recursion of ToNlohmann over a parsed document.
        if (stack.size() >= JsonDoc::kMaxDepth) {
          return std::unexpected(SyntaxError(
              fmt::format("exceeded max depth of {}", JsonDoc::kMaxDepth)));
        }
        const bool object = c == '{';
        uint32_t index =
            Push(object ? JsonKind::kObject : JsonKind::kArray, p_, false);
        stack.push_back({index, object});
        ++p_;
        SkipSpace();
        // An empty container ends here, since the loop would otherwise demand a key or a value. A
        // trailing comma does not get this far: "[1,]" fails in ParseScalar at the ']'.
        if (p_ < n_ && s_[p_] == (object ? '}' : ']')) {
          ++p_;
          Close(index);
          stack.pop_back();
        } else if (object) {
          TRY_STATUS(ParseKey());
          continue;
        } else {
          continue;
        }
      } else {
        TRY_STATUS(ParseScalar());
      }
      // After a value: close finished containers, or move to the next one.
      for (;;) {
        SkipSpace();
        // With no container open the top-level value is complete and only white space may follow,
        // so "1 2" fails at offset 2.
        if (stack.empty()) {
          if (p_ != n_) {
            return std::unexpected(
                InvalidChar(s_, p_, "after top-level value"));
          }
          return base::Ok();
        }
        const Open top = stack.back();
        if (p_ >= n_) return std::unexpected(UnexpectedEnd());
        const char d = s_[p_];
        if (d == ',') {
          ++p_;
          SkipSpace();
          // In an object a comma must lead to another key. The break then returns to the outer
          // loop with p_ where the next value should start.
          if (top.object) TRY_STATUS(ParseKey());
          break;  // next value
        }
        if (d == (top.object ? '}' : ']')) {
          ++p_;
          Close(top.index);
          stack.pop_back();
          continue;
        }
        return std::unexpected(InvalidChar(s_, p_,
                                           top.object
                                               ? "after object key:value pair"
                                               : "after array element"));
      }
    }
  }

 private:
  // `next` starts as index + 1, which is already right for a scalar; a container gets its real
  // value in Close. The checking parser returns 0, which its callers pass around unused.
  uint32_t Push(JsonKind kind, size_t begin, bool flag) {
    if constexpr (kBuild) {
      auto index = static_cast<uint32_t>(nodes_->size());
      nodes_->push_back(
          Node{static_cast<uint32_t>(begin), 0, index + 1, kind, flag});
      return index;
    } else {
      return 0;
    }
  }
  void Finish(uint32_t index) {
    if constexpr (kBuild) (*nodes_)[index].end = static_cast<uint32_t>(p_);
  }
  // All descendants have been pushed by now, so size() is the index just past the subtree and a
  // walk can skip it. In [1,[2],3] the outer array is node 0 and the inner one node 2; the inner
  // one closes with next = 4, the node of the 3.
  void Close(uint32_t index) {
    if constexpr (kBuild) {
      auto& n = (*nodes_)[index];
      n.end = static_cast<uint32_t>(p_);
      n.next = static_cast<uint32_t>(nodes_->size());
    }
  }

  void SkipSpace() {
    while (p_ < n_ && IsSpace(s_[p_])) ++p_;
  }

  // A member key, the colon and the space before the value.
  base::Status ParseKey() {
    if (p_ >= n_) return std::unexpected(UnexpectedEnd());
    if (s_[p_] != '"') {
      return std::unexpected(
          InvalidChar(s_, p_, "looking for beginning of object key string"));
    }
    // The key becomes an ordinary string node ahead of its value, so the children of an object
    // alternate between key and value.
    TRY_STATUS(ParseString());
    SkipSpace();
    if (p_ >= n_) return std::unexpected(UnexpectedEnd());
    if (s_[p_] != ':') {
      return std::unexpected(InvalidChar(s_, p_, "after object key"));
    }
    ++p_;
    SkipSpace();
    return base::Ok();
  }

  base::Status ParseScalar() {
    const char c = s_[p_];
    switch (c) {
      case '"':
        return ParseString();
      case 't':
        return ParseLiteral("true", JsonKind::kTrue);
      case 'f':
        return ParseLiteral("false", JsonKind::kFalse);
      case 'n':
        return ParseLiteral("null", JsonKind::kNull);
      default:
        if (c == '-' || IsDigit(c)) return ParseNumber();
        return std::unexpected(
            InvalidChar(s_, p_, "looking for beginning of value"));
    }
  }

  base::Status ParseLiteral(std::string_view word, JsonKind kind) {
    const size_t begin = p_;
    // Comparing byte by byte lets the error name the first wrong one: "nulx" fails at offset 3,
    // while "nul" is an unexpected end. Run rejects anything stuck to the end of the word.
    for (char w : word) {
      if (p_ >= n_) return std::unexpected(UnexpectedEnd());
      if (s_[p_] != w) {
        return std::unexpected(InvalidChar(s_, p_, "in literal"));
      }
      ++p_;
    }
    Finish(Push(kind, begin, false));
    return base::Ok();
  }

  base::Status ParseNumber() {
    const size_t begin = p_;
    bool integer = true;
    if (s_[p_] == '-') ++p_;
    if (p_ >= n_) return std::unexpected(UnexpectedEnd());
    // A leading zero ends the integer part. For "01" the 1 is left over, and Run rejects it as a
    // stray character.
    if (s_[p_] == '0') {
      ++p_;
    } else if (IsDigit(s_[p_])) {
      while (p_ < n_ && IsDigit(s_[p_])) ++p_;
    } else {
      return std::unexpected(InvalidChar(s_, p_, "in numeric literal"));
    }
    if (p_ < n_ && s_[p_] == '.') {
      integer = false;
      ++p_;
      if (p_ >= n_) return std::unexpected(UnexpectedEnd());
      if (!IsDigit(s_[p_])) {
        return std::unexpected(
            InvalidChar(s_, p_, "after decimal point in numeric literal"));
      }
      while (p_ < n_ && IsDigit(s_[p_])) ++p_;
    }
    if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
      integer = false;
      ++p_;
      if (p_ < n_ && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= n_) return std::unexpected(UnexpectedEnd());
      if (!IsDigit(s_[p_])) {
        return std::unexpected(
            InvalidChar(s_, p_, "in exponent of numeric literal"));
      }
      while (p_ < n_ && IsDigit(s_[p_])) ++p_;
    }
    // The flag of a number node says that it has neither fraction nor exponent: true for -12,
    // false for 1.0 and 1e3.
    Finish(Push(JsonKind::kNumber, begin, integer));
    return base::Ok();
  }

  // Strings whose text is not their value (escapes, or bytes that are not
  // UTF-8) are flagged for decoding.
  base::Status ParseString() {
    const size_t begin = p_;
    ++p_;  // opening quote
    bool escaped = false;
    for (;;) {
      // Fast scan to the next byte that needs a look, eight at a time.
      while (p_ + 8 <= n_) {
        uint64_t w;
        // Copied rather than read through a cast pointer, because p_ can have any alignment.
        std::memcpy(&w, s_.data() + p_, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        // Subtracting 1 from a zero byte sets its high bit, and ~v drops bytes that had that bit
        // before. A borrow can also mark a byte above a real zero, so the result says only whether
        // the block has a hit, not where.
        auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        // The xor turns a quote or backslash into a zero byte. The other two terms find control
        // bytes below 0x20 and bytes from 0x80 up. On a hit p_ stays at the start of the block,
        // and the byte loop below finds the exact place.
        if (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
            ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh)) {
          break;
        }
        p_ += 8;
      }
      while (p_ < n_) {
        auto u = static_cast<unsigned char>(s_[p_]);
        if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
        ++p_;
      }
      if (p_ >= n_) return std::unexpected(UnexpectedEnd());
      const char c = s_[p_];
      if (static_cast<unsigned char>(c) >= 0x80) {
        // A well-formed sequence is stepped over whole and needs no decoding. Length 0 marks a bad
        // byte, which is accepted here and replaced later by Unescape.
        size_t len = base::Utf8SeqLen(s_, p_);
        if (len == 0) {
          escaped = true;
          len = 1;
        }
        p_ += len;
        continue;
      }
      if (c == '"') {
        ++p_;
        break;
      }
      // Only a control byte below 0x20 can fail this test, as the scan stops at nothing else still
      // unhandled. JSON requires those to be escaped.
      if (c != '\\') {
        return std::unexpected(InvalidChar(s_, p_, "in string literal"));
      }
      escaped = true;
      ++p_;
      if (p_ >= n_) return std::unexpected(UnexpectedEnd());
      switch (s_[p_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          // Only the four hex digits are checked. An unpaired surrogate is no syntax error;
          // Unescape replaces it.
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ >= n_) return std::unexpected(UnexpectedEnd());
            if (HexVal(s_[p_]) < 0) {
              return std::unexpected(
                  InvalidChar(s_, p_, "in \\u hexadecimal character escape"));
            }
          }
          break;
        default:
          return std::unexpected(InvalidChar(s_, p_, "in string escape code"));
      }
    }
    // The span includes both quotes, which str_into relies on when it cuts them off.
    Finish(Push(JsonKind::kString, begin, escaped));
    return base::Ok();
  }

  std::string_view s_;
  size_t n_;
  size_t p_ = 0;
  std::vector<Node>* nodes_;
};

constexpr uint32_t kReplacement = 0xFFFD;

// Does no checks of its own: the four characters must exist and be hex digits, which ParseString
// has made sure of.
uint32_t Hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + HexVal(s[i + k]);
  return v;
}

// Appends `s` with each byte that is not part of well-formed UTF-8 as
// U+FFFD, as the writer does: decoded text is always UTF-8, so distinct keys
// stay distinct and in order when written back.
void AppendWellFormed(std::string& out, std::string_view s) {
  // `copied` marks the start of the run not yet appended, so good text goes out in one piece. For
  // "a", a 0xFF byte and "b" the output is "a", U+FFFD, then "b" from the final append.
  size_t copied = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (size_t n = base::Utf8SeqLen(s, i)) {
      i += n;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    base::AppendUtf8(out, kReplacement);
    copied = ++i;
  }
  out.append(s.data() + copied, s.size() - copied);
}

// Resolves the escapes of a string literal's content (already checked) and
// replaces bytes that are not UTF-8.
void Unescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Searching bytes is enough, since every byte of a multi-byte UTF-8 sequence is 0x80 or higher
    // and cannot be a backslash.
    const char* bs =
        static_cast<const char*>(std::memchr(s.data() + i, '\\', s.size() - i));
    size_t stop = bs ? static_cast<size_t>(bs - s.data()) : s.size();
    AppendWellFormed(out, s.substr(i, stop - i));
    i = stop;
    if (i >= s.size()) break;
    // A character always follows the backslash, because ParseString refuses an escape that is cut
    // off.
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = Hex4(s, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            uint32_t lo = Hex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = kReplacement;
            }
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = kReplacement;
        }
        base::AppendUtf8(out, cp);
        break;
      }
      default:
        out += e;
        break;  // " \ /
    }
  }
}

// Shortest text that reads back as the same double, in the style of
// JavaScript's Number#toString: plain digits between 1e-6 and 1e21, an
// exponent outside ("1e+21", "1e-7").
void AppendDouble(std::string& out, double v) {
  // Zero is below 1e-6 and would otherwise take the exponent form. Negative zero keeps its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits first; then place the point ourselves, as
  // fixed notation from to_chars would print every digit of large values.
  char buf[64];
  auto r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    size_t n = sci.size();
    // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07" and the padding
    // zero is dropped. The large values start at "e+21" and have no such zero.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.data(), n - 2);
      out += sci[n - 1];
    } else {
      out += sci;
    }
    return;
  }
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  // Collects the digits without the point: 1234.5 arrives as "1.2345e+03" and leaves "12345", with
  // exp 3 read below.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  // The exponent places the point. 1e20 is "1" and 20 zeros; 1234.5 splits after exp + 1 = 4
  // digits; 0.00012 has digits "12" and exp -4, so "0." is followed by three zeros and the digits.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

// Reads a JSON number as a double. An underflow reads as zero; false when
// the number is too large for a double.
bool ParseDouble(std::string_view raw, double& out) {
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  // from_chars reports a value that is too large and one that is too small with the same error
  // code, hence the work below.
  if (r.ec == std::errc()) return true;
  // Out of range: find the decimal magnitude to tell overflow from underflow.
  size_t i = raw[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool seen = false;
  int64_t int_digits = 0;
  for (; i < raw.size() && IsDigit(raw[i]); ++i) {
    if (raw[i] != '0' || seen) {
      seen = true;
      ++int_digits;
    }
  }
  // The magnitude is the power of ten of the first nonzero digit: 2 for 123.4, -2 for 0.05.
  if (seen) {
    magnitude = int_digits - 1;
  } else if (i < raw.size() && raw[i] == '.') {
    int64_t pos = 0;
    for (++i; i < raw.size() && IsDigit(raw[i]); ++i) {
      ++pos;
      if (raw[i] != '0') {
        seen = true;
        break;
      }
    }
    magnitude = -pos;
  }
  size_t e = raw.find_first_of("eE");
  if (e != std::string_view::npos) {
    int64_t exp = 0;
    std::string_view digits = raw.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      digits.remove_prefix(1);
    }
    auto er =
        std::from_chars(digits.data(), digits.data() + digits.size(), exp);
    // The exponent itself did not fit. Half the maximum leaves room to add the magnitude without
    // overflow.
    if (er.ec != std::errc()) exp = std::numeric_limits<int64_t>::max() / 2;
    magnitude += negative ? -exp : exp;
  }
  // The value is already known to be extreme, so the sign of the magnitude settles it: 1e-400
  // reads as 0, -1e-400 as -0.0, and 1e400 returns false.
  if (!seen || magnitude < 0) {
    out = raw[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

base::Error NumberRangeError(std::string_view raw) {
  return FieldError(fmt::format("number {} is out of range", raw));
}

base::Status ToNlohmann(const JsonValue& v, nlohmann::json& out) {
  switch (v.kind()) {
    case JsonKind::kNull:
      out = nullptr;
      break;
    case JsonKind::kTrue:
      out = true;
      break;
    case JsonKind::kFalse:
      out = false;
      break;
    case JsonKind::kNumber: {
      // Every number becomes a double, whatever its flag, so 3 is held as 3.0; AppendDouble writes
      // that as 3 again.
      double d = 0;
      if (!ParseDouble(v.raw(), d)) {
        return std::unexpected(NumberRangeError(v.raw()));
      }
      out = d;
      break;
    }
    case JsonKind::kString:
      out = v.str();
      break;
    case JsonKind::kArray: {
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      arr.reserve(v.size());
      base::Status st;
      v.ForEachElement([&](JsonValue e) {
        // The reference from emplace_back stays valid during the recursive call, because nothing
        // else is added to arr until it returns.
        st = ToNlohmann(e, arr.emplace_back());
        if (!st) {
          // The element is already in arr, so its index is size() - 1. Returning false then stops
          // the walk at the first error.
          st = std::unexpected(AddPath(std::move(st).error(),
                                       fmt::format("[{}]", arr.size() - 1)));
        }
        return st.has_value();
      });
      return st;
    }
    case JsonKind::kObject: {
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      base::Status st;
      v.ForEachMember([&](std::string_view k, JsonValue e) {
        auto& slot = obj[std::string(k)];
        slot = nullptr;  // a repeated key: the last one wins
        st = ToNlohmann(e, slot);
        if (!st) st = std::unexpected(AddPath(std::move(st).error(), k));
        return st.has_value();
      });
      return st;
    }
  }
  return base::Ok();
}

void WriteNlohmann(JsonWriter& w, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      w.Null();
      return;
    case T::boolean:
      w.Bool(j.get<bool>());
      return;
    case T::number_integer:
      w.Int(j.get<int64_t>());
      return;
    // Kept apart from the signed case, so values above the int64_t maximum keep all their digits.
    case T::number_unsigned:
      w.Uint(j.get<uint64_t>());
      return;
    case T::number_float:
      w.Double(j.get<double>());
      return;
    case T::string:
      w.String(j.get_ref<const std::string&>());
      return;
    case T::array:
      w.BeginArray();
      for (const auto& e : j) WriteNlohmann(w, e);
      w.EndArray();
      return;
    case T::object:
      // std::map keeps the keys in ascending byte order.
      w.BeginObject();
      for (const auto& [k, e] : j.items()) {
        w.Key(k);
        WriteNlohmann(w, e);
      }
      w.EndObject();
      return;
    // JSON has no binary type, so the writer is marked as failed instead of inventing a form for
    // it.
    case T::binary:
      w.Fail(base::Error("binary value in JSON", &base::kInvalidArgument));
      return;
  }
}

// One null for the whole process, so Any::json can return a reference even when the Any holds
// nothing.
const nlohmann::json& NullJson() {
  static const nlohmann::json kNull;
  return kNull;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value types

Any::Any(nlohmann::json value) {
  // A null is not stored, which makes Any(null) the same as an empty Any.
  if (!value.is_null()) {
    value_ = std::make_shared<const nlohmann::json>(std::move(value));
  }
}

const nlohmann::json& Any::json() const {
  return value_ ? *value_ : NullJson();
}

// Anything but an object gives an unset map. mark_set keeps an empty object apart from that, so
// ToJson turns it back into {} and not null.
Map<Any> ToAnyMap(const nlohmann::json& object) {
  Map<Any> m;
  if (!object.is_object()) return m;
  m.mark_set();
  for (const auto& [k, v] : object.items()) m.emplace(k, Any(v));
  return m;
}

nlohmann::json ToJson(const Map<Any>& map) {
  if (map.is_null()) return nullptr;
  auto obj = nlohmann::json::object();
  for (const auto& [k, v] : map) obj[k] = v.json();
  return obj;
}

// ---------------------------------------------------------------------------
// Reading

namespace {
// The node buffer of the last document on this thread, kept for the next
// parse: decoding replies one after another then needs no fresh memory.
// Set when the thread's buffer is destroyed at thread exit; a document that
// outlives it (a static one) then simply frees its nodes.
thread_local bool t_spare_gone = false;
struct SpareNodes {
  std::vector<Node> nodes;
  ~SpareNodes() { t_spare_gone = true; }
};
thread_local SpareNodes t_spare;
constexpr size_t kSpareNodesMax = (8u << 20) / sizeof(Node);
}  // namespace

JsonDoc::~JsonDoc() {
  // The flag must be tested first, since t_spare may not be touched once destroyed. The larger of
  // the two buffers is kept, but none above kSpareNodesMax, so one huge document does not hold its
  // memory for the life of the thread.
  if (!t_spare_gone && nodes_.capacity() > t_spare.nodes.capacity() &&
      nodes_.capacity() <= kSpareNodesMax) {
    nodes_.clear();
    t_spare.nodes = std::move(nodes_);
  }
}

base::Result<JsonDoc> JsonDoc::Parse(std::string_view text) {
  JsonDoc doc;
  doc.text_ = text;
  // Taking the buffer leaves the spare empty, so a second document alive on this thread starts
  // with its own memory.
  if (!t_spare_gone) {
    doc.nodes_ = std::move(t_spare.nodes);
    t_spare.nodes = {};
  }
  doc.nodes_.clear();
  // A rough guess that avoids most regrowth: one node per ~8 bytes.
  doc.nodes_.reserve(text.size() / 8 + 4);
  // Values are reported without the white space around them.
  Parser<true> p(text, &doc.nodes_);
  // On a syntax error doc is destroyed on the way out, and its destructor can hand the buffer
  // back.
  TRY_STATUS(p.Run());
  return doc;
}

// Runs the same grammar as Parse, depth and size limits included, without recording nodes.
base::Status ValidateJson(std::string_view text) {
  return Parser<false>(text, nullptr).Run();
}

const char* JsonValue::kind_name() const {
  switch (kind()) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kTrue:
    case JsonKind::kFalse:
      return "boolean";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

// A value that is not a string clears out and reports no error, so callers that care check the
// kind first, as Read does.
void JsonValue::str_into(std::string& out) const {
  const auto& n = doc_->node(index_);
  if (n.kind != JsonKind::kString) {
    out.clear();
    return;
  }
  // The span includes the quotes: with begin 5 and end 9 the content is the two bytes from offset
  // 6.
  auto content = doc_->text().substr(n.begin + 1, n.end - n.begin - 2);
  if (n.flag) {
    Unescape(content, out);
  } else {
    out.assign(content.data(), content.size());
  }
}

std::string JsonValue::str() const {
  std::string s;
  str_into(s);
  return s;
}

// Counted by walking the direct children on each call, so keep the result instead of calling this
// in a loop. Scalars give 0.
size_t JsonValue::size() const {
  size_t count = 0;
  if (is_array()) {
    ForEachElement([&](JsonValue) { return ++count, true; });
  } else if (is_object()) {
    ForEachMember([&](std::string_view, JsonValue) { return ++count, true; });
  }
  return count;
}

namespace {

struct FieldErrorDetail : base::ErrorDetail {
  std::string path;
  std::string problem;
};

// path and problem are also kept apart from the message, so AddPath can build a new message
// instead of stacking prefixes.
base::Error MakeFieldError(std::string path, std::string problem) {
  auto d = std::make_shared<FieldErrorDetail>();
  std::string msg =
      path.empty() ? fmt::format("cannot read value: {}", problem)
                   : fmt::format("cannot read field \"{}\": {}", path, problem);
  d->path = std::move(path);
  d->problem = std::move(problem);
  return base::Error(std::move(msg), &base::kInvalidArgument, std::move(d));
}

}  // namespace

base::Error FieldError(std::string problem) {
  return MakeFieldError("", std::move(problem));
}

// The path grows from the inside out: "name", then "[2]", then "parts" gives "parts[2].name". The
// dot is left out before a bracket.
base::Error AddPath(base::Error err, std::string_view segment) {
  auto* d = dynamic_cast<const FieldErrorDetail*>(err.detail());
  if (d == nullptr) return err;
  std::string path(segment);
  if (!d->path.empty()) {
    if (d->path[0] != '[') path += '.';
    path += d->path;
  }
  return MakeFieldError(std::move(path), d->problem);
}

base::Error TypeError(const JsonValue& v, std::string_view want) {
  return FieldError(fmt::format("want {}, got {}", want, v.kind_name()));
}

// Null is treated like an absent field: it succeeds and leaves out as it was.
base::Status Read(const JsonValue& v, std::string& out) {
  if (v.is_string()) {
    v.str_into(out);
    return base::Ok();
  }
  if (v.is_null()) return base::Ok();
  return std::unexpected(TypeError(v, "string"));
}

base::Status Read(const JsonValue& v, int64_t& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_number()) return std::unexpected(TypeError(v, "integer"));
  auto raw = v.raw();
  int64_t x = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), x);
  // The whole literal must be consumed, so 1.5 and 1e3 are refused along with values beyond 64
  // bits. out is set only after that, so a failure leaves it alone.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) {
    return std::unexpected(
        FieldError(fmt::format("number {} is not a 64-bit integer", raw)));
  }
  out = x;
  return base::Ok();
}

base::Status Read(const JsonValue& v, double& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_number()) return std::unexpected(TypeError(v, "number"));
  double x = 0;
  if (!ParseDouble(v.raw(), x)) {
    return std::unexpected(NumberRangeError(v.raw()));
  }
  out = x;
  return base::Ok();
}

base::Status Read(const JsonValue& v, bool& out) {
  switch (v.kind()) {
    case JsonKind::kTrue:
      out = true;
      return base::Ok();
    case JsonKind::kFalse:
      out = false;
      return base::Ok();
    case JsonKind::kNull:
      return base::Ok();
    default:
      return std::unexpected(TypeError(v, "boolean"));
  }
}

// Unlike the scalar overloads, a null here resets out to an empty Any.
base::Status Read(const JsonValue& v, Any& out) {
  if (v.is_null()) {
    out = Any();
    return base::Ok();
  }
  nlohmann::json j;
  TRY_STATUS(ToNlohmann(v, j));
  out = Any(std::move(j));
  return base::Ok();
}

// Copies the source text of the value without parsing it further, so number spelling and inner
// white space survive. A null is kept as the text "null".
base::Status Read(const JsonValue& v, RawJson& out) {
  out = RawJson(std::string(v.raw()));
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Writing

void JsonWriter::Key(std::string_view key) {
  Sep();
  base::AppendJsonQuoted(out_, key);
  out_ += ':';
  // The colon already separates key and value, so no comma may come before the value written next.
  comma_ = false;
}

void JsonWriter::String(std::string_view s) {
  Sep();
  base::AppendJsonQuoted(out_, s);
}

void JsonWriter::Int(int64_t v) {
  Sep();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  // JSON has no NaN or infinity. The failure is recorded, and a 0 keeps the text well formed until
  // Finish reports the error.
  if (!std::isfinite(v)) {
    Fail(base::Error(fmt::format("unsupported number: {}", v),
                     &base::kInvalidArgument));
    v = 0;
  }
  Sep();
  AppendDouble(out_, v);
}

void JsonWriter::Raw(std::string_view text) {
  // The text is checked before it is copied in, as one bad fragment would spoil the whole
  // document. A null takes its place on failure, so the writer's separators stay in step.
  if (auto st = ValidateJson(text); !st) {
    Fail(base::Wrap(st.error(), "invalid raw JSON"));
    Null();
    return;
  }
  Sep();
  out_ += text;
}

// Callable only on an rvalue, because it moves the text or the error out and leaves the writer
// spent. Text written before a failure is dropped.
base::Result<std::string> JsonWriter::Finish() && {
  if (!ok_) return std::unexpected(std::move(err_));
  return std::move(out_);
}

void Write(JsonWriter& w, std::string_view v) { w.String(v); }
void Write(JsonWriter& w, int64_t v) { w.Int(v); }
void Write(JsonWriter& w, double v) { w.Double(v); }
void Write(JsonWriter& w, bool v) { w.Bool(v); }
// An empty Any is written as null, the counterpart of Read, which turns null into an empty Any.
void Write(JsonWriter& w, const Any& v) {
  if (!v.has_value()) return w.Null();
  WriteNlohmann(w, v.json());
}
// Raw would reject empty text as an unexpected end of input, so an unset RawJson is written as
// null instead.
void Write(JsonWriter& w, const RawJson& v) {
  if (v.empty()) return w.Null();
  w.Raw(v.text());
}

}  // namespace halvorn::clients::rererora::model
