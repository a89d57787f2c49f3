// The text conventions of Corbith's messages and wire: values in their plain
// text form ("[a b]", "map[k:v]"), and JSON in sorted-key or declaration
// order with <, > and & escaped so the text is safe to embed in HTML. Quoted
// texts are base::QuoteText; durations and time stamps are in base/timefmt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace corbith::internal::format {

// "[a b c]": the items separated by single blanks.
std::string List(const std::vector<std::string>& items);

// The plain text form of a JSON value in messages: texts bare, true/false,
// integers in decimal, other numbers in shortest form ("1.5", "1e+06"),
// null as "<nil>", lists as "[a b]", objects as "map[k1:v1 k2:v2]" with
// sorted keys; a null or empty object is "map[]".
std::string Value(const base::Json& v);

// Compact JSON with object members in ascending byte order of their keys.
std::string Json(const base::Json& v);
// JSON with object members in the order they were inserted; `indent` >= 0
// writes one member a line with that many blanks per level.
std::string Json(const base::OrderedJson& v, int indent = -1);
// A JSON string literal.
std::string JsonString(std::string_view s);

}  // namespace corbith::internal::format
