// Halvorn's whole HTTP surface as data: every route group with its prefixes
// and its rows (method, relative path, handler name, processor). Expanding a
// group under its prefixes is code (router.cc); nothing here is repeated per
// prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "halvorn/apis/webservice/body_plan.h"

namespace halvorn::apis::router {

// How a row's handler answers: through the plain processor (apiProcess), the
// envelope processor (ApiResponseProcess) or the skill processor
// (SkillAPIProcess), or the handler writes its own response.
enum class Proc : uint8_t { kPlain, kEnvelope, kSkill, kOwn };

using webservice::BodyPlan;

// Body limits. Each is well above what its routes legitimately take, and
// a body over it is refused (413) before a byte of it is read.
// JSON and form bodies: settings, jobs, identities, replies, short texts.
inline constexpr BodyPlan kJsonBody = webservice::BodyLimit(1 << 20);
// Texts for the model and documents: prompts and commands with their
// attachments inline (images as data URLs), chat completions, memory files.
inline constexpr BodyPlan kMessageBody = webservice::BodyLimit(64 << 20);
// A file in a multipart form: a skill archive (the import refuses one over
// 30 MiB itself, with its own answer), an inbox file, a file to share (at
// most 100 MiB), with room for the form around it. Read in parts, from
// memory or the body's file, as the form is taken apart.
inline constexpr BodyPlan kUploadBody =
    webservice::BodyInParts((100 << 20) + (1 << 20));
// Whether a gateway call's body is a chat completion that the gateway
// rewrites (else it passes the body on as it came).
bool GatewayRewritesBody(const webservice::RequestContext& c);
// The gateway proxy takes its bodies whole before its call, up to the
// server's cap, and reads them in parts as it passes them on or rewrites
// them; a rewrite holds up to a body's size beside it, found in the budget
// first.
inline constexpr BodyPlan kGatewayBody =
    webservice::BodyRewritten(UINT64_MAX, &GatewayRewritesBody);
// Relays that pass bodies on as they come, never holding one whole.
inline constexpr BodyPlan kRelayed = webservice::kStreamedBody;
// A snapshot is refused past 5 MiB: one byte more is all that is read.
inline constexpr BodyPlan kShareSnapshotBody =
    webservice::BodyUpTo(5 * 1024 * 1024 + 1);

struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view handler;
  Proc proc;
  // How much request body the route takes, read before its handler runs: a
  // small JSON or form body unless the row says otherwise.
  BodyPlan body = kJsonBody;
  // Checks the route makes before any of its body is read.
  uint8_t admit = 0;
};

// The workspace the path names must exist: a request for another is
// answered as its handler would, without its body.
inline constexpr uint8_t kWorkspaceFirst = 1;

// Where a group is registered.
enum class Prefixes : uint8_t {
  kRoot,          // ""
  kAgent,         // /rererora, /w/:workspaceId/rererora,
                  // /workspace/:workspaceId/rererora
  kScoped,        // /w/:workspaceId, /workspace/:workspaceId
  kScopedRouter,  // /w/:workspaceId/rererora-router, and the /workspace twin
};

struct RouteGroup {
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
    case Prefixes::kAgent:
      return kAgentPrefixes;
    case Prefixes::kScoped:
      return kScopedPrefixes;
    case Prefixes::kScopedRouter:
      return kScopedRouterPrefixes;
    case Prefixes::kRoot:
      break;
  }
  return kRootPrefixes;
}

