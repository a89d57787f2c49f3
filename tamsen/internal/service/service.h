// The guest methods and the daemon's background work. The service keeps no
// table of sessions or processes: every fact it needs lives in the file
// system, /proc and the cgroup tree.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/task_group.h"
#include "tamsen/internal/cgroup/cgroup.h"
#include "tamsen/internal/config/settings.h"
#include "tamsen/internal/jsonrpc/server.h"
#include "tamsen/internal/proc/child.h"
#include "tamsen/internal/service/groups.h"
#include "tamsen/internal/service/records.h"
#include "tamsen/internal/service/sessions.h"

namespace tamsen::service {

// The waits of the dependency migration and the health snapshot.
struct MigrationTimings {
  std::chrono::milliseconds init_wait{std::chrono::seconds(120)};
  std::chrono::milliseconds init_poll{std::chrono::seconds(2)};
  std::chrono::milliseconds network_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds network_retry{std::chrono::seconds(5)};
  std::chrono::milliseconds probe_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds probe_poll{std::chrono::milliseconds(500)};
  std::chrono::milliseconds script_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds script_poll{std::chrono::seconds(2)};
  std::chrono::milliseconds snapshot_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds snapshot_limit{std::chrono::seconds(60)};
};

struct Options {
  // The program a spawn starts in its mount-init mode: the daemon itself.
  std::string self_exe = "/proc/self/exe";
  MigrationTimings timings;
};

// Limits of every session group.
inline constexpr double kSessionCPUCores = 2;
inline constexpr int64_t kSessionMemoryBytes = 2147483648;
// How long a spawn waits for the programs a SIGKILL went through to leave
// their group, so that the group can be made anew instead of taking the
// program by a move.
inline constexpr std::chrono::milliseconds kKilledGroupWait{20};

// A kill's signal: SIGHUP, SIGINT, SIGKILL, SIGTERM by name (trimmed, any
// case; empty is SIGTERM), or a positive decimal number as given.
base::Result<int> ParseSignal(std::string_view text);

// `base` with each KEY=VALUE override replacing the first entry of its key
// or appended; overrides without "=" are dropped.
std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& overrides);
// Sets KEY=VALUE, replacing the first entry of that key; an empty list
// starts from the daemon's environment.
std::vector<std::string> UpsertEnvVar(std::vector<std::string> list,
                                      std::string_view key,
                                      std::string_view value);

// Rewrites a script's CR LF line ends (and stray CRs) as LF, keeping its
// permission bits; a script without CRs is left untouched.
base::Status NormalizeScriptLineEndings(const fs::path& script);

class Service {
 public:
  Service(config::Settings settings, Options options = {});
  // Stops the background work (clean-ups, migration, snapshot) and waits
  // for it.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Registers the five methods.
  void RegisterHandlers(jsonrpc::Server& server);

  // Starts the health snapshot and the dependency migration, each at most
  // once per service.
  void StartBackground();
  void MaybeRunHealthSnapshot();
  void StartDepsMigration();
  // The whole migration pass, on the calling thread.
  void RunDepsMigration(const base::Context& ctx);

  jsonrpc::Result HandleProcessSpawn(const base::Json* params);
  jsonrpc::Result HandleProcessKill(const base::Json* params);
  jsonrpc::Result HandleMount(const base::Json* params);
  jsonrpc::Result HandleHeartbeat(const base::Json* params);
  jsonrpc::Result HandleGetInitStatus(const base::Json* params);

  const cgroup::Tree& cgroups() const { return cgroups_; }
  const Sessions& sessions() const { return sessions_; }

 private:
  struct Started {
    pid_t pid;
    std::optional<fs::path> group;  // nullopt: running without a group
  };
  // Starts the child inside its session's group (`held`), which it joins
  // before it runs any code. It never answers a program that runs outside
  // its group: one that cannot be put there is killed and the start fails.
  // Only without a usable cgroup tree does the program run without one.
  base::Result<Started> StartInSessionGroup(std::string_view session_id,
                                            SessionGroups::Held& held,
                                            proc::ChildSpec child);
  // The session's group with its limits, or nullopt when it cannot be made
  // (the program then runs without limits).
  std::optional<fs::path> PrepareCgroup(std::string_view session_id);
  // Removes an empty group; once it is gone its state is forgotten.
  void RemoveGroup(SessionGroups::Held& held, const fs::path& group);
  jsonrpc::Result KillViaCgroup(pid_t pid, const fs::path& group, int sig);
  void CleanupCgroup(const base::Context& ctx, const fs::path& group);

  // Migration steps (migration.cc).
  base::Status WaitForInitDone(const base::Context& ctx);
  base::Status WaitForNetwork(const base::Context& ctx);
  base::Status RunMigrationScript(const base::Context& ctx,
                                  const fs::path& script,
                                  const std::string& version);
  void RunHealthSnapshot(const base::Context& ctx);

  config::Settings settings_;
  Options options_;
  cgroup::Tree cgroups_;
  SessionGroups groups_;
  Sessions sessions_;
  std::once_flag health_snapshot_once_;
  std::once_flag deps_migration_once_;
  base::TaskGroup tasks_;  // last: joined first, while the rest still lives
};

// A service whose snapshot and migration have started.
std::unique_ptr<Service> NewService(config::Settings settings,
                                    Options options = {});

}  // namespace tamsen::service
