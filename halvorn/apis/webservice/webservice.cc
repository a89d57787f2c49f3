/*
 * Keeps one configuration, one engine and one running server for the whole process. The engine is
 * built on first demand from the stored run mode; a start then copies the configuration, checks
 * the port, listens, publishes the server and blocks while it serves. A mutex guards the building
 * of the engine and the copying of the configuration, while the server pointer is atomic so that a
 * stop or a port query from another thread needs no lock. The middleware here turns escaping
 * exceptions into 500 answers and fills in a session's directory for the handlers behind it.
 */
#include "halvorn/apis/webservice/webservice.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/curl/peer_gate.h"
#include "base/strings.h"
#include "halvorn/apis/webservice/request_log.h"
#include "halvorn/infra/build/build.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/infra/helpers/port.h"

namespace halvorn::apis::webservice {

namespace dlog = halvorn::infra::dlog;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(3);

std::mutex g_mu;
WebConfig g_cfg;
// Process-wide and never destroyed: connection threads may still be
// finishing when the process exits.
Engine* g_engine = nullptr;
// Set only after Listen has succeeded, so a non-null value means the port is bound.
std::atomic<Server*> g_server{nullptr};
// Servers a stop ended before they served (g_mu): kept, as a stop that came
// meanwhile may still hold one.
auto* const g_unserved = new std::vector<Server*>;

// Must run while a catch block is active, as the ABI knows the current exception only then. It can
// name the type of a thrown int, which has no what().
std::string currentExceptionType() {
  auto* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type->name();
  // The demangler allocates with malloc, hence free; after a failure the pointer is null and free
  // does nothing.
  std::free(name);
  return out;
}

void reportRecovered(RequestContext& c, std::string_view what) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::string line = fmt::format(
      "[Recovery] {} panic recovered:\n{} {}\n{}: {}\nlog id: {}\n\n", stamp,
      c.Method(), c.Path(), currentExceptionType(), what,
      c.GetString(dlog::kLogIdKey));
  std::fputs(line.c_str(), stderr);
  // A status already sent can't be taken back, so only the rest of the chain is stopped: a handler
  // that wrote 202 and then threw keeps its 202.
  if (c.Written()) {
    c.Abort();
  } else {
    c.AbortWithStatus(500);
  }
}

}  // namespace

void Configure(const WebConfig& cfg) {
  std::lock_guard lock(g_mu);
  g_cfg = cfg;
}

const WebConfig& Config() { return g_cfg; }

base::Status checkRunMode(std::string_view mode) {
  if (mode.empty() || mode == "debug" || mode == "release" || mode == "test") {
    return {};
  }
  return base::Failf(
      "unknown run mode \"{}\" (available modes: debug, release, test)", mode);
}

base::Result<Engine*> MainEngine() {
  std::lock_guard lock(g_mu);
  if (g_engine != nullptr) return g_engine;
  // Checked before anything is allocated: a bad mode leaves g_engine null, so a call after a
  // corrected Configure can still succeed.
  TRY_STATUS(checkRunMode(g_cfg.RunMode));
  std::string mode = g_cfg.RunMode.empty() ? "debug" : g_cfg.RunMode;
  auto* engine = new Engine();
  engine->SetRunMode(mode);
  // The access log goes in before recovery, so an exception has already become a status when
  // control returns to the log.
  engine->Use(requestLogMiddleware());
  engine->Use(RecoveryMiddleware());
  g_engine = engine;
  return engine;
}

