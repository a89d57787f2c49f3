// Scheduled job records: the stored job with its parts, the two inputs that
// create and change jobs, their JSON forms and the ids of jobs and runs.
//
// Times are Unix milliseconds. Writing follows the stored key order and
// omit rules exactly (the store file and every reply carry jobs in this
// form); reading ignores unknown keys and treats null like an absent key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::scheduler {

using ConcurrencyPolicy = std::string;  // "allow" or "forbid"
inline constexpr std::string_view kConcurrencyAllow = "allow";
inline constexpr std::string_view kConcurrencyForbid = "forbid";

using DeliveryMode = std::string;  // "webhook", "announce" or "none"
inline constexpr std::string_view kDeliveryModeWebhook = "webhook";
inline constexpr std::string_view kDeliveryModeAnnounce = "announce";
inline constexpr std::string_view kDeliveryModeNone = "none";
using DeliveryChannel = std::string;  // a router channel, passed on as is

// Statuses of a finished run.
inline constexpr std::string_view kRunStatusOK = "ok";
inline constexpr std::string_view kRunStatusTimeout = "timeout";
inline constexpr std::string_view kRunStatusError = "error";

// What a run sends.
struct Executor {
  std::string message;  // "message": the prompt
  std::string model;    // "model", omitted when empty: "provider/model"
  bool operator==(const Executor&) const = default;
};

struct RetryPolicy {
  int64_t max_retries = 0;   // "maxRetries"
  int64_t max_delay_ms = 0;  // "maxDelayMs": caps each retry delay
  bool operator==(const RetryPolicy&) const = default;
};

struct JobState {
  int64_t next_run_at_ms = 0;      // "nextRunAtMs": 0 when disabled or none
  int64_t last_run_at_ms = 0;      // "lastRunAtMs"
  std::string last_status;         // "lastStatus": "ok", "timeout", "error", ""
  int64_t consecutive_errors = 0;  // "consecutiveErrors"
  int64_t retry_after_ms = 0;      // "retryAfterMs": 0 when none pending
  std::string latest_session_id;   // "latestSessionId", omitted when empty
  // "latestSessionStatus", omitted when empty: "running", then the final
  // status.
  std::string latest_session_status;
  // "latestSessionUpdatedAtMs", omitted when 0.
  int64_t latest_session_updated_at_ms = 0;
  bool operator==(const JobState&) const = default;
};

// Where a run's result goes. Keys from channel to webhookUrl are left out
// when empty or false; mode and the three flags are always written.
struct Delivery {
  DeliveryMode mode;
  DeliveryChannel channel;
  std::string identity_id;  // "identityId"
  std::string peer_id;      // "peerId"
  std::string directory;
  std::string router_url;       // "routerUrl"
  bool auto_bind = false;       // "autoBind"
  std::string webhook_url;      // "webhookUrl"
  bool on_success = false;      // "onSuccess"
  bool on_error = false;        // "onError"
  bool include_output = false;  // "includeOutput"
  // Whether onSuccess / onError were given (as booleans) in the JSON read;
  // never written, only consulted when a delivery is normalised.
  bool on_success_set = false;
  bool on_error_set = false;
  bool operator==(const Delivery&) const = default;
};

struct Job {
  std::string id;
  std::string seed_id;       // "seedId", omitted when empty
  std::string workspace_id;  // "workspaceId"
  std::string session_id;    // "sessionId", omitted when empty; unused
  std::string workdir;       // omitted when empty
  std::string agent;         // omitted when empty
  std::string name;
  bool enabled = false;
  std::string cron_expr;  // "cronExpr": five fields
  std::string timezone;   // "Local" or a time-zone database name
  scheduler::Executor executor;
  ConcurrencyPolicy concurrency;
  RetryPolicy retry;
  std::optional<Delivery> delivery;  // omitted when absent
  int64_t timeout_secs = 0;          // "timeoutSecs"
  int64_t created_at = 0;            // "createdAt"
  int64_t updated_at = 0;            // "updatedAt"
  JobState state;
  bool operator==(const Job&) const = default;
};

// Input of job creation: every key optional.
struct CreateJobInput {
  std::string workspace_id;
  std::string session_id;  // accepted and not used
  std::string workdir;
  std::string agent;
  std::string name;
  std::optional<bool> enabled;  // absent or null: true
  std::string cron_expr;
  std::string timezone;
  scheduler::Executor executor;
  std::string concurrency;
  RetryPolicy retry;
  std::optional<Delivery> delivery;
  int64_t timeout_secs = 0;
};

// A change of a job: an absent (or null) key leaves the field as it is.
// A given executor replaces message and model together, a given retry both
// numbers.
struct UpdateJobInput {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> cron_expr;
  std::optional<std::string> timezone;
  std::optional<std::string> workdir;
  std::optional<std::string> agent;
  std::optional<scheduler::Executor> executor;
  std::optional<std::string> concurrency;
  std::optional<RetryPolicy> retry;
  std::optional<Delivery> delivery;
  std::optional<int64_t> timeout_secs;
};

void to_json(base::OrderedJson& j, const Executor& e);
void to_json(base::OrderedJson& j, const RetryPolicy& r);
void to_json(base::OrderedJson& j, const JobState& s);
void to_json(base::OrderedJson& j, const Delivery& d);
void to_json(base::OrderedJson& j, const Job& job);

// Readers: the value must be a JSON object; a member of the wrong type
// (a string for a number, a fraction for an integer...) fails with a text
// naming its key.
base::Status FromJson(const base::Json& j, Executor& out);
base::Status FromJson(const base::Json& j, RetryPolicy& out);
base::Status FromJson(const base::Json& j, JobState& out);
base::Status FromJson(const base::Json& j, Delivery& out);
base::Status FromJson(const base::Json& j, Job& out);
base::Status FromJson(const base::Json& j, CreateJobInput& out);
base::Status FromJson(const base::Json& j, UpdateJobInput& out);

// 32 lower-case hex digits from 16 bytes of the system's cryptographic
// random source (the current Unix time in nanoseconds, in decimal, should
// that source fail): ids of jobs and of runs.
std::string NewID();

}  // namespace halvorn::scheduler