namespace rows {

using enum Proc;

inline constexpr Route kGatewayProxy[] = {
    {"GET", "/api/orvaneproxy/*proxyPath", "gatewayHandler", kOwn,
     kGatewayBody},
    {"POST", "/api/orvaneproxy/*proxyPath", "gatewayHandler", kOwn,
     kGatewayBody},
    {"POST", "/api/orvaneproxyadmin/token", "GatewayToken", kOwn},
};

inline constexpr Route kOther[] = {
    {"GET", "/userAndDeviceInfo", "GetUserAndDeviceInfo", kPlain},
    {"GET", "/dataIndicatorQuery", "DataIndicatorQuery", kPlain},
    {"POST", "/api/other/errEventPush", "ErrEventPush", kPlain},
    {"POST", "/api/other/anaEventPush", "AnaEventPush", kPlain},
};

inline constexpr Route kGlobalRoot[] = {
    {"GET", "/health", "DadorazaHealth", kPlain},
    {"GET", "/status", "Status", kPlain},
    {"GET", "/workspaces", "Workspaces", kPlain},
    {"GET", "/capabilities", "Capabilities", kPlain},
    {"GET", "/global/hub", "DeskGlobalHub", kOwn},
    {"POST", "/global/hub-test", "DeskGlobalHubTest", kPlain},
    {"GET", "/global/packAndUploadAppLog", "PackAndUploadAppLog", kPlain},
    {"GET", "/global/setting/gateway/custom-llm-provider/get",
     "GetGatewayCustomLLMProvider", kPlain},
    {"POST", "/global/setting/gateway/custom-llm-provider/set",
     "SetGatewayCustomLLMProvider", kPlain},
    {"POST", "/global/setting/gateway/custom-llm-provider/remove",
     "RemoveGatewayCustomLLMProvider", kPlain},
    {"POST", "/global/setting/gateway/check-llm-provider", "CheckLLMProvider",
     kPlain},
};

inline constexpr Route kGlobalScoped[] = {
    {"GET", "/health", "DadorazaHealth", kPlain},
    {"GET", "/capabilities", "Capabilities", kPlain},
    {"GET", "/inbox", "ListInbox", kPlain},
    {"POST", "/inbox", "UploadInbox", kPlain, kUploadBody, kWorkspaceFirst},
    {"GET", "/inbox/:inboxId", "DownloadInboxItem", kPlain},
    {"GET", "/audit", "ListWorkspaceAudit", kPlain},
    {"GET", "/workspaces", "Workspaces", kPlain},
};

inline constexpr Route kGlobalAgent[] = {
    {"GET", "/global/health", "Health", kPlain},
    {"GET", "/config", "GetRereroraConfig", kPlain},
    {"PATCH", "/config", "UpdateRereroraConfig", kPlain},
    {"POST", "/guide/personal", "GuidePersonal", kPlain},
};

inline constexpr Route kSessions[] = {
    {"GET", "/task", "ListTask", kPlain},
    {"GET", "/session", "ListSession", kPlain},
    {"POST", "/session", "CreateSession", kPlain},
};

// Below /session/:sessionID, behind the session-directory middleware.
inline constexpr Route kSession[] = {
    {"GET", "", "GetSession", kPlain},
    {"DELETE", "", "DeleteSession", kPlain},
    {"PATCH", "", "UpdateSession", kPlain},
    {"GET", "/message", "GetMessages", kPlain},
    {"GET", "/file", "SessionFiles", kPlain},
    {"GET", "/todo", "GetTodo", kPlain},
    {"POST", "/summarize", "SummarizeSession", kPlain},
    {"POST", "/abort", "AbortSession", kPlain},
    {"POST", "/prompt_async", "PromptAsync", kPlain, kMessageBody},
    {"POST", "/command", "CommandSession", kPlain, kMessageBody},
    {"POST", "/shell", "ShellSession", kPlain},
    {"POST", "/revert", "RevertSession", kPlain},
    {"POST", "/unrevert", "UnrevertSession", kPlain},
};

inline constexpr Route kProvider[] = {
    {"GET", "/provider", "ListProvider", kPlain},
    {"GET", "/provider/auth", "AuthProvider", kPlain},
};
inline constexpr Route kMcp[] = {
    {"GET", "/mcp", "GetMcp", kPlain},
    {"POST", "/mcp/reload", "ReloadMcp", kPlain},
};
inline constexpr Route kLsp[] = {{"GET", "/lsp", "ListLsp", kPlain}};
inline constexpr Route kProject[] = {
    {"GET", "/project", "ListProject", kPlain}};
inline constexpr Route kPermission[] = {
    {"GET", "/permission", "ListPermission", kPlain},
    {"POST", "/permission/:requestID/reply", "ReplyPermission", kPlain},
    {"GET", "/question", "ListQuestion", kPlain},
    {"POST", "/question/:requestID/reply", "ReplyQuestion", kPlain},
    {"POST", "/question/:requestID/reject", "RejectQuestion", kPlain},
};
inline constexpr Route kEvent[] = {
    {"GET", "/event", "SubscribeEvent", kPlain},
    {"GET", "/global/event", "SubscribeGlobalEvent", kPlain},
};
inline constexpr Route kRuntime[] = {
    {"GET", "/agent", "ListAgent", kPlain},
    {"GET", "/command", "ListCommand", kPlain},
};

inline constexpr Route kScheduler[] = {
    {"POST", "/scheduler/job", "CreateSchedulerJob", kEnvelope},
    {"GET", "/scheduler/job", "ListSchedulerJobs", kEnvelope},
    {"GET", "/scheduler/event", "SubscribeSchedulerEvent", kOwn},
    {"GET", "/scheduler/history", "GetSchedulerHistory", kEnvelope},
    {"GET", "/scheduler/job/:jobID", "GetSchedulerJob", kEnvelope},
    {"POST", "/scheduler/job/update", "UpdateSchedulerJob", kEnvelope},
    {"POST", "/scheduler/job/delete", "DeleteSchedulerJob", kEnvelope},
    {"POST", "/scheduler/job/enable", "EnableSchedulerJob", kEnvelope},
    {"POST", "/scheduler/job/disable", "DisableSchedulerJob", kEnvelope},
    {"POST", "/scheduler/job/trigger", "TriggerSchedulerJob", kEnvelope},
    {"GET", "/scheduler/job/:jobID/history", "GetSchedulerJobHistory",
     kEnvelope},
    {"POST", "/scheduler/mcp", "SchedulerMCP", kOwn},
};

inline constexpr Route kChannel[] = {
    {"GET", "/identities/telegram", "ListTelegramIdentities", kPlain},
    {"POST", "/identities/telegram", "UpsertTelegramIdentity", kPlain},
    {"DELETE", "/identities/telegram/:identityId", "DeleteTelegramIdentity",
     kPlain},
    {"GET", "/identities/feishu", "ListFeishuIdentities", kPlain},
    {"POST", "/identities/feishu", "UpsertFeishuIdentity", kPlain},
    {"POST", "/identities/feishu/register", "StartFeishuRegistration", kPlain},
    {"POST", "/identities/feishu/register/poll", "PollFeishuRegistration",
     kPlain},
    {"DELETE", "/identities/feishu/:identityId", "DeleteFeishuIdentity",
     kPlain},
    {"GET", "/identities/quillan", "ListQuillanIdentities", kPlain},
    {"POST", "/identities/quillan", "UpsertQuillanIdentity", kPlain},
    {"DELETE", "/identities/quillan/:identityId", "DeleteQuillanIdentity",
     kPlain},
    {"GET", "/identities/dingtalk", "ListDingtalkIdentities", kPlain},
    {"POST", "/identities/dingtalk", "UpsertDingtalkIdentity", kPlain},
    {"DELETE", "/identities/dingtalk/:identityId", "DeleteDingtalkIdentity",
     kPlain},
    {"GET", "/identities/weixin", "ListWeixinIdentities", kPlain},
    {"POST", "/identities/weixin", "UpsertWeixinIdentity", kPlain},
    {"DELETE", "/identities/weixin/:identityId", "DeleteWeixinIdentity",
     kPlain},
    {"POST", "/identities/weixin/login/start", "StartWeixinLogin", kPlain},
    {"POST", "/identities/weixin/login/poll", "PollWeixinLogin", kPlain},
    {"GET", "/identities/:channel/config", "GetRouterIdentityConfig", kPlain},
    {"GET", "/bindings", "ListRouterBindings", kPlain},
    {"POST", "/bindings", "UpsertRouterBinding", kPlain},
};

inline constexpr Route kSkillScoped[] = {
    {"GET", "/skills", "ListSkill", kSkill},
    {"GET", "/skills/:name", "GetSkill", kSkill},
    {"GET", "/skills/:name/file", "GetSkillFile", kSkill},
    {"GET", "/skills/:name/download", "DownloadSkill", kSkill},
    {"POST", "/skills/:name/enable", "EnableSkill", kSkill},
    {"POST", "/skills/:name/disable", "DisableSkill", kSkill},
    {"POST", "/skills/:name/security/retry", "RetrySkillSecurity", kSkill},
    {"POST", "/skills/import/local", "ImportLocalSkill", kSkill, kUploadBody},
    {"POST", "/skills/import/url", "ImportURLSkill", kSkill},
    {"POST", "/skills/import/square", "ImportSkillFromSquare", kSkill},
    {"DELETE", "/skills/:name", "DeleteSkill", kSkill},
    {"POST", "/skills/square/list", "ListSquareSkill", kPlain},
    {"GET", "/skills/square/detail", "GetSquareSkill", kPlain},
    {"GET", "/skills/square/label", "GetLabelList", kPlain},
    {"POST", "/skills/square/file", "GetSquareSkillFile", kPlain},
    {"GET", "/skills/square/artifact", "GetSquareSkillArtifact", kPlain},
};
inline constexpr Route kSkillRoot[] = {
    {"POST", "/skills/refresh", "RefreshSkill", kPlain},
};

inline constexpr Route kLLM[] = {
    {"POST", "/chat/completions", "ChatCompletions", kOwn, kMessageBody},
};

inline constexpr Route kMemory[] = {
    {"GET", "/memory/list/self", "ListMemoryFileContent", kPlain},
    {"POST", "/memory/save", "SaveMemoryFile", kPlain, kMessageBody},
};

inline constexpr Route kCLI[] = {
    {"POST", "/registration_async", "CLIRegistrationAsync", kOwn},
    {"POST", "/close", "CLIClose", kOwn},
};

inline constexpr Route kSandbox[] = {
    {"GET", "/sandbox/*sandboxPath", "SandboxProxy", kOwn, kRelayed},
    {"POST", "/sandbox/*sandboxPath", "SandboxProxy", kOwn, kRelayed},
    {"PUT", "/sandbox/*sandboxPath", "SandboxProxy", kOwn, kRelayed},
    {"PATCH", "/sandbox/*sandboxPath", "SandboxProxy", kOwn, kRelayed},
    {"DELETE", "/sandbox/*sandboxPath", "SandboxProxy", kOwn, kRelayed},
    {"GET", "/browser/*browserPath", "BrowserProxy", kOwn, kRelayed},
    {"POST", "/browser/*browserPath", "BrowserProxy", kOwn, kRelayed},
    {"PUT", "/browser/*browserPath", "BrowserProxy", kOwn, kRelayed},
    {"PATCH", "/browser/*browserPath", "BrowserProxy", kOwn, kRelayed},
    {"DELETE", "/browser/*browserPath", "BrowserProxy", kOwn, kRelayed},
};

inline constexpr Route kShareScoped[] = {
    {"POST", "/share/upload", "UploadShareFile", kPlain, kUploadBody},
    {"POST", "/share/upload-json", "UploadShareJSON", kPlain,
     kShareSnapshotBody},
};
inline constexpr Route kShareRoot[] = {
    {"GET", "/credential", "GetShareCredentialDebug", kPlain},
    {"POST", "/create", "CreateShare", kPlain},
    {"GET", "/query", "QueryShare", kPlain},
};

}  // namespace rows

