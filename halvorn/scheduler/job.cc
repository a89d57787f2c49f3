/*
 * Turns the scheduler's records into JSON and back, and makes their ids. Writing goes through
 * to_json overloads, and a Job pulls in those of its executor, retry, delivery and state as they
 * are assigned to keys. Reading goes through FromJson overloads, which check for an object first
 * and then take one key at a time with Read, or with Field where the member's type varies between
 * records. The first bad member ends the read with an error, and members read before it keep their
 * new values, so a caller should drop the target on failure.
 */
#include "halvorn/scheduler/job.h"

#include <openssl/rand.h>

#include <chrono>
#include <limits>

#include "base/encoding.h"

namespace halvorn::scheduler {
namespace {

// Names for error texts. Fractions and whole numbers get different names, so 1.5 for an integer
// key reads "want integer, got number". Null members are filtered out by Member, so "null" shows
// up only when a whole value handed to NeedObject is null.
const char* KindOf(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::number_float:
      return "number";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
      return "integer";
    default:
      return "null";
  }
}

base::Status Mistyped(std::string_view key, std::string_view want,
                      const base::Json& got) {
  return base::Failf("field \"{}\": want {}, got {}", key, want, KindOf(got));
}

// Each reader leaves `out` alone when the key is absent or null.
const base::Json* Member(const base::Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  // The pointer leads into j, so it holds only while j lives unchanged.
  return &*it;
}

base::Status Read(const base::Json& j, std::string_view key, std::string& out) {
  const base::Json* v = Member(j, key);
  if (!v) return {};
  if (!v->is_string()) return Mistyped(key, "string", *v);
  out = v->get<std::string>();
  return {};
}

base::Status Read(const base::Json& j, std::string_view key, bool& out) {
  const base::Json* v = Member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return Mistyped(key, "bool", *v);
  out = v->get<bool>();
  return {};
}

base::Status Read(const base::Json& j, std::string_view key, int64_t& out) {
  const base::Json* v = Member(j, key);
  if (!v) return {};
  // Unsigned values must be taken first, because is_number_integer is true for them as well.
  // Without the bound, 18446744073709551615 would be cast to -1.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() >
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Failf("field \"{}\": integer out of range", key);
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (!v->is_number_integer()) return Mistyped(key, "integer", *v);
  out = v->get<int64_t>();
  return {};
}

// Picks the FromJson overload by the type of `out` and puts the outer key before its error, giving
// texts like: field "executor": field "message": want string, got integer. The record is filled in
// place, so members whose keys are absent keep what they had.
template <typename T>
base::Status ReadRecord(const base::Json& j, std::string_view key, T& out) {
  const base::Json* v = Member(j, key);
  if (!v) return {};
  if (auto st = FromJson(*v, out); !st) {
    return base::Fail(base::Wrap(st.error(), fmt::format("field \"{}\"", key)));
  }
  return {};
}

// Lets Field choose its branch at compile time.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Any member: a scalar, a record, or either as optional (present and not
// null gives a value).
template <typename T>
base::Status Field(const base::Json& j, std::string_view key, T& out) {
  if constexpr (IsOptional<T>::value) {
    // Absence has to be caught here: the inner read succeeds on an absent key, and `out` would
    // then hold an empty value as if one had been given.
    if (!Member(j, key)) return {};
    // A fresh value, not the old content of `out`, so {"message":"m"} yields an executor with an
    // empty model.
    typename T::value_type value{};
    TRY_STATUS(Field(j, key, value));
    out = std::move(value);
    // std::string is a class too, but it has a Read overload and no FromJson, so it is kept out of
    // the record branch.
    return {};
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
    return ReadRecord(j, key, out);
  } else {
    return Read(j, key, out);
  }
}

// The keys a job shares with its inputs (the update has no workspace or
// session id); each record reads them into its own kind of member.
template <typename T>
base::Status ReadJobFields(const base::Json& j, T& out) {
  // UpdateJobInput has no workspace_id, so for it this block is dropped at compile time and both
  // keys are ignored like unknown ones.
  if constexpr (requires { out.workspace_id; }) {
    TRY_STATUS(Field(j, "workspaceId", out.workspace_id));
    TRY_STATUS(Field(j, "sessionId", out.session_id));
  }
  TRY_STATUS(Field(j, "workdir", out.workdir));
  TRY_STATUS(Field(j, "agent", out.agent));
  TRY_STATUS(Field(j, "name", out.name));
  // A plain bool in Job, where an absent key leaves it as it was, and an optional in both inputs,
  // where absence stays visible.
  TRY_STATUS(Field(j, "enabled", out.enabled));
  TRY_STATUS(Field(j, "cronExpr", out.cron_expr));
  TRY_STATUS(Field(j, "timezone", out.timezone));
  TRY_STATUS(Field(j, "executor", out.executor));
  TRY_STATUS(Field(j, "concurrency", out.concurrency));
  TRY_STATUS(Field(j, "retry", out.retry));
  TRY_STATUS(Field(j, "delivery", out.delivery));
  return Field(j, "timeoutSecs", out.timeout_secs);
}

base::Status NeedObject(const base::Json& j, std::string_view what) {
  if (j.is_object()) return {};
  return base::Failf("{}: want object, got {}", what, KindOf(j));
}

// OrderedJson writes keys in the order they were added, so the place of each PutIf call among the
// assignments fixes the place of its key.
void PutIf(base::OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(base::OrderedJson& j, const Executor& e) {
  j = base::OrderedJson::object();
  j["message"] = e.message;
  PutIf(j, "model", e.model);
}

void to_json(base::OrderedJson& j, const RetryPolicy& r) {
  j = base::OrderedJson::object();
  j["maxRetries"] = r.max_retries;
  j["maxDelayMs"] = r.max_delay_ms;
}

void to_json(base::OrderedJson& j, const JobState& s) {
  j = base::OrderedJson::object();
  j["nextRunAtMs"] = s.next_run_at_ms;
  j["lastRunAtMs"] = s.last_run_at_ms;
  j["lastStatus"] = s.last_status;
  j["consecutiveErrors"] = s.consecutive_errors;
  j["retryAfterMs"] = s.retry_after_ms;
  PutIf(j, "latestSessionId", s.latest_session_id);
  PutIf(j, "latestSessionStatus", s.latest_session_status);
  if (s.latest_session_updated_at_ms != 0) {
    j["latestSessionUpdatedAtMs"] = s.latest_session_updated_at_ms;
  }
}

void to_json(base::OrderedJson& j, const Delivery& d) {
  j = base::OrderedJson::object();
  j["mode"] = d.mode;
  PutIf(j, "channel", d.channel);
  PutIf(j, "identityId", d.identity_id);
  PutIf(j, "peerId", d.peer_id);
  PutIf(j, "directory", d.directory);
  PutIf(j, "routerUrl", d.router_url);
  // Leaving out false loses nothing, since reading an absent key keeps the default false.
  if (d.auto_bind) j["autoBind"] = true;
  PutIf(j, "webhookUrl", d.webhook_url);
  // Both flags are written even when false, so a delivery that is written and read back has
  // on_success_set and on_error_set true, whatever they were before.
  j["onSuccess"] = d.on_success;
  j["onError"] = d.on_error;
  j["includeOutput"] = d.include_output;
}

void to_json(base::OrderedJson& j, const Job& job) {
  j = base::OrderedJson::object();
  j["id"] = job.id;
  PutIf(j, "seedId", job.seed_id);
  j["workspaceId"] = job.workspace_id;
  PutIf(j, "sessionId", job.session_id);
  PutIf(j, "workdir", job.workdir);
  PutIf(j, "agent", job.agent);
  j["name"] = job.name;
  j["enabled"] = job.enabled;
  j["cronExpr"] = job.cron_expr;
  j["timezone"] = job.timezone;
  j["executor"] = job.executor;
  j["concurrency"] = job.concurrency;
  j["retry"] = job.retry;
  if (job.delivery) j["delivery"] = *job.delivery;
  j["timeoutSecs"] = job.timeout_secs;
  j["createdAt"] = job.created_at;
  j["updatedAt"] = job.updated_at;
  j["state"] = job.state;
}

base::Status FromJson(const base::Json& j, Executor& out) {
  TRY_STATUS(NeedObject(j, "executor"));
  TRY_STATUS(Read(j, "message", out.message));
  return Read(j, "model", out.model);
}

base::Status FromJson(const base::Json& j, RetryPolicy& out) {
  TRY_STATUS(NeedObject(j, "retry"));
  TRY_STATUS(Read(j, "maxRetries", out.max_retries));
  return Read(j, "maxDelayMs", out.max_delay_ms);
}

base::Status FromJson(const base::Json& j, JobState& out) {
  TRY_STATUS(NeedObject(j, "state"));
  TRY_STATUS(Read(j, "nextRunAtMs", out.next_run_at_ms));
  TRY_STATUS(Read(j, "lastRunAtMs", out.last_run_at_ms));
  TRY_STATUS(Read(j, "lastStatus", out.last_status));
  TRY_STATUS(Read(j, "consecutiveErrors", out.consecutive_errors));
  TRY_STATUS(Read(j, "retryAfterMs", out.retry_after_ms));
  TRY_STATUS(Read(j, "latestSessionId", out.latest_session_id));
  TRY_STATUS(Read(j, "latestSessionStatus", out.latest_session_status));
  return Read(j, "latestSessionUpdatedAtMs", out.latest_session_updated_at_ms);
}

base::Status FromJson(const base::Json& j, Delivery& out) {
  TRY_STATUS(NeedObject(j, "delivery"));
  TRY_STATUS(Read(j, "mode", out.mode));
  TRY_STATUS(Read(j, "channel", out.channel));
  TRY_STATUS(Read(j, "identityId", out.identity_id));
  TRY_STATUS(Read(j, "peerId", out.peer_id));
  TRY_STATUS(Read(j, "directory", out.directory));
  TRY_STATUS(Read(j, "routerUrl", out.router_url));
  TRY_STATUS(Read(j, "autoBind", out.auto_bind));
  TRY_STATUS(Read(j, "webhookUrl", out.webhook_url));
  // A plain bool could not tell a given false from an absent key. With optionals,
  // "onSuccess":false gives false and set, while null or no key gives false and not set.
  std::optional<bool> on_success, on_error;
  TRY_STATUS(Field(j, "onSuccess", on_success));
  TRY_STATUS(Field(j, "onError", on_error));
  out.on_success = on_success.value_or(false);
  out.on_success_set = on_success.has_value();
  out.on_error = on_error.value_or(false);
  out.on_error_set = on_error.has_value();
  return Read(j, "includeOutput", out.include_output);
}

base::Status FromJson(const base::Json& j, Job& out) {
  TRY_STATUS(NeedObject(j, "job"));
  TRY_STATUS(Read(j, "id", out.id));
  TRY_STATUS(Read(j, "seedId", out.seed_id));
  TRY_STATUS(ReadJobFields(j, out));
  TRY_STATUS(Read(j, "createdAt", out.created_at));
  TRY_STATUS(Read(j, "updatedAt", out.updated_at));
  // State is a plain record, so a job without this key keeps the state already in `out`.
  return ReadRecord(j, "state", out.state);
}

base::Status FromJson(const base::Json& j, CreateJobInput& out) {
  TRY_STATUS(NeedObject(j, "job input"));
  return ReadJobFields(j, out);
}

base::Status FromJson(const base::Json& j, UpdateJobInput& out) {
  TRY_STATUS(NeedObject(j, "job update"));
  return ReadJobFields(j, out);
}

std::string NewID() {
  unsigned char b[16];
  // RAND_bytes returns 1 on success, and other results mean the buffer must not be used.
  if (RAND_bytes(b, sizeof b) != 1) {
    // This id is decimal and about 19 digits long, so code that handles ids should not rely on 32
    // characters.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return std::to_string(ns);
  }
  // The length is passed explicitly because random bytes may include zeros, which would cut a C
  // string short.
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace halvorn::scheduler
