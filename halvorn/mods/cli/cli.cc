/*
 * Remembers in memory which source holds which request id, and loads the cloud's active
 * credentials into the agent. The cache functions share one process-wide pair of maps behind a
 * reader-writer lock. reloadCLIAuth does a single sync; SyncAtStartup, Startup and Wait all work
 * through one shared reload loop that runs it.
 */
#include "halvorn/mods/cli/cli.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/task_group.h"
#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/clients/helpers/retry.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/reload/reload.h"

namespace halvorn::mods::cli {

namespace {

namespace dlog = infra::dlog;
namespace svc = clients::rererora::service;
using namespace std::chrono_literals;

// Writers change both maps under one exclusive lock, so a lookup never meets a half-made update.
struct RequestCache {
  std::shared_mutex cacheMu;
  std::map<std::string, std::string> sourceToRequestID;
  std::map<std::string, std::string> requestIDToSource;
};

RequestCache& cache() {
  // Never freed, so threads still running at process exit can use it.
  static auto* c = new RequestCache();
  return *c;
}

}  // namespace

void SetRequestMapping(const std::string& source,
                       const std::string& request_id) {
  auto& c = cache();
  std::unique_lock lock(c.cacheMu);
  // With gh at r1, setting r2 must first erase r1 here, or r1 would still resolve to gh.
  if (auto it = c.sourceToRequestID.find(source);
      it != c.sourceToRequestID.end()) {
    c.requestIDToSource.erase(it->second);
  }
  c.sourceToRequestID[source] = request_id;
  c.requestIDToSource[request_id] = source;
}

std::optional<std::string> GetSourceByRequestID(const std::string& request_id) {
  auto& c = cache();
  std::shared_lock lock(c.cacheMu);
  auto it = c.requestIDToSource.find(request_id);
  if (it == c.requestIDToSource.end()) return std::nullopt;
  return it->second;
}

void ClearByRequestID(const std::string& request_id) {
  auto& c = cache();
  std::unique_lock lock(c.cacheMu);
  auto it = c.requestIDToSource.find(request_id);
  if (it == c.requestIDToSource.end()) return;
  // Goes first because it reads the source through `it`, which the next erase invalidates.
  c.sourceToRequestID.erase(it->second);
  c.requestIDToSource.erase(it);
}

void ClearAll() {
  auto& c = cache();
  std::unique_lock lock(c.cacheMu);
  c.sourceToRequestID.clear();
  c.requestIDToSource.clear();
}

base::Status reloadCLIAuth(const base::Context& ctx) {
  TRY(auto items, clients::cloudconsole::GetCLIAuthList(ctx));
  svc::CLIAuthReloadInput input;
  for (auto& item : items) {
    // The match is exact: "Active" is skipped.
    if (item.Status != "active") continue;
    input.DataSource.push_back(
        {.Source = std::move(item.AppName), .StovikURL = item.StovikURL});
  }
  if (input.DataSource.empty()) {
    dlog::APP(ctx).Debug("no cli auth config to reload");
    return {};
  }
  // Checked after the empty case, so having nothing to send succeeds even without a client.
  const auto* agent = clients::rererora::RereroraClient();
  if (agent == nullptr) return base::Fail("rererora client not initialized");
  return agent->CLI.AuthReload(ctx, input);
}

static reload::Loop& loop() {
  static auto* l = new reload::Loop("cli auth", reloadCLIAuth);
  return *l;
}

clients::helpers::RetryResult SyncAtStartup(const base::Context& ctx,
                                            reload::Loop::Sleep sleep) {
  return loop().AtStartup(ctx, std::move(sleep));
}

base::Status Startup(const base::Context& ctx) {
  loop().Start(ctx);
  return {};
}

void Wait() { loop().Wait(); }

}  // namespace halvorn::mods::cli
