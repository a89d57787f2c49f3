/*
 * Parses JSON text into a tree of values that carry byte offsets into that text, and edits the
 * text through those offsets, so that whatever lies outside an edit, comments and spacing
 * included, stays as it was. The recursive parse functions share one cursor, pos_, and stop at the
 * first error, whose position is read from that cursor. Edits gathers replacements and insertions
 * in offsets of the unchanged text, and Apply sorts and splices them in one pass. The text that
 * was parsed and the text being edited must therefore be the same.
 */
#include "base/rawjson/rawjson.h"

#include <algorithm>

#include "base/utf8.h"

namespace base::rawjson {

namespace {

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& opts)
      : s_(text), opts_(opts) {}

  Result<Value> Document() {
    TRY_STATUS(SkipSpace());
    TRY(Value v, ParseValue(0));
    TRY_STATUS(SkipSpace());
    if (pos_ != s_.size()) return Error("unexpected text after the value");
    return v;
  }

  std::unexpected<base::Error> Error(std::string_view what) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Fail(
        fmt::format("invalid JSON at line {}, column {}: {}", line, col, what),
        &kInvalidArgument);
  }

  bool AtEnd() const { return pos_ >= s_.size(); }

  Status SkipSpace() {
    while (!AtEnd()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (opts_.allow_comments && c == '/' && pos_ + 1 < s_.size() &&
                 s_[pos_ + 1] == '/') {
        size_t nl = s_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (opts_.allow_comments && c == '/' && pos_ + 1 < s_.size() &&
                 s_[pos_ + 1] == '*') {
        size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos)
          return Error("unterminated comment");
        pos_ = close + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // The text of the string literal at pos_ (which Parse accepted).
  std::string Unquote() {
    std::string out;
    (void)ParseString(&out);
    return out;
  }

 private:
  // Leaves pos_ just past the value and records its span, with brackets or quotes but without the
  // space around it. The depth limit applies to objects and arrays: with max_depth 1, "[1]" passes
  // and the inner array of "[[1]]" fails.
  Result<Value> ParseValue(int depth) {
    if (AtEnd()) return Error("unexpected end of text");
    Value v;
    v.begin = pos_;
    char c = s_[pos_];
    if ((c == '{' || c == '[') && depth >= opts_.max_depth) {
      return Error("nesting too deep");
    }
    if (c == '{') {
      v.kind = Value::Kind::kObject;
      TRY_STATUS(ParseObject(v, depth));
    } else if (c == '[') {
      v.kind = Value::Kind::kArray;
      TRY_STATUS(ParseArray(v, depth));
    } else if (c == '"') {
      v.kind = Value::Kind::kString;
      TRY_STATUS(ParseString(nullptr));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = Value::Kind::kNumber;
      TRY_STATUS(ParseNumber());
    } else if (s_.substr(pos_).starts_with("true")) {
      v.kind = Value::Kind::kBool;
      pos_ += 4;
    } else if (s_.substr(pos_).starts_with("false")) {
      v.kind = Value::Kind::kBool;
      pos_ += 5;
    } else if (s_.substr(pos_).starts_with("null")) {
      v.kind = Value::Kind::kNull;
      pos_ += 4;
    } else {
      return Error(fmt::format("unexpected character {:?}", c));
    }
    v.end = pos_;
    return v;
  }

  // Decides whether a container at this depth stores its children. Negative keeps everything, 0
  // nothing, 1 just the children of the outermost value. Text that is not kept is still checked in
  // full.
  bool Keeps(int depth) const {
    return opts_.keep_depth < 0 || depth < opts_.keep_depth;
  }

  Status ParseObject(Value& v, int depth) {
    const bool keep = Keeps(depth);
    ++pos_;  // {
    TRY_STATUS(SkipSpace());
    if (!AtEnd() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      if (AtEnd() || s_[pos_] != '"') return Error("expected a member name");
      Member m;
      m.key_begin = pos_;
      TRY_STATUS(ParseString(keep ? &m.key : nullptr));
      m.key_end = pos_;
      TRY_STATUS(SkipSpace());
      if (AtEnd() || s_[pos_] != ':') return Error("expected ':'");
      ++pos_;
      TRY_STATUS(SkipSpace());
      TRY(m.value, ParseValue(depth + 1));
      if (keep) v.members.push_back(std::move(m));
      TRY_STATUS(SkipSpace());
      if (AtEnd()) return Error("unterminated object");
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      if (s_[pos_] != ',') return Error("expected ',' or '}'");
      ++pos_;
      TRY_STATUS(SkipSpace());
      // Without the option the loop goes round again and the "}" fails as a missing member name.
      if (opts_.allow_trailing_commas && !AtEnd() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
    }
  }

  Status ParseArray(Value& v, int depth) {
    const bool keep = Keeps(depth);
    ++pos_;  // [
    TRY_STATUS(SkipSpace());
    if (!AtEnd() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      TRY(Value e, ParseValue(depth + 1));
      if (keep) v.elements.push_back(std::move(e));
      TRY_STATUS(SkipSpace());
      if (AtEnd()) return Error("unterminated array");
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      if (s_[pos_] != ',') return Error("expected ',' or ']'");
      ++pos_;
      TRY_STATUS(SkipSpace());
      if (opts_.allow_trailing_commas && !AtEnd() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // pos_ moves past the four digits only on success, so an error points at the first of them.
  Result<uint32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return Error("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(s_[pos_ + i]);
      if (h < 0) return Error("bad \\u escape");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return v;
  }

  // Reads the string literal at pos_; its text goes to `out` when given.
  Status ParseString(std::string* out) {
    ++pos_;  // "
    while (true) {
      // The run of bytes that stand for themselves.
      size_t run = pos_;
      while (pos_ < s_.size()) {
        auto b = static_cast<unsigned char>(s_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        if (b < 0x80 || !opts_.check_utf8) {
          ++pos_;
        } else if (size_t len = Utf8SeqLen(s_, pos_)) {
          pos_ += len;
        } else {
          return Error("invalid UTF-8 in string");
        }
      }
      if (out) out->append(s_.substr(run, pos_ - run));
      if (AtEnd()) return Error("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return Error("control character in string");
      ++pos_;
      if (AtEnd()) return Error("unterminated string");
      char e = s_[pos_++];
      std::string ignored;
      std::string& o = out ? *out : ignored;
      switch (e) {
        case '"':
          o += '"';
          break;
        case '\\':
          o += '\\';
          break;
        case '/':
          o += '/';
          break;
        case 'b':
          o += '\b';
          break;
        case 'f':
          o += '\f';
          break;
        case 'n':
          o += '\n';
          break;
        case 'r':
          o += '\r';
          break;
        case 't':
          o += '\t';
          break;
        case 'u': {
          TRY(uint32_t cp, Hex4());
          if (cp >= 0xd800 && cp < 0xdc00 &&
              s_.substr(pos_).starts_with("\\u")) {
            size_t save = pos_;
            pos_ += 2;
            TRY(uint32_t lo, Hex4());
            if (lo >= 0xdc00 && lo < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              pos_ = save;
              cp = 0xfffd;
            }
          } else if (cp >= 0xd800 && cp < 0xe000) {
            cp = 0xfffd;
          }
          AppendUtf8(o, cp);
          break;
        }
        default:
          // Steps back so that the error points at the character after the backslash.
          --pos_;
          return Error("bad escape in string");
      }
    }
  }

  Status ParseNumber() {
    auto digits = [&] {
      size_t start = pos_;
      while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - start;
    };
    if (s_[pos_] == '-') ++pos_;
    if (AtEnd()) return Error("bad number");
    // Nothing may follow a leading zero but a fraction or an exponent: in "01" the number ends
    // after "0" and the caller rejects the "1".
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Error("bad number");
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Error("bad number");
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Error("bad number");
    }
    return {};
  }

  std::string_view s_;
  // Held by reference, so the options must outlive the parser; both callers finish with it within
  // one expression.
  const ParseOptions& opts_;
  size_t pos_ = 0;
};

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

// With duplicate names the first one wins. An object parsed below the keep depth has no members
// stored, so the result is null there too.
const Member* Value::Find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).Document();
}

// Expects a literal with its quotes, as a value's span gives it. Without a backslash the text is
// just what stands between the quotes; otherwise the parser decodes it again.
std::string Unquote(std::string_view literal) {
  if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  return Parser(literal, ParseOptions{}).Unquote();
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonQuoted(out, s);
  return out;
}

void Edits::Replace(const Value& v, std::string raw) {
  edits_.push_back({v.begin, v.end - v.begin, std::move(raw)});
}

// Copies the style of the last member, so that `"a" : 1` leads to " : " for new ones. A comment or
// a line break between name and value falls back to ": ".
std::string Edits::SeparatorOf(const Value& object) const {
  if (object.members.empty()) return ": ";
  const Member& m = object.members.back();
  std::string_view sep = text_.substr(m.key_end, m.value.begin - m.key_end);
  if (sep.find_first_not_of(" \t:") != std::string_view::npos ||
      std::count(sep.begin(), sep.end(), ':') != 1) {
    return ": ";
  }
  return std::string(sep);
}

// Replaces the values of names the object has and gathers the others into one insertion, in the
// order given. The values are raw JSON and go in unchecked. The object's members must have been
// kept by Parse, or it looks empty here.
void Edits::SetMembers(
    const Value& object,
    const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& [key, raw] : members) {
    if (const Member* m = object.Find(key)) {
      Replace(m->value, raw);
    } else {
      added.emplace_back(key, raw);
    }
  }
  if (added.empty()) return;

  std::string sep = SeparatorOf(object);
  std::string_view body = text_.substr(object.begin, object.end - object.begin);
  bool multiline = body.find('\n') != std::string_view::npos;

  if (object.members.empty()) {
    std::string text;
    if (multiline) {
      // Indent one level (two spaces) deeper than the line of the brace.
      size_t line_start = text_.rfind('\n', object.begin);
      line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
      std::string_view line =
          text_.substr(line_start, object.begin - line_start);
      // On a line of blanks alone find_first_not_of gives npos, which min cuts down to the line's
      // length.
      std::string indent(
          line.substr(0, std::min(line.size(), line.find_first_not_of(" \t"))));
      indent += "  ";
      for (size_t i = 0; i < added.size(); ++i) {
        text += (i == 0 ? "\n" : ",\n") + indent + Quote(added[i].first) + sep +
                added[i].second;
      }
    } else {
      for (size_t i = 0; i < added.size(); ++i) {
        text += (i == 0 ? "" : ", ") + Quote(added[i].first) + sep +
                added[i].second;
      }
    }
    // Goes in right after the "{", ahead of whatever the body holds: "{\n}" becomes `{\n  "a":
    // 1\n}`, its own line break still before the "}".
    edits_.push_back({object.begin + 1, 0, std::move(text)});
    return;
  }

  const Member& last = object.members.back();
  // The space before a new member imitates the last one: its line's indent if it starts a line,
  // else the space after the comma before it, else none for a sole member that touches the brace,
  // as in `{"a":1}`.
  std::string gap = " ";
  size_t line_start = text_.rfind('\n', last.key_begin);
  bool own_line =
      line_start != std::string_view::npos && line_start > object.begin;
  if (own_line) {
    std::string_view lead =
        text_.substr(line_start + 1, last.key_begin - line_start - 1);
    gap = OnlySpace(lead) ? "\n" + std::string(lead) : "\n  ";
  } else if (object.members.size() >= 2) {
    const Member& prev = object.members[object.members.size() - 2];
    std::string_view between =
        text_.substr(prev.value.end, last.key_begin - prev.value.end);
    size_t comma = between.find(',');
    if (comma != std::string_view::npos &&
        OnlySpace(between.substr(0, comma)) &&
        OnlySpace(between.substr(comma + 1))) {
      gap = std::string(between.substr(comma + 1));
    }
  } else if (last.key_begin == object.begin + 1) {
    gap = "";
  }
  std::string text;
  for (const auto& [key, raw] : added)
    text += "," + gap + Quote(key) + sep + raw;
  // Inserted directly after the last value, so a trailing comma or comment stays behind the new
  // members.
  edits_.push_back({last.value.end, 0, std::move(text)});
}

Result<std::string> Edits::Apply() const {
  std::vector<Edit> sorted = edits_;
  // The stable sort keeps insertions at one position in the order they were made.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Edit& a, const Edit& b) { return a.pos < b.pos; });
  std::string out;
  size_t at = 0;
  for (const auto& e : sorted) {
    // An edit may start where the one before ended, so replacing the last value and adding members
    // after it go together. Replacing one value twice fails, as the second edit starts before
    // `at`.
    if (e.pos < at || e.pos + e.len > text_.size()) {
      return Fail("overlapping JSON edits", &kInvalidArgument);
    }
    out.append(text_.substr(at, e.pos - at));
    out.append(e.text);
    at = e.pos + e.len;
  }
  out.append(text_.substr(at));
  return out;
}

}  // namespace base::rawjson
