// Halvorn's one HTTP engine and server: the process-wide engine with its
// engine-wide middleware (access log, recovery), serving and shutdown, and
// the session-directory middleware of the per-session routes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/apis/webservice/server.h"

namespace halvorn::apis::webservice {

// The `web` section of the configuration as the engine uses it.
struct WebConfig {
  std::string Host = "127.0.0.1";
  int64_t Port = 8980;
  std::string RunMode = "debug";  // "debug", "release", "test"; "" = debug
  // A folder on disk of Halvorn's own where request bodies spill when the
  // system's temporary folder is in memory (ServerOptions).
  std::string BodySpillDiskDir;
};

// Sets the listener and run mode; call before MainEngine.
void Configure(const WebConfig& cfg);
const WebConfig& Config();

// Accepts "debug", "release", "test" and "" (debug); anything else is an
// error naming the three modes.
base::Status checkRunMode(std::string_view mode);

// The process-wide engine, made on the first successful call with the
// access-log and recovery middleware. Fails (and makes nothing) when the
// configured run mode is unknown.
base::Result<Engine*> MainEngine();

// Checks the port, listens and serves until Shutdown. Fails with
// "port N is already in use" when the port is taken; after Shutdown fails
// with kServerClosed, which callers treat as a normal end. `on_listening`
// runs once the port accepts connections, before serving starts.
base::Status startWebservice(const base::Context& ctx,
                             std::function<void()> on_listening = {});

// Graceful stop: running requests get 3 s, then their contexts end.
void Shutdown(const base::Context& ctx);

// The port the server listens on (useful with port 0), 0 when not serving.
int ListeningPort();

// Where access-log lines go; by default the Access logger at info level.
using AccessLogSink =
    std::function<void(const base::Context& ctx, const std::string& line)>;

// Gives every request a log id and writes the "request in" and "request
// out" access-log lines; event-stream requests pass through untouched.
HandlerFunc requestLogMiddleware(AccessLogSink sink = nullptr);

// Turns an exception escaping a handler into a 500 (without body when
// nothing was written yet); the server keeps running.
HandlerFunc RecoveryMiddleware();

// Finds the directory of an agent session: (request context, session id,
// workspace) -> directory.
using SessionDirectoryLookup = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& session_id,
    const std::string& workspace)>;

// The status an error is answered with: `usual`, except 503 with a
// Retry-After header for a call refused because too many already wait on
// its peer (base::curl::kPeerBusy) or for want of room for its body
// (kNoRoomForBody): the caller may try again shortly.
int ErrorStatus(RequestContext& c, const base::Error& err, int usual);

// For routes below /session/:sessionID: fills the query value `directory`
// from the session when the request does not carry one; answers 400
// {"error": ...} when the session cannot be found or has no directory (503
// with Retry-After when its peer is busy, as ErrorStatus).
HandlerFunc InjectSessionDirectoryMiddleware(SessionDirectoryLookup lookup);

}  // namespace halvorn::apis::webservice
