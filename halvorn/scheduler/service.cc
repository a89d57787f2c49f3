/*
 * Starts and stops the scheduler of one folder and answers the job operations on it. Start locks
 * the folder, loads the store, seeds and repairs the jobs, and only then runs the engine, which
 * calls back through hooks to list jobs, start runs and log. Each job operation here first checks
 * the started flag, then changes or reads the store, and tells the engine last. The flag and the
 * run context share one lock, which is held only briefly because the hooks need it too.
 */
#include "halvorn/scheduler/service.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "base/file_lock.h"
#include "base/path.h"
#include "base/strings.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/workspace.h"
#include "halvorn/notify/notify.h"
#include "halvorn/scheduler/model_resolve.h"
#include "halvorn/scheduler/seed.h"
#include "halvorn/scheduler/status.h"

namespace halvorn::scheduler {

base::Result<std::filesystem::path> SchedulerDir(
    std::string_view workspace_dir) {
  std::string dir = base::TrimmedUnicodeSpace(workspace_dir);
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; otherwise the folder would become the relative path
    // "scheduler".
    if (!home || !*home) return base::Fail("$HOME is not defined");
    dir = home;
  }
  return std::filesystem::path(dir) / "scheduler";
}

// The argument is moved into options_ first, so the later members read options_, which the class
// declares ahead of them. The hooks capture this and the clock is dereferenced here, so the clock
// must not be null and has to outlive the service.
Service::Service(Options options)
    : options_(std::move(options)),
      store_(options_.dir / "scheduler.json"),
      logger_(options_.dir / "executions.jsonl"),
      executor_(options_.agent, options_.executor),
      delivery_(options_.delivery),
      engine_(Engine::Hooks{
                  .trigger =
                      [this](const std::string& id, std::string_view source) {
                        return TryStartJob(id, source);
                      },
                  .jobs = [this] { return store_.List(); },
                  .log = [this](const std::string& line) { Log(line); },
              },
              *options_.clock) {
  if (!options_.sender) options_.sender = notify::DisabledClient();
  JobRules& rules = options_.rules;
  // Only unset hooks are filled, so a caller's own hook stays in force. The defaults that capture
  // this use delivery_ and executor_, which live as long as the service.
  if (!rules.prepare_delivery) {
    rules.prepare_delivery = [this](const Delivery& d) {
      return delivery_.PrepareDelivery(d);
    };
  }
  if (!rules.validate_delivery) {
    rules.validate_delivery = [](const Delivery& d) {
      return ValidateDelivery(d);
    };
  }
  if (!rules.validate_model)
    rules.validate_model = ValidateExplicitExecutorModel;
  if (!options_.normalize_delivery) {
    options_.normalize_delivery = [](const Delivery& d) {
      return NormalizeDelivery(d);
    };
  }
  if (!options_.normalize_stored_model) {
    options_.normalize_stored_model = [this](const base::Context& ctx,
                                             std::string_view raw) {
      return NormalizePersistedExecutorModel(ctx, &executor_, raw);
    };
  }
}

// A destructor cannot report the deadline error, so it is dropped; the task groups then join the
// runs that are still going.
Service::~Service() { (void)Stop(); }

void Service::Log(const std::string& line) const {
  infra::dlog::APP(RunContext()).Info(line);
}

bool Service::started() const {
  std::shared_lock lock(mu_);
  return started_;
}

base::Context Service::RunContext() const {
  std::shared_lock lock(mu_);
  return ctx_;
}

base::Status Service::EnsureStarted() const {
  if (!started()) return base::Fail(ErrSchedulerNotReady());
  return {};
}

base::Status Service::Start() {
  {
    // The lock must be released before StartSteps: its steps read the context through RunContext,
    // which takes mu_ shared, and a thread holding mu_ exclusively would deadlock on itself. The
    // new context is needed for each start, because Stop cancels the previous one.
    std::unique_lock lock(mu_);
    if (started_) return {};
    std::tie(ctx_, cancel_) = base::Context::WithCancel({});
    started_ = true;
  }
  if (auto st = StartSteps(); !st) {
    ResetStartState();
    return st;
  }
  Log(fmt::format("scheduler started, workspaceDir={}, jobs={}",
                  options_.dir.string(), store_.List().size()));
  return {};
}

