// Halvorn's whole HTTP surface as data: every route group with its prefixes
// and its rows (method, relative path, handler name, processor). Expanding a
// group under its prefixes is code (router.cc); nothing here is repeated per
// prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvorn::apis::router {

// How a row's handler answers: A = apiProcess, R = ApiResponseProcess,
// S = SkillAPIProcess, Own = the handler writes its own response.
enum class Proc : uint8_t { A, R, S, Own };

struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view handler;
  Proc proc;
};

// Where a group is registered.
enum class Prefixes : uint8_t {
  Root,          // ""
  Agent,         // /rererora, /w/:workspaceId/rererora,
                 // /workspace/:workspaceId/rererora
  Scoped,        // /w/:workspaceId, /workspace/:workspaceId
  ScopedRouter,  // /w/:workspaceId/rererora-router, and the /workspace twin
};

struct RouteGroup {
  std::string_view registrar;  // the registration function that owns it
  Prefixes prefixes;
  std::string_view sub;    // sub-group path below each prefix, may be empty
  bool session_directory;  // InjectSessionDirectoryMiddleware in front
  std::span<const Route> rows;
};

inline constexpr std::string_view kAgentPrefixes[] = {
    "/rererora", "/w/:workspaceId/rererora",
    "/workspace/:workspaceId/rererora"};
inline constexpr std::string_view kScopedPrefixes[] = {
    "/w/:workspaceId", "/workspace/:workspaceId"};
inline constexpr std::string_view kScopedRouterPrefixes[] = {
    "/w/:workspaceId/rererora-router",
    "/workspace/:workspaceId/rererora-router"};
inline constexpr std::string_view kRootPrefixes[] = {""};

constexpr std::span<const std::string_view> PrefixList(Prefixes p) {
  switch (p) {
    case Prefixes::Agent:
      return kAgentPrefixes;
    case Prefixes::Scoped:
      return kScopedPrefixes;
    case Prefixes::ScopedRouter:
      return kScopedRouterPrefixes;
    case Prefixes::Root:
      break;
  }
  return kRootPrefixes;
}

