#include "halvorn/cmd/app.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/curl/curl.h"
#include "base/curl/loader.h"
#include "base/file_lock.h"
#include "base/flags.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/thread.h"
#include "halvorn/apis/service/skill/skill.h"
#include "halvorn/apis/webservice/server.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"
#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/cmd/serve.h"
#include "halvorn/cmd/signals.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/infra/build/build.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/infra/marrowin/marrowin.h"
#include "halvorn/mods/cli/cli.h"
#include "halvorn/mods/eventpush/eventpush.h"
#include "halvorn/mods/mcp/mcp.h"
#include "halvorn/mods/openc/openc.h"
#include "halvorn/mods/pref/pref.h"
#include "halvorn/mods/session/files.h"
#include "halvorn/mods/skill/roots.h"
#include "halvorn/mods/statistics/device.h"
#include "halvorn/mods/statistics/stats.h"
#include "halvorn/mods/ttft/ttft.h"
#include "halvorn/mods/workspace.h"
#include "halvorn/notify/notify.h"
#include "halvorn/notify/observer.h"
#include "halvorn/scheduler/cron.h"
#include "halvorn/scheduler/scheduler.h"
#include "tallix/pkg/h/h.h"

namespace halvorn::cmd {
namespace {

namespace build = infra::build;
namespace dlog = infra::dlog;
using namespace std::chrono_literals;

const std::string kRule(64, '=');

struct Flags {
  std::string config_path;
  std::string host;
  int64_t port = 0;
  std::string user_id;
  std::string base_url;
  std::string router_url;
  std::string router_config_path;
  std::string workspace_path;
  std::string log_level;
  std::string log_dir;
  bool log_stdout = true;
  int64_t proxy_port = 0;
  std::string proxy_target_domain;
  std::string desk_gateway_domain;
};

void DefineFlags(base::FlagSet& fs, Flags& f) {
  fs.String("c", &f.config_path, "etc/halvorn.yaml", "config file path");
  fs.String("hostname", &f.host, "127.0.0.1", "hostname");
  fs.Int("port", &f.port, 8980, "port");
  fs.String("user-id", &f.user_id, "global", "userId");
  fs.String("rererora-base-url", &f.base_url, "http://127.0.0.1:4096",
            "rererora base url");
  fs.String("rererora-router-url", &f.router_url, "http://127.0.0.1:3005",
            "rererora router base url");
  fs.String("rererora-router-config-path", &f.router_config_path, "",
            "rererora router config file path");
  fs.String("rererora-workspace-path", &f.workspace_path, "",
            "rererora default workspace path");
  fs.String("log-level", &f.log_level, "info", "log level");
  fs.String("log-dir", &f.log_dir, "./log", "log dir");
  fs.Bool("log-stdout", &f.log_stdout, true, "log stdout");
  fs.Int("proxy-port", &f.proxy_port, 20880, "proxy port");
  fs.String("proxy-target-domain", &f.proxy_target_domain,
            cfg::DefaultConsoleOrigin(), "proxy target domain");
  fs.String("desk-gateway-domain", &f.desk_gateway_domain, "",
            "desk gateway domain");
}

// Every flag is handed over, given or default; the gateway domain only
// applies when not empty, which cfg::Startup decides. The console origin's
// default gives way to $KESTOV_TREVIK_CONSOLE_API_DOMAIN.
cfg::StartupOptions ToOptions(const base::FlagSet& fs, const Flags& f) {
  cfg::StartupOptions o;
  o.host = f.host;
  o.port = f.port;
  o.rererora_base_url = f.base_url;
  o.router_url = f.router_url;
  o.router_config_path = f.router_config_path;
  o.workspace_path = f.workspace_path;
  o.log_level = f.log_level;
  o.log_dir = f.log_dir;
  o.log_to_std = f.log_stdout;
  o.proxy_port = f.proxy_port;
  if (fs.IsSet("proxy-target-domain")) {
    o.console_origin = f.proxy_target_domain;
  } else {
    o.console_origin_default = f.proxy_target_domain;
  }
  o.user_id = f.user_id;
  o.desk_gateway_domain = f.desk_gateway_domain;
  return o;
}

// A configuration file that is not there is no error (the defaults apply),
// but one the user named must not go unread without a word.
void NoteMissingConfig(const base::FlagSet& fs, const std::string& path) {
  std::error_code ec;
  if (!fs.IsSet("c") || std::filesystem::exists(path, ec)) return;
  const std::string why =
      ec ? "cannot be reached: " + ec.message() : std::string("does not exist");
  std::fprintf(stderr,
               "halvorn: config file %s %s; going on with the defaults, "
               "flags and environment\n",
               path.c_str(), why.c_str());
}

// Clients know nothing of the configuration or of the modules: they get
// what they need here, before anything calls them.
void WireClients() {
  const cfg::Cfg& c = cfg::AppCfg();
  clients::proxy::SetProxyClientOptions(
      {.proxy_host = fmt::format("127.0.0.1:{}", c.ProxyPort),
       .target_domain = c.ProxyTargetDomain});
  clients::proxy::SetErrEventSink(
      [](const base::Context& ctx, const std::string& tp,
         const std::string& sub_type, const std::string& msg) {
        // Pushed on a task of its own; the outcome does not concern the call.
        (void)mods::eventpush::PushErrEvent(ctx, tp, sub_type, msg);
      });
  infra::marrowin::SetDefaultPersistence(
      [] { return mods::pref::IsVarnelInternalUserEverDetected(); },
      [] { return mods::pref::SetVarnelInternalUserEverDetected(); });
}

enum class OnFailure { kFatal, kWarn, kIgnore };

// One row of the start-up order. `start` stays empty for a module that this
// build does not have yet; the row keeps its place in the order.
struct ModuleStep {
  const char* name;
  OnFailure on_failure;
  const char* message;  // logged with the error; empty: the module logs
  std::function<base::Status(const base::Context&)> start;
};

// The folders whose stored state the start-up steps change (the workspace,
// the data folder with the local store, the preferences' folder), each
// locked for the process's life before any step runs: a second Halvorn on
// the same folders finds them in use and changes nothing. Fails naming the
// first folder in use; a folder that cannot be made or opened is left to
// the steps that use it, which say so.
base::Result<std::vector<base::Fd>> LockFolders() {
  const std::string workspace = mods::WorkspaceDefaultPath();
  std::vector<std::filesystem::path> dirs;
  for (std::filesystem::path dir :
       {std::filesystem::path(workspace),
        std::filesystem::path(infra::appdb::DatabaseDir(workspace)),
        mods::pref::PrefsFilePath().parent_path()}) {
    if (dir.empty()) continue;
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(dir, ec);
    if (!ec) dir = std::move(real);
    // One lock a folder: a second one on the same folder would fail.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
      dirs.push_back(std::move(dir));
  }
  std::vector<base::Fd> locks;
  for (const auto& dir : dirs) {
    auto lock = base::LockDirectory(dir);
    if (lock) {
      locks.push_back(std::move(*lock));
    } else if (lock.error().Is(base::kLockedByOther)) {
      return std::unexpected(std::move(lock).error());
    }
  }
  return locks;
}

class App {
 public:
  App() { std::tie(ctx_, cancel_) = base::Context::WithCancel({}); }

