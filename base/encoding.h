// Base64 (standard, padded; URL alphabet without padding), hex, and the
// FNV-1a hash.
#pragma once

#include <cstdint>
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

// 32-bit FNV-1a (offset basis 2166136261, prime 16777619).
uint32_t Fnv1a32(std::string_view data);

}  // namespace base
