// Halvorn's agent client: every typed service of the agent server over one
// shared BaseClient, the one process-wide instance, and a small cache of
// session titles for labelling gateway calls.
//
// Start-up (once, before serving):
//   if (auto st = rererora::Startup(app_ctx, {.BaseURL = url, ...}); !st) {
//     ... "rererora startup error: {}" ...
//   }
// Afterwards:
//   const rererora::Client* c = rererora::RereroraClient();
//   auto s = c->Session.Get(ctx, id);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/service/global_service.h"
#include "halvorn/clients/rererora/service/services.h"
#include "halvorn/clients/rererora/service/session_service.h"

namespace halvorn::clients::rererora {

// Every service holds the same BaseClient; Proxy is that client itself, for
// callers that build and send their own requests.
struct Client {
  service::GlobalService Global;
  service::ProjectService Project;
  service::PtyService Pty;
  service::ConfigService Config;
  service::ToolService Tool;
  service::InstanceService Instance;
  service::PathService Path;
  service::VcsService Vcs;
  service::SessionService Session;
  service::CommandService Command;
  service::ProviderService Provider;
  service::FindService Find;
  service::FileService File;
  service::AppService App;
  service::McpService Mcp;
  service::LspService Lsp;
  service::FormatterService Formatter;
  service::TuiService Tui;
  service::AuthService Auth;
  service::EventService Event;
  service::PermissionService Permission;
  service::QuestionService Question;
  service::PartService Part;
  service::CLIService CLI;
  std::shared_ptr<const client::BaseClient> Proxy;
};

Client CreateRereroraClient(client::Config config = {});

// The process-wide client: nullptr until Startup has run, then the same
// instance until the process ends. Read without a lock.
const Client* RereroraClient();

// Builds the process-wide client from `config` (an empty base URL: the
// agent's default place) and starts the title-cache sweeper on `ctx` (it ends
// when `ctx` is cancelled). Never fails; an unreachable agent is noticed by
// later calls. A second call keeps the first client.
base::Status Startup(const base::Context& ctx, client::Config config);

// The title of an agent session for header use: cut to 100 characters in
// log-safe form, without control characters. "" for an empty id or a
// session without title. Fails with "rererora client not initialized"
// before Startup, else with the agent call's error.
base::Result<std::string> GetSessionTitleCached(const base::Context& ctx,
                                                std::string_view session_id);

// The lookup that the session-directory middleware of the per-session routes
// is given: the directory of `session_id` as the agent reports it (asked with
// `workspace` as scope, when not empty).
base::Result<std::string> LookupSessionDirectory(const base::Context& ctx,
                                                 const std::string& session_id,
                                                 const std::string& workspace);

// Titles by session id. Entries are served whatever their age and removed
// by the sweep once older than 60 s, so they live 60 to 90 s.
class SessionTitleCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMaxAge{60};
  static constexpr std::chrono::seconds kSweepEvery{30};
  static constexpr int kTitleLimit = 100;

  explicit SessionTitleCache(std::function<Clock::time_point()> now = nullptr);

  // The cached title, else the agent's (through `client`, which may be
  // null), cleaned and cached when not empty.
  base::Result<std::string> Get(const base::Context& ctx, const Client* client,
                                std::string_view session_id);
  // Removes the entries older than kMaxAge.
  void Sweep();
  // Sweeps every `every` until `ctx` is done.
  void RunSweeper(const base::Context& ctx,
                  Clock::duration every = kSweepEvery);
  size_t size() const;
  void Clear();

 private:
  struct Entry {
    std::string title;
    Clock::time_point created_at;
  };
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> items_;
};

// Tests only: stops the sweeper and forgets the process-wide client and the
// cached titles.
void ResetForTest();

}  // namespace halvorn::clients::rererora