namespace rows {

using enum Proc;

inline constexpr Route kGatewayProxy[] = {
    {"GET", "/api/orvaneproxy/*proxyPath", "gatewayHandler", Own},
    {"POST", "/api/orvaneproxy/*proxyPath", "gatewayHandler", Own},
    {"POST", "/api/orvaneproxyadmin/token", "GatewayToken", Own},
};

inline constexpr Route kOther[] = {
    {"GET", "/userAndDeviceInfo", "GetUserAndDeviceInfo", A},
    {"GET", "/dataIndicatorQuery", "DataIndicatorQuery", A},
    {"POST", "/api/other/errEventPush", "ErrEventPush", A},
    {"POST", "/api/other/anaEventPush", "AnaEventPush", A},
};

inline constexpr Route kGlobalRoot[] = {
    {"GET", "/health", "DadorazaHealth", A},
    {"GET", "/status", "Status", A},
    {"GET", "/workspaces", "Workspaces", A},
    {"GET", "/capabilities", "Capabilities", A},
    {"GET", "/global/hub", "DeskGlobalHub", Own},
    {"POST", "/global/hub-test", "DeskGlobalHubTest", A},
    {"GET", "/global/packAndUploadAppLog", "PackAndUploadAppLog", A},
    {"GET", "/global/setting/gateway/custom-llm-provider/get",
     "GetGatewayCustomLLMProvider", A},
    {"POST", "/global/setting/gateway/custom-llm-provider/set",
     "SetGatewayCustomLLMProvider", A},
    {"POST", "/global/setting/gateway/custom-llm-provider/remove",
     "RemoveGatewayCustomLLMProvider", A},
    {"POST", "/global/setting/gateway/check-llm-provider", "CheckLLMProvider",
     A},
};

inline constexpr Route kGlobalScoped[] = {
    {"GET", "/health", "DadorazaHealth", A},
    {"GET", "/capabilities", "Capabilities", A},
    {"GET", "/inbox", "ListInbox", A},
    {"POST", "/inbox", "UploadInbox", A},
    {"GET", "/inbox/:inboxId", "DownloadInboxItem", A},
    {"GET", "/audit", "ListWorkspaceAudit", A},
    {"GET", "/workspaces", "Workspaces", A},
};

inline constexpr Route kGlobalAgent[] = {
    {"GET", "/global/health", "Health", A},
    {"GET", "/config", "GetRereroraConfig", A},
    {"PATCH", "/config", "UpdateRereroraConfig", A},
    {"POST", "/guide/personal", "GuidePersonal", A},
};

inline constexpr Route kSessions[] = {
    {"GET", "/task", "ListTask", A},
    {"GET", "/session", "ListSession", A},
    {"POST", "/session", "CreateSession", A},
};

// Below /session/:sessionID, behind the session-directory middleware.
inline constexpr Route kSession[] = {
    {"GET", "", "GetSession", A},
    {"DELETE", "", "DeleteSession", A},
    {"PATCH", "", "UpdateSession", A},
    {"GET", "/message", "GetMessages", A},
    {"GET", "/file", "SessionFiles", A},
    {"GET", "/todo", "GetTodo", A},
    {"POST", "/summarize", "SummarizeSession", A},
    {"POST", "/abort", "AbortSession", A},
    {"POST", "/prompt_async", "PromptAsync", A},
    {"POST", "/command", "CommandSession", A},
    {"POST", "/shell", "ShellSession", A},
    {"POST", "/revert", "RevertSession", A},
    {"POST", "/unrevert", "UnrevertSession", A},
};

inline constexpr Route kProvider[] = {
    {"GET", "/provider", "ListProvider", A},
    {"GET", "/provider/auth", "AuthProvider", A},
};
inline constexpr Route kMcp[] = {
    {"GET", "/mcp", "GetMcp", A},
    {"POST", "/mcp/reload", "ReloadMcp", A},
};
inline constexpr Route kLsp[] = {{"GET", "/lsp", "ListLsp", A}};
inline constexpr Route kProject[] = {{"GET", "/project", "ListProject", A}};
inline constexpr Route kPermission[] = {
    {"GET", "/permission", "ListPermission", A},
    {"POST", "/permission/:requestID/reply", "ReplyPermission", A},
    {"GET", "/question", "ListQuestion", A},
    {"POST", "/question/:requestID/reply", "ReplyQuestion", A},
    {"POST", "/question/:requestID/reject", "RejectQuestion", A},
};
inline constexpr Route kEvent[] = {
    {"GET", "/event", "SubscribeEvent", A},
    {"GET", "/global/event", "SubscribeGlobalEvent", A},
};
inline constexpr Route kRuntime[] = {
    {"GET", "/agent", "ListAgent", A},
    {"GET", "/command", "ListCommand", A},
};

inline constexpr Route kScheduler[] = {
    {"POST", "/scheduler/job", "CreateSchedulerJob", R},
    {"GET", "/scheduler/job", "ListSchedulerJobs", R},
    {"GET", "/scheduler/event", "SubscribeSchedulerEvent", Own},
    {"GET", "/scheduler/history", "GetSchedulerHistory", R},
    {"GET", "/scheduler/job/:jobID", "GetSchedulerJob", R},
    {"POST", "/scheduler/job/update", "UpdateSchedulerJob", R},
    {"POST", "/scheduler/job/delete", "DeleteSchedulerJob", R},
    {"POST", "/scheduler/job/enable", "EnableSchedulerJob", R},
    {"POST", "/scheduler/job/disable", "DisableSchedulerJob", R},
    {"POST", "/scheduler/job/trigger", "TriggerSchedulerJob", R},
    {"GET", "/scheduler/job/:jobID/history", "GetSchedulerJobHistory", R},
    {"POST", "/scheduler/mcp", "SchedulerMCP", Own},
};

inline constexpr Route kChannel[] = {
    {"GET", "/identities/telegram", "ListTelegramIdentities", A},
    {"POST", "/identities/telegram", "UpsertTelegramIdentity", A},
    {"DELETE", "/identities/telegram/:identityId", "DeleteTelegramIdentity", A},
    {"GET", "/identities/feishu", "ListFeishuIdentities", A},
    {"POST", "/identities/feishu", "UpsertFeishuIdentity", A},
    {"POST", "/identities/feishu/register", "StartFeishuRegistration", A},
    {"POST", "/identities/feishu/register/poll", "PollFeishuRegistration", A},
    {"DELETE", "/identities/feishu/:identityId", "DeleteFeishuIdentity", A},
    {"GET", "/identities/quillan", "ListQuillanIdentities", A},
    {"POST", "/identities/quillan", "UpsertQuillanIdentity", A},
    {"DELETE", "/identities/quillan/:identityId", "DeleteQuillanIdentity", A},
    {"GET", "/identities/dingtalk", "ListDingtalkIdentities", A},
    {"POST", "/identities/dingtalk", "UpsertDingtalkIdentity", A},
    {"DELETE", "/identities/dingtalk/:identityId", "DeleteDingtalkIdentity", A},
    {"GET", "/identities/weixin", "ListWeixinIdentities", A},
    {"POST", "/identities/weixin", "UpsertWeixinIdentity", A},
    {"DELETE", "/identities/weixin/:identityId", "DeleteWeixinIdentity", A},
    {"POST", "/identities/weixin/login/start", "StartWeixinLogin", A},
    {"POST", "/identities/weixin/login/poll", "PollWeixinLogin", A},
    {"GET", "/identities/:channel/config", "GetRouterIdentityConfig", A},
    {"GET", "/bindings", "ListRouterBindings", A},
    {"POST", "/bindings", "UpsertRouterBinding", A},
};

inline constexpr Route kSkillScoped[] = {
    {"GET", "/skills", "ListSkill", S},
    {"GET", "/skills/:name", "GetSkill", S},
    {"GET", "/skills/:name/file", "GetSkillFile", S},
    {"GET", "/skills/:name/download", "DownloadSkill", S},
    {"POST", "/skills/:name/enable", "EnableSkill", S},
    {"POST", "/skills/:name/disable", "DisableSkill", S},
    {"POST", "/skills/:name/security/retry", "RetrySkillSecurity", S},
    {"POST", "/skills/import/local", "ImportLocalSkill", S},
    {"POST", "/skills/import/url", "ImportURLSkill", S},
    {"POST", "/skills/import/square", "ImportSkillFromSquare", S},
    {"DELETE", "/skills/:name", "DeleteSkill", S},
    {"POST", "/skills/square/list", "ListSquareSkill", A},
    {"GET", "/skills/square/detail", "GetSquareSkill", A},
    {"GET", "/skills/square/label", "GetLabelList", A},
    {"POST", "/skills/square/file", "GetSquareSkillFile", A},
    {"GET", "/skills/square/artifact", "GetSquareSkillArtifact", A},
};
inline constexpr Route kSkillRoot[] = {
    {"POST", "/skills/refresh", "RefreshSkill", A},
};

inline constexpr Route kLLM[] = {
    {"POST", "/chat/completions", "ChatCompletions", Own},
};

inline constexpr Route kMemory[] = {
    {"GET", "/memory/list/self", "ListMemoryFileContent", A},
    {"POST", "/memory/save", "SaveMemoryFile", A},
};

inline constexpr Route kCLI[] = {
    {"POST", "/registration_async", "CLIRegistrationAsync", Own},
    {"POST", "/close", "CLIClose", Own},
};

inline constexpr Route kSandbox[] = {
    {"GET", "/sandbox/*sandboxPath", "SandboxProxy", Own},
    {"POST", "/sandbox/*sandboxPath", "SandboxProxy", Own},
    {"PUT", "/sandbox/*sandboxPath", "SandboxProxy", Own},
    {"PATCH", "/sandbox/*sandboxPath", "SandboxProxy", Own},
    {"DELETE", "/sandbox/*sandboxPath", "SandboxProxy", Own},
    {"GET", "/browser/*browserPath", "BrowserProxy", Own},
    {"POST", "/browser/*browserPath", "BrowserProxy", Own},
    {"PUT", "/browser/*browserPath", "BrowserProxy", Own},
    {"PATCH", "/browser/*browserPath", "BrowserProxy", Own},
    {"DELETE", "/browser/*browserPath", "BrowserProxy", Own},
};

inline constexpr Route kShareScoped[] = {
    {"POST", "/share/upload", "UploadShareFile", A},
    {"POST", "/share/upload-json", "UploadShareJSON", A},
};
inline constexpr Route kShareRoot[] = {
    {"GET", "/credential", "GetShareCredentialDebug", A},
    {"POST", "/create", "CreateShare", A},
    {"GET", "/query", "QueryShare", A},
};

}  // namespace rows

