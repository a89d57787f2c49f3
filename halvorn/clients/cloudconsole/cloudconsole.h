// Halvorn's client of the cloud console: one function per console call,
// each sent through the forward proxy and read from the console's JSON
// envelope. This header has the user-level calls; gateway.h and
// skill_square.h have the others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/clients/cloudconsole/paths.h"
#include "halvorn/mods/statistics/types/stats.h"
#include "halvorn/mods/user/user.h"

namespace halvorn::clients::cloudconsole {

struct UserInfoResult {
  int64_t AccountType = 0;
  std::vector<std::string> AuthorizedPolicies;
  std::string Avatar;
  std::string NimbraUserID;  // the user id everywhere in Halvorn
  bool StovikAuth = false;
  std::string CompanyName;
  std::string DisplayCode;
  std::string DisplayName;
  std::string DomainID;
  std::string Email;
  std::vector<std::string> ExternalPolicies;
  int64_t FirstAgreeTime = 0;
  bool DqeUser = false;
  bool IsDomain = false;
  bool IsNew = false;
  bool IsQualified = false;
  std::string Phone;
  int64_t Profession = 0;
  int64_t UserID = 0;
  int64_t UserType = 0;
  std::map<std::string, bool> WhiteModules;
  std::map<std::string, bool> WhiteUser;
};

struct UserInfoResponse {
  bool Success = false;
  std::string LogID;  // "log_id"
  UserInfoResult Result;
};

struct TableData {
  int64_t CreateTasks = 0, ChatCalls = 0, CronTasks = 0, Deliverables = 0,
          ModelCalls = 0, ModelTokens = 0, SkillCalls = 0, MCPCalls = 0;
};
struct LineGraphData {
  std::vector<int64_t> CreateTasks, ChatCalls, CronTasks, Deliverables,
      ModelCalls, ModelTokens, SkillCalls, MCPCalls;
};
struct LineGraph {
  LineGraphData Data;              // "data"
  std::vector<std::string> XAxis;  // "x_axis"
};
struct DataIndicatorResult {
  TableData Table;  // "table_data"
  LineGraph Graph;  // "line_graph"
};

struct McpToolConfigResponse {
  int64_t Code = 0;
  std::string Message;
  // "result" -> "data": absent when the console gives none (or null), an
  // empty map when it gives an empty object.
  std::optional<std::map<std::string, base::OrderedJson>> Data;
};

// JSON in the console's keys.
base::OrderedJson ToJson(const UserInfoResult& r);
base::OrderedJson ToJson(const UserInfoResponse& r);
base::OrderedJson ToJson(const DataIndicatorResult& r);
base::OrderedJson ToJson(const McpToolConfigResponse& r);

// POST {"method": "common/userInfo"}; `success` must be true.
base::Result<UserInfoResponse> GetUserInfo(const base::Context& ctx);
// The signed-in user's cloud id (the user info's nimbraUserId).
base::Result<std::string> GetCurrentUserID(const base::Context& ctx);
// POST the usage report to STS_REPORT; `code` must be 0.
base::Status ReportUserStsInfo(
    const base::Context& ctx,
    const mods::statistics::types::ReportStatsData& report);
base::Result<DataIndicatorResult> DataIndicatorQuery(
    const base::Context& ctx, const mods::user::DataQueryRequest& req);
base::Result<McpToolConfigResponse> GetMcpToolConfig(const base::Context& ctx);

}  // namespace halvorn::clients::cloudconsole
