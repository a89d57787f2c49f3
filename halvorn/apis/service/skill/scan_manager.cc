// The pool of scan workers: a queue of 128 jobs served by 4 workers, with
// de-duplication of skills whose scan is queued or running.
#include <fmt/format.h>

#include <shared_mutex>

#include "base/strings.h"
#include "halvorn/apis/service/skill/internal.h"
#include "halvorn/apis/service/skill/security.h"
#include "halvorn/apis/service/skill/skill.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::apis::service::skill {

using infra::dlog::APP;

namespace {

// Guards both `mgr` and `retired`. It is not held while a manager is being stopped, so lookups do
// not wait for workers to end.
std::shared_mutex mgr_mu;
std::shared_ptr<securityScanManager> mgr;
// Replaced managers: stopped, kept until the process ends, so a worker that
// outlived its 2 s is never joined on the start-up path.
std::vector<std::shared_ptr<securityScanManager>> retired;

}  // namespace

// Name and content hash together identify a scan, without regard to case or outer spaces: " Foo"
// with hash "AB" gives "foo|ab". Changed content gives another key and may be scanned alongside
// the old one.
std::string scanDedupKey(const Item& item) {
  return base::ToLower(base::TrimUnicodeSpace(item.Name)) + "|" +
         base::ToLower(base::TrimUnicodeSpace(item.ContentSha256));
}

securityScanManager::securityScanManager(const base::Context& parent)
    : workers_(parent) {}

// Called on each submit, so workers start with the first job. The count is kept under
// `workers_mu_`, so concurrent submits cannot start more than kWorkers.
base::Status securityScanManager::startWorkers() {
  std::lock_guard l(workers_mu_);
  while (workers_started_ < kWorkers) {
    auto st = workers_.Go([this](const base::Context& ctx) { worker(ctx); });
    // Those that did start serve the queue; the rest are tried again with
    // the next job.
    if (!st) return workers_started_ > 0 ? base::Ok() : st;
    ++workers_started_;
  }
  return base::Ok();
}

// A zero wait means no time limit, so destruction blocks until the workers have ended; they use
// this object's members.
securityScanManager::~securityScanManager() { (void)stop({}); }

bool securityScanManager::tryStart(const std::string& key,
                                   const std::string& task_id) {
  std::lock_guard l(inflight_mu_);
  return inflight_.try_emplace(key, task_id).second;
}

// Releases the claim only if it still belongs to this task. After a takeover the key holds the new
// task's id, and the old job's finish must not free it.
void securityScanManager::finish(const std::string& key,
                                 const std::string& task_id) {
  std::lock_guard l(inflight_mu_);
  if (auto it = inflight_.find(key);
      it != inflight_.end() && it->second == task_id) {
    inflight_.erase(it);
  }
}

// Lets a new scan replace one that was marked as stopped but whose job has not yet ended. Returns
// true when the claim now belongs to `task_id`.
bool securityScanManager::takeOverStopped(const base::Context& ctx,
                                          SecTaskStore& store,
                                          const std::string& key,
                                          const std::string& task_id) {
  std::string holder;
  {
    std::lock_guard l(inflight_mu_);
    auto [it, claimed] = inflight_.try_emplace(key, task_id);
    if (claimed) return true;  // finished meanwhile
    holder = it->second;
  }
  // The row is read without the lock; the claim is taken over only if it
  // did not change meanwhile.
  if (!shouldStopSecurityTask(ctx, store, holder)) return false;
  std::lock_guard l(inflight_mu_);
  auto [it, claimed] = inflight_.try_emplace(key, task_id);
  if (claimed) return true;
  // Another submit took the key while the row was being read, so this one is a duplicate after
  // all.
  if (it->second != holder) return false;
  it->second = task_id;
  return true;
}

