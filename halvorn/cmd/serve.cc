#include "halvorn/cmd/serve.h"

#include <filesystem>
#include <utility>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::cmd {

namespace webservice = apis::webservice;

base::Status RegisterRoutes(const base::Context& ctx) {
  const auto& web = cfg::AppCfg().Web;
  webservice::Configure(
      {.Host = web.Host,
       .Port = web.Port,
       .RunMode = web.RunMode,
       .BodySpillDiskDir = (std::filesystem::path(infra::appdb::DatabaseDir(
                                mods::WorkspaceDefaultPath())) /
                            "request-bodies")
                               .string()});
  auto engine = webservice::MainEngine();
  if (!engine) {
    return base::Fail(base::WrapAs(engine.error(), engine.error().message(),
                                   &kEngineConfigError));
  }
  return apis::Startup();
}

base::Status Serve(const base::Context& ctx,
                   std::function<void()> on_listening) {
  auto st = webservice::startWebservice(ctx, std::move(on_listening));
  if (!st && st.error().Is(webservice::kServerClosed)) return {};
  return st;
}

void StopServing(const base::Context& ctx) { webservice::Shutdown(ctx); }

}  // namespace halvorn::cmd