base::Status Service::StartSteps() {
  // After a Stop the lock is still held, so starting the same object again skips this step.
  if (!folder_lock_.valid()) {
    auto lock = base::LockDirectory(options_.dir);
    if (!lock) {
      return base::Fail(
          base::Wrap(std::move(lock).error(), "lock scheduler folder"));
    }
    folder_lock_ = std::move(*lock);
  }
  // Only this process writes here: what a killed write left is stale.
  base::RemoveStaleTemporaries(store_.path());
  // The order matters. Seeding needs the loaded list to find a job to adopt, repair comes after it
  // so that a freshly seeded job is checked too, and the engine starts on jobs that have already
  // been repaired.
  TRY_STATUS(store_.Load());
  TRY_STATUS(EnsureDefaultJobs());
  TRY_STATUS(ReconcileLoadedJobs());
  TRY_STATUS(BackfillLatestSessionsFromHistory());
  TRY_STATUS(engine_.Start());
  if (auto st = RebuildScheduledSessionMap(); !st) {
    // Stopped here because ResetStartState only cancels the context and clears the flag; without
    // this the engine would keep firing for a scheduler that reports itself as not started.
    engine_.Stop();
    return st;
  }
  return {};
}

void Service::ResetStartState() {
  std::unique_lock lock(mu_);
  if (cancel_) cancel_();
  started_ = false;
}

base::Status Service::Stop() {
  base::CancelFunc cancel;
  {
    std::unique_lock lock(mu_);
    if (!started_) return {};
    // Clearing the flag under the lock makes a second Stop return at once and turns new job
    // operations away.
    started_ = false;
    cancel = cancel_;
  }
  // The lock is free by now, so a hook that logs can still read the context. The engine stops
  // before the cancel, so that cron and retries do not add runs while the present ones are being
  // ended.
  engine_.Stop();
  if (cancel) cancel();
  return WaitForRuns(std::chrono::seconds(30));
}

base::Status Service::EnsureDefaultJobs() {
  if (!options_.seed_default) return {};
  for (const SchedulerSeed& seed : DefaultSeeds()) {
    TRY_STATUS(
        EnsureSeededJob(store_, options_.clock->Now(), seed, options_.rules));
  }
  return {};
}

// Works on a copy of the job list, fills blank settings, then validates each job and recomputes
// its next run. A bad job is disabled and logged instead of failing the start, so one broken entry
// does not keep the others from running.
base::Status Service::ReconcileLoadedJobs() {
  const base::Context ctx = RunContext();
  std::vector<Job> jobs = store_.List();
  bool changed = false;
  for (Job& job : jobs) {
    // The delivery's normalisation alone does not call for a write.
    if (job.delivery && options_.normalize_delivery) {
      job.delivery = options_.normalize_delivery(*job.delivery);
    }
    Job before = job;
    if (job.timezone.empty()) job.timezone = "Local";
    job.agent = base::TrimmedUnicodeSpace(job.agent);
    // Only a blank value gets the default. An unknown one such as "sometimes" stays as stored and
    // is left for ValidateJob to reject.
    if (job.concurrency.empty()) job.concurrency = kConcurrencyForbid;
    if (job.timeout_secs <= 0) job.timeout_secs = kDefaultTimeoutSecs;
    if (job.retry.max_delay_ms <= 0)
      job.retry.max_delay_ms = kDefaultMaxDelayMs;
    if (!base::TrimmedUnicodeSpace(job.executor.model).empty() &&
        options_.normalize_stored_model) {
      auto model = options_.normalize_stored_model(ctx, job.executor.model);
      // A failed normalisation, for example while the agent cannot be asked, keeps the stored
      // model and lets the start go on.
      if (!model) {
        Log(fmt::format(
            "scheduler kept persisted model for job {} because normalization "
            "failed: {}",
            job.id, model.error().message()));
      } else if (!model->empty() && *model != job.executor.model) {
        job.executor.model = *model;
      }
    }
    const SysTime now = options_.clock->Now();
    if (auto st = ValidateJob(job, options_.rules); !st) {
      Log(fmt::format("scheduler disabled invalid persisted job {}: {}", job.id,
                      st.error().message()));
      job.enabled = false;
      job.state.next_run_at_ms = 0;
      job.state.retry_after_ms = 0;
      job.state.last_status = kRunStatusError;
    } else if (!job.enabled) {
      if (job.state.next_run_at_ms != 0) {
        job.state.next_run_at_ms = 0;
        job.state.retry_after_ms = 0;
      }
    } else if (auto next = NextRunAt(job, now); next) {
      // Counted from the present time, so a stored time that has passed is replaced by a coming
      // one. retry_after_ms is left alone, which lets a retry that was pending before a restart
      // survive it.
      job.state.next_run_at_ms = *next;
    } else {
      job.enabled = false;
      job.state.next_run_at_ms = 0;
      job.state.retry_after_ms = 0;
      job.state.last_status = kRunStatusError;
      Log(fmt::format(
          "scheduler disabled job {} because next run cannot be computed: {}",
          job.id, next.error().message()));
    }
    if (job != before) changed = true;
  }
  // Without a change the file is not rewritten, so a restart on settled jobs leaves it untouched.
  if (!changed) return {};
  return store_.ReplaceAll(jobs);
}

