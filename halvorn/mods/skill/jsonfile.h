// The way every skills JSON file is written: two-space indentation, keys in
// the order given (sorted for plain objects), HTML-safe, no final line feed,
// replaced atomically so no reader sees half a file.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::mods::skill::internal {

std::string EncodeIndented(const base::OrderedJson& j);
std::string EncodeIndented(const base::Json& j);
// Creates the parent directory (0755) and replaces `path` (0644).
base::Status WriteJsonFile(const std::string& path, const std::string& text);
// Every character lower-cased by the Unicode tables.
std::string LowerUnicode(std::string_view s);
// Unicode-trimmed copy.
std::string Trim(std::string_view s);

}  // namespace halvorn::mods::skill::internal
