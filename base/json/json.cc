#include "base/json/json.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace base {

bool JsonTooDeep(std::string_view text) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        // Skip the string: its end is the next quote after an even run of
        // backslashes (an escape hides the byte after it). Every message
        // from outside passes here, so the search goes by memchr.
        for (;;) {
          auto* q = static_cast<const char*>(std::memchr(p, '"', end - p));
          if (q == nullptr) return false;  // unterminated: the parser says so
          const char* run = q;
          while (run > p && run[-1] == '\\') --run;
          p = q + 1;
          if ((q - run) % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

template <typename J>
static Result<J> ParseAs(std::string_view text) {
  if (JsonTooDeep(text)) {
    return Fail(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth),
                &kInvalidArgument);
  }
  // The parser takes a NUL byte for the end of the input and would accept
  // "{}\0anything"; valid JSON never holds one (in strings it is escaped).
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(fmt::format("invalid JSON: NUL byte at offset {}", nul),
                &kInvalidArgument);
  }
  // Exceptions cost nothing on success and give the precise message on
  // failure in the same single pass.
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()), &kInvalidArgument);
  }
}

Result<Json> ParseJson(std::string_view text) { return ParseAs<Json>(text); }

Result<Json> ParseFirstJson(std::string_view text) {
  if (JsonTooDeep(text)) {
    return Fail(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth),
                &kInvalidArgument);
  }
  try {
    // The stream operator is the parser's non-strict entry: it stops after
    // the first value.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()), &kInvalidArgument);
  }
}
Result<OrderedJson> ParseOrderedJson(std::string_view text) {
  return ParseAs<OrderedJson>(text);
}

namespace {

// The string a thread's serializer writes to, set for each document.
class StringTarget final
    : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char c) override { out->push_back(c); }
  void write_characters(const char* s, std::size_t n) override {
    out->append(s, n);
  }
  std::string* out = nullptr;
};

// What dump(-1, ' ', false, replace) does. Setting a serializer up (its
// adapter on the heap, a 512-byte buffer, the locale's separators) costs as
// much as writing a small document, so each thread keeps one and points it
// at the next string; the string is sized for a small document from the
// start (most are API answers of a few dozen bytes).
template <typename J>
std::string dumpCompact(const J& j) {
  struct Cached {
    std::shared_ptr<StringTarget> target = std::make_shared<StringTarget>();
    nlohmann::detail::serializer<J> s{target, ' ',
                                      nlohmann::json::error_handler_t::replace};
  };
  thread_local Cached cached;
  std::string out;
  out.reserve(128);
  cached.target->out = &out;
  cached.s.dump(j, false, false, 0);
  return out;
}

}  // namespace

std::string DumpJson(const Json& j) { return dumpCompact(j); }
std::string DumpJson(const OrderedJson& j) { return dumpCompact(j); }

std::string EscapeHTMLInJson(std::string json) {
  size_t extra = 0;
  bool separators = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
    if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      separators = true;
    }
  }
  if (extra == 0 && !separators) return json;
  std::string out;
  out.reserve(json.size() + extra + (separators ? 16 : 0));
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string DumpJsonHTMLSafe(const Json& j) {
  return EscapeHTMLInJson(DumpJson(j));
}

std::string DumpJsonHTMLSafe(const OrderedJson& j, int indent) {
  return EscapeHTMLInJson(
      j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// Appends j's compact text until `out` holds at least `max` characters.
void AppendPrefix(const OrderedJson& j, size_t max, std::string& out) {
  if (out.size() >= max) return;
  switch (j.type()) {
    case OrderedJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        if (out.size() >= max) return;
        if (!first) out += ',';
        first = false;
        out += DumpJson(OrderedJson(key));
        out += ':';
        AppendPrefix(value, max, out);
      }
      out += '}';
      return;
    }
    case OrderedJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& value : j) {
        if (out.size() >= max) return;
        if (!first) out += ',';
        first = false;
        AppendPrefix(value, max, out);
      }
      out += ']';
      return;
    }
    case OrderedJson::value_t::string: {
      // Every byte takes at least one character, so this many bytes reach
      // `max`; a character cut at the end lies past it.
      const auto& s = j.get_ref<const std::string&>();
      size_t take = std::min(s.size(), max - out.size() + 4);
      out += DumpJson(OrderedJson(s.substr(0, take)));
      return;
    }
    default:
      out += DumpJson(j);
  }
}

}  // namespace

std::string DumpJsonPrefix(const OrderedJson& j, size_t max) {
  std::string out;
  AppendPrefix(j, max, out);
  if (out.size() > max) out.resize(max);
  return out;
}

std::string_view JsonKindName(nlohmann::json::value_t t) {
  using V = nlohmann::json::value_t;
  switch (t) {
    case V::null:
      return "null";
    case V::object:
      return "object";
    case V::array:
      return "array";
    case V::string:
      return "string";
    case V::boolean:
      return "bool";
    default:
      return "number";
  }
}

}  // namespace base
