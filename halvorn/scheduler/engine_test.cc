/*
 * Drives the engine with a clock the tests move by hand and checks which fires reach the trigger
 * hook. The hook runs on the engine's dispatch thread and records into Fires, while the test
 * thread advances the clock and then waits for the expected number of fires before it goes on.
 * That wait matters: two jumps without it could be seen as one and give a single fire. Stop joins
 * the dispatch thread, so what is checked after it is final.
 */
#include "halvorn/scheduler/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "halvorn/scheduler/fake_clock.h"

namespace halvorn::scheduler {
namespace {

using namespace std::chrono_literals;

struct Fires {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<SysTime> at;  // the clock's time at each fire

  void Add(const std::string& id, std::string_view source, SysTime now) {
    std::lock_guard lock(mu);
    got.emplace_back(id, std::string(source));
    at.push_back(now);
    cv.notify_all();
  }
  // Waits (in real time, generously) for the n-th fire.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard lock(mu);
    return got;
  }
  std::vector<SysTime> Times() {
    std::lock_guard lock(mu);
    return at;
  }
};

Job MakeJob(std::string id, std::string expr) {
  Job j;
  j.id = std::move(id);
  j.enabled = true;
  j.cron_expr = std::move(expr);
  j.timezone = "UTC";
  return j;
}

class CronEngineTest : public ::testing::Test {
 protected:
  CronEngineTest()
      : clock_(SysTime(std::chrono::milliseconds(1704067200000))),  // 00:00Z
        engine_(Engine::Hooks{
                    .trigger =
                        [this](const std::string& id, std::string_view src) {
                          fires_.Add(id, src, clock_.Now());
                          return trigger_result_;
                        },
                    .jobs = [this] { return jobs_; },
                    .log =
                        [this](const std::string& line) {
                          std::lock_guard lock(log_mu_);
                          log_.push_back(line);
                        },
                },
                clock_) {}

  FakeClock clock_;
  Fires fires_;
  std::vector<Job> jobs_;
  // Read on the dispatch thread without a lock, so a test sets it before Start.
  base::Status trigger_result_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  // Declared last, so it is built after and destroyed before the members its hooks use; its
  // destructor joins the dispatch thread while they still exist.
  Engine engine_;
};

TEST_F(CronEngineTest, FiresCronEntriesAndRetries) {
  jobs_ = {MakeJob("every5", "*/5 * * * *"), MakeJob("nine", "0 9 * * *")};
  jobs_[1].state.retry_after_ms = 1704067200000 - 1000;  // already due
  Job off = MakeJob("off", "* * * * *");
  off.enabled = false;
  jobs_.push_back(off);
  ASSERT_TRUE(engine_.Start());
  EXPECT_EQ(engine_.EntryIDs(), (std::vector<std::string>{"every5", "nine"}));

  // A pending retry whose time has passed fires at once.
  ASSERT_TRUE(fires_.WaitFor(1));
  EXPECT_EQ(fires_.Get()[0],
            (std::pair<std::string, std::string>{"nine", "retry"}));

  // Clock at 00:05: every5, first due five minutes after the start, fires; nine is not due before
  // 09:00.
  clock_.Advance(5min);
  ASSERT_TRUE(fires_.WaitFor(2));
  EXPECT_EQ(fires_.Get()[1].first, "every5");
  EXPECT_EQ(fires_.Get()[1].second, "cron");

  // Asleep for an hour: one fire, not twelve; the next one, at 01:10, comes
  // right after it, with nothing in between.
  clock_.Advance(1h);
  // Clock at 01:05: the due time 00:10 has passed, and the next one is counted from 01:05, giving
  // 01:10.
  ASSERT_TRUE(fires_.WaitFor(3));
  clock_.Advance(1min);  // 01:06: no entry is due
  clock_.Advance(4min);
  ASSERT_TRUE(fires_.WaitFor(4));
  engine_.Stop();
  // The retry, then every5 at 00:05, 01:05 and 01:10; a fire at 01:06 would make it five.
  EXPECT_EQ(fires_.Get().size(), 4u);
  EXPECT_EQ(fires_.Get()[3].first, "every5");
  EXPECT_EQ(fires_.Times()[3], clock_.Now());  // 01:10
}

TEST_F(CronEngineTest, ReloadUnregisterAndStop) {
  Job job = MakeJob("j", "0 9 * * *");
  // An hour ahead of a clock this test does not move, so the timer stays pending throughout.
  job.state.retry_after_ms = 1704067200000 + 3600000;
  jobs_ = {job};
  ASSERT_TRUE(engine_.Start());
  EXPECT_EQ(engine_.RetryTimers().size(), 1u);

  // Disabling drops the entry and the retry; enabling brings both back.
  job.enabled = false;
  ASSERT_TRUE(engine_.Reload(job));
  EXPECT_TRUE(engine_.EntryIDs().empty());
  EXPECT_TRUE(engine_.RetryTimers().empty());
  job.enabled = true;
  ASSERT_TRUE(engine_.Reload(job));
  EXPECT_EQ(engine_.EntryIDs().size(), 1u);
  EXPECT_EQ(engine_.RetryTimers().size(), 1u);

  Job bad = MakeJob("bad", "0 9 * *");
  EXPECT_EQ(
      engine_.Register(bad).error().message(),
      "register cron job bad: expected exactly 5 fields, found 4: 0 9 * *");

  engine_.Unregister("j");
  EXPECT_TRUE(engine_.EntryIDs().empty());
  EXPECT_TRUE(engine_.RetryTimers().empty());

  engine_.Stop();
  engine_.Stop();
  EXPECT_FALSE(engine_.running());
  // Stopped: registrations change nothing; retries can still be armed.
  ASSERT_TRUE(engine_.Register(job));
  EXPECT_TRUE(engine_.EntryIDs().empty());
  engine_.ScheduleRetry(job);
  EXPECT_EQ(engine_.RetryTimers().size(), 1u);
  engine_.ClearRetry("j");
  EXPECT_TRUE(engine_.RetryTimers().empty());
}

TEST_F(CronEngineTest, StartFailsOnABadExpressionAndStartsNothing) {
  // The good job comes first, so it is already entered when the six-field expression fails; the
  // empty id list shows that it was taken out again.
  jobs_ = {MakeJob("ok", "* * * * *"), MakeJob("bad", "* * * * * *")};
  auto st = engine_.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("register cron job bad: "));
  EXPECT_FALSE(engine_.running());
  EXPECT_TRUE(engine_.EntryIDs().empty());
}

