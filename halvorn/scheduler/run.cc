// The run lifecycle of the scheduler service: admission, the run task, its
// record and the job state it leaves, retries, aborts and the session
// bookkeeping that the session API reads.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/notify/notify.h"
#include "halvorn/scheduler/seed.h"
#include "halvorn/scheduler/service.h"
#include "halvorn/scheduler/status.h"

namespace halvorn::scheduler {
namespace {

using namespace std::chrono_literals;

// Indexed by failures in a row less one: the first failure waits 30 s, the fifth 3600 s, and
// RetryDelayMs reuses the last entry for later ones.
constexpr std::chrono::seconds kBackoff[] = {30s, 60s, 300s, 900s, 3600s};
// This limit and the next one bound the follow-up tasks of a run. Their contexts start from
// Background, so the run's own time limit does not reach them.
constexpr auto kNotifyTimeout = 8s;
constexpr auto kDeliveryTimeout = 15s;
constexpr auto kStopWait = 30s;

}  // namespace

// The kind of the error is tried first, then its text. The entry "unexpected status 5" takes in
// 500 to 599 but not 404. A null error counts as not transient, so a failed record without an
// error gets no retry.
bool IsTransientError(const base::Error* err) {
  if (!err) return false;
  if (err->Is(base::kDeadlineExceeded) || err->Is(kErrExecutionTimeout)) {
    return true;
  }
  // The words below are all lower case, so without this "ECONNREFUSED" or "Rate limit" would not
  // match.
  const std::string text = base::ToLower(err->message());
  for (std::string_view word :
       {"timeout", "deadline exceeded", "too many requests", "rate limit",
        "429", "econnreset", "econnrefused", "connection refused", "temporary",
        "unexpected status 5"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// The count starts at 1 for the first failure; 0 or less is clamped to the first entry, and
// anything above 5 to the last. With two failures and a maximum of 45000, the table gives 60000
// and the result is 45000.
int64_t RetryDelayMs(int64_t consecutive_errors, int64_t max_delay_ms) {
  const size_t idx = static_cast<size_t>(
      std::clamp<int64_t>(consecutive_errors - 1, 0, std::size(kBackoff) - 1));
  int64_t delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(kBackoff[idx])
          .count();
  // A maximum of zero or less means the default cap, not "no delay".
  const int64_t cap = max_delay_ms > 0 ? max_delay_ms : kDefaultMaxDelayMs;
  return std::min(delay, cap);
}

// Changes the job in place from one finished run. ExecuteJob calls it inside the store's update,
// so it works on the stored job and not on the copy the run started with. A null err with a failed
// status is allowed and gives no retry.
base::Status UpdateExecutionState(Job& job, const ExecutionLog& record,
                                  const base::Error* err, SysTime finished) {
  const int64_t finished_ms = UnixMillis(finished);
  job.updated_at = finished_ms;
  job.state.last_run_at_ms = record.started_at;
  job.state.last_status = record.status;
  // A run that failed before it got a session leaves the job's earlier latest session as it was.
  if (!base::TrimmedUnicodeSpace(record.session_id).empty()) {
    job.state.latest_session_id = record.session_id;
    job.state.latest_session_status = record.status;
    job.state.latest_session_updated_at_ms = finished_ms;
  }
  if (record.status == kRunStatusOK) {
    job.state.consecutive_errors = 0;
    job.state.retry_after_ms = 0;
  } else {
    // Counted before the check, so n is 1 on the first failure. With max_retries 2, failures 1 and
    // 2 set a retry time and failure 3 sets none, while the count goes on rising until an ok run.
    const int64_t n = ++job.state.consecutive_errors;
    if (job.retry.max_retries > 0 && n <= job.retry.max_retries &&
        IsTransientError(err)) {
      job.state.retry_after_ms =
          finished_ms + RetryDelayMs(n, job.retry.max_delay_ms);
    } else {
      // An old retry time must not stay: TryStartJob drops scheduled starts that come before it.
      job.state.retry_after_ms = 0;
    }
  }
  if (job.enabled) {
    // Reckoned from the end of the run, not from its start.
    TRY(job.state.next_run_at_ms, NextRunAt(job, finished));
  } else {
    job.state.next_run_at_ms = 0;
  }
  return {};
}

// Joins a name and a one-line summary, either of which may be missing. The job's current name wins
// over the one in the record, and the output wins over the error. An output of "\n \nfirst
// line\nsecond" gives "first line", because blank lines are skipped.
std::string BuildScheduledTaskCompletionBody(const Job& job,
                                             const ExecutionLog& record) {
  std::string name = base::TrimmedUnicodeSpace(job.name);
  if (name.empty()) name = base::TrimmedUnicodeSpace(record.job_name);
  auto first_line = [](std::string_view text) -> std::string {
    for (const std::string& line : base::Split(text, "\n")) {
      std::string t = base::TrimmedUnicodeSpace(line);
      if (!t.empty()) return t;
    }
    return "";
  };
  std::string summary = first_line(record.output);
  if (summary.empty()) summary = first_line(record.error);
  std::string body;
  if (!name.empty() && !summary.empty()) {
    body = fmt::format("{}已完成：{}", name, summary);
  } else if (!name.empty()) {
    body = fmt::format("{}已完成。", name);
  } else if (!summary.empty()) {
    body = fmt::format("定时任务已完成：{}", summary);
  } else {
    body = "定时任务执行成功。";
  }
  return notify::FitBody(body);
}

// Starts a run and returns without waiting for it. An ok result can also mean that the start was
// quietly skipped, for a disabled job or one waiting for its retry; a manual trigger passes both
// checks. From TryAcquire on, the job's slot and the run count are held, and ExecuteJob or the
// failure branch below must give back both.
base::Status Service::TryStartJob(const std::string& job_id,
                                  std::string_view source) {
  auto job = store_.Get(job_id);
  if (!job) {
    // A retry timer can outlive its job. That is no error, so the timer is dropped and the call
    // succeeds.
    if (source == kTriggerRetry) {
      engine_.ClearRetry(job_id);
      return {};
    }
    return base::Fail(ErrJobNotFound());
  }
  if (!job->enabled && source != kTriggerManual) return {};
  // The comparison is strict, so a retry that fires exactly at retry_after_ms goes through, while
  // an earlier cron fire is dropped.
  if (source != kTriggerManual &&
      UnixMillis(options_.clock->Now()) < job->state.retry_after_ms) {
    return {};
  }
  if (!queue_.TryAcquire(*job)) return base::Fail(ErrJobAlreadyRunning());
  {
    // Counted before the task starts, so WaitForRuns cannot see zero while a run is about to
    // begin.
    std::lock_guard lock(runs_mu_);
    ++runs_;
  }
  // The task owns copies of the job and the source, since both may be gone or changed by the time
  // it runs.
  auto started =
      tasks_.Go([this, job = *job, source = std::string(source)](
                    const base::Context&) { ExecuteJob(job, source); });
  if (!started) {
    // Not run at all: the job is free for its next trigger.
    queue_.Release(job->id);
    std::lock_guard lock(runs_mu_);
    if (--runs_ == 0) runs_cv_.notify_all();
    return base::Fail(base::Wrap(std::move(started).error(), "run job"));
  }
  return {};
}

// Makes a run findable by its session for NotifySessionAborted. A blank id is ignored, and
// registering an id again replaces its cancel function.
void Service::RegisterActiveRun(const std::string& session_id,
                                base::CancelCauseFunc cancel) {
  std::string id = base::TrimmedUnicodeSpace(session_id);
  if (id.empty()) return;
  std::lock_guard lock(active_mu_);
  active_runs_[id] = std::move(cancel);
}

void Service::UnregisterActiveRun(const std::string& session_id) {
  std::string id = base::TrimmedUnicodeSpace(session_id);
  if (id.empty()) return;
  std::lock_guard lock(active_mu_);
  active_runs_.erase(id);
}

// Returns whether a run was registered for the session. It only asks the run to end; ExecuteJob
// later reads the cause given here and records it as the run's error.
bool Service::NotifySessionAborted(std::string_view session_id) {
  std::string id = base::TrimmedUnicodeSpace(session_id);
  if (id.empty()) return false;
  base::CancelCauseFunc cancel;
  {
    std::lock_guard lock(active_mu_);
    auto it = active_runs_.find(id);
    if (it == active_runs_.end()) return false;
    cancel = it->second;
  }
  // Called on a copy after active_mu_ is released, so whatever the cancel sets off can take that
  // lock, as UnregisterActiveRun does.
  cancel(ErrExecutionAborted());
  return true;
}

// Body of the run task. The order matters: the record is appended, then the job state is stored,
// then the retry timer is set to match that state, and last come the event and the follow-ups. The
// job's slot stays taken until the end, so a waiter that sees it free also sees the new state.
void Service::ExecuteJob(Job job, std::string source) {
  (void)source;
  int64_t timeout_secs =
      job.timeout_secs > 0 ? job.timeout_secs : kDefaultTimeoutSecs;
  const base::Context scheduler_ctx = RunContext();
  auto [limited, release_limit] = base::Context::WithTimeout(
      scheduler_ctx, std::chrono::seconds(timeout_secs));
  // The contexts are nested: the scheduler's stop, the time limit and an abort each end run_ctx,
  // and Cause tells them apart.
  auto [run_ctx, cancel_run] = base::Context::WithCancelCause(limited);
  std::string session_id;
  // Runs on every way out, including the early return after a failed state update. It captures
  // locals by reference and so must be declared after them. The run count drops last, when the job
  // has already been released.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    UnregisterActiveRun(session_id);
    cancel_run(
        base::Error(std::string(base::kCanceled.name), &base::kCanceled));
    release_limit();
    queue_.Release(job.id);
    std::lock_guard lock(runs_mu_);
    if (--runs_ == 0) runs_cv_.notify_all();
  }};

  const SysTime started = options_.clock->Now();
  // The duration is taken from the steady clock, so a change of the wall clock cannot distort it.
  // It may therefore differ from finished_at minus started_at.
  const auto started_mono = std::chrono::steady_clock::now();
  // The callback runs once the session is known. The abort handle is registered before the state
  // says "running", so whoever reads that state can already abort. If no session is created,
  // session_id stays empty and unregistering does nothing.
  ScheduledRun run = executor_.Run(run_ctx, job, [&](const std::string& id) {
    session_id = id;
    RegisterActiveRun(id, cancel_run);
    sessions_.Add(id);
    MarkLatestSessionStarted(job.id, id);
  });
  std::optional<base::Error> err;
  if (!run.status) {
    err = run.status.error();
    // A bare cancellation says little, so a cause of another kind takes its place. After an abort
    // the record then holds the abort error and not just "canceled".
    if (err->Is(base::kCanceled)) {
      if (auto cause = run_ctx.Cause(); cause && !cause->Is(base::kCanceled)) {
        err = *cause;
      }
    }
  }
  const SysTime finished = options_.clock->Now();

  ExecutionLog record;
  record.run_id = NewID();
  record.job_id = job.id;
  record.job_name = job.name;
  // Read whether or not the run failed, so a failed run can still name its session.
  if (run.outcome) {
    record.session_id = base::TrimmedUnicodeSpace(run.outcome->session_id);
    if (run.outcome->result) {
      record.output = base::TrimmedUnicodeSpace(run.outcome->result->output);
      record.model = base::TrimmedUnicodeSpace(run.outcome->result->model);
    }
  }
  record.started_at = UnixMillis(started);
  record.finished_at = UnixMillis(finished);
  record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started_mono)
                           .count();
  if (!err) {
    record.status = kRunStatusOK;
  } else {
    record.status =
        err->Is(kErrExecutionTimeout) || err->Is(base::kDeadlineExceeded)
            ? kRunStatusTimeout
            : kRunStatusError;
    record.error = err->message();
  }

  // A failed append is only logged: the run still counts in the job state and can still be
  // retried.
  if (auto st = logger_.Append(record); !st) {
    Log(fmt::format("scheduler append execution log failed for {}: {}", job.id,
                    st.error().message()));
  } else {
    sessions_.Add(record.session_id);
  }

  // A run ended by the scheduler's stop is never retried, whatever text the
  // interrupted agent call gave.
  const base::Error canceled(std::string(base::kCanceled.name),
                             &base::kCanceled);
  const base::Error* retry_err = nullptr;
  // Only the retry decision sees the replacement. The record keeps the error of the run itself,
  // and the failure is still counted.
  if (err) retry_err = scheduler_ctx.Done() ? &canceled : &*err;
  auto updated = store_.Update(job.id, [&](Job& j) {
    return UpdateExecutionState(j, record, retry_err, finished);
  });
  if (!updated) {
    // A job deleted during its run is an expected end and is not logged. The return also skips the
    // retry, the event and both follow-ups.
    if (!updated.error().Is(kErrJobNotFound)) {
      Log(fmt::format("scheduler update job state failed for {}: {}", job.id,
                      updated.error().message()));
    }
    return;
  }
  // Also covers an ok manual run made while a retry was pending: that retry is dropped.
  if (updated->state.retry_after_ms <= 0) {
    engine_.ClearRetry(updated->id);
  } else {
    engine_.ScheduleRetry(*updated);
  }
  if (!record.session_id.empty()) {
    events_.PublishLatestSession(&*updated, kPhaseCompleted);
  }
  // Both follow-ups run as tasks of their own with copies of the job and record, so a slow
  // receiver does not keep the job's slot taken.
  if (auto st =
          followups_.Go([this, job = *updated, record](const base::Context&) {
            EmitCompletionNotification(job, record);
          });
      !st) {
    Log(fmt::format("scheduler completion notification for {} not sent: {}",
                    job.id, st.error().message()));
  }
  if (auto st =
          followups_.Go([this, job = *updated, record](const base::Context&) {
            // Built on Background because the run's context is cancelled as soon as ExecuteJob
            // returns.
            auto [ctx, cancel] = base::Context::WithTimeout(
                base::Context::Background(), kDeliveryTimeout);
            if (auto st = delivery_.Deliver(ctx, &job, &record); !st) {
              Log(fmt::format("scheduler delivery failed for {}: {}", job.id,
                              st.error().message()));
            }
            cancel();
          });
      !st) {
    Log(fmt::format("scheduler delivery for {} not made: {}", job.id,
                    st.error().message()));
  }
}

// Stores the session while the run is still going, so readers of the job see it as "running". If
// the store refuses, no started event goes out, but the run itself continues.
void Service::MarkLatestSessionStarted(const std::string& job_id,
                                       const std::string& session_id) {
  if (base::TrimmedUnicodeSpace(session_id).empty()) return;
  const int64_t now = UnixMillis(options_.clock->Now());
  auto updated = store_.Update(job_id, [&](Job& j) {
    j.updated_at = now;
    j.state.latest_session_updated_at_ms = now;
    j.state.latest_session_id = session_id;
    j.state.latest_session_status = "running";
    return base::Ok();
  });
  if (!updated) {
    if (!updated.error().Is(kErrJobNotFound)) {
      Log(fmt::format(
          "scheduler persist latest session start failed for {}: {}", job_id,
          updated.error().message()));
    }
    return;
  }
  events_.PublishLatestSession(&*updated, kPhaseStarted);
}

// Failed and timed-out runs send nothing here; they go to the delivery alone.
void Service::EmitCompletionNotification(const Job& job,
                                         const ExecutionLog& record) {
  if (!options_.sender || record.status != kRunStatusOK) return;
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), kNotifyTimeout);
  notify::Request req;
  req.Type = std::string(notify::kTypeScheduledTaskCompleted);
  req.Body = BuildScheduledTaskCompletionBody(job, record);
  // The run id is part of the task id, so two runs of one job give two different notifications.
  req.TaskID = base::TrimmedUnicodeSpace(job.id) + ":" +
               base::TrimmedUnicodeSpace(record.run_id);
  req.Navigation.Target = std::string(notify::kTargetScheduledTask);
  req.Navigation.JobID = base::TrimmedUnicodeSpace(job.id);
  req.Navigation.RunID = base::TrimmedUnicodeSpace(record.run_id);
  if (auto st = options_.sender->Send(ctx, req); !st) {
    Log(fmt::format("scheduler notify failed for {}: {}", job.id,
                    st.error().message()));
  }
  cancel();
}

