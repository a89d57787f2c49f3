/*
 * Joins handler functions to the route table by name, then puts the finished table on the
 * process-wide engine. Startup drives it: it takes the engine, reads the web settings once, gives
 * them to both the hub and the caller check, fills the default registry and finally registers the
 * routes against that registry. The link between a route row and its function is a string, so a
 * name bound here has to match the name in the table exactly. Order matters twice: the hub reads
 * the options before they are moved away, and the binding comes before the registration.
 */
#include "halvorn/apis/apis.h"

#include "halvorn/apis/handler/agent/agent.h"
#include "halvorn/apis/handler/audit.h"
#include "halvorn/apis/handler/channel/channel.h"
#include "halvorn/apis/handler/cli/cli.h"
#include "halvorn/apis/handler/console/console.h"
#include "halvorn/apis/handler/desk.h"
#include "halvorn/apis/handler/eventpush/handlers.h"
#include "halvorn/apis/handler/gateway/gateway.h"
#include "halvorn/apis/handler/health.h"
#include "halvorn/apis/handler/hub.h"
#include "halvorn/apis/handler/inbox.h"
#include "halvorn/apis/handler/memory.h"
#include "halvorn/apis/handler/scheduler/event.h"
#include "halvorn/apis/handler/scheduler/jobs.h"
#include "halvorn/apis/handler/scheduler/mcp.h"
#include "halvorn/apis/handler/session/session.h"
#include "halvorn/apis/handler/settings.h"
#include "halvorn/apis/handler/share.h"
#include "halvorn/apis/handler/skill/skill.h"
#include "halvorn/apis/handler/status.h"
#include "halvorn/apis/router/kestov/kestov.h"
#include "halvorn/apis/router/table.h"
#include "halvorn/apis/service/share/share.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/rererora/rererora.h"

