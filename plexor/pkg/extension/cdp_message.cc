/*
 * Decodes relay frames with one shallow parse and builds outgoing messages by appending to a
 * string. A JsonObjectView pairs the source text with parsed values that are resolved against it,
 * so it and the views it returns hold only while that text stays alive and unchanged. The response
 * decoder hands such views on to its caller, whereas the command decoder copies its strings first
 * and then cuts the input down to the params. The encoders copy params and results byte for byte,
 * so these must already be JSON.
 */
#include "plexor/pkg/extension/cdp_message.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/json.h"
#include "base/utf8.h"

namespace plexor::extension {

namespace rawjson = base::rawjson;

namespace {

// What the JSON entry accepts, read one level deep.
constexpr rawjson::ParseOptions kWire{.allow_comments = false,
                                      .allow_trailing_commas = false,
                                      .max_depth = base::kMaxJsonDepth,
                                      .keep_depth = 1,
                                      .check_utf8 = true};

bool isNull(std::string_view raw) { return raw == "null"; }

// An id is an integer that fits 64 bits; a decoder that reads numbers as
// JSON does tells a number past the signed range (out of range) from one
// past the unsigned range or with a fraction or exponent (not an integer).
base::Result<std::optional<int64_t>> readId(std::string_view raw,
                                            rawjson::Value::Kind kind) {
  if (kind == rawjson::Value::Kind::kNull) return std::nullopt;
  // The spelling decides, not the value: 1.0 and 1e3 are refused although they are whole.
  if (kind != rawjson::Value::Kind::kNumber ||
      raw.find_first_of(".eE") != std::string_view::npos) {
    return base::Fail("id is not an integer");
  }
  const char* end = raw.data() + raw.size();
  // Negative ids parse as signed, down to -9223372036854775808; one lower overflows and is
  // reported as not an integer.
  if (raw.starts_with('-')) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(raw.data(), end, v);
    if (ec != std::errc() || p != end) {
      return base::Fail("id is not an integer");
    }
    return v;
  }
  // Parsing as unsigned first separates the two errors: 9223372036854775808 fits here and fails
  // below as out of range, while 18446744073709551616 overflows and is not an integer.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), end, v);
  if (ec != std::errc() || p != end) return base::Fail("id is not an integer");
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Fail("id out of range");
  }
  return static_cast<int64_t>(v);
}

base::Status readText(const JsonObjectView& obj, std::string_view name,
                      std::string& out) {
  const rawjson::Value* v = obj.Find(name);
  // Leaves `out` untouched, so the caller's initial value stands for an absent or null member.
  if (!v || v->kind == rawjson::Value::Kind::kNull) return {};
  if (v->kind != rawjson::Value::Kind::kString) {
    return base::Failf("{} is not text", name);
  }
  out = rawjson::Unquote(obj.SpanOf(*v));
  return {};
}

base::Result<std::optional<int64_t>> readIdOf(const JsonObjectView& obj) {
  const rawjson::Value* v = obj.Find("id");
  if (!v) return std::nullopt;
  return readId(obj.SpanOf(*v), v->kind);
}

}  // namespace

base::Result<JsonObjectView> JsonObjectView::Parse(std::string_view text) {
  return Parse(text, 1);
}

base::Result<JsonObjectView> JsonObjectView::Parse(std::string_view text,
                                                   int keep_depth) {
  JsonObjectView view;
  view.text_ = text;
  view.kept_ = keep_depth;
  rawjson::ParseOptions opts = kWire;
  opts.keep_depth = keep_depth;
  TRY(view.root_, rawjson::Parse(text, opts));
  return view;
}

const rawjson::Value* JsonObjectView::Find(std::string_view key) const {
  // The cast lets both lookups share one loop; find itself changes nothing, it only returns a
  // pointer that may be written through.
  return const_cast<JsonObjectView*>(this)->find(key);
}

rawjson::Value* JsonObjectView::find(std::string_view key) {
  // Searching from the back makes the last duplicate win: {"a":1,"a":2} yields 2.
  for (auto it = root_.members.rbegin(); it != root_.members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view JsonObjectView::Raw(std::string_view key) const {
  const rawjson::Value* v = Find(key);
  if (!v || v->kind == rawjson::Value::Kind::kNull) return {};
  return SpanOf(*v);
}

std::string JsonObjectView::Text(std::string_view key) const {
  const rawjson::Value* v = Find(key);
  if (!v || v->kind != rawjson::Value::Kind::kString) return "";
  return rawjson::Unquote(SpanOf(*v));
}

std::optional<double> JsonObjectView::Number(std::string_view key) const {
  const rawjson::Value* v = Find(key);
  if (!v || v->kind != rawjson::Value::Kind::kNumber) return std::nullopt;
  std::string_view raw = SpanOf(*v);
  double d = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  // A number beyond a double's range, such as 1e999, ends here.
  if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
  return d;
}

int64_t JsonObjectView::WholeNumber(std::string_view key) const {
  const rawjson::Value* v = Find(key);
  if (!v || v->kind != rawjson::Value::Kind::kNumber) return 0;
  std::string_view raw = SpanOf(*v);
  int64_t i = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), i);
  // Integers are taken directly because a double would round large ones: 9007199254740993 would
  // come back as 9007199254740992.
  if (ec == std::errc() && p == raw.data() + raw.size()) return i;
  std::optional<double> d = Number(key);
  // The bound lies below 2^63, about 9.223e18, so the cast cannot overflow. 2.7 gives 2 and 1e3
  // gives 1000, while 9.3e18 gives 0.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > 9.2e18) return 0;
  return static_cast<int64_t>(*d);
}

