// JSON read with its spans: a parse that records where every value sits in
// the text, for edits that replace or insert text at those spans, so that
// everything not edited (member order, spacing, comments) stays byte for byte,
// and for relays that read a few members and pass the rest on as it came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::rawjson {

struct Member;

// A value and its text span [begin, end).
struct Value {
  enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };
  Kind kind = Kind::kNull;
  size_t begin = 0;
  size_t end = 0;
  std::vector<Member> members;  // objects, in document order
  std::vector<Value> elements;  // arrays

  bool is_object() const { return kind == Kind::kObject; }
  // The first member named `key` (compared after unescaping), or nullptr.
  const Member* Find(std::string_view key) const;
};

struct Member {
  std::string key;       // unescaped
  size_t key_begin = 0;  // the opening quote
  size_t key_end = 0;    // after the closing quote
  Value value;
};

struct ParseOptions {
  // "//" and "/* */" comments count as white space.
  bool allow_comments = true;
  // A comma before "}" or "]" is accepted.
  bool allow_trailing_commas = true;
  // Arrays and objects nested deeper than this are refused rather than
  // risking the stack.
  int max_depth = 256;
  // Members and elements are kept only this many levels down (1: those of
  // the document itself); deeper values are checked, and their spans kept,
  // but nothing inside them is. Negative: every level.
  int keep_depth = -1;
  // Strings must be well-formed UTF-8.
  bool check_utf8 = false;
};

// Parses one JSON value surrounded by optional white space.
Result<Value> Parse(std::string_view text, ParseOptions options = {});

// The JSON string literal for `s`.
std::string Quote(std::string_view s);

// The text of a string value that Parse accepted (`literal` is its span,
// quotes included), escapes resolved.
std::string Unquote(std::string_view literal);

// The span of `v` in `text`.
inline std::string_view SpanOf(std::string_view text, const Value& v) {
  return text.substr(v.begin, v.end - v.begin);
}

// Text changes against one original text, applied together.
class Edits {
 public:
  explicit Edits(std::string_view text) : text_(text) {}

  // Replaces the text of `v` with `raw` (which must be a JSON value).
  void Replace(const Value& v, std::string raw);
  // Sets members of `object`: existing ones get their value replaced, the
  // others are appended after the last member in the object's own layout
  // (same indentation and separator style). Each raw value must be JSON.
  void SetMembers(
      const Value& object,
      const std::vector<std::pair<std::string, std::string>>& members);

  // How the object lays out its members, for building nested values that
  // match: the text between a key and its value (": " or ":").
  std::string SeparatorOf(const Value& object) const;

  // The original text with every edit made. Edits must not overlap.
  Result<std::string> Apply() const;

 private:
  struct Edit {
    size_t pos;
    size_t len;
    std::string text;
  };
  std::string_view text_;
  std::vector<Edit> edits_;
};

}  // namespace base::rawjson
