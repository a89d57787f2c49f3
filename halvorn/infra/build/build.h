// What the build stamped into Halvorn: release, program name, start time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace halvorn::infra::build {

struct ReleaseInfo {
  std::string Tag;        // JSON "tagName"
  std::string Type;       // JSON "type"
  std::string BuildTime;  // JSON "buildTime", 14 digits
  std::string CommitID;   // JSON "commitID", 7 hex digits
};

const ReleaseInfo& Release();

inline constexpr std::string_view kProgramName = "Varnel Orvane Desk";

// Process start on the steady clock (for uptime; immune to clock changes).
std::chrono::steady_clock::time_point StartAt();

// "<name>, release <tag>, build <time>, commit <id>, <os>/<arch>/<type>"
std::string ProgramDesc();

}  // namespace halvorn::infra::build
