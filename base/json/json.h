// JSON helpers: parse without exceptions, and read typed members with errors
// that name the key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The one entry for JSON from outside the process. Input nested deeper than
// kMaxJsonDepth is refused before any value is built: a real message is far
// shallower, and copying, dumping or destroying a deeper tree recurses once
// per level and can overflow the thread's stack.
inline constexpr int kMaxJsonDepth = 512;

Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// Reads the first JSON value of `text` and ignores what follows it, as a
// stream decoder does.
Result<Json> ParseFirstJson(std::string_view text);

// True when `text` nests arrays and objects more than kMaxJsonDepth deep
// (strings are skipped; the rest of the syntax is left to the parser).
bool JsonTooDeep(std::string_view text);

// A value's kind as decoding errors name it: "null", "object", "array",
// "string", "bool" or "number".
std::string_view JsonKindName(nlohmann::json::value_t t);

// Compact encoding; invalid UTF-8 in strings is replaced, never thrown on.
std::string DumpJson(const Json& j);
std::string DumpJson(const OrderedJson& j);

// As DumpJson, with "<", ">", "&", U+2028 and U+2029 inside strings written
// as \u escapes, so the text is safe to embed in HTML and script (the form
// Go's encoder writes). `indent` >= 0 writes one member a line.
std::string DumpJsonHTMLSafe(const Json& j);
std::string DumpJsonHTMLSafe(const OrderedJson& j, int indent = -1);
// Applies those escapes to JSON text that is already encoded. Outside
// strings JSON never holds these characters, so only string contents change.
std::string EscapeHTMLInJson(std::string json);

// The first `max` characters of DumpJson(j) (all of it when shorter),
// without encoding the rest: for log lines about values that can be
// megabytes.
std::string DumpJsonPrefix(const OrderedJson& j, size_t max);

}  // namespace base
