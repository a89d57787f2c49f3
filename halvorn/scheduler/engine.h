// The cron engine: one cron entry per enabled job and at most one retry
// timer per job. A fire does not run anything itself; it asks the owner to
// admit a run with the source "cron" or "retry".
//
// One dispatch thread serves both kinds of fire while the engine runs; it
// calls the trigger without holding the engine's lock, so a trigger may call
// back into the engine (ClearRetry). Admission never waits for a run, so
// fires of one minute follow each other closely.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "halvorn/scheduler/cron.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::scheduler {

inline constexpr std::string_view kTriggerCron = "cron";
inline constexpr std::string_view kTriggerRetry = "retry";
inline constexpr std::string_view kTriggerManual = "manual";

// Wall-clock time for fires; tests put in a clock of their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // Longest the dispatch thread sleeps before it looks at Now() again (a
  // clock that jumps is noticed within this time).
  virtual std::chrono::milliseconds MaxSleep() const = 0;
};
const Clock& SystemClock();

class Engine {
 public:
  struct Hooks {
    // Admits a run of the job; an error is logged, the schedule goes on.
    std::function<base::Status(const std::string& job_id,
                               std::string_view source)>
        trigger;
    // The stored jobs in list order, read when the engine starts.
    std::function<std::vector<Job>()> jobs;
    // An info-level line of the scheduler's log.
    std::function<void(const std::string& line)> log;
  };

  explicit Engine(Hooks hooks, const Clock& clock = SystemClock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers every enabled job, arms their pending retries and starts the
  // dispatch thread; nothing when already running. A rejected expression
  // fails with "register cron job <id>: <reason>" and nothing starts.
  base::Status Start();
  // Stops the schedule and every retry timer, then waits for a fire that is
  // being dispatched.
  void Stop();

  base::Status Register(const Job& job);
  // Replaces the job's entry and retry timer after an update.
  base::Status Reload(const Job& job);
  void Unregister(const std::string& job_id);
  void ScheduleRetry(const Job& job);
  void ClearRetry(const std::string& job_id);

  bool running() const;
  // Job ids with a cron entry, and with a retry timer (expired ones too);
  // for tests.
  std::vector<std::string> EntryIDs() const;
  std::map<std::string, SysTime> RetryTimers() const;

 private:
  struct Entry {
    CronSchedule schedule;
    std::optional<SysTime> next;
  };
  struct Retry {
    SysTime at;
    bool fired = false;
  };

  base::Status AddEntryLocked(const Job& job);
  void RemoveEntryLocked(const std::string& job_id);
  void ScheduleRetryLocked(const Job& job);
  void ClearRetryLocked(const std::string& job_id);
  void Loop();

  Hooks hooks_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stopping_ = false;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, Retry, std::less<>> retries_;
  std::jthread thread_;
  // Serialises Start and Stop so one Stop's join is not raced by a Start.
  std::mutex lifecycle_mu_;
};

}  // namespace halvorn::scheduler
