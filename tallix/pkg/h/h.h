// Turns any value into one line of text that is safe and short enough to
// log: long base64 payloads are abbreviated, invalid UTF-8 and control
// characters are removed, and \u escapes are shown as characters.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tallix::pkg::h {

// The rune limit callers pass to LogTextFriendly2.
inline std::atomic<int> MaxLogFriendlyLen{2048};

namespace internal {
std::string FriendlyJson(const nlohmann::json& value, int max_len);
std::string FriendlyJson(const nlohmann::ordered_json& value, int max_len);
template <typename T>
inline constexpr bool kIsJson = std::is_same_v<T, nlohmann::json> ||
                                std::is_same_v<T, nlohmann::ordered_json>;
}  // namespace internal

// Text and byte strings are abbreviated as they are (not JSON-encoded).
std::string LogTextFriendly2(std::string_view text, int max_len);
std::string LogTextFriendly2(std::span<const uint8_t> bytes, int max_len);

// Any other value (a JSON document, or anything nlohmann::json can be built
// from) is encoded as JSON first.
template <typename T>
requires(internal::kIsJson<T> ||
         (!std::is_convertible_v<const T&, std::string_view> &&
          !std::is_convertible_v<const T&, std::span<const uint8_t>> &&
          std::is_constructible_v<nlohmann::json, const T&>)) std::string
    LogTextFriendly2(const T& value, int max_len) {
  if constexpr (internal::kIsJson<T>) {
    return internal::FriendlyJson(value, max_len);
  } else {
    return internal::FriendlyJson(nlohmann::json(value), max_len);
  }
}

// Abbreviates base64 strings inside the double-quoted strings of a
// JSON-like text; text outside quotes is never touched.
std::string AbbreviateBase64InBytes(std::string_view data);

// True for a base64 text of at least 100 bytes, or a base64 data URL whose
// data part has at least 50 bytes.
bool IsBase64String(std::string_view s);

// "first 20...<base64:N bytes>...last 20" for texts longer than 100 bytes;
// data URLs keep their media type.
std::string AbbreviateBase64(std::string_view s);

// Replaces \uXXXX and \UXXXXXXXX escapes by their characters; code points
// that are no character (surrogate halves, above U+10FFFF) become U+FFFD.
std::string DecodeUnicode(std::string_view s);

}  // namespace tallix::pkg::h