// Fills in only jobs without a latest session. The whole list is written back at once, so nothing
// else may change the store between List and ReplaceAll.
base::Status Service::BackfillLatestSessionsFromHistory() {
  TRY(auto latest, logger_.LatestByJob());
  std::vector<Job> jobs = store_.List();
  bool changed = false;
  for (Job& job : jobs) {
    if (!base::TrimmedUnicodeSpace(job.state.latest_session_id).empty())
      continue;
    auto it = latest.find(job.id);
    if (it == latest.end()) continue;
    std::string sid = base::TrimmedUnicodeSpace(it->second.session_id);
    if (sid.empty()) continue;
    job.state.latest_session_id = sid;
    job.state.latest_session_status = it->second.status;
    job.state.latest_session_updated_at_ms = it->second.finished_at;
    changed = true;
  }
  if (!changed) return {};
  return store_.ReplaceAll(jobs);
}

// Starts from an empty set, so it belongs before runs begin: a running session has no record yet
// and would be lost.
base::Status Service::RebuildScheduledSessionMap() {
  sessions_.Clear();
  return logger_.WalkSessionIDs(
      [this](const std::string& id) { sessions_.Add(id); });
}

// Returns at once when no run is left. Reaching the limit gives an error but does not cancel the
// runs still going.
base::Status Service::WaitForRuns(std::chrono::milliseconds limit) {
  std::unique_lock lock(runs_mu_);
  if (runs_cv_.wait_for(lock, limit, [&] { return runs_ == 0; })) return {};
  return base::Fail(std::string(base::kDeadlineExceeded.name),
                    &base::kDeadlineExceeded);
}