base::Status startWebservice(const base::Context& ctx,
                             std::function<void()> on_listening) {
  TRY(Engine * engine, MainEngine());
  WebConfig cfg;
  {
    // A private copy lets the lock go before serving, which lasts as long as the server does.
    std::lock_guard lock(g_mu);
    cfg = g_cfg;
  }
  int port = static_cast<int>(cfg.Port);
  if (!halvorn::infra::helpers::IsPortAvailable(port)) {
    dlog::APP(ctx).Errorf("Port {} is already in use", port);
    return base::Failf("port {} is already in use", port);
  }
  // The pointer stays set after a served run, so a process serves once; a start that ended before
  // serving may be repeated.
  if (g_server.load() != nullptr)
    return base::Fail("webservice already started");
  ServerOptions opts;
  opts.body_spill_disk_dir = cfg.BodySpillDiskDir;
  opts.return_freed_memory = true;
  auto* server = new Server(*engine, opts);
  TRY_STATUS(server->Listen(cfg.Host, port));
  g_server = server;
  if (ctx.Done()) {
    // A stop that came while this start was listening may have looked for
    // the server before it was here: it must not serve on unstopped.
    g_server = nullptr;
    (void)server->Shutdown(ctx);
    std::lock_guard lock(g_mu);
    g_unserved->push_back(server);
    return base::Fail("http: Server closed", &kServerClosed);
  }
  const Server::Bounds& b = server->bounds();
  dlog::APP(ctx).Infof(
      "HTTP server bounds: {} connections ({} long-lived), {} request body "
      "files in {}{}, from a descriptor limit of {}",
      b.connections, b.streams, b.spill_files, b.spill_dir,
      b.spill_in_memory ? " (in memory)" : "", b.descriptor_limit);
  // Asks the server for the port, since the configured one may be 0.
  std::string addr = fmt::format("{}:{}", cfg.Host, server->port());
  std::fputs(fmt::format("{} is serving at {}\n",
                         halvorn::infra::build::kProgramName, server->port())
                 .c_str(),
             stdout);
  std::fflush(stdout);
  dlog::APP(ctx).Warnf("API service is now running at {}", addr);
  if (on_listening) on_listening();
  return server->Serve();
}

void Shutdown(const base::Context& ctx) {
  Server* server = g_server.load();
  if (server == nullptr) {
    dlog::APP(ctx).Debug("Webservice is not running, skip shutdown");
    return;
  }
  auto [limit, cancel] = base::Context::WithTimeout(ctx, kShutdownGrace);
  dlog::APP(ctx).Debug("Webservice is shutting down...");
  auto st = server->Shutdown(limit);
  // Only logged, as this function returns nothing; the end of serving is reported by
  // startWebservice.
  if (!st) {
    dlog::APP(ctx).Debugf("Webservice forced to shutdown: {}",
                          st.error().message());
  }
  cancel();
}

int ListeningPort() {
  Server* server = g_server.load();
  return server ? server->port() : 0;
}

HandlerFunc RecoveryMiddleware() {
  // Covers only what runs inside Next, that is, the handlers registered after it.
  return [](RequestContext& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      reportRecovered(c, e.what());
    } catch (...) {
      reportRecovered(c, "non-standard exception");
    }
  };
}

// Sets a header as a side effect, so it must be called before the answer is written.
int ErrorStatus(RequestContext& c, const base::Error& err, int usual) {
  if (!err.Is(base::curl::kPeerBusy) && !err.Is(kNoRoomForBody)) return usual;
  c.Header("Retry-After", "1");
  return 503;
}

HandlerFunc InjectSessionDirectoryMiddleware(SessionDirectoryLookup lookup) {
  return [lookup = std::move(lookup)](RequestContext& c) {
    std::string session_id = base::TrimmedSpace(c.Param("sessionID"));
    if (session_id.empty()) return;
    if (!base::TrimmedSpace(c.Query("directory")).empty()) return;

    std::string workspace = base::TrimmedSpace(c.Param("workspaceId"));
    // A workspace in the query wins over the one in the path; with both blank the lookup gets an
    // empty string.
    std::string from_query = base::TrimmedSpace(c.Query("workspace"));
    if (!from_query.empty()) workspace = from_query;

    // Checked per request, and only once a lookup is really needed: requests that bring their own
    // directory work without one.
    if (!lookup) {
      c.AbortWithStatusJSON(400,
                            {{"error", "agent client is not initialized"}});
      return;
    }
    auto directory = lookup(c.Ctx(), session_id, workspace);
    if (!directory) {
      c.AbortWithStatusJSON(ErrorStatus(c, directory.error(), 400),
                            {{"error", directory.error().message()}});
      return;
    }
    if (base::TrimSpace(*directory).empty()) {
      c.AbortWithStatusJSON(400, {{"error", "session directory is empty"}});
      return;
    }
    // The directory is stored as the lookup gave it, untrimmed, and replaces blank values the
    // request carried. Later handlers read it as if the client had sent it.
    QueryValues query = c.QueryParams();
    query["directory"] = {*directory};
    c.SetQueryParams(std::move(query));
  };
}

}  // namespace halvorn::apis::webservice
