/*
 * Cuts raw values out of JSON text and wraps raw values in JSON-RPC 2.0 envelopes. On reading,
 * RawMember walks the top-level members with a Scanner, decodes each key through KeyText and
 * passes the last match to Compact. On writing, the text is simply joined: method names and error
 * messages are quoted here, while params, results, errors, data and ids go in unchecked and must
 * already be valid JSON.
 */
#include "base/jsonrpc/jsonrpc.h"

#include "base/json/json.h"
#include "base/strings.h"

namespace base::jsonrpc {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text checked by ParseJson is well formed, so a flat scan suffices: no
// recursion, whatever the nesting.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  // On a mismatch only white space has been consumed, so the caller can go on to try another
  // character.
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A string literal starting at pos_, quotes included.
  std::string_view String() {
    // The opening quote is stepped over without a check, so the caller must stand on it. A
    // backslash takes the next character with it, which keeps an escaped quote from ending the
    // literal.
    size_t begin = pos_++;
    while (pos_ < s_.size() && s_[pos_] != '"')
      pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return s_.substr(begin, std::min(pos_, s_.size()) - begin);
  }
  // One value starting at pos_ (after white space).
  std::string_view Value() {
    SkipSpace();
    size_t begin = pos_;
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        // Skipping the whole literal keeps brackets and commas inside it from being counted.
        String();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        // This bracket closes the enclosing object or array, so it is left for the caller, as
        // after the 7 in {"id":7}.
        if (depth == 0) break;
        --depth;
        ++pos_;
      } else if (depth == 0 && (c == ',' || IsSpace(c))) {
        break;
      } else {
        ++pos_;
      }
      // A string or container ends with its own last character; a number or word has none and runs
      // up to a delimiter.
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) break;
    }
    return s_.substr(begin, pos_ - begin);
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::string KeyText(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos)
    return std::string(literal.substr(1, literal.size() - 2));
  auto j = ParseJson(literal);
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

// `raw` without white space outside strings.
std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        // The escaped character is copied along with its backslash, so \" does not end the string.
        out += raw[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!IsSpace(c)) {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

std::string Quote(std::string_view s) { return DumpJson(Json(std::string(s))); }

// {"jsonrpc":"2.0","<member>":<raw>,"id":<raw_id>}
std::string Envelope(std::string_view member, std::string_view raw,
                     std::string_view raw_id) {
  std::string out = R"({"jsonrpc":"2.0",")";
  out += member;
  out += R"(":)";
  out += raw;
  out += R"(,"id":)";
  out += raw_id;
  out += '}';
  return out;
}

}  // namespace

std::optional<std::string> RawMember(std::string_view object_text,
                                     std::string_view name, bool fold_case) {
  Scanner sc(object_text);
  if (!sc.Eat('{')) return std::nullopt;
  std::optional<std::string_view> found;
  // An empty object has to be caught here, since the loop expects a key straight away.
  if (sc.Eat('}')) return std::nullopt;
  do {
    sc.SkipSpace();
    std::string key = KeyText(sc.String());
    if (!sc.Eat(':')) return std::nullopt;
    std::string_view value = sc.Value();
    // The scan goes on after a match so that a later duplicate replaces it; just the final view is
    // copied.
    if (fold_case ? EqualFold(key, name) : key == name) found = value;
  } while (sc.Eat(','));
  if (!found) return std::nullopt;
  return Compact(*found);
}

std::string EncodeRequest(std::string_view method, std::string_view raw_params,
                          std::string_view raw_id) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  out += Quote(method);
  if (!raw_params.empty()) {
    out += R"(,"params":)";
    out += raw_params;
  }
  if (!raw_id.empty()) {
    out += R"(,"id":)";
    out += raw_id;
  }
  out += '}';
  return out;
}

std::string EncodeResult(std::string_view raw_result, std::string_view raw_id) {
  return Envelope("result", raw_result, raw_id);
}

std::string EncodeError(std::string_view raw_error, std::string_view raw_id) {
  return Envelope("error", raw_error, raw_id);
}

std::string ErrorObject(int code, std::string_view message,
                        std::string_view raw_data) {
  // fmt writes the doubled brace as one. The object stays open because "data" may still follow.
  std::string out =
      fmt::format(R"({{"code":{},"message":{})", code, Quote(message));
  if (!raw_data.empty()) {
    out += R"(,"data":)";
    out += raw_data;
  }
  out += '}';
  return out;
}

}  // namespace base::jsonrpc
