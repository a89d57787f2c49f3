// The scheduler routes that answer through the envelope: jobs, their
// changes and runs, and the run history. Every handler works on the
// process-wide scheduler and fails with "scheduler is not ready" without it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::apis::handler::scheduler {

using webservice::RequestContext;
using webservice::core::APIResult;

// Body of the update route: the job id beside the fields of the change.
struct SchedulerUpdateJobRequest {
  std::string id;
  ::halvorn::scheduler::UpdateJobInput input;
};

// Body of the delete route; the cleanup mode is passed on as written.
struct SchedulerDeleteJobRequest {
  std::string job_id;        // "jobId"
  std::string cleanup_mode;  // "cleanupMode"
};

// Body of the enable, disable and trigger routes.
struct SchedulerJobIDRequest {
  std::string job_id;  // "jobId"
};

// Query of the job list.
struct SchedulerJobListQuery {
  std::string workspace_id;  // "workspaceId"
  std::string sort;
};

// Query of both history routes.
struct SchedulerHistoryQuery {
  int64_t limit = 0;
  int64_t offset = 0;
};

base::Status FromJson(const base::Json& j, SchedulerUpdateJobRequest& out);
base::Status FromJson(const base::Json& j, SchedulerDeleteJobRequest& out);
base::Status FromJson(const base::Json& j, SchedulerJobIDRequest& out);

// The first value that is not blank, trimmed; empty when none is. Callers
// put the path's workspace first, so it beats the body's or the query's.
std::string firstSchedulerWorkspaceID(std::initializer_list<std::string> ids);

// The request body read as JSON (the first value; a blank body fails with
// "EOF", JSON null reads as an empty object), without the error prefix.
base::Result<base::Json> schedulerBodyJSON(RequestContext& c);
// "非法请求. Illegal request. 解析请求体失败. <cause>"
base::Error schedulerBodyError(base::Error cause);

// The body decoded into `out`; any failure comes with the binding prefix.
template <typename T>
base::Status bindSchedulerJSON(RequestContext& c, T& out) {
  auto j = schedulerBodyJSON(c);
  if (!j) return base::Fail(schedulerBodyError(std::move(j).error()));
  if (auto st = FromJson(*j, out); !st) {
    return base::Fail(schedulerBodyError(std::move(st).error()));
  }
  return {};
}

// The query into `out`; a value that does not fit (a limit that is no
// integer) fails with "非法请求. Illegal request. 解析请求参数失败. <cause>".
base::Status bindSchedulerQuery(const RequestContext& c,
                                SchedulerJobListQuery& out);
base::Status bindSchedulerQuery(const RequestContext& c,
                                SchedulerHistoryQuery& out);

// The trimmed "jobId" of the body; blank fails with "jobId is required".
base::Result<std::string> schedulerJobIDFromBody(RequestContext& c);

APIResult CreateSchedulerJob(RequestContext& c);
APIResult ListSchedulerJobs(RequestContext& c);
APIResult GetSchedulerJob(RequestContext& c);
APIResult UpdateSchedulerJob(RequestContext& c);
APIResult DeleteSchedulerJob(RequestContext& c);
APIResult EnableSchedulerJob(RequestContext& c);
APIResult DisableSchedulerJob(RequestContext& c);
APIResult TriggerSchedulerJob(RequestContext& c);
APIResult GetSchedulerJobHistory(RequestContext& c);
APIResult GetSchedulerHistory(RequestContext& c);

}  // namespace halvorn::apis::handler::scheduler