  const base::Context& ctx() const { return ctx_; }
  // After a failed start: the modules' work is cancelled first, not waited
  // for as at a shutdown, then joined before the process exits.
  void StopAfterFailedStart(const base::Context& ctx) {
    cancel_();
    StopModules(ctx);
  }

  // The fixed start-up order of the modules.
  std::vector<ModuleStep> Modules() {
    return {
        {"preferences", OnFailure::kFatal, "", mods::pref::Startup},
        {"event push", OnFailure::kFatal, "", mods::eventpush::Startup},
        {"first-token timing", OnFailure::kIgnore, "",
         [](const base::Context& c) -> base::Status {
           mods::ttft::Startup(c);
           return {};
         }},
        {"local store", OnFailure::kFatal, "direduz db startup error: {}",
         [](const base::Context& c) {
           return infra::appdb::Startup(
               c, infra::appdb::DatabaseDir(mods::WorkspaceDefaultPath()));
         }},
        {"notify client", OnFailure::kIgnore, "",
         [this](const base::Context& c) -> base::Status {
           sender_ = notify::NewClientFromEnv();
           if (!sender_->Enabled()) {
             dlog::APP(c).Info(fmt::format(
                 "notifications disabled: notify bridge not configured "
                 "(missing {})",
                 notify::MissingBridgeSettings()));
           }
           return {};
         }},
        {"skills", OnFailure::kFatal, "skill startup failed: {}",
         [this](const base::Context& c) {
           return apis::service::skill::Startup(c, sender_);
         }},
        {"agent client", OnFailure::kFatal, "rererora startup error: {}",
         [](const base::Context& c) {
           return clients::rererora::Startup(
               c, {.BaseURL = cfg::AppCfg().RereroraBaseURL,
                   .Directory = mods::WorkspaceDefaultPath(),
                   .DeviceID = mods::statistics::GetOrCreateDeviceID,
                   .AccountID = cfg::AppCfg().VarnelUserID});
         }},
        {"agent configuration patch", OnFailure::kWarn, "openc init failed: {}",
         mods::openc::Startup},
        {"scheduler", OnFailure::kWarn, "scheduler init skipped: {}",
         [this](const base::Context& c) -> base::Status {
           TRY(auto s,
               scheduler::New(mods::WorkspaceDefaultPath(),
                              clients::rererora::RereroraClient(), sender_,
                              cfg::AppCfg().RereroraRouterURL));
           // Without a started scheduler the routes answer "not ready".
           if (auto st = s->Start(); !st) {
             dlog::APP(c).Warn(fmt::format("scheduler startup skipped: {}",
                                           st.error().message()));
             return {};
           }
           scheduler_ = s;
           scheduler::SetDefault(s);
           return {};
         }},
        {"notify observer", OnFailure::kWarn,
         "notify observer startup skipped: {}",
         [this](const base::Context& c) -> base::Status {
           observer_ = notify::NewObserver(clients::rererora::RereroraClient(),
                                           sender_);
           auto st = observer_->Start(c);
           if (!st) observer_.reset();
           return st;
         }},
        {"usage statistics", OnFailure::kIgnore, "",
         [](const base::Context& c) {
           mods::statistics::SetReporter(
               clients::cloudconsole::ReportUserStsInfo);
           return mods::statistics::Startup(c, cfg::AppCfg().VarnelUserID);
         }},
        {"MCP configuration sync", OnFailure::kIgnore, "", mods::mcp::Startup},
        {"CLI credential sync", OnFailure::kIgnore, "", mods::cli::Startup},
    };
  }

