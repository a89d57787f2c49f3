/*
 * Turns scheduler requests into calls on the process-wide scheduler and returns the outcome as an
 * APIResult. A route with a body decodes it through bindSchedulerJSON, which finds the FromJson
 * overload for its record, and then checks the fields. The scheduler is fetched only after that,
 * so a bad request is reported as such even when no scheduler is there. Enabling and disabling
 * share one path, and so do the two history routes.
 */
#include "halvorn/apis/handler/scheduler/jobs.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "halvorn/scheduler/json_read.h"
#include "halvorn/scheduler/scheduler.h"

namespace halvorn::apis::handler::scheduler {

namespace sched = ::halvorn::scheduler;

namespace {

constexpr int64_t kDefaultHistoryLimit = 20;
constexpr std::string_view kSortLatestTriggeredDesc = "latestTriggeredAtDesc";

// Runs before a member is read, so an array or string body fails with this text and not in a field
// lookup. A null body has already become {} in schedulerBodyJSON and passes.
base::Status needObject(const base::Json& j) {
  if (j.is_object()) return {};
  return base::Fail("request body must be a JSON object");
}

// The message is read before `cause` is moved into the wrap; the other order would read a
// moved-from error.
base::Error queryError(base::Error cause) {
  std::string text = "非法请求. Illegal request. 解析请求参数失败. ";
  text += cause.message();
  return base::WrapAs(std::move(cause), std::move(text));
}

// Mere presence of a delivery is enough to refuse. Create and update call this before they fetch
// the scheduler, so a refused request changes nothing.
base::Status refuseDelivery(const std::optional<sched::Delivery>& delivery) {
  if (delivery) return base::Fail("delivery is temporarily unsupported");
  return {};
}

// A job's latest-trigger time: its latest session's update, else its last
// run.
int64_t latestTriggeredAt(const sched::Job& job) {
  if (job.state.latest_session_updated_at_ms > 0) {
    return job.state.latest_session_updated_at_ms;
  }
  return job.state.last_run_at_ms;
}

// The trimmed path value "jobID"; blank fails.
base::Result<std::string> pathJobID(const RequestContext& c) {
  std::string id = base::TrimmedSpace(c.Param("jobID"));
  if (id.empty()) return base::Fail("jobID is required");
  return id;
}

// An empty page leaves "items" out altogether, but the count stays: no records with a total of 7
// gives {"totalCount": 7}.
base::OrderedJson historyPage(const sched::ExecutionLogger::Page& page) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!page.records.empty()) j["items"] = page.records;
  j["totalCount"] = page.total;
  return j;
}

APIResult history(const RequestContext& c, std::string_view job_id) {
  SchedulerHistoryQuery q;
  TRY_STATUS(bindSchedulerQuery(c, q));
  // An absent, zero or negative limit becomes 20 and a negative offset becomes 0; a limit of 500
  // is passed on as it is, since no upper bound is set here.
  if (q.limit <= 0) q.limit = kDefaultHistoryLimit;
  if (q.offset < 0) q.offset = 0;
  TRY(auto s, sched::Default());
  TRY(auto page, s->HistoryPage(job_id, q.limit, q.offset));
  return historyPage(page);
}

// The update carries nothing but the flag, so both routes go through the same UpdateJob call as a
// full change.
APIResult setEnabled(RequestContext& c, bool enabled) {
  TRY(std::string id, schedulerJobIDFromBody(c));
  TRY(auto s, sched::Default());
  sched::UpdateJobInput in;
  in.enabled = enabled;
  TRY(sched::Job job, s->UpdateJob(id, in));
  return job;
}

}  // namespace

base::Status FromJson(const base::Json& j, SchedulerUpdateJobRequest& out) {
  TRY_STATUS(needObject(j));
  TRY_STATUS(sched::json_read::String(j, "id", out.id));
  return sched::FromJson(j, out.input);
}

base::Status FromJson(const base::Json& j, SchedulerDeleteJobRequest& out) {
  TRY_STATUS(needObject(j));
  TRY_STATUS(sched::json_read::String(j, "jobId", out.job_id));
  return sched::json_read::String(j, "cleanupMode", out.cleanup_mode);
}

base::Status FromJson(const base::Json& j, SchedulerJobIDRequest& out) {
  TRY_STATUS(needObject(j));
  return sched::json_read::String(j, "jobId", out.job_id);
}

