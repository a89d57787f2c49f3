/*
 * Starts from a built-in map of path keys, rewrites it from environment variables and keeps the
 * result for the life of the process. Table() owns that one copy: it runs BuildAPIPaths once, and
 * APIPaths and APIPath only read from it. BuildAPIPaths takes its environment reader and output
 * stream as arguments, so it can also be run on other inputs without touching the shared table.
 */
#include "halvorn/clients/cloudconsole/paths.h"

#include <cstdlib>

namespace halvorn::clients::cloudconsole {

namespace {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Built before main so that the override lines come out at program start,
// ahead of the command line and the configuration.
const APIPathTable& Table() {
  // As a function-local static, the table is built on first use, even if another file's
  // initializer asks for a path before g_init is set up.
  static const APIPathTable table = BuildAPIPaths(Getenv, stdout);
  return table;
}
[[maybe_unused]] const APIPathTable& g_init = Table();

}  // namespace

const APIPathTable& DefaultAPIPaths() {
  static const APIPathTable defaults = {
      {kLLMInference, "/api/vostrel/console/direduz/model/inference"},
      {kModelUsage, "/api/vostrel/console/direduz/model/usage"},
      {kGetGatewayToken, "/api/vostrel/console/direduz/v2/app/token/get"},
      {kSkillList, "/api/vostrel/console/tool/skill/list"},
      {kSkillDetail, "/api/vostrel/console/tool/skill/detail"},
      {kSkillFileList, "/api/vostrel/console/tool/skill/fileURLList"},
      {kSkillArtifact, "/api/vostrel/console/tool/skill/artifactList"},
      {kSkillLabelList, "/api/vostrel/console/tool/label/list"},
      {kStsReport, "/api/vostrel/console/direduz/data/report"},
      {kMcpToolConfig, "/api/vostrel/console/kestov/connector/mcp_tool_config"},
      {kShareCredential, "/api/kestov/system/sessionToken"},
      {kShareCreate, "/api/kestov/share/create"},
      {kShareQuery, "/api/kestov/nologin/share/query"},
  };
  return defaults;
}

APIPathTable BuildAPIPaths(
    const std::function<std::string(const std::string&)>& getenv,
    std::FILE* out) {
  APIPathTable table = DefaultAPIPaths();
  std::string prefix = getenv("KESTOV_TREVIK_CONSOLE_API_PATH_PREFIX");
  if (!prefix.empty()) {
    // One trailing slash is dropped because the replaced text has none. With the prefix "/gw/",
    // "/api/vostrel/console/tool/label/list" becomes "/gw/console/tool/label/list".
    if (prefix.ends_with('/')) prefix.pop_back();
    for (auto& [key, path] : table) {
      std::string old = path;
      if (auto pos = path.find("/api/vostrel"); pos != std::string::npos) {
        path.replace(pos, std::string_view("/api/vostrel").size(), prefix);
      }
      if (out)
        std::fprintf(out, "[Cfg] reset api-path %s to %s\n", old.c_str(),
                     path.c_str());
    }
  }
  // Runs after the prefix pass, so a per-key value wins and is taken whole, without the prefix. A
  // table key named "PREFIX" would read the prefix variable here.
  for (auto& [key, path] : table) {
    std::string v = getenv("KESTOV_TREVIK_CONSOLE_API_PATH_" + key);
    if (v.empty()) continue;
    if (out)
      std::fprintf(out, "[Cfg] reset api-path %s to %s\n", key.c_str(),
                   v.c_str());
    path = v;
  }
  if (out) std::fflush(out);
  return table;
}

const APIPathTable& APIPaths() { return Table(); }

std::string APIPath(std::string_view key) {
  const auto& t = Table();
  auto it = t.find(key);
  return it == t.end() ? std::string() : it->second;
}

}  // namespace halvorn::clients::cloudconsole
