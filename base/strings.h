// Small text helpers shared by every program.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

// A string that dies at the end of the statement that made it (a function's
// returned string). The functions below that return views into their
// argument refuse one at compile time, since a view kept past the statement
// reads freed memory: keep the string in a variable, or take an owned form
// (TrimmedSpace).
template <typename S>
concept TemporaryString = std::same_as<std::remove_cv_t<S>, std::string>;

// Trims ASCII and Unicode-agnostic white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);
template <TemporaryString S>
std::string_view TrimSpace(S&& s) = delete;
// Trims Unicode white space (see IsUnicodeSpace in base/utf8.h) at both
// ends; bytes that are not UTF-8 are never white space.
std::string_view TrimUnicodeSpace(std::string_view s);
template <TemporaryString S>
std::string_view TrimUnicodeSpace(S&& s) = delete;
// The same two as owned strings.
inline std::string TrimmedSpace(std::string_view s) {
  return std::string(TrimSpace(s));
}
inline std::string TrimmedUnicodeSpace(std::string_view s) {
  return std::string(TrimUnicodeSpace(s));
}
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The pieces of `s` between runs of Unicode white space; none are empty.
std::vector<std::string_view> Fields(std::string_view s);
template <TemporaryString S>
std::vector<std::string_view> Fields(S&& s) = delete;
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from,
                       std::string_view to);
// A non-empty HTTP token (RFC 9110): what header names and methods are made of.
bool IsHttpToken(std::string_view s);
// "content-type" -> "Content-Type", in place; a name that holds a byte that
// is not a token character stays as it is.
void CanonicalizeHeaderKey(std::string& name);
std::string CanonicalHeaderKey(std::string_view name);
// Drops CR, LF, NUL and other ASCII control characters: safe in a header.
std::string StripControl(std::string_view s);
// The text in double quotes with Go-style escapes (%q): quotes, backslashes
// and control characters escaped, bytes that are not UTF-8 as \xNN.
std::string QuoteText(std::string_view s);

}  // namespace base
