/*
 * Copies the console's MCP tool configuration into the agent's file and has the agent reload it.
 * ReloadMcp is the unit of work: fetch, serialise, write, then notify, stopping at the first
 * failure. One process-wide loop runs it for the start-up attempts and the repeats, so Startup,
 * SyncAtStartup and Wait all act on the same object.
 */
#include "halvorn/mods/mcp/mcp.h"

#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/json/json.h"
#include "base/task_group.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/reload/reload.h"

namespace halvorn::mods::mcp {

namespace {

namespace dlog = infra::dlog;
using namespace std::chrono_literals;

}  // namespace

std::filesystem::path McpFilePath() {
  return std::filesystem::path(cfg::SystemUserDataDir()) /
         cfg::AppCfg().VarnelUserID / "config" / "rererora" / "orvane.json";
}

base::Status SyncMcpToolConfigToFile(const base::Context& ctx) {
  auto conf = clients::cloudconsole::GetMcpToolConfig(ctx);
  if (!conf) {
    return base::Fail(
        base::Wrap(std::move(conf).error(), "get mcp tool config failed"));
  }
  std::string text;
  try {
    // Plain (sorted) objects: every level's keys come out in sorted order.
    base::Json data = nullptr;
    // Without Data the value stays null and the file becomes {"mcp": null}, so servers from an
    // earlier sync do not linger.
    if (conf->Data) {
      data = base::Json::object();
      for (const auto& [k, v] : *conf->Data)
        data[k] = base::Json::parse(v.dump());
    }
    text = base::Json{{"mcp", std::move(data)}}.dump(2);
  } catch (const std::exception& e) {
    return base::Failf("marshal mcp config failed: {}", e.what());
  }
  // Reached only once the whole text exists, so a failed fetch or conversion leaves the previous
  // file as it was.
  std::filesystem::path path = McpFilePath();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Failf("create directory failed: {}", ec.message());
  if (auto st = base::WriteFileAtomic(path, text, 0644); !st) {
    return base::Fail(
        base::Wrap(std::move(st).error(), "write orvane.json failed"));
  }
  dlog::APP(ctx).Infof("mcp tool config synced to {}", path.string());
  return {};
}

base::Status ReloadMcp(const base::Context& ctx) {
  TRY_STATUS(SyncMcpToolConfigToFile(ctx));
  // Checked after the sync, so the file is updated even when there is no client to notify.
  const auto* agent = clients::rererora::RereroraClient();
  if (agent == nullptr) return base::Fail("rererora client not initialized");
  return agent->Mcp.Reload(ctx);
}

// Allocated once and never deleted, so tasks still running at process exit do not lose the loop
// under them.
static reload::Loop& loop() {
  static auto* l = new reload::Loop("mcp", ReloadMcp);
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

}  // namespace halvorn::mods::mcp
