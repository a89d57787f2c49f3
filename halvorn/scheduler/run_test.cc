/*
 * Checks the retry, state and message rules as plain functions, then drives a whole Service
 * against a fake agent server, a clock moved by hand and a temporary directory. Runs happen on
 * other threads, so a lifecycle test triggers a run and waits for its record or for the job state
 * before it asserts. Results are read where the service leaves them: the store, the history, the
 * events, the captured notifications and the webhook. The fixture can replace the service over the
 * same directory, which is how a restart is tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/notify/notify.h"
#include "halvorn/scheduler/fake_clock.h"
#include "halvorn/scheduler/service.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/main/eventually.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::FakeServer;
using testing_support::rererora::Reply;
using testing_support::rererora::Request;

base::Error Err(std::string text) { return base::Error(std::move(text)); }

// Covers both ways to be transient: by kind, also through a wrapped error, and by words in mixed
// case. The 404 shows that an unexpected status alone is not enough, and the last two cases that
// an abort and a plain cancellation are not retried.
TEST(RunRulesTest, TransientErrors) {
  struct Case {
    base::Error err;
    bool transient;
  } cases[] = {
      {ErrExecutionTimeout(), true},
      {base::Wrap(
           base::Error("context deadline exceeded", &base::kDeadlineExceeded),
           "wait"),
       true},
      {Err("unexpected status 429: slow down"), true},
      {Err("Unexpected Status 503: busy"), true},
      {Err("dial: ECONNREFUSED"), true},
      {Err("Rate limit exceeded"), true},
      {Err("unexpected status 404: no such session"), false},
      {ErrExecutionAborted(), false},
      {base::Error("context canceled", &base::kCanceled), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTransientError(&c.err), c.transient) << c.err.message();
  }
  EXPECT_FALSE(IsTransientError(nullptr));
}

// Consecutive failed runs of one job through UpdateExecutionState.
std::vector<int64_t> RetryDelays(int64_t max_retries, int64_t max_delay_ms,
                                 int failures, const base::Error& err) {
  Job job;
  // The job is enabled, so each update also computes the next fire and needs a valid schedule.
  job.cron_expr = "0 9 * * *";
  job.timezone = "UTC";
  job.enabled = true;
  job.retry = {max_retries, max_delay_ms};
  const SysTime finished(1704067200000ms);
  std::vector<int64_t> delays;
  // The same job goes through every turn, so its error count climbs 1, 2, 3 and so on, as it would
  // over real runs.
  for (int i = 0; i < failures; ++i) {
    ExecutionLog record;
    record.status = std::string(kRunStatusError);
    EXPECT_TRUE(UpdateExecutionState(job, record, &err, finished));
    // All runs finish at the same instant, so subtracting it leaves the bare delay. Zero is kept
    // as it is and means that no retry was set.
    delays.push_back(job.state.retry_after_ms == 0
                         ? 0
                         : job.state.retry_after_ms - 1704067200000);
  }
  EXPECT_EQ(job.state.consecutive_errors, failures);
  return delays;
}

TEST(RunRulesTest, BackoffFollowsTheTableUpToMaxRetries) {
  const base::Error transient = Err("unexpected status 502: ");
  // Failures 1 and 2 are within max_retries and take the first two table entries; failure 3 is
  // past it and gets none.
  EXPECT_EQ(RetryDelays(2, 0, 3, transient),
            (std::vector<int64_t>{30000, 60000, 0}));
  // The cap of 45000 leaves 30000 alone and cuts both 60000 and 300000. The fourth failure is past
  // max_retries.
  EXPECT_EQ(RetryDelays(3, 45000, 4, transient),
            (std::vector<int64_t>{30000, 45000, 45000, 0}));
  // The sixth failure reuses the fifth entry. With no maximum given, the full 3600000 also shows
  // that the default cap does not cut the table.
  EXPECT_EQ(
      RetryDelays(9, 0, 6, transient),
      (std::vector<int64_t>{30000, 60000, 300000, 900000, 3600000, 3600000}));
  // With max_retries 0, even a transient error is not retried.
  EXPECT_EQ(RetryDelays(0, 0, 2, transient), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(RetryDelays(3, 0, 1, ErrExecutionAborted()),
            (std::vector<int64_t>{0}));

  // An ok run clears the count and the pending retry; a disabled job has
  // no next fire.
  Job job;
  job.cron_expr = "0 9 * * *";
  job.timezone = "UTC";
  job.state.consecutive_errors = 2;
  job.state.retry_after_ms = 5;
  ExecutionLog ok;
  ok.status = std::string(kRunStatusOK);
  // Start and finish differ, 7 and 10, so the check on last_run_at_ms shows that it holds the
  // start.
  ok.started_at = 7;
  ok.session_id = "ses_1";
  ASSERT_TRUE(UpdateExecutionState(job, ok, nullptr, SysTime(10ms)));
  EXPECT_EQ(job.state.consecutive_errors, 0);
  EXPECT_EQ(job.state.retry_after_ms, 0);
  EXPECT_EQ(job.state.next_run_at_ms, 0);
  EXPECT_EQ(job.state.last_run_at_ms, 7);
  EXPECT_EQ(job.state.latest_session_id, "ses_1");
  EXPECT_EQ(job.state.latest_session_status, "ok");
}

// Covers each mix of name and summary: leading blank lines are skipped, a blank job name falls
// back to the record's, and the error stands in for an empty output.
TEST(RunRulesTest, CompletionBody) {
  struct Case {
    std::string name, job_name, output, error, body;
  } cases[] = {
      {"Daily", "", "\n \nfirst line\nsecond", "", "Daily已完成：first line"},
      {" ", "Stored", "", " oops \n", "Stored已完成：oops"},
      {"Daily", "", "", "", "Daily已完成。"},
      {"", "", "out", "", "定时任务已完成：out"},
      {"", "", "", "", "定时任务执行成功。"},
  };
  for (const Case& c : cases) {
    Job job;
    job.name = c.name;
    ExecutionLog record;
    record.job_name = c.job_name;
    record.output = c.output;
    record.error = c.error;
    EXPECT_EQ(BuildScheduledTaskCompletionBody(job, record), c.body);
  }
}

// The service sends from a follow-up task while the test polls, so the list is locked and handed
// out as a copy.
class CapturingSender : public notify::Sender {
 public:
  base::Status Send(const base::Context&, const notify::Request& req) override {
    std::lock_guard lock(mu_);
    sent_.push_back(req);
    return {};
  }
  std::vector<notify::Request> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<notify::Request> sent_;
};

using ::testing_support::Eventually;

// The clock starts at midnight UTC, and scheduled times in the tests are offsets from there: 60000
// ms later is 00:01. The service holds pointers to the clock and the client, so it must go before
// them.
class RunLifecycleTest : public ::testing::Test {
 protected:
  RunLifecycleTest() : clock_(SysTime(1704067200000ms)) {
    char tmpl[] = "/tmp/sched_run_XXXXXX";
    // mkdtemp writes the real name into tmpl. The service gets a subdirectory, and the destructor
    // removes the parent with everything in it.
    dir_ = fs::path(mkdtemp(tmpl)) / "scheduler";
    clients::rererora::client::Config cfg;
    cfg.BaseURL = agent_.URL();
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    client_ = clients::rererora::CreateRereroraClient(cfg);
  }
  ~RunLifecycleTest() override {
    // The service goes first, so that none of its threads still writes into the directory being
    // removed.
    service_.reset();
    fs::remove_all(dir_.parent_path());
  }

  // Returns a service that is not started yet. The old one is destroyed before the new one opens
  // the same directory, so references from an earlier call end here. The store and history on disk
  // carry over, as does the sender.
  Service& Make() {
    service_.reset();
    Service::Options o;
    o.dir = dir_;
    o.default_workspace_id = "ws_default";
    o.rules.default_workspace_id = "ws_default";
    o.clock = &clock_;
    o.agent = &client_;
    o.sender = sender_;
    // Short times keep the tests quick: the executor polls often and does not wait long on an
    // abort.
    o.executor.poll_interval = 10ms;
    o.executor.abort_timeout = 300ms;
    service_ = std::make_unique<Service>(std::move(o));
    return *service_;
  }

  // The default schedule fires at 09:00 and the clock starts at midnight, so such a job runs only
  // when a test triggers it.
  static CreateJobInput Input(std::string name,
                              std::string cron = "0 9 * * *") {
    CreateJobInput in;
    in.name = std::move(name);
    in.cron_expr = std::move(cron);
    in.timezone = "UTC";
    in.workdir = "/work/p";
    in.executor.message = "hello";
    return in;
  }

  // The job's run records, newest first, once there are `n`.
  std::vector<ExecutionLog> Records(const std::string& job_id, size_t n) {
    std::vector<ExecutionLog> out;
    // The result of the wait is ignored: on a timeout the caller gets the records seen so far and
    // checks their number. HistoryPage needs a started service.
    Eventually([&] {
      auto page = service_->HistoryPage(job_id, 0, 0);
      if (page) out = page->records;
      return out.size() >= n;
    });
    return out;
  }

  // Waits until the job's state records `runs` finished runs in a row
  // (the record is written before the state).
  Job StateAfter(const std::string& job_id,
                 const std::function<bool(const Job&)>& done) {
    Job job;
    // Also waits until no run of the job is left. The state is stored before the slot is released,
    // so without this a following trigger could be refused as already running.
    EXPECT_TRUE(Eventually([&] {
      auto j = service_->store().Get(job_id);
      if (j) job = *j;
      return j && done(job) && service_->running().Running(job_id) == 0;
    }));
    return job;
  }

  FakeClock clock_;
  fs::path dir_;
  FakeAgent agent_;
  clients::rererora::Client client_;
  std::shared_ptr<CapturingSender> sender_ =
      std::make_shared<CapturingSender>();
  std::unique_ptr<Service> service_;
};

TEST_F(RunLifecycleTest, CronRunRetriesATransientFailureAndNotifies) {
  // The first session creation fails like an overloaded server; later ones
  // succeed.
  std::atomic<int> creates{0};
  // Atomic because the handler runs on the server's side, not in the test body. The first request
  // raises the count to 1 and fails; the second raises it to 2, which is why the session is named
  // ses_2 below.
  agent_.On("POST", "/session", [&](const Request& r) {
    if (creates++ == 0) return Reply::Error(429, "Too Many Requests");
    json s = FakeAgent::MakeSession("ses_" + std::to_string(creates.load()),
                                    r.Query("directory"), "t");
    agent_.PutSession(s);
    return Reply::Json(s);
  });
  FakeServer hook;
  hook.Answer("POST", "/hook", Reply::Json({{"ok", true}}));

  Service& s = Make();
  ASSERT_TRUE(s.Start());
  auto queue = std::make_shared<EventQueue>(EventBroker::kQueueSize);
  // Subscribed before the job exists, so no event of its runs is missed. The sink shares ownership
  // of the queue.
  EventSubscription sub =
      s.SubscribeEvents([queue](const Event& ev) { (void)queue->TrySend(ev); });
  CreateJobInput in = Input("Minutely", "* * * * *");
  // Two retries, with the default cap on the delay.
  in.retry = {2, 0};
  in.delivery = Delivery{};
  // The spaces around the address are there to show that it is trimmed before it is stored.
  in.delivery->webhook_url = " " + hook.URL() + "/hook ";
  auto created = s.CreateJob(in);
  ASSERT_TRUE(created) << created.error().message();
  // The delivery was normalised for storage.
  EXPECT_EQ(created->delivery->mode, "webhook");
  EXPECT_EQ(created->delivery->webhook_url, hook.URL() + "/hook");
  const std::string id = created->id;

  // The run fails at 60000 ms after the start. The first backoff of 30000 ms is added to that,
  // which gives the 90000 checked below.
  clock_.Advance(60s);  // the cron fire at 00:01
  Job after_failure =
      StateAfter(id, [](const Job& j) { return j.state.retry_after_ms != 0; });
  EXPECT_EQ(after_failure.state.consecutive_errors, 1);
  EXPECT_EQ(after_failure.state.last_status, "error");
  EXPECT_EQ(after_failure.state.retry_after_ms, 1704067200000 + 90000);
  EXPECT_EQ(s.engine().RetryTimers().count(id), 1u);
  // No session was created: no latest session, no event.
  EXPECT_EQ(after_failure.state.latest_session_id, "");

  // Lands exactly on retry_after_ms and before the next cron fire at 120000, so this run can only
  // come from the retry timer.
  clock_.Advance(30s);  // the retry at 00:01:30
  Job after_retry =
      StateAfter(id, [](const Job& j) { return j.state.last_status == "ok"; });
  EXPECT_EQ(after_retry.state.consecutive_errors, 0);
  EXPECT_EQ(after_retry.state.retry_after_ms, 0);
  EXPECT_EQ(after_retry.state.next_run_at_ms, 1704067200000 + 120000);
  EXPECT_EQ(after_retry.state.latest_session_id, "ses_2");
  EXPECT_EQ(after_retry.state.latest_session_status, "ok");
  EXPECT_TRUE(s.engine().RetryTimers().empty());

  auto records = Records(id, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status, "ok");
  EXPECT_EQ(records[0].session_id, "ses_2");
  EXPECT_EQ(records[0].output, "reply: hello");
  EXPECT_EQ(records[1].status, "error");
  EXPECT_EQ(records[1].session_id, "");
  // This text is what made the failure transient: lower-cased, it contains "too many requests".
  EXPECT_EQ(records[1].error, "Too Many Requests");
  EXPECT_TRUE(s.IsScheduledSession(" ses_2 "));
  EXPECT_FALSE(s.IsScheduledSession("ses_other"));

  std::vector<std::string> phases;
  // Ends after two events. If one does not come, the loop ends too and the comparison below fails.
  // The failed run had no session and so adds no phase.
  while (auto ev = queue->RecvFor({}, 20s)) {
    phases.push_back(ev->phase);
    EXPECT_EQ(ev->job->id, id);
    if (phases.size() == 2) break;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"started", "completed"}));
  sub.cancel();

  // The ok run notifies; every run reaches the webhook (both outcome flags
  // are on by default).
  ASSERT_TRUE(Eventually([&] { return sender_->Sent().size() == 1; }));
  // The failed run sent no notification, so the first entry belongs to the retry, although the
  // webhook is called for both runs.
  notify::Request note = sender_->Sent()[0];
  EXPECT_EQ(note.Type, "scheduled_task_completed");
  EXPECT_EQ(note.Body, "Minutely已完成：reply: hello");
  EXPECT_EQ(note.TaskID, id + ":" + records[0].run_id);
  EXPECT_EQ(note.Navigation.RunID, records[0].run_id);
  EXPECT_TRUE(Eventually([&] { return hook.Count("POST", "/hook") == 2; }));
}

TEST_F(RunLifecycleTest, ForbidRefusesASecondRunAndAbortEndsTheRun) {
  // The agent does not answer by itself, so the run stays open until the test aborts it.
  agent_.SetAutoReply(false);
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  CreateJobInput in = Input("Slow");
  // Retries are allowed on purpose: the missing retry below then comes from the kind of error and
  // not from a limit of zero.
  in.retry = {3, 0};
  auto job = s.CreateJob(in);
  ASSERT_TRUE(job);

  ASSERT_TRUE(s.TriggerJob(" " + job->id + " "));
  // "running" is stored after the run has been registered for aborts, so once it shows,
  // NotifySessionAborted can find the session.
  ASSERT_TRUE(Eventually([&] {
    auto j = s.store().Get(job->id);
    return j && j->state.latest_session_status == "running";
  }));
  const std::string session = s.store().Get(job->id)->state.latest_session_id;
  EXPECT_TRUE(s.IsScheduledSession(session));

  auto second = s.TriggerJob(job->id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "任务已在运行中");
  // Cleanup is refused for the same reason as a second run, and before anything is deleted.
  auto cleanup = s.DeleteJobWithCleanup({}, job->id, "jobAndExecutions");
  ASSERT_FALSE(cleanup);
  EXPECT_TRUE(cleanup.error().Is(kErrJobAlreadyRunning));
  EXPECT_TRUE(s.store().Get(job->id));

  EXPECT_FALSE(s.NotifySessionAborted("ses_unknown"));
  EXPECT_FALSE(s.NotifySessionAborted("  "));
  EXPECT_TRUE(s.NotifySessionAborted(" " + session + " "));
  // The wait also covers the release of the job. ExecuteJob unregisters the session before that,
  // so the last check of this test cannot come too early.
  Job after = StateAfter(
      job->id, [](const Job& j) { return j.state.last_status == "error"; });
  // An abort is not retried.
  EXPECT_EQ(after.state.consecutive_errors, 1);
  EXPECT_EQ(after.state.retry_after_ms, 0);
  EXPECT_EQ(after.state.latest_session_status, "error");
  auto records = Records(job->id, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].error, "scheduled job execution aborted");
  EXPECT_EQ(records[0].session_id, session);
  // Finished: the session no longer cancels anything.
  EXPECT_FALSE(s.NotifySessionAborted(session));
}

// A run the system has no thread for is refused with the reason, and the
// job is not left taken: with threads back, it runs.
TEST_F(RunLifecycleTest, ARunWithoutAThreadIsRefusedAndTheJobStaysFree) {
  testing_support::cgroup::PidsGroup group;
  // The test needs a process group whose number of threads it may limit; where there is none, it
  // is skipped.
  if (!group.ok()) GTEST_SKIP() << group.why();
  agent_.SetAutoReply(false);
  // The child is a copy of this thread alone. A logger an earlier test left
  // in this thread's cache is let go of here, where its writer thread is:
  // in the child its end would wait for that thread for ever.
  (void)halvorn::infra::dlog::APP(base::Context::Background());
  // The body runs in a child process and reports through its exit code. Each step has a number of
  // its own, so a failure tells which step it was.
  int code = testing_support::cgroup::RunInGroup(
      group, [this](testing_support::cgroup::PidsGroup& g) {
        Service& s = Make();
        if (!s.Start()) return 10;
        auto job = s.CreateJob(Input("Starved"));
        if (!job) return 11;
        // The limit is set to the number in use now, so the next thread cannot be started.
        if (!g.SetMax(g.Current())) return 12;
        auto refused = s.TriggerJob(job->id);
        if (refused) return 13;
        if (refused.error().message() !=
            "run job: start thread: Resource temporarily unavailable")
          return 14;
        if (!g.SetMax(g.Current() + 100)) return 15;
        // Succeeds only if the refused start gave the job back; otherwise the job would still
        // count as running.
        if (!s.TriggerJob(job->id)) return 16;
        return 0;
      });
  EXPECT_EQ(code, 0);
}

TEST_F(RunLifecycleTest, StopCancelsEveryRunOfAnAllowJob) {
  agent_.SetAutoReply(false);
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  CreateJobInput in = Input("Parallel");
  in.concurrency = "allow";
  // Retries are allowed, so the missing retry after the stop is the scheduler's decision.
  in.retry = {3, 0};
  auto job = s.CreateJob(in);
  ASSERT_TRUE(job);
  ASSERT_TRUE(s.TriggerJob(job->id));
  ASSERT_TRUE(s.TriggerJob(job->id));
  // Can be checked without waiting, because TriggerJob takes the slot before the task starts.
  EXPECT_EQ(s.running().Running(job->id), 2);
  // Both runs must have reached the agent, so that the stop interrupts them in the middle of their
  // work.
  ASSERT_TRUE(Eventually([&] { return agent_.SessionCount() == 2; }));

  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.running().Running(job->id), 0);
  // Recorded as failed by the cancellation, counted, and not retried.
  Job stored = *s.store().Get(job->id);
  // Each of the two runs added its own failure to the same stored job.
  EXPECT_EQ(stored.state.consecutive_errors, 2);
  EXPECT_EQ(stored.state.retry_after_ms, 0);
  // The history can be read only from a started service, hence the restart.
  ASSERT_TRUE(s.Start());
  auto records = Records(job->id, 2);
  ASSERT_EQ(records.size(), 2u);
  for (const ExecutionLog& r : records) {
    EXPECT_EQ(r.status, "error");
    EXPECT_NE(r.error.find("context canceled"), std::string::npos) << r.error;
  }
}

TEST_F(RunLifecycleTest, RestartRebuildsSessionsAndCleanupRemovesThem) {
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  auto job = s.CreateJob(Input("Twice"));
  ASSERT_TRUE(job);
  auto other = s.CreateJob(Input("Other"));
  ASSERT_TRUE(other);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.TriggerJob(job->id));
    ASSERT_EQ(Records(job->id, i + 1).size(), size_t(i + 1));
    // In the second turn last_status is already set by the first run, so there it is the wait for
    // no running run that counts. Without it the next trigger could be refused.
    StateAfter(job->id,
               [](const Job& j) { return !j.state.last_status.empty(); });
  }
  ASSERT_TRUE(s.TriggerJob(other->id));
  auto other_records = Records(other->id, 1);
  ASSERT_EQ(other_records.size(), 1u);
  auto records = Records(job->id, 2);
  ASSERT_EQ(records.size(), 2u);
  // The record comes before the state, so the test waits until the state has caught up with the
  // newest record before it changes the job.
  StateAfter(job->id, [&](const Job& j) {
    return j.state.latest_session_id == records[0].session_id;
  });
  // A store that lost the latest session (older file) is filled from the
  // history at start.
  ASSERT_TRUE(s.store().Update(job->id, [](Job& j) {
    j.state.latest_session_id.clear();
    j.state.latest_session_status.clear();
    j.state.latest_session_updated_at_ms = 0;
    return base::Ok();
  }));
  ASSERT_TRUE(s.Stop());

  // The first service is destroyed here, so s must not be used from now on.
  Service& again = Make();
  // The session set lives in memory and is empty until Start rebuilds it from the history.
  EXPECT_TRUE(again.IsScheduledSession(records[0].session_id) == false);
  ASSERT_TRUE(again.Start());
  for (const ExecutionLog& r : records) {
    EXPECT_TRUE(again.IsScheduledSession(r.session_id));
  }
  Job filled = *again.store().Get(job->id);
  EXPECT_EQ(filled.state.latest_session_id, records[0].session_id);
  EXPECT_EQ(filled.state.latest_session_status, "ok");
  EXPECT_EQ(filled.state.latest_session_updated_at_ms, records[0].finished_at);

  // Unlike job and session ids, the mode is not trimmed, so the leading space makes it unknown.
  auto bad = again.DeleteJobWithCleanup({}, job->id, " jobOnly");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "cleanupMode must be jobOnly, jobAndExecutions or executionsOnly");

  // The job's sessions go (newest first, in the job's scope), its records
  // and state with them; the other job keeps its own.
  agent_.ClearRequests();
  ASSERT_TRUE(again.DeleteJobWithCleanup({}, job->id, "executionsOnly"));
  auto deletes = agent_.Requests("DELETE", "/session/{id}");
  // The newest session is named both by its record and by the job's latest session, yet it is
  // deleted only once.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].Param("id"), records[0].session_id);
  EXPECT_EQ(deletes[1].Param("id"), records[1].session_id);
  EXPECT_EQ(deletes[0].Query("directory"), "/work/p");
  EXPECT_EQ(deletes[0].Query("workspace"), "ws_default");
  EXPECT_FALSE(again.IsScheduledSession(records[0].session_id));
  EXPECT_TRUE(again.IsScheduledSession(other_records[0].session_id));
  EXPECT_EQ(again.HistoryPage(job->id, 0, 0)->total, 0);
  // An empty job id asks for the records of all jobs, and only the one of the other job is left.
  EXPECT_EQ(again.HistoryPage("", 0, 0)->total, 1);
  Job cleared = *again.GetJob(job->id);
  EXPECT_EQ(cleared.state.last_run_at_ms, 0);
  EXPECT_EQ(cleared.state.last_status, "");
  EXPECT_EQ(cleared.state.latest_session_id, "");
  // Clearing the run state does not take the job off its schedule.
  EXPECT_NE(cleared.state.next_run_at_ms, 0);

  // A failing session delete stops the cleanup before the records go.
  agent_.Answer("DELETE", "/session/{id}", Reply::Error(500, "locked"));
  auto failed = again.DeleteJobWithCleanup({}, other->id, "jobAndExecutions");
  ASSERT_FALSE(failed);
  // rfind from position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(
      failed.error().message().rfind(
          "delete execution session " + other_records[0].session_id + ": ", 0),
      0u)
      << failed.error().message();
  EXPECT_EQ(again.HistoryPage(other->id, 0, 0)->total, 1);
  EXPECT_TRUE(again.GetJob(other->id));
  // The block was lifted.
  EXPECT_TRUE(again.TriggerJob(other->id));
}

// The rules apply on creation and on update alike. An empty error in a case means that only the
// refusal is checked, not its text.
TEST_F(RunLifecycleTest, JobRulesCheckModelAndDelivery) {
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  struct Case {
    std::string model, webhook, mode, error;
  } cases[] = {
      {"gpt-4o", "", "",
       "executor.model must use provider/model or provider:model"},
      {"openai/gpt-4o", "ftp://x/hook", "", ""},
      {"", "", "email", "delivery.mode must be webhook, announce, or none"},
  };
  for (const Case& c : cases) {
    CreateJobInput in = Input("Checked");
    in.executor.model = c.model;
    // Without this check the first case would carry an empty delivery as well, and would no longer
    // test the model alone.
    if (!c.webhook.empty() || !c.mode.empty()) {
      in.delivery = Delivery{};
      in.delivery->webhook_url = c.webhook;
      in.delivery->mode = c.mode;
    }
    auto job = s.CreateJob(in);
    ASSERT_FALSE(job) << c.model << c.webhook << c.mode;
    if (!c.error.empty()) {
      EXPECT_EQ(job.error().message(), c.error);
    }
  }
  auto job = s.CreateJob(Input("Plain"));
  ASSERT_TRUE(job);
  UpdateJobInput up;
  // The message is valid, so the refusal comes from the model, which has no provider part.
  up.executor = Executor{"hi", "bad-model"};
  auto updated = s.UpdateJob(job->id, up);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(),
            "executor.model must use provider/model or provider:model");
  // A delivery that normalises to none is dropped.
  UpdateJobInput none;
  none.delivery = Delivery{};
  auto dropped = s.UpdateJob(job->id, none);
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_FALSE(dropped->delivery);
}

}  // namespace
}  // namespace halvorn::scheduler
