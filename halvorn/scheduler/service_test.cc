/*
 * Runs the service against a real temporary folder and a fake clock, and checks its start, its job
 * operations and what survives in the store file. A restart is played either by stopping and
 * starting one object or by making a second one on the same folder. Some tests write the file by
 * hand first, to see how a start treats content the service did not produce.
 */
#include "halvorn/scheduler/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file_lock.h"
#include "base/files.h"
#include "halvorn/scheduler/fake_clock.h"
#include "halvorn/scheduler/seed.h"

namespace halvorn::scheduler {
namespace {

namespace fs = std::filesystem;

class SchedulerServiceTest : public ::testing::Test {
 protected:
  // The clock stands at midnight UTC: 1704067200 s is exactly 19723 days of 86400 s. A job with "0
  // 9 * * *" in UTC is therefore next due nine hours later.
  SchedulerServiceTest()
      : clock_(SysTime(std::chrono::milliseconds(1704067200000))) {
    char tmpl[] = "/tmp/sched_service_XXXXXX";
    // Only the parent folder is created here; "scheduler" itself is missing at first, as on a new
    // workspace.
    dir_ = fs::path(mkdtemp(tmpl)) / "scheduler";
  }
  ~SchedulerServiceTest() override { fs::remove_all(dir_.parent_path()); }

  // Each call builds a separate service on the same folder and clock. Two of them cannot be
  // started at once, because a started one holds the folder lock until it is destroyed.
  std::unique_ptr<Service> Make(bool seed = true) {
    Service::Options o;
    o.dir = dir_;
    o.seed_default = seed;
    o.default_workspace_id = "ws_default";
    o.rules.default_workspace_id = "ws_default";
    o.clock = &clock_;
    return std::make_unique<Service>(std::move(o));
  }

  fs::path file() const { return dir_ / "scheduler.json"; }
  void WriteStore(const std::string& text) {
    // Needed because a test may write the file before any service has made the folder.
    fs::create_directories(dir_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string ReadStore() const { return base::ReadFile(file()).value(); }

  static CreateJobInput Input(std::string name) {
    CreateJobInput in;
    in.name = std::move(name);
    in.cron_expr = "0 9 * * *";
    in.timezone = "UTC";
    in.executor.message = "hello";
    return in;
  }

  FakeClock clock_;
  fs::path dir_;
};

TEST_F(SchedulerServiceTest, OperationsAnswerOnlyWhileStarted) {
  auto s = Make();
  auto not_ready = [&] {
    auto list = s->ListJobs("");
    return !list && list.error().Is(kErrSchedulerNotReady) &&
           list.error().message() == "scheduler is not ready";
  };
  EXPECT_TRUE(not_ready());
  EXPECT_TRUE(s->CreateJob(Input("x")).error().Is(kErrSchedulerNotReady));
  EXPECT_TRUE(s->Stop());  // not started: nothing to do
  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(s->ListJobs(""));
  ASSERT_TRUE(s->Stop());
  EXPECT_TRUE(not_ready());
  EXPECT_TRUE(s->DeleteJob("x").error().Is(kErrSchedulerNotReady));

  // A failed start leaves it not ready and the file untouched.
  WriteStore("{broken");
  // The same object starts again, so it already holds the folder lock and goes on to load the
  // file. The load fails before seeding and before the engine starts, which is why the text stays
  // as it is and the engine is not running.
  auto st = s->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(not_ready());
  EXPECT_EQ(ReadStore(), "{broken");
  EXPECT_FALSE(s->engine().running());
}

// One scheduler per folder: a second one (another process on the same
// workspace) stays not ready instead of keeping jobs of its own, and takes
// over, with every job, once the first is gone.
TEST_F(SchedulerServiceTest, ASecondSchedulerOnTheFolderWaitsItsTurn) {
  auto first = Make();
  ASSERT_TRUE(first->Start());
  auto second = Make();
  // Both services live in one process, so this also shows that the lock conflicts between two
  // holders in the same process, not just across processes.
  auto refused = second->Start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::kLockedByOther));
  EXPECT_EQ(refused.error().message(),
            "lock scheduler folder: " + dir_.string() +
                " is in use by another process");
  EXPECT_TRUE(second->ListJobs("").error().Is(kErrSchedulerNotReady));

