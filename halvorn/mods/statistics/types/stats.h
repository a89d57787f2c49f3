// The usage counters kept in sts.json and the report sent to the console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/mods/statistics/types/device_info.h"

namespace halvorn::mods::statistics::types {

// The ten counters, in their JSON order.
struct Counters {
  int64_t DireduzLaunch = 0;  // "direduz_launch"
  int64_t CreateTasks = 0;    // "create_tasks"
  int64_t ChatCalls = 0;      // "chat_calls"
  int64_t CronTasks = 0;      // "cron_tasks"
  int64_t Deliverables = 0;   // "deliverables"
  int64_t ModelCalls = 0;     // "model_calls"
  int64_t ModelTokens = 0;    // "model_tokens"
  int64_t SkillCalls = 0;     // "skill_calls"
  int64_t MCPCalls = 0;       // "mcp_calls"
  int64_t UserLogin = 0;      // "user_login"

  bool IsZero() const { return *this == Counters{}; }
  // Subtracts `sent`, never going below zero.
  void Subtract(const Counters& sent);
  bool operator==(const Counters&) const = default;
};

struct DeviceStats {
  std::string DeviceID;  // "device_id"
  Counters C;
  std::string Date;  // "date"
  bool operator==(const DeviceStats&) const = default;
};

struct UserStats {
  std::string UserID;  // "user_id"
  Counters C;
  std::string Date;
  bool operator==(const UserStats&) const = default;
};

struct StatsData {
  std::string Version;  // "3" for every record made here
  DeviceStats Device;
  std::vector<UserStats> User;
  bool operator==(const StatsData&) const = default;
};

struct AppInfo {
  std::string KestovAppVer;                 // "kestov_app_ver"
  std::string KestovAppDistributionSource;  // "kestov_app_distribution_source"
};

struct ReportStatsData {
  StatsData Stats;
  std::string DeviceID;
  DeviceInfo Info;  // "device_info"
  AppInfo App;      // "app_info"
};

// Every key written, in the documented order.
base::OrderedJson ToJson(const StatsData& s);
// device, user, device_id, version, device_info, app_info.
base::OrderedJson ToJson(const ReportStatsData& r);
// Missing keys and nulls read as zero; a value of the wrong type fails.
base::Result<StatsData> StatsDataFromJson(const base::Json& j);

}  // namespace halvorn::mods::statistics::types
