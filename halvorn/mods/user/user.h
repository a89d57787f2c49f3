// Records of the signed-in user's calls, as the HTTP layer binds them.
#pragma once

#include <string>

namespace halvorn::mods::user {

// The usage-indicator query: JSON keys and query-form keys alike.
struct DataQueryRequest {
  std::string StartTime;  // "startTime"
  std::string EndTime;    // "endTime"
  std::string UserID;     // "userId"
  std::string DeviceID;   // "deviceId"
};

}  // namespace halvorn::mods::user
