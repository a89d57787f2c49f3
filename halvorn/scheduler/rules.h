// The rules that build, change and check scheduled jobs, and the next fire
// time of a job.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "halvorn/scheduler/cron.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::scheduler {

// What the rules take from the delivery and model pieces; an unset hook
// passes its input through unchanged (or accepts it).
struct JobRules {
  // The id of a job created without a workspace id.
  std::string default_workspace_id;
  // Normalises a delivery for storage and completes an announce target from
  // the router's bindings; a delivery that comes out as mode none is nullopt.
  std::function<std::optional<Delivery>(const Delivery&)> prepare_delivery;
  std::function<base::Status(const Delivery&)> validate_delivery;
  // Fails for a model text that is neither empty nor a model reference.
  std::function<base::Status(std::string_view model)> validate_model;
};

// Fields joined by single blanks.
std::string NormalizeCronExpr(std::string_view expr);
// Trimmed; "Local" when blank.
std::string NormalizeTimezone(std::string_view name);
// The trimmed id, or `fallback` when blank.
std::string ResolveWorkspaceID(std::string_view id,
                               const std::string& fallback);
// "allow" for exactly "allow", else "forbid".
std::string NormalizeConcurrency(std::string_view value);

// The text the cron parser gets: the expression, with "CRON_TZ=<zone> " in
// front unless the zone is empty or "Local".
std::string BuildCronSpec(const Job& job);
// The job's next fire time after `from` in Unix milliseconds; 0 when none
// falls within five years; the parser's error for a bad expression or zone.
base::Result<int64_t> NextRunAt(const Job& job, SysTime from);

int64_t UnixMillis(SysTime t);

// A new job from `in` at `now`: fresh id, trimmed texts, floors applied,
// checked, and with its next fire time when enabled.
base::Result<Job> BuildJobForCreate(SysTime now, const CreateJobInput& in,
                                    const JobRules& rules);
// Applies the keys `in` gives to `job` (inside the store's Update).
base::Status ApplyUpdate(Job& job, const UpdateJobInput& in, SysTime now,
                         const JobRules& rules);
// The first rule `job` breaks.
base::Status ValidateJob(const Job& job, const JobRules& rules);

inline constexpr int64_t kDefaultTimeoutSecs = 300;
inline constexpr int64_t kDefaultMaxDelayMs = 3600000;

}  // namespace halvorn::scheduler
