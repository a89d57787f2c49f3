// The scheduler service: owns the job store, the cron engine and the agent
// executor of one scheduler directory, and answers the job operations.
//
// Lock order: the engine's lock may be held while the store is read (the
// engine's Start), never the other way round; operations change the store
// first and tell the engine afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "halvorn/scheduler/engine.h"
#include "halvorn/scheduler/executor.h"
#include "halvorn/scheduler/rules.h"
#include "halvorn/scheduler/scheduler.h"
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
    // Delivery and model pieces; unset hooks pass values through.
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

  const std::filesystem::path& dir() const { return options_.dir; }
  Store& store() { return store_; }
  Engine& engine() { return engine_; }
  bool started() const;

  // Admits a run of the job from `source` ("cron", "retry" or "manual").
  base::Status TryStartJob(const std::string& job_id, std::string_view source);

 private:
  base::Status EnsureStarted() const;
  base::Status StartSteps();
  void ResetStartState();
  base::Status EnsureDefaultJobs();
  base::Status ReconcileLoadedJobs();
  base::Context RunContext() const;
  void Log(const std::string& line) const;

  Options options_;
  Store store_;
  AgentExecutor executor_;
  Engine engine_;

  mutable std::shared_mutex mu_;
  bool started_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// The scheduler directory for a workspace directory: <dir>/scheduler, or
// <home>/scheduler when `workspace_dir` is blank (failing without a home).
base::Result<std::filesystem::path> SchedulerDir(
    std::string_view workspace_dir);

}  // namespace halvorn::scheduler
