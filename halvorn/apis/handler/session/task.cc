/*
 * Builds the task list by merging two sources, the agent's manual sessions and the scheduler's
 * jobs, into one list of items. Each source is converted to the same item form with a list time in
 * milliseconds, and order is by that time, newest first, then by item id. The job sort and the
 * merge must use the same ordering, since the merge compares only the front of each list. The
 * limit is applied after merging, and only the items that remain are turned into JSON.
 */
#include "halvorn/apis/handler/session/task.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "halvorn/apis/handler/scheduler/jobs.h"
#include "halvorn/apis/handler/session/bind.h"
#include "halvorn/apis/handler/session/session.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/scheduler/scheduler.h"

namespace halvorn::apis::handler::session {

namespace {

TaskListItem newManualTaskItem(mods::session::Session s) {
  TaskListItem item;
  item.ID = taskItemID(mods::session::kSourceManual, s.Info.id);
  item.Type = mods::session::kSourceManual;
  item.Title = s.Info.title;
  item.SessionID = s.Info.id;
  item.UpdatedAtMs = normalizeTaskTime(s.Info.time.updated);
  item.CreatedAtMs = normalizeTaskTime(s.Info.time.created);
  // Moved last, since the fields above are copied out of s.
  item.Session = std::move(s);
  return item;
}

TaskListItem newScheduledTaskItem(::halvorn::scheduler::Job job) {
  TaskListItem item;
  item.ID = taskItemID(mods::session::kSourceScheduled, job.id);
  item.Type = mods::session::kSourceScheduled;
  item.Title = job.name;
  item.SessionID = job.state.latest_session_id;
  item.JobID = job.id;
  // Job times are used as they are, without the scaling that session times go through. The job is
  // moved only after the last read from it.
  item.UpdatedAtMs = schedulerJobListTime(job);
  item.CreatedAtMs = job.created_at;
  item.Job = std::move(job);
  return item;
}

}  // namespace

base::Result<base::OrderedJson> ToJson(const TaskListItem& item) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = item.ID;
  j["type"] = item.Type;
  // Empty texts are left out, while both times are always written, even when 0. A session that
  // cannot be converted fails the whole item.
  if (!item.Title.empty()) j["title"] = item.Title;
  if (!item.SessionID.empty()) j["sessionId"] = item.SessionID;
  if (!item.JobID.empty()) j["jobId"] = item.JobID;
  j["updatedAtMs"] = item.UpdatedAtMs;
  j["createdAtMs"] = item.CreatedAtMs;
  if (item.Session) {
    TRY(j["session"], mods::session::ToJson(*item.Session));
  }
  if (item.Job) j["job"] = *item.Job;
  return j;
}

std::string taskItemID(std::string_view type, std::string_view id) {
  std::string_view t = base::TrimSpace(type);
  std::string_view i = base::TrimSpace(id);
  // Without an id there is no colon either: type "x" with id " 42 " gives "x:42", and with a blank
  // id just "x".
  if (i.empty()) return std::string(t);
  std::string out(t);
  out += ':';
  out += i;
  return out;
}

int64_t normalizeTaskTime(double t) {
  // Written as a negated test so that NaN gives 0 too, along with zero and negative times.
  if (!(t > 0)) return 0;
  // Values below 1e12 are taken as seconds and scaled: 1700000000.5 becomes 1700000000500, while
  // 1700000000000 is kept as it is.
  if (t < 1e12) t *= 1000;
  return static_cast<int64_t>(std::trunc(t));
}

// Takes the first positive time in a fixed order of preference, not the latest one. With no
// session time, a last run at 500 and an update at 900, the result is 500.
int64_t schedulerJobListTime(const ::halvorn::scheduler::Job& job) {
  if (job.state.latest_session_updated_at_ms > 0)
    return job.state.latest_session_updated_at_ms;
  if (job.state.last_run_at_ms > 0) return job.state.last_run_at_ms;
  if (job.updated_at > 0) return job.updated_at;
  return job.created_at;
}

void sortTaskJobs(std::vector<::halvorn::scheduler::Job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const ::halvorn::scheduler::Job& a,
                      const ::halvorn::scheduler::Job& b) {
                     int64_t ta = schedulerJobListTime(a);
                     int64_t tb = schedulerJobListTime(b);
                     if (ta != tb) return ta > tb;
                     return taskItemID(mods::session::kSourceScheduled, a.id) <
                            taskItemID(mods::session::kSourceScheduled, b.id);
                   });
}

// Expects each input newest first already. Equal times are settled by the smaller item id, as in
// sortTaskJobs.
std::vector<TaskListItem> mergeTaskItems(
    std::vector<mods::session::Session> sessions,
    std::vector<::halvorn::scheduler::Job> jobs) {
  std::vector<TaskListItem> out;
  out.reserve(sessions.size() + jobs.size());
  size_t si = 0, ji = 0;
  while (si < sessions.size() || ji < jobs.size()) {
    if (ji == jobs.size()) {
      out.push_back(newManualTaskItem(std::move(sessions[si++])));
      continue;
    }
    if (si == sessions.size()) {
      out.push_back(newScheduledTaskItem(std::move(jobs[ji++])));
      continue;
    }
    // Built from copies, because the side that loses stays in its vector and is compared again in
    // the next round. The branches above can move, as one side is used up.
    TaskListItem s = newManualTaskItem(sessions[si]);
    TaskListItem j = newScheduledTaskItem(jobs[ji]);
    bool session_first = s.UpdatedAtMs > j.UpdatedAtMs ||
                         (s.UpdatedAtMs == j.UpdatedAtMs && s.ID < j.ID);
    if (session_first) {
      out.push_back(std::move(s));
      ++si;
    } else {
      out.push_back(std::move(j));
      ++ji;
    }
  }
  return out;
}

APIResult ListTask(RequestContext& c) {
  TRY(TaskListOptions opts, BindTaskListOptions(c));
  const auto* agent = clients::rererora::RereroraClient();
  if (agent == nullptr) return base::Fail("rererora client not initialized");
  TRY(auto sessions, agent->Session.List(c.Ctx(), &opts.Agent));
  auto manual = mods::session::EnrichAndFilterSessionList(
      std::move(sessions), mods::session::kSourceManual);
  // Unlike an abort, the list needs the scheduler: without it the request fails, even though the
  // sessions were already fetched.
  TRY(auto sched, ::halvorn::scheduler::Default());
  std::string workspace = handler::scheduler::firstSchedulerWorkspaceID(
      {c.Param("workspaceId"), opts.WorkspaceID});
  TRY(auto jobs, sched->ListJobs(workspace));
  sortTaskJobs(jobs);
  auto items = mergeTaskItems(std::move(manual), std::move(jobs));
  // The limit covers both kinds together, so 3 sessions and 2 jobs with a limit of 4 give 4 items.
  // Zero gives an empty list; an unset or negative limit cuts nothing.
  if (opts.Agent.limit && *opts.Agent.limit >= 0 &&
      static_cast<uint64_t>(*opts.Agent.limit) < items.size()) {
    items.resize(static_cast<size_t>(*opts.Agent.limit));
  }
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& item : items) {
    TRY(auto j, ToJson(item));
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace halvorn::apis::handler::session
