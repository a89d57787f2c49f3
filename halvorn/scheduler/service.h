// The scheduler service: owns the job store, the cron engine and the agent
// executor of one scheduler directory, and answers the job operations.
//
// Lock order: the engine's lock may be held while the store is read (the
// engine's Start), never the other way round; operations change the store
// first and tell the engine afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/fd.h"
#include "base/task_group.h"
#include "halvorn/scheduler/delivery.h"
#include "halvorn/scheduler/engine.h"
#include "halvorn/scheduler/events.h"
#include "halvorn/scheduler/exec_log.h"
#include "halvorn/scheduler/executor.h"
#include "halvorn/scheduler/rules.h"
#include "halvorn/scheduler/running_set.h"
#include "halvorn/scheduler/scheduler.h"
#include "halvorn/scheduler/session_set.h"
#include "halvorn/scheduler/store.h"

namespace halvorn::scheduler {

class Service : public Scheduler {
 public:
  struct Options {
    // The scheduler directory itself (holds scheduler.json).
    std::filesystem::path dir;
    // Whether Start creates the built-in jobs.
    bool seed_default = false;
    std::string default_workspace_id;
    const clients::rererora::Client* agent = nullptr;
    std::shared_ptr<notify::Sender> sender;
    const Clock* clock = &SystemClock();
    AgentExecutor::Options executor;
    DeliveryService::Options delivery;
    // Delivery and model pieces; an unset hook gets the service's own
    // (delivery normalisation and router lookup, model checks against the
    // agent's configuration).
    JobRules rules;
    // Normalises a delivery read from the store (no router calls).
    std::function<std::optional<Delivery>(const Delivery&)> normalize_delivery;
    // Brings a stored model into canonical form against the agent's
    // configuration.
    std::function<base::Result<std::string>(const base::Context&,
                                            std::string_view raw)>
        normalize_stored_model;
  };

  explicit Service(Options options);
  ~Service() override;

  base::Status Start() override;
  base::Status Stop() override;

  base::Result<std::vector<Job>> ListJobs(
      std::string_view workspace_id) override;
  base::Result<Job> GetJob(std::string_view job_id) override;
  base::Result<Job> CreateJob(const CreateJobInput& in) override;
  base::Result<Job> UpdateJob(std::string_view job_id,
                              const UpdateJobInput& in) override;
  base::Status DeleteJob(std::string_view job_id) override;
  base::Status DeleteJobWithCleanup(const base::Context& ctx,
                                    std::string_view job_id,
                                    std::string_view mode) override;
  base::Status TriggerJob(std::string_view job_id) override;
  base::Result<ExecutionLogger::Page> HistoryPage(std::string_view job_id,
                                                  int64_t limit,
                                                  int64_t offset) override;
  EventSubscription SubscribeEvents(EventSink sink) override;
  base::Result<std::string> ResolveToolModel(
      const base::Context& ctx, std::string_view raw,
      const ToolModelResolveOptions& options) override;
  bool NotifySessionAborted(std::string_view session_id) override;
  bool IsScheduledSession(std::string_view session_id) const override;

  const std::filesystem::path& dir() const { return options_.dir; }
  Store& store() { return store_; }
  Engine& engine() { return engine_; }
  ExecutionLogger& logger() { return logger_; }
  RunningSet& running() { return queue_; }
  const AgentExecutor& executor() const { return executor_; }
  const EventBroker& events() const { return events_; }
  bool started() const;

  // Admits a run of the job from `source` ("cron", "retry" or "manual").
  base::Status TryStartJob(const std::string& job_id, std::string_view source);

 private:
  base::Status EnsureStarted() const;
  base::Status StartSteps();
  void ResetStartState();
  base::Status EnsureDefaultJobs();
  base::Status ReconcileLoadedJobs();
  base::Status BackfillLatestSessionsFromHistory();
  base::Status RebuildScheduledSessionMap();
  base::Context RunContext() const;
  void Log(const std::string& line) const;

  // The run lifecycle.
  void ExecuteJob(Job job, std::string source);
  void MarkLatestSessionStarted(const std::string& job_id,
                                const std::string& session_id);
  void EmitCompletionNotification(const Job& job, const ExecutionLog& record);
  void RegisterActiveRun(const std::string& session_id,
                         base::CancelCauseFunc cancel);
  void UnregisterActiveRun(const std::string& session_id);
  base::Status WaitForRuns(std::chrono::milliseconds limit);

  // The scheduler folder's lock, held from the first start on for the
  // service's life (and released last): a second process on the same
  // folder would keep jobs of its own and overwrite the file.
  base::Fd folder_lock_;
  Options options_;
  Store store_;
  ExecutionLogger logger_;
  RunningSet queue_;
  AgentExecutor executor_;
  DeliveryService delivery_;
  Engine engine_;
  EventBroker events_;
  SessionSet sessions_;

  mutable std::shared_mutex mu_;
  bool started_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  int runs_ = 0;

  std::mutex active_mu_;
  std::unordered_map<std::string, base::CancelCauseFunc> active_runs_;

  // Last, so their threads are joined before anything they use goes away.
  base::TaskGroup followups_;
  base::TaskGroup tasks_;
};

// Whether a failed run is worth retrying: time-outs, rate limits, refused
// or reset connections and server errors.
bool IsTransientError(const base::Error* err);
// The back-off after `consecutive_errors` failures in a row, capped by
// `max_delay_ms` (one hour when 0 or negative).
int64_t RetryDelayMs(int64_t consecutive_errors, int64_t max_delay_ms);
// Records a finished run in the job's state (inside the store's Update).
base::Status UpdateExecutionState(Job& job, const ExecutionLog& record,
                                  const base::Error* err, SysTime finished);
std::string BuildScheduledTaskCompletionBody(const Job& job,
                                             const ExecutionLog& record);

// The scheduler directory for a workspace directory: <dir>/scheduler, or
// <home>/scheduler when `workspace_dir` is blank (failing without a home).
base::Result<std::filesystem::path> SchedulerDir(
    std::string_view workspace_dir);

}  // namespace halvorn::scheduler