base::Status Service::TriggerJob(std::string_view job_id) {
  TRY_STATUS(EnsureStarted());
  return TryStartJob(base::TrimmedUnicodeSpace(job_id), kTriggerManual);
}

base::Result<ExecutionLogger::Page> Service::HistoryPage(
    std::string_view job_id, int64_t limit, int64_t offset) {
  TRY_STATUS(EnsureStarted());
  return logger_.QueryPage(base::TrimmedUnicodeSpace(job_id), limit, offset);
}

EventSubscription Service::SubscribeEvents(EventSink sink) {
  return events_.Subscribe(std::move(sink));
}

base::Result<std::string> Service::ResolveToolModel(
    const base::Context& ctx, std::string_view raw,
    const ToolModelResolveOptions& options) {
  return ResolveToolExecutorModel(ctx, &executor_, raw, options);
}

bool Service::IsScheduledSession(std::string_view session_id) const {
  return sessions_.Contains(base::TrimUnicodeSpace(session_id));
}

// Blocks the job, deletes its agent sessions, then its records, and last the job or its run state.
// A failing session delete returns early, while the records that name the sessions still exist. An
// empty mode means jobOnly, and the mode is compared without trimming.
base::Status Service::DeleteJobWithCleanup(const base::Context& ctx,
                                           std::string_view job_id,
                                           std::string_view mode) {
  if (mode.empty() || mode == "jobOnly") return DeleteJob(job_id);
  const bool keep_job = mode == "executionsOnly";
  if (!keep_job && mode != "jobAndExecutions") {
    return base::Fail(
        "cleanupMode must be jobOnly, jobAndExecutions or executionsOnly");
  }
  TRY_STATUS(EnsureStarted());
  const std::string id = base::TrimmedUnicodeSpace(job_id);
  auto job = store_.Get(id);
  if (!job) return base::Fail(ErrJobNotFound());
  // A protected seed job may lose its executions but not itself.
  if (!keep_job && IsProtectedSeedJob(*job))
    return base::Fail(ErrJobProtected());
  // Refused while a run holds the job, and lifted on every return. This keeps runs from adding
  // sessions or records during the cleanup.
  if (!queue_.TryBlock(id)) return base::Fail(ErrJobAlreadyRunning());
  struct Unblock {
    RunningSet& q;
    const std::string& id;
    ~Unblock() { q.Unblock(id); }
  } unblock{queue_, id};

  // The job's sessions, newest record first, each once.
  TRY(auto page, logger_.QueryPage(id, 0, 0));
  std::vector<std::string> sessions;
  auto add = [&](std::string_view sid) {
    std::string s = base::TrimmedUnicodeSpace(sid);
    if (!s.empty() &&
        std::find(sessions.begin(), sessions.end(), s) == sessions.end()) {
      sessions.push_back(std::move(s));
    }
  };
  for (const ExecutionLog& r : page.records) add(r.session_id);
  // The latest session can lack a record, for instance when the append failed.
  add(job->state.latest_session_id);

  // The agent is needed only when there are sessions to delete.
  if (!sessions.empty()) {
    if (!options_.agent) {
      return base::Fail("rererora session service is not ready");
    }
    clients::rererora::model::ListOptions scope;
    scope.directory = base::TrimmedUnicodeSpace(job->workdir);
    scope.workspace = base::TrimmedUnicodeSpace(job->workspace_id);
    for (const std::string& sid : sessions) {
      if (auto st = options_.agent->Session.Delete(ctx, sid, &scope); !st) {
        return base::Fail(base::Wrap(
            st.error(), fmt::format("delete execution session {}", sid)));
      }
    }
  }
  TRY_STATUS(logger_.DeleteByJob(id));
  for (const std::string& sid : sessions) sessions_.Remove(sid);
  if (!keep_job) {
    TRY_STATUS(AsStatus(store_.Delete(id)));
    engine_.Unregister(id);
    return {};
  }
  // next_run_at_ms is left alone, so the job keeps its place in the schedule.
  TRY_STATUS(AsStatus(store_.Update(id, [](Job& j) {
    j.state.last_run_at_ms = 0;
    j.state.last_status.clear();
    j.state.consecutive_errors = 0;
    j.state.retry_after_ms = 0;
    j.state.latest_session_id.clear();
    j.state.latest_session_status.clear();
    j.state.latest_session_updated_at_ms = 0;
    return base::Ok();
  })));
  engine_.ClearRetry(id);
  return {};
}

}  // namespace halvorn::scheduler