std::optional<JsonObjectView> JsonObjectView::Object(
    std::string_view key) const {
  const rawjson::Value* v = Find(key);
  if (!v || !v->is_object()) return std::nullopt;
  // The members are already parsed, so the subtree is copied and keeps the whole text, against
  // which its values are resolved. One level fewer remains for objects inside it.
  if (kept_ > 1) {
    JsonObjectView sub;
    sub.text_ = text_;
    sub.root_ = *v;
    sub.kept_ = kept_ - 1;
    return sub;
  }
  // Its members were checked but not kept: read them now.
  auto sub = Parse(SpanOf(*v), 1);
  if (!sub) return std::nullopt;
  return std::move(*sub);
}

base::Result<CDPCommand> DecodeCDPCommand(std::string& text) {
  TRY(JsonObjectView j, JsonObjectView::Parse(text));
  CDPCommand c;
  if (j.is_null()) return c;
  if (!j.is_object()) return base::Fail("command is not a JSON object");
  TRY(c.id, readIdOf(j));
  TRY_STATUS(readText(j, "sessionId", c.session_id));
  TRY_STATUS(readText(j, "method", c.method));
  std::string_view params = j.Raw("params");
  if (!params.empty()) {
    // The params alone stay, where the frame was.
    const size_t at = static_cast<size_t>(params.data() - text.data());
    // The tail goes first so that `at` still holds for the second cut. In {"id":1,"params":{}} the
    // params start at 17 with size 2: erasing from 19 and then the first 17 characters leaves {}.
    // From the first erase on, `j` and `params` must not be used.
    text.erase(at + params.size());
    text.erase(0, at);
    c.params = std::move(text);
  }
  return c;
}

base::Result<ExtensionResponse> DecodeExtensionResponse(std::string_view text) {
  // Two levels: the message's members and those of its params.
  TRY(JsonObjectView j, JsonObjectView::Parse(text, 2));
  ExtensionResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Fail("JSON value is not an object");
  TRY(auto id, readIdOf(j));
  // An absent or null id becomes 0, which marks the message as an event.
  r.id = id.value_or(0);
  TRY_STATUS(readText(j, "method", r.method));
  TRY_STATUS(readText(j, "error", r.error));
  if (rawjson::Value* p = j.find("params")) {
    // The view's kept_ stays 1, which is right: of the two levels parsed, one is left below
    // params. Moving the value out leaves the other members intact, so "result" can still be read
    // afterwards.
    r.params.text_ = text;
    r.params.root_ = std::move(*p);
  }
  r.result = j.Raw("result");
  return r;
}

std::string EncodeCDPHead(const std::optional<int64_t>& id,
                          std::string_view session_id, std::string_view method,
                          std::string_view last) {
  std::string head = EncodeCDPResponse(id, session_id, method, {}, {}, nullptr);
  head.pop_back();  // its closing brace: the last member follows
  // With no id, session or method the head is just "{", and a comma there would break the JSON.
  // Otherwise id 1 and method "Page.enable" with `last` "params" give
  // {"id":1,"method":"Page.enable","params": as the head.
  if (head.size() > 1) head.push_back(',');
  head.push_back('"');
  head.append(last);
  head += "\":";
  return head;
}

void AppendQuoted(std::string& out, std::string_view s) {
  base::AppendJsonQuoted(out, s);
}

std::string EncodeCDPResponse(const std::optional<int64_t>& id,
                              std::string_view session_id,
                              std::string_view method, std::string_view params,
                              std::string_view result,
                              const std::string* error) {
  std::string out;
  // Only a first allowance: escaping may lengthen the quoted strings, and the buffer then grows.
  out.reserve(64 + session_id.size() + method.size() + params.size() +
              result.size() + (error ? error->size() : 0));
  out.push_back('{');
  auto member = [&out](std::string_view key) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
  };
  // An id of 0 is left out just like an absent one.
  if (id && *id != 0) {
    member("id");
    // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room
    // and `ec` needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *id);
    out.append(buf, end);
  }
  if (!session_id.empty()) {
    member("sessionId");
    AppendQuoted(out, session_id);
  }
  if (!method.empty()) {
    member("method");
    AppendQuoted(out, method);
  }
  if (!params.empty() && !isNull(params)) {
    member("params");
    out.append(params);
  }
  if (!result.empty() && !isNull(result)) {
    member("result");
    out.append(result);
  }
  // The pointer decides, not the text: an empty error still writes {"message":""}, and a result
  // given alongside is kept.
  if (error) {
    member("error");
    out.append("{\"message\":");
    AppendQuoted(out, *error);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace plexor::extension
