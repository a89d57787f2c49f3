// Base64 (standard, padded; URL alphabet without padding) and hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view data);
// Strict: padding required, no characters outside the alphabet.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view data);  // no "=" padding
// Strict: no padding, no characters outside the URL alphabet.
std::optional<std::string> Base64URLDecode(std::string_view text);
std::string HexEncode(std::string_view data);  // lower case

}  // namespace base
