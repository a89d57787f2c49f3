// The wire model's span-keeping JSON reader against the base JSON entry: on
// valid UTF-8 both must accept the same texts and read the same values, the
// checking-only pass must agree with the reading one, and every span must
// frame its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/utf8.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace {

namespace model = halvorn::clients::rererora::model;
using model::JsonKind;
using model::JsonValue;

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = base::Utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A \u escape of a surrogate, which the reader replaces and the base entry
// refuses when unpaired.
bool hasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D'))
      return true;
  }
  return false;
}

// The value as a base::Json; `wide` is set when a number is beyond what the
// base entry reads (it refuses such texts).
base::Json build(std::string_view text, const JsonValue& v, bool& wide) {
  std::string_view raw = v.raw();
  check(raw.data() >= text.data() &&
        raw.data() + raw.size() <= text.data() + text.size());
  switch (v.kind()) {
    case JsonKind::kNull:
      check(raw == "null");
      return nullptr;
    case JsonKind::kTrue:
      check(raw == "true");
      return true;
    case JsonKind::kFalse:
      check(raw == "false");
      return false;
    case JsonKind::kNumber: {
      auto n = base::ParseJson(raw);
      if (!n) {
        wide = true;
        return nullptr;
      }
      check(n->is_number());
      return *n;
    }
    case JsonKind::kString:
      check(raw.size() >= 2 && raw.front() == '"' && raw.back() == '"');
      return v.str();
    case JsonKind::kArray: {
      check(raw.front() == '[' && raw.back() == ']');
      base::Json out = base::Json::array();
      size_t count = 0;
      v.ForEachElement([&](JsonValue e) {
        out.push_back(build(text, e, wide));
        ++count;
        return true;
      });
      check(count == v.size());
      return out;
    }
    case JsonKind::kObject: {
      check(raw.front() == '{' && raw.back() == '}');
      base::Json out = base::Json::object();
      size_t count = 0;
      v.ForEachMember([&](std::string_view key, JsonValue e) {
        out[std::string(key)] = build(text, e, wide);  // the last repeat wins
        ++count;
        return true;
      });
      check(count == v.size());
      return out;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = model::JsonDoc::Parse(text);
  check(doc.has_value() == model::ValidateJson(text).has_value());
  // The base entry also skips a byte order mark.
  bool comparable = validUtf8(text) && !base::JsonTooDeep(text) &&
                    !hasSurrogateEscape(text) &&
                    !text.starts_with("\xEF\xBB\xBF");
  auto reference = base::ParseJson(text);
  if (!doc) {
    if (comparable) check(!reference.has_value());
    return 0;
  }
  bool wide = false;
  base::Json got = build(text, doc->root(), wide);
  if (comparable && !wide) {
    check(reference.has_value());
    check(got == *reference);
  }
  // Any-values go through the same reader and back out through the writer.
  model::Any any;
  if (model::Read(doc->root(), any)) {
    auto out = model::Encode(any);
    if (out) check(model::ValidateJson(*out).has_value());
  }
  return 0;
}
