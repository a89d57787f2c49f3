#include "halvorn/apis/apis.h"

#include "halvorn/apis/handler/console/console.h"
#include "halvorn/apis/handler/health.h"
#include "halvorn/apis/handler/hub.h"
#include "halvorn/apis/handler/inbox.h"
#include "halvorn/apis/handler/settings.h"
#include "halvorn/apis/router/kestov/kestov.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/mods/eventpush/handlers.h"

namespace halvorn::apis {

void BindHandlers(router::Registry& r) {
  r.Bind("gatewayHandler", router::kestov::GatewayHandlerFor(r));
  r.Bind("DadorazaHealth", handler::DadorazaHealth);
  r.Bind("Workspaces", handler::Workspaces);
  r.Bind("ListInbox", handler::ListInbox);
  r.Bind("UploadInbox", handler::UploadInbox);
  r.Bind("DownloadInboxItem", handler::DownloadInboxItem);
  r.Bind("DeskGlobalHub", handler::DeskGlobalHub);
  r.Bind("DeskGlobalHubTest", handler::DeskGlobalHubTest);
  r.Bind("GetGatewayCustomLLMProvider", handler::GetGatewayCustomLLMProvider);
  r.Bind("SetGatewayCustomLLMProvider", handler::SetGatewayCustomLLMProvider);
  r.Bind("RemoveGatewayCustomLLMProvider",
         handler::RemoveGatewayCustomLLMProvider);
  r.Bind("GatewayToken", handler::console::GatewayToken);
  r.Bind("GetUserAndDeviceInfo", handler::console::GetUserAndDeviceInfo);
  r.Bind("DataIndicatorQuery", handler::console::DataIndicatorQuery);
  r.Bind("ChatCompletions", handler::console::ChatCompletions);
  r.Bind("ErrEventPush", mods::eventpush::ErrEventPush);
  r.Bind("AnaEventPush", mods::eventpush::AnaEventPush);
}

void RegisterRoutes(webservice::RouterGroup& root, const router::Wiring& w) {
  router::kestov::RegisterGatewayProxyApi(root, w);
  router::kestov::RegisterOtherFEApi(root, w);
  router::RegisterGlobalFEApi(root, w);
  router::RegisterSessionFEApi(root, w);
  router::RegisterProviderFEApi(root, w);
  router::RegisterMcpFEApi(root, w);
  router::RegisterLspFEApi(root, w);
  router::RegisterProjectFEApi(root, w);
  router::RegisterPermissionFEApi(root, w);
  router::RegisterEventFEApi(root, w);
  router::RegisterRuntimeFEApi(root, w);
  router::RegisterSchedulerFEApi(root, w);
  router::RegisterChannelFEApi(root, w);
  router::RegisterSkillFEApi(root, w);
  router::RegisterLLMApi(root, w);
  router::RegisterMemoryFEApi(root, w);
  router::RegisterCLIFEApi(root, w);
  router::RegisterSandboxFEApi(root, w);
  router::RegisterShareFEApi(root, w);
}

router::CorsOptions CorsOptionsFromConfig() {
  const auto& web = cfg::AppCfg().Web;
  return {.allowed_origins = web.AllowOrigins, .listen_host = web.Host};
}

void UseCallerCheck(webservice::Engine& engine, router::CorsOptions options) {
  engine.UseFirst(router::CorsMiddleware(std::move(options)));
}

base::Status Startup() {
  TRY(webservice::Engine * engine, webservice::MainEngine());
  router::CorsOptions cors = CorsOptionsFromConfig();
  // The hub's own handshake check accepts the same interface origins.
  handler::SetHubAllowedOrigins(cors.allowed_origins);
  UseCallerCheck(*engine, std::move(cors));
  router::Registry& registry = router::DefaultRegistry();
  BindHandlers(registry);
  RegisterRoutes(*engine, {.registry = &registry,
                           .session_directory =
                               clients::rererora::LookupSessionDirectory});
  return {};
}

}  // namespace halvorn::apis
