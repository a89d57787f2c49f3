/*
 * Keeps cron entries and retry timers in two maps behind one mutex and has a single dispatch
 * thread turn the due ones into trigger calls. Start fills the maps from the stored jobs and
 * launches the thread; Loop collects what is due under the lock, releases it to call the hook,
 * then looks again, and otherwise sleeps at most until the earliest pending time. The *Locked
 * helpers expect mu_ to be held, and adding an entry or timer wakes the thread.
 */
#include "halvorn/scheduler/engine.h"

#include <fmt/format.h>

#include "base/thread.h"
#include "halvorn/scheduler/rules.h"

namespace halvorn::scheduler {
namespace {

class WallClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::milliseconds MaxSleep() const override {
    return std::chrono::seconds(30);
  }
};

SysTime FromMillis(int64_t ms) {
  // The count runs from the clock's epoch, so retry_after_ms is a point in time and not a delay.
  return SysTime(std::chrono::milliseconds(ms));
}

}  // namespace

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

Engine::Engine(Hooks hooks, const Clock& clock)
    : hooks_(std::move(hooks)), clock_(clock) {}

// Loop watches stopping_ and not the jthread's own stop token, so letting the member's destructor
// join without Stop would wait forever.
Engine::~Engine() { Stop(); }

bool Engine::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

base::Status Engine::Start() {
  std::lock_guard life(lifecycle_mu_);
  std::unique_lock lock(mu_);
  if (running_) return {};
  // Set before the jobs are added, because AddEntryLocked does nothing while running_ is false;
  // both failure paths below set it back.
  running_ = true;
  // The store is read under the engine's lock; the store never calls back.
  std::vector<Job> jobs = hooks_.jobs ? hooks_.jobs() : std::vector<Job>{};
  for (const Job& job : jobs) {
    if (!job.enabled) continue;
    if (auto st = AddEntryLocked(job); !st) {
      running_ = false;
      entries_.clear();
      return st;
    }
    if (job.state.retry_after_ms > 0) ScheduleRetryLocked(job);
  }
  stopping_ = false;
  // mu_ is still held, so the new thread blocks at the top of Loop until Start returns with
  // thread_ in place.
  auto thread = base::StartThread([this] { Loop(); });
  if (!thread) {
    running_ = false;
    entries_.clear();
    retries_.clear();
    return base::Fail(
        base::Wrap(std::move(thread).error(), "start scheduler engine"));
  }
  thread_ = std::move(*thread);
  return {};
}

void Engine::Stop() {
  std::lock_guard life(lifecycle_mu_);
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    stopping_ = true;
    entries_.clear();
    retries_.clear();
    thread = std::move(thread_);
  }
  wake_.notify_all();
  // A fire being dispatched may call ClearRetry; the lock is free for it.
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mu_);
  // Only after the join: cleared sooner, Loop could miss the request and keep running while Stop
  // waits for it.
  stopping_ = false;
}

base::Status Engine::Register(const Job& job) {
  if (!job.enabled) return {};
  std::lock_guard lock(mu_);
  if (!running_) return {};
  TRY_STATUS(AddEntryLocked(job));
  if (job.state.retry_after_ms > 0) ScheduleRetryLocked(job);
  return {};
}

base::Status Engine::Reload(const Job& job) {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  RemoveEntryLocked(job.id);
  ClearRetryLocked(job.id);
  if (job.enabled) {
    TRY_STATUS(AddEntryLocked(job));
    if (job.state.retry_after_ms > 0) ScheduleRetryLocked(job);
  }
  return {};
}

void Engine::Unregister(const std::string& job_id) {
  std::lock_guard lock(mu_);
  RemoveEntryLocked(job_id);
  ClearRetryLocked(job_id);
}

void Engine::ScheduleRetry(const Job& job) {
  std::lock_guard lock(mu_);
  ScheduleRetryLocked(job);
}

void Engine::ClearRetry(const std::string& job_id) {
  std::lock_guard lock(mu_);
  ClearRetryLocked(job_id);
}

std::vector<std::string> Engine::EntryIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, e] : entries_) ids.push_back(id);
  return ids;
}

std::map<std::string, SysTime> Engine::RetryTimers() const {
  std::lock_guard lock(mu_);
  std::map<std::string, SysTime> out;
  for (const auto& [id, r] : retries_) out.emplace(id, r.at);
  return out;
}

base::Status Engine::AddEntryLocked(const Job& job) {
  if (!running_) return {};
  // The old entry goes before the new expression is parsed, so a rejected expression leaves the
  // job with no entry rather than its former schedule.
  RemoveEntryLocked(job.id);
  auto spec = ParseCronSpec(BuildCronSpec(job));
  if (!spec) {
    return base::Fail(
        base::Wrap(spec.error(), fmt::format("register cron job {}", job.id)));
  }
  Entry entry{std::move(*spec), std::nullopt};
  entry.next = entry.schedule.Next(clock_.Now());
  entries_.insert_or_assign(job.id, std::move(entry));
  wake_.notify_all();
  return {};
}

void Engine::RemoveEntryLocked(const std::string& job_id) {
  entries_.erase(job_id);
}

void Engine::ScheduleRetryLocked(const Job& job) {
  // Cleared before the check, so a disabled job or a time of zero or less cancels the timer that
  // was armed.
  ClearRetryLocked(job.id);
  if (!job.enabled || job.state.retry_after_ms <= 0) return;
  // A timer armed while the engine is stopped waits for the next Start.
  retries_.insert_or_assign(job.id,
                            Retry{FromMillis(job.state.retry_after_ms)});
  wake_.notify_all();
}

void Engine::ClearRetryLocked(const std::string& job_id) {
  retries_.erase(job_id);
}

void Engine::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const SysTime now = clock_.Now();
    std::vector<std::pair<std::string, std::string_view>> due;
    std::optional<SysTime> earliest;
    auto consider = [&](SysTime t) {
      if (!earliest || t < *earliest) earliest = t;
    };
    for (auto& [id, entry] : entries_) {
      if (!entry.next) continue;
      if (*entry.next <= now) {
        due.emplace_back(id, kTriggerCron);
        // Counted from now: fires missed while asleep are not made up.
        entry.next = entry.schedule.Next(now);
      }
      if (entry.next) consider(*entry.next);
    }
    for (auto& [id, retry] : retries_) {
      if (retry.fired) continue;
      if (retry.at <= now) {
        // The timer stays in the map, marked, so it fires once and is still listed until it is
        // cleared or replaced.
        retry.fired = true;
        due.emplace_back(id, kTriggerRetry);
      } else {
        consider(retry.at);
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (const auto& [id, source] : due) {
        if (!hooks_.trigger) continue;
        auto st = hooks_.trigger(id, source);
        if (!st && hooks_.log) {
          hooks_.log(fmt::format("scheduler {} trigger failed for {}: {}",
                                 source, id, st.error().message()));
        }
      }
      lock.lock();
      // A wake-up sent while the lock was free found nobody waiting, so the maps, the clock and
      // stopping_ are read again before any sleep.
      continue;
    }
    auto sleep = clock_.MaxSleep();
    if (earliest) {
      // Rounded up so the wait does not end short of the due time: with 400 microseconds left,
      // rounding down would give a zero wait and a busy loop.
      auto until =
          std::chrono::ceil<std::chrono::milliseconds>(*earliest - now);
      if (until < sleep) sleep = until;
    }
    wake_.wait_for(lock, sleep);
  }
}

}  // namespace halvorn::scheduler