  auto job = first->CreateJob(Input("kept"));
  ASSERT_TRUE(job) << job.error().message();
  // Destroying the service is what frees the folder; Stop alone would keep the lock.
  first.reset();
  // A write cut short by a kill left its temporary file.
  const fs::path left = file().string() + ".00000000deadbeef.tmp";
  std::ofstream(left) << "{";
  // The object whose start was refused is used again: the failed start reset its flag, so this
  // call runs all the steps instead of returning early.
  ASSERT_TRUE(second->Start());
  EXPECT_EQ(second->GetJob(job->id).value().name, "kept");
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(SchedulerServiceTest, JobsAndTheirStateSurviveARestart) {
  std::string id;
  {
    // This service is destroyed at the end of the block, which frees the folder lock for the one
    // made after it.
    auto s = Make();
    ASSERT_TRUE(s->Start());
    auto jobs = s->ListJobs("").value();
    ASSERT_EQ(jobs.size(), 1u);  // the seeded daily summary
    const std::string seed_id = jobs[0].id;
    EXPECT_EQ(s->DeleteJob(seed_id).error().message(), "预置任务不能删除");

    auto job = s->CreateJob(Input(" mine "));
    ASSERT_TRUE(job) << job.error().message();
    id = job->id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Midnight plus 9 * 3600000 = 32400000 ms gives 1704099600000, nine o'clock UTC on the same
    // day.
    EXPECT_EQ(job->state.next_run_at_ms, 1704067200000 + 9 * 3600000);
    // The seeded summary is created disabled, so the engine has an entry for the new job alone.
    EXPECT_EQ(s->engine().EntryIDs(), std::vector<std::string>{id});

    // Run state written by a run survives, as do settings.
    ASSERT_TRUE(s->store().Update(id, [](Job& j) {
      j.state.consecutive_errors = 2;
      // One minute after the clock's time. The clock is not moved, so the retry is still ahead
      // when the second service starts.
      j.state.retry_after_ms = 1704067200000 + 60000;
      j.state.latest_session_id = "ses_1";
      return base::Ok();
    }));
    UpdateJobInput up;
    up.name = "renamed";
    // The padded id shows that ids are trimmed before the lookup.
    ASSERT_TRUE(s->UpdateJob(" " + id + " ", up));
    EXPECT_TRUE(s->UpdateJob("nope", up).error().Is(kErrJobNotFound));
    EXPECT_EQ(s->UpdateJob("nope", up).error().message(), "job not found");
    ASSERT_TRUE(s->Stop());
  }
  auto s = Make();
  ASSERT_TRUE(s->Start());
  // The job was created without naming a workspace, and both jobs are found under the default one.
  auto jobs = s->ListJobs("ws_default").value();
  ASSERT_EQ(jobs.size(), 2u);  // no second seed job
  auto job = s->GetJob(id).value();
  EXPECT_EQ(job.name, "renamed");
  EXPECT_EQ(job.state.consecutive_errors, 2);
  EXPECT_EQ(job.state.latest_session_id, "ses_1");
  EXPECT_EQ(job.state.retry_after_ms, 1704067200000 + 60000);
  // The timer lived in the first engine; this one was set up again from the stored retry time.
  EXPECT_EQ(s->engine().RetryTimers().size(), 1u);
  EXPECT_TRUE(s->ListJobs("other").value().empty());

  ASSERT_TRUE(s->DeleteJob(id));
  EXPECT_TRUE(s->GetJob(id).error().Is(kErrJobNotFound));
  // Deleting has to clear the cron entry as well as the pending retry, or the engine could still
  // fire for a job that is gone.
  EXPECT_TRUE(s->engine().EntryIDs().empty());
  EXPECT_TRUE(s->engine().RetryTimers().empty());
  EXPECT_TRUE(s->DeleteJob(id).error().Is(kErrJobNotFound));
}

TEST_F(SchedulerServiceTest, OnlyTheDefaultWorkspaceIsSeeded) {
  auto s = Make(/*seed=*/false);
  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(s->ListJobs("").value().empty());
  EXPECT_FALSE(fs::exists(file()));  // nothing written, not even the dir
}

TEST_F(SchedulerServiceTest, StartRepairsStoredJobs) {
  // The seed is listed as applied, so no summary job joins the three. "odd" has an unknown
  // concurrency, "off" is disabled but still carries run times, and "old" lacks its timezone,
  // concurrency, timeout and retry delay.
  WriteStore(R"({"version":2,"appliedSeeds":["daily-memory-summary:v1"],
    "jobs":[
    {"id":"odd","name":"a","enabled":true,"cronExpr":"0 9 * * *",
     "timezone":"UTC","executor":{"message":"m"},"concurrency":"sometimes",
     "retry":{"maxRetries":1,"maxDelayMs":1000},"timeoutSecs":60,
     "createdAt":1,"updatedAt":1,"state":{"retryAfterMs":5}},
    {"id":"off","name":"b","enabled":false,"cronExpr":"0 9 * * *",
     "timezone":"UTC","executor":{"message":"m"},"concurrency":"allow",
     "retry":{"maxRetries":-1,"maxDelayMs":1000},"timeoutSecs":60,
     "createdAt":2,"updatedAt":2,"state":{"nextRunAtMs":77,"retryAfterMs":8}},
    {"id":"old","name":"c","enabled":true,"cronExpr":"30 9 * * *",
     "executor":{"message":"m"},"retry":{},"createdAt":3,"updatedAt":3,
     "state":{"nextRunAtMs":1}}]})");
  auto s = Make();
  ASSERT_TRUE(s->Start());
  auto odd = s->GetJob("odd").value();
  EXPECT_FALSE(odd.enabled);
  EXPECT_EQ(odd.state.last_status, "error");
  // The stored 5 is cleared along with the disabling, so no retry is left for a job that may not
  // run.
  EXPECT_EQ(odd.state.retry_after_ms, 0);
  auto off = s->GetJob("off").value();
  EXPECT_EQ(off.state.next_run_at_ms, 0);
  EXPECT_EQ(off.state.retry_after_ms, 0);
  // The repair fills in a missing delay and timeout but does not touch the retry count.
  EXPECT_EQ(off.retry.max_retries, -1);  // left as it was
  auto old = s->GetJob("old").value();
  EXPECT_EQ(old.timezone, "Local");
  EXPECT_EQ(old.concurrency, "forbid");
  EXPECT_EQ(old.timeout_secs, 300);
  EXPECT_EQ(old.retry.max_delay_ms, 3600000);
  // Only a lower bound, because the job now runs in the machine's local timezone and the exact
  // time depends on where the test runs.
  EXPECT_GT(old.state.next_run_at_ms, 1704067200000);
  // A repair is not a user's edit, so the update time stays.
  EXPECT_EQ(old.updated_at, 3);
  EXPECT_EQ(s->engine().EntryIDs(), std::vector<std::string>{"old"});
  // Written back, and a second start finds nothing to change.
  const std::string written = ReadStore();
  // The rejected value is still in the file: the job was disabled, not corrected.
  EXPECT_NE(written.find("\"concurrency\": \"sometimes\""), std::string::npos);
  EXPECT_NE(written.find("\"timezone\": \"Local\""), std::string::npos);
  ASSERT_TRUE(s->Stop());
  const auto mtime = fs::last_write_time(file());
  ASSERT_TRUE(s->Start());
  // The clock has not moved, so the next run comes out the same, no job differs from its stored
  // form and the write is skipped.
  EXPECT_EQ(fs::last_write_time(file()), mtime);
  EXPECT_EQ(ReadStore(), written);
}

TEST_F(SchedulerServiceTest, StartTwiceDoesNotReload) {
  auto s = Make(false);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->CreateJob(Input("a")));
  // Replaces the file behind the running service's back. A reload would leave no jobs, but the
  // second Start sees the flag and returns, so the job in memory is still listed.
  WriteStore(R"({"jobs":[]})");
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(s->ListJobs("").value().size(), 1u);
}

}  // namespace
}  // namespace halvorn::scheduler
