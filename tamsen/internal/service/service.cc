/*
 * Hooks the service's methods up to a JSON-RPC server and answers the two that report state.
 * NewService builds the object and then starts its background work; a Service constructed directly
 * runs none until StartBackground is called. The init status is worked out from the file system at
 * each request, so a change on disk shows in the next reply.
 */
#include "tamsen/internal/service/service.h"

#include <sys/stat.h>

#include <cerrno>

#include "tamsen/internal/logger/logger.h"

namespace tamsen::service {

Service::Service(config::Settings settings, Options options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      cgroups_(settings_.cgroup_root),
      sessions_(settings_.paths.SessionsDir()) {}

Service::~Service() {
  // Stop comes before Wait so that the tasks are told to end first, and both run before any member
  // they may use is destroyed.
  tasks_.Stop();
  tasks_.Wait();
}

std::unique_ptr<Service> NewService(config::Settings settings,
                                    Options options) {
  auto s = std::make_unique<Service>(std::move(settings), std::move(options));
  s->StartBackground();
  return s;
}

void Service::StartBackground() {
  MaybeRunHealthSnapshot();
  StartDepsMigration();
}

void Service::RegisterHandlers(jsonrpc::Server& server) {
  // The handlers capture this, so the service must outlive the server's use of them.
  server.Register("process_spawn", [this](const base::Json* p) {
    return HandleProcessSpawn(p);
  });
  server.Register("process_kill",
                  [this](const base::Json* p) { return HandleProcessKill(p); });
  server.Register("mount",
                  [this](const base::Json* p) { return HandleMount(p); });
  server.Register("heartbeat",
                  [this](const base::Json* p) { return HandleHeartbeat(p); });
  server.Register("getInitStatus", [this](const base::Json* p) {
    return HandleGetInitStatus(p);
  });
}

jsonrpc::Result Service::HandleHeartbeat(const base::Json*) {
  logger::Debug("heartbeat received");
  base::OrderedJson out;
  out["status"] = "ok";
  return out;
}

jsonrpc::Result Service::HandleGetInitStatus(const base::Json*) {
  logger::Debug("getInitStatus received");
  const config::Paths& paths = settings_.paths;
  struct stat st;
  bool done = false;
  std::string status;
  // The else-if must read errno right after this call fails, before another stat can overwrite it.
  if (::stat(paths.InitDoneMarker().c_str(), &st) == 0) {
    done = true;
  } else if (errno == ENOENT) {
    status = ::stat(paths.VmInitDir().c_str(), &st) == 0
                 ? "in_progress_or_failed"
                 : "pending";
  } else {
    status = "unknown";
  }
  bool tamsen_exists =
      ::stat(paths.TamsenBinary().c_str(), &st) == 0 && (st.st_mode & 0111);
  bool agent_exists = ::stat(paths.AgentBinary().c_str(), &st) == 0;
  // With the marker present, status is still empty here; without it, the value chosen above stands
  // even if the binary exists.
  if (done) status = tamsen_exists ? "complete" : "done_but_binary_missing";

  base::OrderedJson out;
  out["complete"] = done && tamsen_exists;
  out["init_status"] = status;
  out["tamsen_exists"] = tamsen_exists;
  // The key is left out when the agent is missing, so a reader must take its absence as false.
  if (agent_exists) out["agent_exists"] = true;
  return out;
}

}  // namespace tamsen::service