// The result must be a copy: `t` points into strings of the list, which may be gone once the
// caller's expression ends. {"  ", " w1 "} gives "w1".
std::string firstSchedulerWorkspaceID(std::initializer_list<std::string> ids) {
  for (const std::string& id : ids) {
    std::string_view t = base::TrimSpace(id);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

base::Result<base::Json> schedulerBodyJSON(RequestContext& c) {
  TRY(std::string_view body, c.ReadBody());
  // What a JSON stream decoder reports when the input holds no value.
  if (base::TrimSpace(body).empty()) return base::Fail("EOF");
  TRY(base::Json j, base::ParseFirstJson(body));
  // null decodes into a record as "nothing given".
  if (j.is_null()) j = base::Json::object();
  return j;
}

base::Error schedulerBodyError(base::Error cause) {
  std::string text = "非法请求. Illegal request. 解析请求体失败. ";
  text += cause.message();
  return base::WrapAs(std::move(cause), std::move(text));
}

// The values are taken untrimmed; ListSchedulerJobs trims both when it uses them.
base::Status bindSchedulerQuery(const RequestContext& c,
                                SchedulerJobListQuery& out) {
  out.workspace_id = c.Query("workspaceId");
  out.sort = c.Query("sort");
  return {};
}

base::Status bindSchedulerQuery(const RequestContext& c,
                                SchedulerHistoryQuery& out) {
  for (auto [key, target] :
       {std::pair{"limit", &out.limit}, std::pair{"offset", &out.offset}}) {
    // The result has two layers: an error for a value that is no integer, and an empty optional
    // for a key that is absent. The latter leaves the target at 0, which history() then replaces
    // by its default for the limit. "limit" is read first, so its error wins when both are bad.
    auto v = webservice::QueryInt(c, key);
    if (!v) return base::Fail(queryError(std::move(v).error()));
    if (*v) *target = **v;
  }
  return {};
}

base::Result<std::string> schedulerJobIDFromBody(RequestContext& c) {
  SchedulerJobIDRequest req;
  TRY_STATUS(bindSchedulerJSON(c, req));
  std::string id(base::TrimSpace(req.job_id));
  if (id.empty()) return base::Fail("jobId is required");
  return id;
}

APIResult CreateSchedulerJob(RequestContext& c) {
  sched::CreateJobInput in;
  TRY_STATUS(bindSchedulerJSON(c, in));
  TRY_STATUS(refuseDelivery(in.delivery));
  in.workspace_id =
      firstSchedulerWorkspaceID({c.Param("workspaceId"), in.workspace_id});
  TRY(auto s, sched::Default());
  TRY(sched::Job job, s->CreateJob(in));
  return job;
}

APIResult ListSchedulerJobs(RequestContext& c) {
  SchedulerJobListQuery q;
  TRY_STATUS(bindSchedulerQuery(c, q));
  std::string ws =
      firstSchedulerWorkspaceID({c.Param("workspaceId"), q.workspace_id});
  TRY(auto s, sched::Default());
  TRY(std::vector<sched::Job> jobs, s->ListJobs(ws));
  // Any other sort value, a misspelt one included, is no error and keeps the order ListJobs
  // returned.
  if (base::TrimSpace(q.sort) == kSortLatestTriggeredDesc) {
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const sched::Job& a, const sched::Job& b) {
                       // The comparison has to stay strict, as the sort requires; equal times keep
                       // their order because the sort is stable. A job with a session update at
                       // 500 and a last run at 900 counts as 500, so it comes after one that has
                       // only a last run at 700.
                       return latestTriggeredAt(a) > latestTriggeredAt(b);
                     });
  }
  return jobs;
}

APIResult GetSchedulerJob(RequestContext& c) {
  TRY(std::string id, pathJobID(c));
  TRY(auto s, sched::Default());
  TRY(sched::Job job, s->GetJob(id));
  return job;
}

APIResult UpdateSchedulerJob(RequestContext& c) {
  SchedulerUpdateJobRequest req;
  TRY_STATUS(bindSchedulerJSON(c, req));
  TRY_STATUS(refuseDelivery(req.input.delivery));
  std::string id(base::TrimSpace(req.id));
  // This check comes after the decoding, so its error lacks the binding prefix.
  if (id.empty()) return base::Fail("id is required");
  TRY(auto s, sched::Default());
  TRY(sched::Job job, s->UpdateJob(id, req.input));
  return job;
}

APIResult DeleteSchedulerJob(RequestContext& c) {
  SchedulerDeleteJobRequest req;
  TRY_STATUS(bindSchedulerJSON(c, req));
  std::string id(base::TrimSpace(req.job_id));
  if (id.empty()) return base::Fail("jobId is required");
  TRY(auto s, sched::Default());
  TRY_STATUS(s->DeleteJobWithCleanup(c.Ctx(), id, req.cleanup_mode));
  return std::nullopt;
}

APIResult EnableSchedulerJob(RequestContext& c) { return setEnabled(c, true); }

APIResult DisableSchedulerJob(RequestContext& c) {
  return setEnabled(c, false);
}

APIResult TriggerSchedulerJob(RequestContext& c) {
  TRY(std::string id, schedulerJobIDFromBody(c));
  TRY(auto s, sched::Default());
  TRY_STATUS(s->TriggerJob(id));
  return std::nullopt;
}

APIResult GetSchedulerJobHistory(RequestContext& c) {
  TRY(std::string id, pathJobID(c));
  return history(c, id);
}

// The empty job id stands for no particular job. pathJobID refuses a blank id, so the per-job
// route cannot end up here by accident.
APIResult GetSchedulerHistory(RequestContext& c) { return history(c, ""); }

}  // namespace halvorn::apis::handler::scheduler