// The groups in registration order.
inline constexpr RouteGroup kRouteGroups[] = {
    {Prefixes::kRoot, "", false, rows::kGatewayProxy},
    {Prefixes::kRoot, "", false, rows::kOther},
    {Prefixes::kRoot, "", false, rows::kGlobalRoot},
    {Prefixes::kAgent, "", false, rows::kGlobalAgent},
    {Prefixes::kScoped, "", false, rows::kGlobalScoped},
    {Prefixes::kAgent, "", false, rows::kSessions},
    {Prefixes::kAgent, "/session/:sessionID", true, rows::kSession},
    {Prefixes::kAgent, "", false, rows::kProvider},
    {Prefixes::kAgent, "", false, rows::kMcp},
    {Prefixes::kAgent, "", false, rows::kLsp},
    {Prefixes::kAgent, "", false, rows::kProject},
    {Prefixes::kAgent, "", false, rows::kPermission},
    {Prefixes::kAgent, "", false, rows::kEvent},
    {Prefixes::kAgent, "", false, rows::kRuntime},
    {Prefixes::kAgent, "", false, rows::kScheduler},
    {Prefixes::kScopedRouter, "", false, rows::kChannel},
    {Prefixes::kScoped, "", false, rows::kSkillScoped},
    {Prefixes::kRoot, "", false, rows::kSkillRoot},
    {Prefixes::kRoot, "/qhx/v1", false, rows::kLLM},
    {Prefixes::kRoot, "", false, rows::kMemory},
    {Prefixes::kAgent, "/cli", false, rows::kCLI},
    {Prefixes::kAgent, "", false, rows::kSandbox},
    {Prefixes::kScoped, "", false, rows::kShareScoped},
    {Prefixes::kRoot, "/api/kestov/share", false, rows::kShareRoot},
};

// Handlers that no row names but a row's handler hands requests to
// (gatewayHandler picks one of them by path).
inline constexpr Route kDelegateHandlers[] = {
    {"", "", "GatewayLLM", Proc::kOwn},
    {"", "", "GatewaySkill", Proc::kOwn},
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
    return r.proc == Proc::kOwn ? HandlerKind::kOwn : HandlerKind::kProcessed;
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
