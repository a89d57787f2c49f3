// URL query and path escaping with the usual form-encoding rules: query
// values decode '+' as a blank, and encoding sorts the names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Name -> values in the order they appeared; names sorted.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pairs that cannot be decoded (bad escapes, ';' separators) are dropped.
QueryValues ParseQuery(std::string_view raw);
// "a=1&b=x+y", names in sorted order, values in their order.
std::string EncodeQuery(const QueryValues& values);

// Escaping as a URL query component: unreserved kept, blank as "+".
std::string QueryEscape(std::string_view s);
// Escaping as one URL path segment ("/" ";" "," "?" escaped; "$&+:=@" kept;
// a segment "." or ".." escaped whole, so that it names nothing but itself).
std::string PathEscape(std::string_view s);
// %XX (upper-case hex) for every byte but A-Z a-z 0-9 - _ . ~ and the bytes
// of `keep_also`.
std::string PercentEncode(std::string_view s, std::string_view keep_also = "");
std::optional<std::string> QueryUnescape(std::string_view s);
// Decodes %XX only ('+' stays); nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace base
