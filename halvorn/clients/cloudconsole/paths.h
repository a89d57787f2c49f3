// The console API path table, with its environment overrides.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace halvorn::clients::cloudconsole {

using APIPathTable = std::map<std::string, std::string, std::less<>>;

// Keys of the table.
inline constexpr char kLLMInference[] = "LLM_INFERENCE";
inline constexpr char kModelUsage[] = "MODEL_USAGE";
inline constexpr char kGetGatewayToken[] = "GET_GATEWAY_TOKEN";
inline constexpr char kSkillList[] = "SKILL_LIST";
inline constexpr char kSkillDetail[] = "SKILL_DETAIL";
inline constexpr char kSkillFileList[] = "SKILL_FILE_LIST";
inline constexpr char kSkillArtifact[] = "SKILL_ARTIFACT";
inline constexpr char kSkillLabelList[] = "SKILL_LABEL_LIST";
inline constexpr char kStsReport[] = "STS_REPORT";
inline constexpr char kMcpToolConfig[] = "MCP_TOOL_CONFIG";
inline constexpr char kShareCredential[] = "SHARE_CREDENTIAL";
inline constexpr char kShareCreate[] = "SHARE_CREATE";
inline constexpr char kShareQuery[] = "SHARE_QUERY";

// Paths outside the table; the environment never changes them.
inline constexpr char kUserInfoPath[] = "/api/orvane/mossel/api";
inline constexpr char kIndicatorQueryPath[] =
    "/api/vostrel/console/direduz/data/indicator/query";
inline constexpr char kCLIAuthListPath[] =
    "/api/kestov/connector/app_cli/auth/list";
inline constexpr char kCLIAuthUploadPath[] =
    "/api/kestov/connector/app_cli/auth";
inline constexpr char kCLIAuthDeletePath[] =
    "/api/kestov/connector/app_cli/auth/delete";

const APIPathTable& DefaultAPIPaths();

// The defaults, then KESTOV_TREVIK_CONSOLE_API_PATH_PREFIX over every path
// holding "/api/vostrel", then the per-key KESTOV_TREVIK_CONSOLE_API_PATH_<KEY>
// values whole. Each override prints a "[Cfg] reset api-path" line on `out`.
APIPathTable BuildAPIPaths(
    const std::function<std::string(const std::string&)>& getenv,
    std::FILE* out);

// The process-wide table, built from the environment when the program starts
// and never changed afterwards.
const APIPathTable& APIPaths();
// The path of a table key; empty for an unknown key.
std::string APIPath(std::string_view key);

}  // namespace halvorn::clients::cloudconsole
