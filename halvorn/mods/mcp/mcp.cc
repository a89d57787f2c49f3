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

namespace halvorn::mods::mcp {

namespace {

namespace dlog = infra::dlog;
using namespace std::chrono_literals;

constexpr auto kSyncEvery = 10min;

struct Tasks {
  std::mutex mu;
  std::unique_ptr<base::TaskGroup> group;
};

Tasks& tasks() {
  static auto* t = new Tasks();
  return *t;
}

void periodicSync(const base::Context& ctx) {
  while (base::SleepFor(ctx, kSyncEvery)) {
    if (auto st = ReloadMcp(ctx); !st) {
      dlog::APP(ctx).Warnf("failed to reload mcp: {}", st.error().message());
    } else {
      dlog::APP(ctx).Info("mcp config synced and reloaded successfully");
    }
  }
}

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
    if (!conf->Data.empty()) {
      data = base::Json::object();
      for (const auto& [k, v] : conf->Data)
        data[k] = base::Json::parse(v.dump());
    }
    text = base::Json{{"mcp", std::move(data)}}.dump(2);
  } catch (const std::exception& e) {
    return base::Failf("marshal mcp config failed: {}", e.what());
  }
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
  const auto* agent = clients::rererora::RereroraClient();
  if (agent == nullptr) return base::Fail("rererora client not initialized");
  return agent->Mcp.Reload(ctx);
}

clients::helpers::RetryResult SyncAtStartup(
    const base::Context& ctx,
    std::function<base::Status(const base::Context&, base::Clock::duration)>
        sleep) {
  clients::helpers::RetryConfig rc{
      .MaxRetries = 5,
      .InitialBackoff = 1s,
      .MaxBackoff = 30s,
      .ShouldRetry =
          [](const base::Error& e) {
            return clients::helpers::IsConnectionRefused(e);
          },
      .Sleep = std::move(sleep)};
  auto r = clients::helpers::RetryWithBackoff(ctx, rc,
                                              [&] { return ReloadMcp(ctx); });
  if (r.Err) {
    dlog::APP(ctx).Warnf("failed to reload mcp after {} attempts: {}",
                         r.Attempt, r.Err->message());
  } else {
    dlog::APP(ctx).Info("mcp config synced and reloaded successfully");
  }
  return r;
}

base::Status Startup(const base::Context& ctx) {
  auto& t = tasks();
  std::lock_guard lock(t.mu);
  if (!t.group) t.group = std::make_unique<base::TaskGroup>(ctx);
  t.group->Go([](const base::Context& c) { (void)SyncAtStartup(c); });
  t.group->Go(periodicSync);
  return {};
}

void Wait() {
  std::unique_ptr<base::TaskGroup> group;
  {
    auto& t = tasks();
    std::lock_guard lock(t.mu);
    group = std::move(t.group);
  }
  if (group) {
    group->Stop();
    group->Wait();
  }
}

}  // namespace halvorn::mods::mcp