  base::Status ModuleStartup(const base::Context& ctx) {
    for (auto& step : Modules()) {
      if (!step.start) continue;
      auto st = step.start(ctx);
      if (st) continue;
      const std::string& text = st.error().message();
      switch (step.on_failure) {
        case OnFailure::kFatal:
          if (*step.message) {
            dlog::APP(ctx).Error(fmt::format(fmt::runtime(step.message), text));
          }
          return st;
        case OnFailure::kWarn:
          dlog::APP(ctx).Warn(fmt::format(fmt::runtime(step.message), text));
          break;
        case OnFailure::kIgnore:
          break;
      }
    }
    return {};
  }

  base::Status AppStartup(const base::Context& ctx) {
    TRY_STATUS(RegisterRoutes(ctx));
    return ModuleStartup(ctx);
  }

  // Never fails; every step is bounded in time.
  void AppShutdown(const base::Context& ctx) {
    dlog::APP(ctx).Info("App is shutting down...");
    StopServing(ctx);                    // 3 s for requests in progress
    mods::statistics::ReportStats(ctx);  // <= 10 s (the console call's limit)
    StopModules(ctx, 1s);
  }

  // Ends the modules' background work and waits for it; after a failed start
  // too, so that no task outlives the objects it uses at the process's exit.
  // `linger`: how long after the cancel the shutdown still takes at least.
  void StopModules(const base::Context& ctx,
                   std::chrono::milliseconds linger = {}) {
    if (scheduler_) {  // waits at most 30 s for running jobs
      if (auto st = scheduler_->Stop(); !st) {
        dlog::APP(ctx).Warn(
            fmt::format("scheduler stop abnormal: {}", st.error().message()));
      }
    }
    if (observer_) {  // cancels a send in progress; never waits on the bridge
      observer_->Stop();
      observer_.reset();
    }
    // Scans still running after 2 s are cut off; their rows are failed at
    // the next start.
    (void)apis::service::skill::StopSecurityScanManager(2s);
    const auto exit_at = std::chrono::steady_clock::now() + linger;
    cancel_();
    apis::service::skill::StopSyncCt();   // the periodic jobs end with ctx
    mods::statistics::StopReportTasks();  // they end with the context
    mods::mcp::Wait();
    mods::cli::Wait();
    mods::eventpush::Stop();  // last flush of queued error events, <= 3 s
    std::this_thread::sleep_until(exit_at);
  }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<notify::Client>
      sender_;  // skills, scheduler and observer send through it
  std::shared_ptr<notify::Observer> observer_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
};

}  // namespace

int Main(const std::vector<std::string>& args) {
  std::printf("%s\n", build::ProgramDesc().c_str());
  std::fflush(stdout);

  Flags flags;
  base::FlagSet fs("halvorn");
  DefineFlags(fs, flags);
  auto parsed = fs.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), fs.Usage().c_str());
    return 2;
  }

  // The session file pattern compiles large Unicode classes, tens of
  // milliseconds of CPU that the first session requests would otherwise wait
  // for. It is compiled once the server listens, so that it delays neither.
  std::jthread pattern_warm_up;
  // libcurl comes with some forty shared objects, bound by the first call.
  // Background tasks of the start-up steps (skill sync, the agent's event
  // stream) would make it while the start goes on: it waits for the
  // listening socket, and is then made in the background, ready for the
  // first outgoing call.
  std::jthread curl_warm_up;

  App app;
  const base::Context& ctx = app.ctx();
  base::curl::BindingHold curl_hold;  // released before `app` ends

  NoteMissingConfig(fs, flags.config_path);
  std::vector<std::string> unknown_keys;
  if (auto st =
          cfg::Startup(flags.config_path, ToOptions(fs, flags), &unknown_keys);
      !st) {
    std::printf("Failed to load config from %s: %s\n",
                flags.config_path.c_str(), st.error().message().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "halvorn: %s\n", st.error().message().c_str());
    return 2;
  }
  // A misspelt key would otherwise leave its default in place unseen; said
  // here at once, and in the log once it is open.
  std::vector<std::string> notes;
  for (const auto& key : unknown_keys) {
    notes.push_back(fmt::format("config file {}: unknown key {} is ignored",
                                flags.config_path, base::QuoteText(key)));
    std::fprintf(stderr, "halvorn: %s\n", notes.back().c_str());
  }

  // A port that no socket can have is a configuration error, not "in use".
  if (int64_t port = cfg::AppCfg().Web.Port; port < 1 || port > 65535) {
    std::fprintf(stderr, "invalid port %lld: must be between 1 and 65535\n",
                 static_cast<long long>(port));
    return 2;
  }

  // Too few descriptors to serve: said before anything starts.
  if (auto st = apis::webservice::CheckDescriptorLimit(); !st) {
    std::fprintf(stderr, "halvorn: %s\n", st.error().message().c_str());
    return 2;
  }

  // Before anything is written: the log, the store, the skills.
  auto folders = LockFolders();
  if (!folders) {
    std::fprintf(stderr,
                 "halvorn: %s: is another halvorn running on these folders?\n",
                 folders.error().message().c_str());
    return 2;
  }

  dlog::SetDefaultConfig(cfg::AppCfg().Log);
  // Said once here: the writers would otherwise fail at every flush.
  if (auto st = dlog::OpenLogDir(); !st) {
    std::fprintf(stderr, "halvorn: %s\n", st.error().message().c_str());
  }
  tallix::pkg::h::MaxLogFriendlyLen = 2048;

  WireClients();

  auto log = dlog::APP(ctx);
  log.Info(kRule);
  log.Info(build::ProgramDesc());
  log.Info("app cfg: " + cfg::ToJson(cfg::AppCfg()));
  for (const auto& note : notes) log.Warn(note);

  if (auto st = app.AppStartup(ctx); !st) {
    if (st.error().Is(kEngineConfigError)) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      app.StopAfterFailedStart(ctx);
      dlog::FlushAll();
      return 2;
    }
    log.Error("Start up server abnormal: " + st.error().message());
    std::fprintf(stderr, "halvorn: %s\n", st.error().message().c_str());
    app.StopAfterFailedStart(ctx);
    dlog::FlushAll();
    return 1;
  }

  // Started by hand, without the two variables, both skill roots are one
  // folder; nothing else would tell why every skill then reads as global.
  if (std::string problem = mods::skill::SharedRootsProblem();
      !problem.empty()) {
    log.Warn(problem);
    std::fprintf(stderr, "halvorn: %s\n", problem.c_str());
  }

  SignalWaiter signals;
  base::Channel<bool> shutdown_done(1);
  auto signal_task = base::StartThread([&] {
    auto sig = signals.Wait();
    if (!sig) return;
    dlog::APP(ctx).Warn(
        fmt::format("Signal[{}] received", base::SignalName(*sig)));
    app.AppShutdown(ctx);
    (void)shutdown_done.TrySend(true);
  });
  if (!signal_task) {
    // Without it no signal would end the server.
    const std::string text = signal_task.error().message();
    log.Error("Start up server abnormal: signal waiter: " + text);
    std::fprintf(stderr, "halvorn: signal waiter: %s\n", text.c_str());
    app.StopAfterFailedStart(ctx);
    dlog::FlushAll();
    return 1;
  }

  // The warm-ups only save the first requests some time: without a thread
  // for them, that work is done when first needed.
  auto served = Serve(ctx, [&pattern_warm_up, &curl_warm_up, &curl_hold] {
    if (auto t = base::StartThread(mods::session::WarmUp)) {
      pattern_warm_up = std::move(*t);
    }
    curl_hold.Release();
    if (auto t = base::StartThread(base::curl::GlobalInit)) {
      curl_warm_up = std::move(*t);
    }
  });
  curl_hold.Release();  // a server that never listened keeps nobody waiting
  if (!served) {
    log.Error("Webservice stop with error: " + served.error().message());
    // The log may go only to files; whoever started us must see why.
    std::fprintf(stderr, "halvorn: %s\n", served.error().message().c_str());
    signals.Cancel();
    app.StopAfterFailedStart(ctx);
    dlog::FlushAll();
    return 2;
  }

  (void)shutdown_done.Recv();
  log.Info("App exit(0)");
  log.Info(kRule);
  dlog::FlushAll();
  return 0;
}

}  // namespace halvorn::cmd
