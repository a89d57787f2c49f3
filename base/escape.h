// Control characters made visible: text from a peer (a task id, a header, a
// reply) that goes on one line of a log must not end that line or forge
// another.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text with its control characters escaped: \n, \r, \t and \xNN for
// ASCII ones, \uNNNN for the C1 controls (NEL among them) and the line and
// paragraph separators past ASCII. What a log line holds stays on that line,
// whatever a peer sent; clean text comes back unchanged.
std::string EscapeControl(std::string_view s);
// Whether `s` holds a character that EscapeControl escapes.
bool HasControl(std::string_view s);

}  // namespace base
