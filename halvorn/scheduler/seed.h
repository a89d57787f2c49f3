// Built-in jobs of the default workspace, created once from a seed: the
// store remembers which seeds were applied, so a seed job the user changed
// beyond recognition is never made again.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "halvorn/scheduler/job.h"
#include "halvorn/scheduler/rules.h"
#include "halvorn/scheduler/store.h"

namespace halvorn::scheduler {

inline constexpr std::string_view kDailyMemorySummarySeedID =
    "daily-memory-summary:v1";

struct SchedulerSeed {
  std::string id;
  CreateJobInput input;
  // Recognises an existing job as the seed's job; may be empty.
  std::function<bool(const Job&)> match;
};

// The seeds, in the order they are applied.
const std::vector<SchedulerSeed>& DefaultSeeds();

// The three texts of the built-in daily memory summary.
bool MatchesDefaultDailyMemorySummaryJob(const Job& job);
// Deleting this job is refused: the daily summary's seed id, or no seed id
// and the daily summary's texts.
bool IsProtectedSeedJob(const Job& job);

// Adopts the stored job the seed recognises (marking it with the seed id),
// or creates the seed's job unless the seed was applied before.
base::Status EnsureSeededJob(Store& store, SysTime now,
                             const SchedulerSeed& seed, const JobRules& rules);

}  // namespace halvorn::scheduler