namespace halvorn::apis {

// The snapshot route reads exactly what its handler may read.
static_assert(router::kShareSnapshotBody.limit ==
              uint64_t(service::share::kMaxShareJSONSize) + 1);

// The function's return type decides which kind of binding it is: one returning an API result goes
// through a processor that shapes the answer, one returning void writes the answer itself. The
// kind has to agree with what the table says of that name, and a name may be bound once; Bind ends
// the process on either mistake, so a wrong line here shows at start-up and not on a request.
void BindHandlers(router::Registry& r) {
  // Built from the registry because this handler passes calls on to other bound names, chosen by
  // path: /v1/chat/completions goes to GatewayLLM, while /v1/models goes to GatewaySkill.
  r.Bind("gatewayHandler", router::kestov::GatewayHandlerFor(r));
  r.Bind("DadorazaHealth", handler::DadorazaHealth);
  r.Bind("Status", handler::Status);
  r.Bind("Workspaces", handler::Workspaces);
  r.Bind("Capabilities", handler::Capabilities);
  r.Bind("ListInbox", handler::ListInbox);
  r.Bind("UploadInbox", handler::UploadInbox);
  r.Bind("DownloadInboxItem", handler::DownloadInboxItem);
  r.Bind("ListWorkspaceAudit", handler::ListWorkspaceAudit);
  r.Bind("ListMemoryFileContent", handler::ListMemoryFileContent);
  r.Bind("SaveMemoryFile", handler::SaveMemoryFile);
  r.Bind("DeskGlobalHub", handler::DeskGlobalHub);
  r.Bind("DeskGlobalHubTest", handler::DeskGlobalHubTest);
  r.Bind("GetGatewayCustomLLMProvider", handler::GetGatewayCustomLLMProvider);
  r.Bind("SetGatewayCustomLLMProvider", handler::SetGatewayCustomLLMProvider);
  r.Bind("RemoveGatewayCustomLLMProvider",
         handler::RemoveGatewayCustomLLMProvider);
  r.Bind("CheckLLMProvider", handler::CheckLLMProvider);
  r.Bind("GatewayLLM", handler::gateway::GatewayLLM);
  r.Bind("GatewaySkill", handler::gateway::GatewaySkill);
  r.Bind("GatewayToken", handler::gateway::GatewayToken);
  r.Bind("GetUserAndDeviceInfo", handler::console::GetUserAndDeviceInfo);
  r.Bind("DataIndicatorQuery", handler::console::DataIndicatorQuery);
  r.Bind("ChatCompletions", handler::gateway::ChatCompletions);
  r.Bind("ErrEventPush", handler::eventpush::ErrEventPush);
  r.Bind("AnaEventPush", handler::eventpush::AnaEventPush);
  r.Bind("ListTask", handler::session::ListTask);
  r.Bind("ListSession", handler::session::ListSession);
  r.Bind("CreateSession", handler::session::CreateSession);
  r.Bind("GetSession", handler::session::GetSession);
  r.Bind("DeleteSession", handler::session::DeleteSession);
  r.Bind("UpdateSession", handler::session::UpdateSession);
  r.Bind("GetMessages", handler::session::GetMessages);
  r.Bind("SessionFiles", handler::session::SessionFiles);
  r.Bind("GetTodo", handler::session::GetTodo);
  r.Bind("SummarizeSession", handler::session::SummarizeSession);
  r.Bind("AbortSession", handler::session::AbortSession);
  r.Bind("PromptAsync", handler::session::PromptAsync);
  r.Bind("CommandSession", handler::session::CommandSession);
  r.Bind("ShellSession", handler::session::ShellSession);
  r.Bind("RevertSession", handler::session::RevertSession);
  r.Bind("UnrevertSession", handler::session::UnrevertSession);
  r.Bind("SubscribeEvent", handler::session::SubscribeEvent);
  r.Bind("SubscribeGlobalEvent", handler::session::SubscribeGlobalEvent);
  r.Bind("CreateSchedulerJob", handler::scheduler::CreateSchedulerJob);
  r.Bind("ListSchedulerJobs", handler::scheduler::ListSchedulerJobs);
  r.Bind("SubscribeSchedulerEvent",
         handler::scheduler::SubscribeSchedulerEvent);
  r.Bind("GetSchedulerHistory", handler::scheduler::GetSchedulerHistory);
  r.Bind("GetSchedulerJob", handler::scheduler::GetSchedulerJob);
  r.Bind("UpdateSchedulerJob", handler::scheduler::UpdateSchedulerJob);
  r.Bind("DeleteSchedulerJob", handler::scheduler::DeleteSchedulerJob);
  r.Bind("EnableSchedulerJob", handler::scheduler::EnableSchedulerJob);
  r.Bind("DisableSchedulerJob", handler::scheduler::DisableSchedulerJob);
  r.Bind("TriggerSchedulerJob", handler::scheduler::TriggerSchedulerJob);
  r.Bind("GetSchedulerJobHistory", handler::scheduler::GetSchedulerJobHistory);
  r.Bind("CLIRegistrationAsync", handler::cli::CLIRegistrationAsync);
  r.Bind("CLIClose", handler::cli::CLIClose);
  r.Bind("ListPermission", handler::agent::ListPermission);
  r.Bind("ReplyPermission", handler::agent::ReplyPermission);
  r.Bind("ListQuestion", handler::agent::ListQuestion);
  r.Bind("ReplyQuestion", handler::agent::ReplyQuestion);
  r.Bind("RejectQuestion", handler::agent::RejectQuestion);
  r.Bind("ListProvider", handler::agent::ListProvider);
  r.Bind("AuthProvider", handler::agent::AuthProvider);
  r.Bind("ListAgent", handler::agent::ListAgent);
  r.Bind("ListCommand", handler::agent::ListCommand);
  r.Bind("ListProject", handler::agent::ListProject);
  r.Bind("ListLsp", handler::agent::ListLsp);
  // Names share one flat space whatever namespace the function lives in, so plain "Health" is the
  // agent one and the handler bound near the top needs its longer name.
  r.Bind("Health", handler::agent::Health);
  r.Bind("GetRereroraConfig", handler::agent::GetRereroraConfig);
  r.Bind("UpdateRereroraConfig", handler::agent::UpdateRereroraConfig);
  r.Bind("GuidePersonal", handler::agent::GuidePersonal);
  r.Bind("GetMcp", handler::agent::GetMcp);
  r.Bind("ReloadMcp", handler::agent::ReloadMcp);
  // A handler that writes its own answer; changing it to return an API result would make this Bind
  // end the process.
  r.Bind("SandboxProxy", handler::agent::SandboxProxy);
  r.Bind("BrowserProxy", handler::agent::BrowserProxy);
  r.Bind("PackAndUploadAppLog", handler::PackAndUploadAppLog);
  r.Bind("UploadShareFile", handler::UploadShareFile);
  r.Bind("UploadShareJSON", handler::UploadShareJSON);
  r.Bind("GetShareCredentialDebug", handler::GetShareCredentialDebug);
  r.Bind("CreateShare", handler::CreateShare);
  r.Bind("QueryShare", handler::QueryShare);
  r.Bind("SchedulerMCP", handler::scheduler::SchedulerMCP);
  r.Bind("ListTelegramIdentities", handler::channel::ListTelegramIdentities);
  r.Bind("UpsertTelegramIdentity", handler::channel::UpsertTelegramIdentity);
  r.Bind("DeleteTelegramIdentity", handler::channel::DeleteTelegramIdentity);
  r.Bind("ListFeishuIdentities", handler::channel::ListFeishuIdentities);
  r.Bind("UpsertFeishuIdentity", handler::channel::UpsertFeishuIdentity);
  r.Bind("StartFeishuRegistration", handler::channel::StartFeishuRegistration);
  r.Bind("PollFeishuRegistration", handler::channel::PollFeishuRegistration);
  r.Bind("DeleteFeishuIdentity", handler::channel::DeleteFeishuIdentity);
  r.Bind("ListQuillanIdentities", handler::channel::ListQuillanIdentities);
  r.Bind("UpsertQuillanIdentity", handler::channel::UpsertQuillanIdentity);
  r.Bind("DeleteQuillanIdentity", handler::channel::DeleteQuillanIdentity);
  r.Bind("ListDingtalkIdentities", handler::channel::ListDingtalkIdentities);
  r.Bind("UpsertDingtalkIdentity", handler::channel::UpsertDingtalkIdentity);
  r.Bind("DeleteDingtalkIdentity", handler::channel::DeleteDingtalkIdentity);
  r.Bind("ListWeixinIdentities", handler::channel::ListWeixinIdentities);
  r.Bind("UpsertWeixinIdentity", handler::channel::UpsertWeixinIdentity);
  r.Bind("DeleteWeixinIdentity", handler::channel::DeleteWeixinIdentity);
  r.Bind("StartWeixinLogin", handler::channel::StartWeixinLogin);
  r.Bind("PollWeixinLogin", handler::channel::PollWeixinLogin);
  r.Bind("GetRouterIdentityConfig", handler::channel::GetRouterIdentityConfig);
  r.Bind("ListRouterBindings", handler::channel::ListRouterBindings);
  r.Bind("UpsertRouterBinding", handler::channel::UpsertRouterBinding);
  r.Bind("ListSkill", handler::skill::ListSkill);
  r.Bind("GetSkill", handler::skill::GetSkill);
  r.Bind("GetSkillFile", handler::skill::GetSkillFile);
  r.Bind("DownloadSkill", handler::skill::DownloadSkill);
  r.Bind("EnableSkill", handler::skill::EnableSkill);
  r.Bind("DisableSkill", handler::skill::DisableSkill);
  r.Bind("RetrySkillSecurity", handler::skill::RetrySkillSecurity);
  r.Bind("ImportLocalSkill", handler::skill::ImportLocalSkill);
  r.Bind("ImportURLSkill", handler::skill::ImportURLSkill);
  r.Bind("ImportSkillFromSquare", handler::skill::ImportSkillFromSquare);
  r.Bind("DeleteSkill", handler::skill::DeleteSkill);
  r.Bind("ListSquareSkill", handler::skill::ListSquareSkill);
  r.Bind("GetSquareSkill", handler::skill::GetSquareSkill);
  r.Bind("GetLabelList", handler::skill::GetLabelList);
  r.Bind("GetSquareSkillFile", handler::skill::GetSquareSkillFile);
  r.Bind("GetSquareSkillArtifact", handler::skill::GetSquareSkillArtifact);
  r.Bind("RefreshSkill", handler::skill::RefreshSkill);
}

// Fills in just the two configured fields. The list of paths with their own origin rule keeps its
// default here and is extended in UseCallerCheck.
router::CorsOptions CorsOptionsFromConfig() {
  const auto& web = cfg::AppCfg().Web;
  return {.allowed_origins = web.AllowOrigins, .listen_host = web.Host};
}

// Takes the options by value because it adds to them before handing them on. It may run before or
// after other middleware is added with Use, since it goes to the front either way; its callers run
// it before they register routes.
void UseCallerCheck(webservice::Engine& engine, router::CorsOptions options) {
  // The hub's handshake takes, besides the listed origins, the request's
  // own host and port, as its upgrader's check says.
  options.own_origin_check.push_back("/global/hub");
  // UseFirst rather than Use: with Use, a log middleware added earlier would run ahead of the
  // check and could read the body of a request about to be refused.
  engine.UseFirst(router::CorsMiddleware(std::move(options)));
}

// A second call would bind the same names again in the default registry, which ends the process
// instead of returning an error.
base::Status Startup() {
  TRY(webservice::Engine * engine, webservice::MainEngine());
  router::CorsOptions cors = CorsOptionsFromConfig();
  // The hub's own handshake check accepts the same interface origins.
  handler::SetHubAllowedOrigins(cors.allowed_origins, cors.listen_host);
  UseCallerCheck(*engine, std::move(cors));
  router::Registry& registry = router::DefaultRegistry();
  BindHandlers(registry);
  // The routes work from this registry by pointer. The session directory lookup runs once for each
  // request whose pattern holds /session/:sessionID, and the workspace check lets rows that ask
  // for it turn away an unknown workspace before the request body is read.
  router::RegisterRoutes(
      *engine, {.registry = &registry,
                .session_directory = clients::rererora::LookupSessionDirectory,
                .workspace_first = router::RefuseUnknownWorkspace});
  // Success. The one error returned from here is the engine's, passed up by TRY above.
  return {};
}

}  // namespace halvorn::apis
