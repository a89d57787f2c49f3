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

Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// Compact encoding; invalid UTF-8 in strings is replaced, never thrown on.
std::string DumpJson(const Json& j);
std::string DumpJson(const OrderedJson& j);

// The first `max` characters of DumpJson(j) (all of it when shorter),
// without encoding the rest: for log lines about values that can be
// megabytes.
std::string DumpJsonPrefix(const OrderedJson& j, size_t max);

}  // namespace base
