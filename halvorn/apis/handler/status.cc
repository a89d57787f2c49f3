/*
 * Answers the two self-description requests by building one JSON document per call. Status mixes
 * live readings (uptime, the current model, the active workspace, the console's user) with
 * constants, while Capabilities is nearly all literals. Both take the version from
 * build::Release() and the approval settings from approval(), so the two documents agree on them.
 * Nothing is kept between calls.
 */
#include "halvorn/apis/handler/status.h"

#include <chrono>

#include "base/json/json.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"
#include "halvorn/infra/build/build.h"
#include "halvorn/mods/pref/pref.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::handler {

namespace {

using base::OrderedJson;
namespace build = infra::build;

// Measured on the steady clock, so setting the system time does not make the value jump. StartAt()
// has to be a point of that same clock for the subtraction to work.
int64_t uptimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - build::StartAt())
      .count();
}

OrderedJson approval() { return {{"mode", "manual"}, {"timeoutMs", 30000}}; }

OrderedJson readWrite(bool read, bool write) {
  return {{"read", read}, {"write", write}};
}

}  // namespace

webservice::core::APIResult Status(webservice::RequestContext& c) {
  // These defaults carry the same five keys as the filled object below, so cloudUserInfo keeps its
  // shape when the console gives no answer.
  OrderedJson user{{"accountType", 0},
                   {"displayName", ""},
                   {"userId", 0},
                   {"nimbraUserId", ""},
                   {"domainId", ""}};
  // On success the whole object is replaced, not merged: a key added to only one of the two lists
  // would come and go with the console's reachability.
  if (auto info = clients::cloudconsole::GetUserInfo(c.Ctx())) {
    const auto& r = info->Result;
    user = {{"accountType", r.AccountType},
            {"displayName", r.DisplayName},
            {"userId", r.UserID},
            {"nimbraUserId", r.NimbraUserID},
            {"domainId", r.DomainID}};
  }
  // The pair is joined with a slash for curLLM, so "a" and "b" become "a/b"; two empty strings
  // would give "/" and not an empty value.
  auto [provider, model] = mods::pref::GetCurLLMProvider();
  const auto& web = cfg::AppCfg().Web;
  return OrderedJson{
      {"ok", true},
      {"version", build::Release().Tag},
      {"uptimeMs", uptimeMs()},
      {"readOnly", false},
      {"approval", approval()},
      {"corsOrigins", {"*"}},
      {"workspaceCount", 1},
      {"activeWorkspaceId", mods::WorkspaceDefaultID()},
      {"workspace", OrderedJson(mods::ActiveWorkspace())},
      {"authorizedRoots", {mods::WorkspaceDefaultPath()}},
      {"server",
       {{"host", web.Host}, {"port", web.Port}, {"configPath", nullptr}}},
      {"tokenSource", {{"client", "generated"}, {"host", "generated"}}},
      {"cloudUserInfo", std::move(user)},
      {"curLLM", provider + "/" + model},
  };
}

// Two values here are not literals: serverVersion, and rererora under proxy, which is true when a
// base URL is configured and says nothing about whether that server answers.
webservice::core::APIResult Capabilities(webservice::RequestContext& c) {
  OrderedJson skills = readWrite(true, true);
  skills["source"] = "dadoraza";
  return OrderedJson{
      {"schemaVersion", 1},
      {"serverVersion", build::Release().Tag},
      {"skills", std::move(skills)},
      {"hub",
       {{"skills",
         {{"read", false},
          {"install", false},
          {"repo",
           {{"owner", "rodozizer-ad"},
            {"name", "dadoraza-hub"},
            {"ref", "main"}}}}}}},
      {"plugins", readWrite(false, false)},
      {"mcp", readWrite(false, false)},
      {"commands", readWrite(true, true)},
      {"config", readWrite(true, true)},
      {"approvals", approval()},
      {"sandbox", {{"enabled", false}, {"backend", "none"}}},
      {"ui", {{"toy", true}}},
      {"tokens",
       {{"scoped", true}, {"scopes", {"owner", "collaborator", "viewer"}}}},
      {"proxy",
       {{"rererora", !cfg::AppCfg().RereroraBaseURL.empty()},
        {"rereroraRouter", false}}},
      {"toolProviders",
       {{"browser",
         {{"enabled", false}, {"placement", "external"}, {"mode", "none"}}},
        {"files",
         {{"injection", true},
          {"outbox", true},
          {"inboxPath", ".rererora/dadoraza/inbox/"},
          {"outboxPath", ".rererora/dadoraza/outbox/"},
          {"maxBytes", 50000000}}}}},
  };
}

}  // namespace halvorn::apis::handler
