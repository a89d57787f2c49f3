// Lexical operations on "/"-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest equivalent path: repeated "/" collapsed, "." elements dropped,
// ".." resolved against the element before it (and dropped at the root), no
// trailing "/". An empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace base
