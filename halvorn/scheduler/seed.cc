/*
 * Defines the built-in daily summary job, recognises it among stored jobs and brings it into a
 * store. A stored job that the seed's matcher accepts is adopted; otherwise a new one is built.
 * Both ways end in ApplySeed, which ties the outcome to the seed id.
 */
#include "halvorn/scheduler/seed.h"

#include "base/strings.h"
#include "halvorn/scheduler/status.h"

namespace halvorn::scheduler {
namespace {

constexpr std::string_view kSummaryName = "每日记忆总结";
constexpr std::string_view kSummaryAgent = "daily-summary";
constexpr std::string_view kSummaryMessage =
    "总结记忆文件，生成结构化的每日总结报告";

std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

}  // namespace

bool MatchesDefaultDailyMemorySummaryJob(const Job& job) {
  return Trim(job.name) == kSummaryName && Trim(job.agent) == kSummaryAgent &&
         Trim(job.executor.message) == kSummaryMessage;
}

bool IsProtectedSeedJob(const Job& job) {
  std::string_view seed = Trim(job.seed_id);
  if (seed == kDailyMemorySummarySeedID) return true;
  // A job carrying another seed's id is not protected, even if its three texts match.
  if (!seed.empty()) return false;
  return MatchesDefaultDailyMemorySummaryJob(job);
}

const std::vector<SchedulerSeed>& DefaultSeeds() {
  static const auto* seeds = [] {
    CreateJobInput in;
    in.name = kSummaryName;
    in.enabled = false;
    in.cron_expr = "0 9 * * *";
    in.timezone = "Local";
    in.agent = kSummaryAgent;
    in.executor.message = kSummaryMessage;
    in.concurrency = kConcurrencyForbid;
    in.retry = {0, 3600000};
    in.timeout_secs = 300;
    return new std::vector<SchedulerSeed>{
        {std::string(kDailyMemorySummarySeedID), std::move(in),
         MatchesDefaultDailyMemorySummaryJob}};
  }();
  return *seeds;
}

base::Status EnsureSeededJob(Store& store, SysTime now,
                             const SchedulerSeed& seed, const JobRules& rules) {
  const std::string id(Trim(seed.id));
  if (id.empty()) return {};
  if (seed.match) {
    for (const Job& job : store.List()) {
      if (!seed.match(job)) continue;
      if (Trim(job.seed_id) != id) {
        TRY_STATUS(AsStatus(store.Update(job.id, [&](Job& j) {
          j.seed_id = id;
          return base::Ok();
        })));
      }
      // The empty job list marks the seed as applied without adding a second job beside the
      // adopted one.
      return AsStatus(store.ApplySeed(id, {}));
    }
  }
  // Built before the store decides whether the seed was already applied, so invalid seed input
  // fails here in either case.
  TRY(Job job, BuildJobForCreate(now, seed.input, rules));
  job.seed_id = id;
  return AsStatus(store.ApplySeed(id, {job}));
}

}  // namespace halvorn::scheduler
