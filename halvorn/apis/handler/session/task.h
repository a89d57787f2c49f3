// The task list: the user's sessions and the scheduled jobs as one list,
// newest first. Exposed for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/mods/session/source.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::apis::handler::session {

struct TaskListItem {
  std::string ID;
  std::string Type;       // "manual" or "scheduled"
  std::string Title;      // omitted when empty
  std::string SessionID;  // "sessionId", omitted when empty
  std::string JobID;      // "jobId", omitted when empty
  int64_t UpdatedAtMs = 0;
  int64_t CreatedAtMs = 0;
  std::optional<mods::session::Session> Session;  // manual items
  std::optional<halvorn::scheduler::Job> Job;     // scheduled items
};

base::Result<base::OrderedJson> ToJson(const TaskListItem& item);

// "<type>:<id>" of the trimmed values; the type alone for a blank id.
std::string taskItemID(std::string_view type, std::string_view id);
// An agent time in seconds or milliseconds, as milliseconds.
int64_t normalizeTaskTime(double t);
// The time a job is ordered by: its latest session's update, else its last
// run, else its update, else its creation.
int64_t schedulerJobListTime(const halvorn::scheduler::Job& job);
// Newest first; equal times by item id.
void sortTaskJobs(std::vector<halvorn::scheduler::Job>& jobs);
// Both lists newest first; on equal times the session comes first.
std::vector<TaskListItem> mergeTaskItems(
    std::vector<mods::session::Session> sessions,
    std::vector<halvorn::scheduler::Job> jobs);

}  // namespace halvorn::apis::handler::session