TEST_F(CronEngineTest, FailedTriggersAreLoggedAndTheScheduleGoesOn) {
  trigger_result_ = base::Fail("任务已在运行中");
  jobs_ = {MakeJob("j", "* * * * *")};
  ASSERT_TRUE(engine_.Start());
  clock_.Advance(1min);
  ASSERT_TRUE(fires_.WaitFor(1));
  clock_.Advance(1min);
  ASSERT_TRUE(fires_.WaitFor(2));
  // The fire is recorded before its failure is logged, so WaitFor can return ahead of the log
  // line; joining the thread makes sure the lines are in.
  engine_.Stop();
  std::lock_guard lock(log_mu_);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_[0], "scheduler cron trigger failed for j: 任务已在运行中");
}

// A fire that calls back into the engine while Stop waits does not hang.
TEST_F(CronEngineTest, StopWaitsForAFireThatCallsBack) {
  std::atomic<bool> in_fire{false};
  // The hook needs the engine's address before the engine exists; it is filled in before Start, so
  // before any fire.
  Engine* self = nullptr;
  Engine engine(
      Engine::Hooks{
          .trigger =
              [&](const std::string& id, std::string_view) {
                in_fire = true;
                // Gives the test thread time to get into Stop before the callback asks for the
                // engine's lock.
                std::this_thread::sleep_for(100ms);
                self->ClearRetry(id);
                return base::Ok();
              },
          .jobs = [&] { return std::vector<Job>{MakeJob("j", "* * * * *")}; },
      },
      clock_);
  self = &engine;
  ASSERT_TRUE(engine.Start());
  clock_.Advance(1min);
  while (!in_fire) std::this_thread::sleep_for(1ms);
  // ClearRetry takes mu_ while this waits in join; had Stop kept mu_ until the thread ended, each
  // would wait for the other.
  engine.Stop();
  EXPECT_FALSE(engine.running());
}

}  // namespace
}  // namespace halvorn::scheduler
