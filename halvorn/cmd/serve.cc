/*
 * Runs the web engine for the program: the engine is configured before it is fetched and routes
 * are added, serving blocks on a cancellable child of the caller's context, and stopping cancels
 * that child and then shuts the engine down. A mutex guards the stop flag and the cancel function.
 * The flag is never cleared, so once stopped, Serve returns success at once.
 */
#include "halvorn/cmd/serve.h"

#include <filesystem>
#include <mutex>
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
  // Large bodies spill beside the database: with XDG_DATA_HOME=/data that is
  // /data/halvorn/request-bodies.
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

namespace {
// A stop may come (a signal) before or while serving starts: it ends the
// serving context, which the start looks at once the server is reachable.
std::mutex g_serving_mu;
bool g_stopped = false;
base::CancelFunc g_stop_serving;
}  // namespace

base::Status Serve(const base::Context& ctx,
                   std::function<void()> on_listening) {
  auto [serving, stop] = base::Context::WithCancel(ctx);
  {
    // Test and store share one lock, so a stop either has set the flag already or finds the
    // function to call.
    std::lock_guard lock(g_serving_mu);
    if (g_stopped) return {};
    g_stop_serving = stop;
  }
  auto st = webservice::startWebservice(serving, std::move(on_listening));
  if (!st && st.error().Is(webservice::kServerClosed)) return {};
  return st;
}

void StopServing(const base::Context& ctx) {
  {
    std::lock_guard lock(g_serving_mu);
    g_stopped = true;
    if (g_stop_serving) g_stop_serving();
  }
  webservice::Shutdown(ctx);
}

}  // namespace halvorn::cmd
