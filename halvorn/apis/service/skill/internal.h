// Small helpers that several of the skill service's sources share.
#pragma once

#include <chrono>
#include <string>

namespace halvorn::apis::service::skill::internal {

// Whether `path` lies strictly below `dir` (both clean, "/"-separated).
bool Below(const std::string& path, const std::string& dir);

// "2s" for whole seconds, "1500ms" otherwise, as a wait is written in log
// lines.
std::string DurationText(std::chrono::milliseconds d);

}  // namespace halvorn::apis::service::skill::internal