// Registration order. Each registrar registers its groups in this order.
inline constexpr RouteGroup kRouteGroups[] = {
    {"RegisterGatewayProxyApi", Prefixes::Root, "", false, rows::kGatewayProxy},
    {"RegisterOtherFEApi", Prefixes::Root, "", false, rows::kOther},
    {"RegisterGlobalFEApi", Prefixes::Root, "", false, rows::kGlobalRoot},
    {"RegisterGlobalFEApi", Prefixes::Agent, "", false, rows::kGlobalAgent},
    {"RegisterGlobalFEApi", Prefixes::Scoped, "", false, rows::kGlobalScoped},
    {"RegisterSessionFEApi", Prefixes::Agent, "", false, rows::kSessions},
    {"RegisterSessionFEApi", Prefixes::Agent, "/session/:sessionID", true,
     rows::kSession},
    {"RegisterProviderFEApi", Prefixes::Agent, "", false, rows::kProvider},
    {"RegisterMcpFEApi", Prefixes::Agent, "", false, rows::kMcp},
    {"RegisterLspFEApi", Prefixes::Agent, "", false, rows::kLsp},
    {"RegisterProjectFEApi", Prefixes::Agent, "", false, rows::kProject},
    {"RegisterPermissionFEApi", Prefixes::Agent, "", false, rows::kPermission},
    {"RegisterEventFEApi", Prefixes::Agent, "", false, rows::kEvent},
    {"RegisterRuntimeFEApi", Prefixes::Agent, "", false, rows::kRuntime},
    {"RegisterSchedulerFEApi", Prefixes::Agent, "", false, rows::kScheduler},
    {"RegisterChannelFEApi", Prefixes::ScopedRouter, "", false, rows::kChannel},
    {"RegisterSkillFEApi", Prefixes::Scoped, "", false, rows::kSkillScoped},
    {"RegisterSkillFEApi", Prefixes::Root, "", false, rows::kSkillRoot},
    {"RegisterLLMApi", Prefixes::Root, "/qhx/v1", false, rows::kLLM},
    {"RegisterMemoryFEApi", Prefixes::Root, "", false, rows::kMemory},
    {"RegisterCLIFEApi", Prefixes::Agent, "/cli", false, rows::kCLI},
    {"RegisterSandboxFEApi", Prefixes::Agent, "", false, rows::kSandbox},
    {"RegisterShareFEApi", Prefixes::Scoped, "", false, rows::kShareScoped},
    {"RegisterShareFEApi", Prefixes::Root, "/api/kestov/share", false,
     rows::kShareRoot},
};