base::Result<std::vector<Job>> Service::ListJobs(
    std::string_view workspace_id) {
  TRY_STATUS(EnsureStarted());
  return store_.List(base::TrimmedUnicodeSpace(workspace_id));
}

base::Result<Job> Service::GetJob(std::string_view job_id) {
  TRY_STATUS(EnsureStarted());
  auto job = store_.Get(base::TrimmedUnicodeSpace(job_id));
  if (!job) return base::Fail(ErrJobNotFound());
  return *job;
}

base::Result<Job> Service::CreateJob(const CreateJobInput& in) {
  TRY_STATUS(EnsureStarted());
  TRY(Job job, BuildJobForCreate(options_.clock->Now(), in, options_.rules));
  TRY_STATUS(store_.Create(job));
  // The job is already stored at this point. If the engine refuses it, it is taken out again and
  // the caller gets the engine's error, not that of the removal.
  if (auto st = engine_.Register(job); !st) {
    (void)store_.Delete(job.id);
    return std::unexpected(st.error());
  }
  return job;
}

base::Result<Job> Service::UpdateJob(std::string_view job_id,
                                     const UpdateJobInput& in) {
  TRY_STATUS(EnsureStarted());
  const SysTime now = options_.clock->Now();
  // The edit runs inside the store's Update. If it fails or the id is unknown, TRY returns before
  // the engine is told, and the current schedule stays in place.
  TRY(Job job, store_.Update(base::TrimmedUnicodeSpace(job_id), [&](Job& j) {
    return ApplyUpdate(j, in, now, options_.rules);
  }));
  TRY_STATUS(engine_.Reload(job));
  return job;
}

base::Status Service::DeleteJob(std::string_view job_id) {
  TRY_STATUS(EnsureStarted());
  const std::string id = base::TrimmedUnicodeSpace(job_id);
  auto job = store_.Get(id);
  if (!job) return base::Fail(ErrJobNotFound());
  // Judged on the stored job, so it goes by the seed id and texts the job has now, not by those it
  // was created with.
  if (IsProtectedSeedJob(*job)) {
    return base::Fail(ErrJobProtected());
  }
  TRY_STATUS(AsStatus(store_.Delete(id)));
  engine_.Unregister(id);
  return {};
}

base::Result<std::shared_ptr<Scheduler>> New(
    const std::string& workspace_dir, const clients::rererora::Client* agent,
    std::shared_ptr<notify::Sender> sender, std::string router_url) {
  TRY(std::filesystem::path dir, SchedulerDir(workspace_dir));
  Service::Options o;
  o.dir = std::move(dir);
  const std::string given = base::TrimmedUnicodeSpace(workspace_dir);
  const std::string def =
      base::TrimmedUnicodeSpace(mods::WorkspaceDefaultPath());
  // A blank workspace falls back to the home folder but is never seeded, even if the default path
  // were the same folder. The paths are compared in cleaned form, so spelling differences that
  // cleaning removes do not matter.
  o.seed_default = !given.empty() && !def.empty() &&
                   base::CleanPath(given) == base::CleanPath(def);
  o.default_workspace_id = mods::WorkspaceDefaultID();
  o.rules.default_workspace_id = o.default_workspace_id;
  o.agent = agent;
  o.sender = std::move(sender);
  o.delivery.router_url = std::move(router_url);
  return std::make_shared<Service>(std::move(o));
}

}  // namespace halvorn::scheduler
