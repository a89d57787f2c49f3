// The periodic skill jobs: built-in skills from the square every 10 minutes
// and the categories every 8 hours, each also once right after start.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::apis::service::skill {

struct ctJob {
  std::string Name;
  std::chrono::milliseconds Interval;
  std::function<base::Status(const base::Context&)> Do;
};

// Runs `Do` once; a crash inside it becomes "ct job <name> panic: <what>".
base::Status runCtJob(const base::Context& ctx, const ctJob& job);

// Starts one task per job on `ctx` and returns at once; StopSyncCt waits for
// them to end after `ctx` is cancelled. Fails when a task cannot start.
base::Status StartSyncCt(const base::Context& ctx);
base::Status StartCtJobs(const base::Context& ctx, std::vector<ctJob> jobs);
void StopSyncCt();

base::Status syncInternalSkillFromSquare(const base::Context& ctx);
base::Status syncSkillCategoryFromSquare(const base::Context& ctx);

}  // namespace halvorn::apis::service::skill
