// UTF-8 and JSON string primitives shared by the JSON readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), or 0 when
// the bytes there are not one: overlong forms, surrogates and code points
// past U+10FFFF count as malformed.
size_t Utf8SeqLen(std::string_view s, size_t i);

// The code point of the sequence at s[i] and its length in bytes; a byte
// that does not start a well-formed sequence gives U+FFFD and length 1.
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s, size_t i);

// White space by Unicode's White_Space property: the ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(uint32_t cp);

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t cp);

// Appends `s` as a JSON string literal, quotes included. Control characters
// become escapes and every byte that is not part of valid UTF-8 becomes
// U+FFFD, so the output is always valid JSON.
void AppendJsonQuoted(std::string& out, std::string_view s);

}  // namespace base
