/*
 * Normalises job fields, checks them and works out the next fire time, both for new jobs and for
 * updates. Input is first brought into stored form, and the checks run on that form. Expression
 * and zone are joined into one spec text, which is parsed both for the check and for the fire
 * time. The create and update paths call the model check themselves, since ValidateJob does not
 * include it.
 */
#include "halvorn/scheduler/rules.h"

#include "base/strings.h"

namespace halvorn::scheduler {
namespace {

// A nullopt from the hook means no delivery, so an update whose delivery comes out that way clears
// the stored one.
std::optional<Delivery> Prepare(const std::optional<Delivery>& d,
                                const JobRules& rules) {
  if (!d) return std::nullopt;
  if (!rules.prepare_delivery) return d;
  return rules.prepare_delivery(*d);
}

base::Status ValidateModel(std::string_view model, const JobRules& rules) {
  if (!rules.validate_model) return {};
  return rules.validate_model(model);
}

// Zero retries is a valid choice and stays 0, unlike the two limits below, where 0 selects the
// default: a delay of 0 or -5 becomes 3600000, while 500 stays.
int64_t FloorMaxRetries(int64_t v) { return v < 0 ? 0 : v; }
int64_t FloorMaxDelay(int64_t v) { return v <= 0 ? kDefaultMaxDelayMs : v; }
int64_t FloorTimeout(int64_t v) { return v <= 0 ? kDefaultTimeoutSecs : v; }

}  // namespace

std::string NormalizeCronExpr(std::string_view expr) {
  std::string out;
  for (std::string_view f : base::Fields(expr)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string NormalizeTimezone(std::string_view name) {
  std::string tz = base::TrimmedUnicodeSpace(name);
  return tz.empty() ? "Local" : tz;
}

std::string ResolveWorkspaceID(std::string_view id,
                               const std::string& fallback) {
  std::string ws = base::TrimmedUnicodeSpace(id);
  return ws.empty() ? fallback : ws;
}

std::string NormalizeConcurrency(std::string_view value) {
  return std::string(value == kConcurrencyAllow ? kConcurrencyAllow
                                                : kConcurrencyForbid);
}

std::string BuildCronSpec(const Job& job) {
  if (job.timezone.empty() || job.timezone == "Local") return job.cron_expr;
  return "CRON_TZ=" + job.timezone + " " + job.cron_expr;
}

int64_t UnixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t.time_since_epoch())
      .count();
}

base::Result<int64_t> NextRunAt(const Job& job, SysTime from) {
  TRY(CronSchedule spec, ParseCronSpec(BuildCronSpec(job)));
  auto next = spec.Next(from);
  return next ? UnixMillis(*next) : 0;
}

base::Result<Job> BuildJobForCreate(SysTime now, const CreateJobInput& in,
                                    const JobRules& rules) {
  Job job;
  job.delivery = Prepare(in.delivery, rules);
  job.id = NewID();
  job.workspace_id =
      ResolveWorkspaceID(in.workspace_id, rules.default_workspace_id);
  job.workdir = base::TrimmedUnicodeSpace(in.workdir);
  job.agent = base::TrimmedUnicodeSpace(in.agent);
  job.name = base::TrimmedUnicodeSpace(in.name);
  job.executor.message = base::TrimmedUnicodeSpace(in.executor.message);
  job.executor.model = base::TrimmedUnicodeSpace(in.executor.model);
  job.cron_expr = NormalizeCronExpr(in.cron_expr);
  job.timezone = NormalizeTimezone(in.timezone);
  job.concurrency = NormalizeConcurrency(in.concurrency);
  job.retry.max_retries = FloorMaxRetries(in.retry.max_retries);
  job.retry.max_delay_ms = FloorMaxDelay(in.retry.max_delay_ms);
  job.timeout_secs = FloorTimeout(in.timeout_secs);
  job.created_at = job.updated_at = UnixMillis(now);
  job.enabled = in.enabled.value_or(true);
  TRY_STATUS(ValidateModel(job.executor.model, rules));
  TRY_STATUS(ValidateJob(job, rules));
  // Runs after validation, so a bad expression has already been reported with its "invalid
  // cronExpr" prefix. A disabled job keeps its default-constructed state.
  if (job.enabled) {
    TRY(job.state.next_run_at_ms, NextRunAt(job, now));
  }
  return job;
}

// Edits `job` in place and validates it last, so after an error it may hold part of the changes
// and the caller must not keep it.
base::Status ApplyUpdate(Job& job, const UpdateJobInput& in, SysTime now,
                         const JobRules& rules) {
  if (in.name) job.name = base::TrimmedUnicodeSpace(*in.name);
  if (in.enabled) job.enabled = *in.enabled;
  if (in.cron_expr) job.cron_expr = NormalizeCronExpr(*in.cron_expr);
  if (in.timezone) job.timezone = NormalizeTimezone(*in.timezone);
  if (in.workdir) job.workdir = base::TrimmedUnicodeSpace(*in.workdir);
  if (in.agent) job.agent = base::TrimmedUnicodeSpace(*in.agent);
  // A given executor replaces both texts: an empty message overwrites the stored one, and
  // ValidateJob then fails. The model is checked only here, so an update without an executor does
  // not check the stored model again.
  if (in.executor) {
    job.executor.message = base::TrimmedUnicodeSpace(in.executor->message);
    job.executor.model = base::TrimmedUnicodeSpace(in.executor->model);
    TRY_STATUS(ValidateModel(job.executor.model, rules));
  }
  if (in.concurrency) job.concurrency = NormalizeConcurrency(*in.concurrency);
  if (in.retry) {
    job.retry.max_retries = FloorMaxRetries(in.retry->max_retries);
    job.retry.max_delay_ms = FloorMaxDelay(in.retry->max_delay_ms);
  }
  if (in.delivery) job.delivery = Prepare(in.delivery, rules);
  if (in.timeout_secs) job.timeout_secs = FloorTimeout(*in.timeout_secs);
  job.updated_at = UnixMillis(now);
  // Any update of an enabled job recomputes the fire time from `now`, even one that changes only
  // the name.
  if (job.enabled) {
    TRY(job.state.next_run_at_ms, NextRunAt(job, now));
  } else {
    job.state.next_run_at_ms = 0;
    job.state.retry_after_ms = 0;
  }
  return ValidateJob(job, rules);
}

base::Status ValidateJob(const Job& job, const JobRules& rules) {
  if (base::TrimmedUnicodeSpace(job.name).empty())
    return base::Fail("name is required");
  if (base::TrimmedUnicodeSpace(job.cron_expr).empty())
    return base::Fail("cronExpr is required");
  if (base::TrimmedUnicodeSpace(job.executor.message).empty()) {
    return base::Fail("executor.message is required");
  }
  // Checked apart from the cron parse so that a bad zone is reported as "invalid timezone" and not
  // as a bad expression.
  if (job.timezone != "Local") {
    if (auto zone = LocateZone(job.timezone); !zone) {
      return base::Fail(base::Wrap(zone.error(), "invalid timezone"));
    }
  }
  if (job.concurrency != kConcurrencyAllow &&
      job.concurrency != kConcurrencyForbid) {
    return base::Fail("concurrency must be allow or forbid");
  }
  // Counted on the bare expression, without the zone prefix. "@daily" fails with "got 1", and five
  // fields behind their own CRON_TZ= prefix fail with "got 6".
  if (size_t n = base::Fields(job.cron_expr).size(); n != 5) {
    return base::Failf("cronExpr must use 5 fields, got {}", n);
  }
  // Only parsing is checked; an expression with no coming fire time passes, and NextRunAt then
  // gives 0.
  if (auto spec = ParseCronSpec(BuildCronSpec(job)); !spec) {
    return base::Fail(base::Wrap(spec.error(), "invalid cronExpr"));
  }
  if (job.delivery && rules.validate_delivery) {
    TRY_STATUS(rules.validate_delivery(*job.delivery));
  }
  return {};
}

}  // namespace halvorn::scheduler