void securityScanManager::worker(const base::Context& ctx) {
  // The manager's end wakes a worker waiting for work.
  auto woken = ctx.OnDone([this] {
    // Taking the lock keeps the notice from falling between a worker's test of the condition and
    // its sleep, where it would be lost.
    std::lock_guard l(mu_);
    work_.notify_all();
  });
  for (;;) {
    securityScanJob job;
    {
      std::unique_lock l(mu_);
      work_.wait(l, [&] { return ctx.Done() || !jobs_.empty(); });
      // The manager's end wins over waiting jobs: whatever is still queued is not run.
      if (ctx.Done()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    room_.notify_one();
    runLocalSkillSecurityTask(ctx, job.taskID, job.item, job.store,
                              job.cacheMode);
    // The claim is held until the run has ended, so the same content cannot be queued again while
    // it is being scanned.
    finish(scanDedupKey(job.item), job.taskID);
  }
}

// Claims the key, writes a pending row, makes sure workers run, then waits a limited time for room
// in the queue. Once the row exists, each failure goes through failSubmit, which marks the row and
// frees the claim.
securityScanSubmitResult securityScanManager::submit(const base::Context& ctx,
                                                     securityScanJob job) {
  if (base::TrimUnicodeSpace(job.taskID).empty()) {
    job.taskID = buildLocalTaskID(job.item.Name);
  }
  const std::string key = scanDedupKey(job.item);
  if (!tryStart(key, job.taskID) &&
      !takeOverStopped(ctx, job.store, key, job.taskID)) {
    return kSubmitDuplicate;
  }
  mods::skill::types::SecTask row;
  row.TaskID = job.taskID;
  row.SkillName = job.item.Name;
  row.SkillPath = job.item.Path;
  row.ContentSHA256 =
      std::string(base::TrimUnicodeSpace(job.item.ContentSha256));
  row.Status = mods::skill::types::kSecTaskStatusPending;
  row.RetryCount = 0;
  row.MaxRetry = mods::skill::types::kSecTaskDefaultMaxRetry;
  // The row must exist before the job is queued, since the run reads and updates it by task id. If
  // it cannot be written there is nothing to mark as failed, so only the claim is released.
  if (auto st = job.store.CreateTask(ctx, &row); !st) {
    APP(ctx).Warnf(
        "create pending skill security task row failed, name: {}, err: {}",
        job.item.Name, st.error().message());
    finish(key, job.taskID);
    return kSubmitRejected;
  }

  if (auto st = startWorkers(); !st) {
    APP(ctx).Warnf("skill security scan of {} refused: {}", job.item.Name,
                   st.error().message());
    return failSubmit(
        job, key, "skill security scan not started: " + st.error().message());
  }
  const base::Context& mctx = workers_.context();
  // Ends the wait for room as soon as the requester or the manager is done, instead of at the
  // deadline.
  auto wake = [this] {
    std::lock_guard l(mu_);
    room_.notify_all();
  };
  auto on_requester = ctx.OnDone(wake);
  auto on_manager = mctx.OnDone(wake);
  const auto deadline =
      base::Clock::now() + GetSecurityScanTimings().enqueueWait;
  std::string failure;
  {
    std::unique_lock l(mu_);
    const bool ready = room_.wait_until(l, deadline, [&] {
      return jobs_.size() < kQueue || ctx.Done() || mctx.Done();
    });
    // Cancellation also makes the wait return true, so both contexts are tested before `ready`;
    // otherwise a job could be queued to a stopped manager.
    if (mctx.Done()) {
      failure = "skill security scan enqueue canceled: manager stopped";
    } else if (ctx.Done()) {
      failure =
          "skill security scan enqueue canceled: request context canceled";
    } else if (!ready) {
      failure = "skill security scan enqueue timeout";
    } else {
      jobs_.push_back(job);
    }
  }
  if (failure.empty()) {
    work_.notify_one();
    APP(ctx).Infof("submit skill security scan job success, name: {}",
                   job.item.Name);
    return kSubmitEnqueued;
  }
  return failSubmit(job, key, failure);
}

// Uses the background context because the requester's own may be the one that was cancelled. The
// row is marked before the claim is freed, so a following submit starts after the old row is
// settled.
securityScanSubmitResult securityScanManager::failSubmit(
    securityScanJob& job, const std::string& key, const std::string& failure) {
  (void)job.store.UpdateTaskByTaskID(
      base::Context::Background(), job.taskID,
      {{"status", std::string(mods::skill::types::kSecTaskStatusFailed)},
       {"last_error", failure}});
  finish(key, job.taskID);
  return kSubmitRejected;
}

// Cancels the workers, drops the queued jobs and wakes everyone who waits. Returns false if
// workers are still running after `wait`; zero or less waits without a limit.
bool securityScanManager::stop(std::chrono::milliseconds wait) {
  workers_.Stop();
  {
    std::lock_guard l(mu_);
    jobs_.clear();
    work_.notify_all();
    room_.notify_all();
  }
  if (wait.count() <= 0) {
    workers_.Wait();
    return true;
  }
  if (!workers_.WaitFor(wait)) {
    APP(base::Context::Background())
        .Warnf("security scan manager stop timeout after {}",
               internal::DurationText(wait));
    return false;
  }
  return true;
}

std::shared_ptr<securityScanManager> getSecurityScanManager(
    const base::Context&) {
  {
    std::shared_lock l(mgr_mu);
    if (mgr) return mgr;
  }
  std::unique_lock l(mgr_mu);
  // Tested again under the exclusive lock, as another thread may have created the manager between
  // the two locks.
  if (!mgr) {
    mgr = std::make_shared<securityScanManager>(base::Context::Background());
  }
  return mgr;
}

// Puts the new manager in place before stopping the old one, so submits made during the up to two
// seconds of waiting already reach the new one.
void InitSecurityScanManager(const base::Context& ctx) {
  auto next = std::make_shared<securityScanManager>(ctx);
  std::shared_ptr<securityScanManager> old;
  {
    std::unique_lock l(mgr_mu);
    old = std::exchange(mgr, std::move(next));
  }
  if (old) {
    (void)old->stop(std::chrono::seconds(2));
    std::unique_lock l(mgr_mu);
    retired.push_back(std::move(old));
  }
}

bool StopSecurityScanManager(std::chrono::milliseconds wait) {
  std::shared_ptr<securityScanManager> m;
  {
    std::shared_lock l(mgr_mu);
    // The copied pointer keeps the manager alive while it is stopped outside the lock.
    m = mgr;
  }
  if (!m) return true;
  return m->stop(wait);
}

// Takes the current and the retired managers out under the lock, then waits for all their workers
// before the sender and timings are reset, so no old job runs with the next test's settings.
void ResetSecurityScanStateForTest() {
  std::vector<std::shared_ptr<securityScanManager>> gone;
  {
    std::unique_lock l(mgr_mu);
    if (mgr) gone.push_back(std::move(mgr));
    gone.insert(gone.end(), retired.begin(), retired.end());
    retired.clear();
  }
  for (auto& m : gone) (void)m->stop({});
  gone.clear();
  setSkillNotifySender(nullptr);
  SetSecurityScanTimingsForTest({});
}

}  // namespace halvorn::apis::service::skill