// Handlers that no row names but a row's handler hands requests to
// (gatewayHandler picks one of them by path).
inline constexpr Route kDelegateHandlers[] = {
    {"", "", "GatewayLLM", Proc::Own},
    {"", "", "GatewaySkill", Proc::Own},
};

// Routes after prefix expansion.
constexpr size_t RouteCount() {
  size_t n = 0;
  for (const auto& g : kRouteGroups) {
    n += g.rows.size() * PrefixList(g.prefixes).size();
  }
  return n;
}

enum class HandlerKind : uint8_t { kUnknown, kProcessed, kOwn };

// How the rows that name `handler` answer (the first such row decides).
constexpr HandlerKind KindOf(std::string_view handler) {
  auto kind = [](const Route& r) {
    return r.proc == Proc::Own ? HandlerKind::kOwn : HandlerKind::kProcessed;
  };
  for (const auto& g : kRouteGroups) {
    for (const auto& r : g.rows) {
      if (r.handler == handler) return kind(r);
    }
  }
  for (const auto& r : kDelegateHandlers) {
    if (r.handler == handler) return kind(r);
  }
  return HandlerKind::kUnknown;
}

// A handler name the table knows, checked at compile time:
//   Bind("ListSkill", ...) compiles, Bind("ListSkills", ...) does not.
class HandlerName {
 public:
  template <size_t N>
  consteval HandlerName(const char (&name)[N])  // NOLINT: implicit on purpose
      : name_(name, N - 1), kind_(KindOf(name_)) {
    if (kind_ == HandlerKind::kUnknown) throw "no route names this handler";
  }

  // For names known only at run time (tests, tools): none when unknown.
  static constexpr std::optional<HandlerName> Lookup(std::string_view name) {
    HandlerKind kind = KindOf(name);
    if (kind == HandlerKind::kUnknown) return std::nullopt;
    return HandlerName(name, kind);
  }

  constexpr std::string_view name() const { return name_; }
  constexpr bool own() const { return kind_ == HandlerKind::kOwn; }

 private:
  constexpr HandlerName(std::string_view name, HandlerKind kind)
      : name_(name), kind_(kind) {}

  std::string_view name_;
  HandlerKind kind_;
};

}  // namespace halvorn::apis::router
