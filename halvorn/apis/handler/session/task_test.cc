/*
 * Pins down the order and the time rules of the task list. S and J build a session and a job from
 * the fields the ordering looks at, Order sorts the jobs, merges them with the sessions and
 * flattens each item to "id@milliseconds", and the table compares those strings. The second test
 * checks the time conversion and the item ids directly.
 */
#include "halvorn/apis/handler/session/task.h"

#include <gtest/gtest.h>

namespace halvorn::apis::handler::session {
namespace {

// The one time fills both fields, and a case may give it in seconds or in milliseconds.
mods::session::Session S(const std::string& id, double updated) {
  mods::session::Session s;
  s.Info.id = id;
  s.Info.time.updated = updated;
  s.Info.time.created = updated;
  s.Source = "manual";
  return s;
}

scheduler::Job J(const std::string& id, int64_t latest, int64_t last_run,
                 int64_t updated, int64_t created) {
  scheduler::Job j;
  j.id = id;
  j.state.latest_session_updated_at_ms = latest;
  j.state.last_run_at_ms = last_run;
  j.updated_at = updated;
  j.created_at = created;
  return j;
}

std::vector<std::string> Order(std::vector<mods::session::Session> sessions,
                               std::vector<scheduler::Job> jobs) {
  // The merge expects each list newest first, so the jobs are sorted beforehand; the sessions are
  // passed as the case lists them.
  sortTaskJobs(jobs);
  std::vector<std::string> out;
  for (const auto& i : mergeTaskItems(std::move(sessions), std::move(jobs))) {
    out.push_back(i.ID + "@" + std::to_string(i.UpdatedAtMs));
  }
  return out;
}

TEST(TaskListTest, MergesNewestFirst) {
  struct Case {
    const char* name;
    std::vector<mods::session::Session> sessions;
    std::vector<scheduler::Job> jobs;
    std::vector<std::string> want;
  } cases[] = {
      {"seconds become milliseconds and lose to a later job",
       {S("a", 1'700'000'000)},
       {J("j", 1'700'000'000'500, 0, 0, 1)},
       {"scheduled:j@1700000000500", "manual:a@1700000000000"}},
      {"equal times: the session first",
       {S("a", 2'000'000'000'000)},
       {J("j", 0, 2'000'000'000'000, 0, 1)},
       {"manual:a@2000000000000", "scheduled:j@2000000000000"}},
      {"a job that never ran: updatedAt, else createdAt; ties by id",
       {},
       {J("n", 0, 0, 0, 30), J("m", 0, 0, 40, 10), J("k", 0, 0, 0, 30)},
       {"scheduled:m@40", "scheduled:k@30", "scheduled:n@30"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Order(c.sessions, c.jobs), c.want) << c.name;
  }
}

TEST(TaskListTest, TimesAndIds) {
  EXPECT_EQ(normalizeTaskTime(-5), 0);
  // A fraction of a second survives the conversion, while a value already in milliseconds loses
  // its fraction.
  EXPECT_EQ(normalizeTaskTime(0.5), 500);
  EXPECT_EQ(normalizeTaskTime(1'700'000'000'123.9), 1'700'000'000'123);
  EXPECT_EQ(taskItemID(" manual ", " s1 "), "manual:s1");
  EXPECT_EQ(taskItemID("scheduled", "  "), "scheduled");
}

}  // namespace
}  // namespace halvorn::apis::handler::session
