// The scheduler of prompt jobs as the entry and the route handlers see it:
// started and stopped by the entry, published once for the handlers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/scheduler/events.h"
#include "halvorn/scheduler/exec_log.h"
#include "halvorn/scheduler/job.h"
#include "halvorn/scheduler/model_resolve.h"

namespace halvorn::clients::rererora {
struct Client;
}
namespace halvorn::notify {
class Sender;
}

namespace halvorn::scheduler {

// Scheduler handlers fail with this while no scheduler is published (it did
// not start, or start-up has not reached it yet).
inline constexpr base::ErrorKind kErrSchedulerNotReady{
    "scheduler is not ready"};
inline constexpr base::ErrorKind kErrJobProtected{"预置任务不能删除"};
inline constexpr base::ErrorKind kErrJobAlreadyRunning{"任务已在运行中"};
base::Error ErrSchedulerNotReady();
base::Error ErrJobProtected();
base::Error ErrJobAlreadyRunning();

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Loads the job store and starts the cron engine; a second call does
  // nothing. A failing step leaves the scheduler not started.
  virtual base::Status Start() = 0;
  // Stops the cron engine and the retries, cancels running jobs and waits
  // at most 30 s for them (then fails with the deadline error).
  virtual base::Status Stop() = 0;

  // Job operations: kErrSchedulerNotReady unless started. Ids are trimmed;
  // jobs returned are copies.
  // The workspace's jobs (all when blank), by createdAt, then id.
  virtual base::Result<std::vector<Job>> ListJobs(
      std::string_view workspace_id) = 0;
  virtual base::Result<Job> GetJob(std::string_view job_id) = 0;
  virtual base::Result<Job> CreateJob(const CreateJobInput& in) = 0;
  // Enabling and disabling are updates that carry only `enabled`.
  virtual base::Result<Job> UpdateJob(std::string_view job_id,
                                      const UpdateJobInput& in) = 0;
  // Refuses the built-in daily summary; a run in progress goes on.
  virtual base::Status DeleteJob(std::string_view job_id) = 0;
  // `mode` "" or "jobOnly" is DeleteJob; "jobAndExecutions" and
  // "executionsOnly" also delete the job's agent sessions and run records
  // (the latter keeps the job with its run state cleared).
  virtual base::Status DeleteJobWithCleanup(const base::Context& ctx,
                                            std::string_view job_id,
                                            std::string_view mode) = 0;
  // Starts a run now, without waiting for it; kErrJobAlreadyRunning while
  // a "forbid" job runs or a cleanup holds the job.
  virtual base::Status TriggerJob(std::string_view job_id) = 0;
  // The job's run records (all jobs when blank), newest first.
  virtual base::Result<ExecutionLogger::Page> HistoryPage(
      std::string_view job_id, int64_t limit, int64_t offset) = 0;
  // Events go to `sink` until the subscription is cancelled. Answers also
  // while not started.
  virtual EventSubscription SubscribeEvents(EventSink sink) = 0;
  // The model a tool call of the MCP endpoint stores for a job (see
  // ResolveToolExecutorModel), over the scheduler's own agent client.
  virtual base::Result<std::string> ResolveToolModel(
      const base::Context& ctx, std::string_view raw,
      const ToolModelResolveOptions& options) = 0;

  // Called by the session API when the user aborts a session: cancels the
  // scheduled run working in it; false when none does.
  virtual bool NotifySessionAborted(std::string_view session_id) = 0;
  // Whether a scheduled run created this agent session (answers also while
  // not started, without any scheduler lock).
  virtual bool IsScheduledSession(std::string_view session_id) const = 0;
};

// A scheduler keeping "scheduler.json" and "executions.jsonl" in
// <workspace_dir>/scheduler (the home folder when blank); nothing runs until
// Start. Fails only when the home folder cannot be determined. A null
// `sender` is replaced by a disabled notification client. `router_url` is
// the configured channel router, which announces use when their delivery
// names none (may be empty).
base::Result<std::shared_ptr<Scheduler>> New(
    const std::string& workspace_dir, const clients::rererora::Client* agent,
    std::shared_ptr<notify::Sender> sender, std::string router_url);

// Publishes the process-wide scheduler (null withdraws it).
void SetDefault(std::shared_ptr<Scheduler> scheduler);
// The published scheduler, or an error of kind kErrSchedulerNotReady.
base::Result<std::shared_ptr<Scheduler>> Default();

}  // namespace halvorn::scheduler
