// The wire of the relay: a client's CDP command, the extension's messages,
// the relay's CDP messages, and the member readers the decoders share. The
// relay reads only the members it acts on; what it passes on (params and
// results) stays the JSON text it came as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rawjson/rawjson.h"

namespace plexor::extension {

struct CDPCommand {
  std::optional<int64_t> id;
  std::string session_id;
  std::string method;
  std::string params;  // JSON text; empty when absent or null
};

// A client frame as a command; fails on a member of the wrong type, on text
// that is not JSON (invalid UTF-8 in a string included) and on JSON nested
// deeper than the JSON entry accepts (base::JsonTooDeep tells that case
// apart). The params take over `text`'s storage, so that a large command's
// bytes are held once; `text` is left as it was when the frame does not
// decode.
base::Result<CDPCommand> DecodeCDPCommand(std::string& text);

struct ExtensionResponse;

// Reads members of a JSON object held as text, without building it: only the
// object's own members are looked at. Where a key repeats, the last one
// counts, as in a decoded object. Strings read with escapes resolved; a lone
// surrogate escape reads as U+FFFD.
class JsonObjectView {
 public:
  // Fails unless `text` is JSON (nested no deeper than the JSON entry
  // accepts, strings valid UTF-8); a value other than an object reads as
  // having no members.
  static base::Result<JsonObjectView> Parse(std::string_view text);

  bool is_object() const { return root_.is_object(); }
  bool is_null() const {
    return root_.kind == base::rawjson::Value::Kind::kNull;
  }
  // The value's own JSON text; empty when absent or null.
  std::string_view Span() const {
    return is_null() ? std::string_view() : SpanOf(root_);
  }
  // The member's value, or nullptr.
  const base::rawjson::Value* Find(std::string_view key) const;
  // The member's JSON text; empty when absent or null.
  std::string_view Raw(std::string_view key) const;
  // The member's text when it is a string, else "".
  std::string Text(std::string_view key) const;
  // The member's value when it is a number that a double holds.
  std::optional<double> Number(std::string_view key) const;
  // The member as a whole number: an integer as it is, another number
  // truncated; 0 when it is no number or out of the 64-bit range.
  int64_t WholeNumber(std::string_view key) const;
  // The member's value when it is an object.
  std::optional<JsonObjectView> Object(std::string_view key) const;
  // The JSON text of a value of this object.
  std::string_view SpanOf(const base::rawjson::Value& v) const {
    return base::rawjson::SpanOf(text_, v);
  }

 private:
  friend base::Result<ExtensionResponse> DecodeExtensionResponse(
      std::string_view text);
  static base::Result<JsonObjectView> Parse(std::string_view text,
                                            int keep_depth);
  base::rawjson::Value* find(std::string_view key);

  std::string_view text_;
  base::rawjson::Value root_;
  // Levels of members kept in root_, its own included.
  int kept_ = 1;
};

// A message from the extension: a reply to a numbered request (id not 0),
// or an event (id 0, `method` and `params`). Views point into the decoded
// text.
struct ExtensionResponse {
  int64_t id = 0;
  std::string method;
  // Read in the same pass as the message: an event's handler finds the
  // members at hand.
  JsonObjectView params;
  std::string_view result;  // JSON text; empty when absent or null
  std::string error;
  bool has_result() const { return !result.empty(); }
};

// Decodes with the member types the protocol fixes: a message whose id is not
// an integer or whose error is not text does not decode.
base::Result<ExtensionResponse> DecodeExtensionResponse(std::string_view text);

// Encodes a CDP message with members in the order id, sessionId, method,
// params, result, error, each left out when empty. `params` and `result` are
// JSON text; empty or null leaves them out.
std::string EncodeCDPResponse(const std::optional<int64_t>& id,
                              std::string_view session_id,
                              std::string_view method, std::string_view params,
                              std::string_view result,
                              const std::string* error);

// The start of a CDP message of EncodeCDPResponse's form whose last member,
// `last` ("params" or "result", JSON text), follows: up to that member's
// value, as {"sessionId":...,"method":...,"params":  The message ends with
// "}" after the value.
std::string EncodeCDPHead(const std::optional<int64_t>& id,
                          std::string_view session_id, std::string_view method,
                          std::string_view last);

// The JSON text of `s` as a string, appended to `out`.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace plexor::extension
