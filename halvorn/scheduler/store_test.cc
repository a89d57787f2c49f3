/*
 * Tests the job store against real files, then the rules that build and update jobs, then the
 * seeding of default jobs. The store tests put a file in a temporary directory, run a Store on it,
 * and compare both the store's answers and the bytes on disk. One of them forks a writer and kills
 * it to check that the file stays whole. The rules tests run at a fixed time, so next run times
 * can be computed by hand. The seeding tests join the parts: a seed goes through the rules into a
 * store.
 */
#include "halvorn/scheduler/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json/json.h"
#include "halvorn/scheduler/rules.h"
#include "halvorn/scheduler/seed.h"

namespace halvorn::scheduler {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and removes it with all its contents at the end of the scope. Declare it
// before the stores that use it, so that it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sched_store_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteText(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the caller loads it.
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadText(const fs::path& p) { return base::ReadFile(p).value(); }

// This many milliseconds after the Unix epoch is midnight UTC on 1 January 2024; AppliesUpdates
// counts its 8:30 run from here.
SysTime Jan1() { return SysTime(std::chrono::milliseconds(1704067200000)); }

// The caller picks just the id, which is the store's key, and the creation time, which sets the
// order. updated_at keeps its default, which the adoption test later expects to be 0.
Job MakeJob(std::string id, int64_t created_at) {
  Job j;
  j.id = std::move(id);
  j.workspace_id = "ws";
  j.name = "n";
  j.enabled = true;
  j.cron_expr = "0 9 * * *";
  j.timezone = "Local";
  j.executor.message = "m";
  j.concurrency = "forbid";
  j.retry = {0, 3600000};
  j.timeout_secs = 300;
  j.created_at = created_at;
  return j;
}

TEST(SchedulerStoreTest, LoadsLenientlyAndNeverRewritesOnLoad) {
  TempDir dir;
  const fs::path file = dir.path() / "scheduler.json";
  for (std::string text :
       {"", "  \n", R"({"version":2})", R"({"version":2,"jobs":null})"}) {
    WriteText(file, text);
    Store store(file);
    ASSERT_TRUE(store.Load()) << text;
    EXPECT_TRUE(store.List().empty()) << text;
    EXPECT_EQ(ReadText(file), text);
  }
  // The parent directory is missing too, and loading must count that as an empty store and create
  // nothing.
  Store missing(dir.path() / "none" / "scheduler.json");
  ASSERT_TRUE(missing.Load());
  EXPECT_FALSE(fs::exists(missing.path()));

  // Duplicates: the later wins; blank ids and nulls are dropped; unknown
  // keys are ignored.
  WriteText(file, R"({"version":9,"extra":1,"appliedSeeds":[" s1 ",""],
    "jobs":[null,{"id":"a","name":"first","createdAt":2},
            {"id":"  ","name":"blank"},{"id":"a","name":"second","createdAt":2},
            {"id":"b","name":"b","createdAt":1}]})");
  Store store(file);
  ASSERT_TRUE(store.Load());
  auto jobs = store.List();
  ASSERT_EQ(jobs.size(), 2u);
  // "b" was created at 1 and "a" at 2, so time comes before id in the order.
  EXPECT_EQ(jobs[0].id, "b");
  EXPECT_EQ(jobs[1].name, "second");
  EXPECT_EQ(store.AppliedSeeds(), (std::set<std::string>{"s1"}));

  // A broken file fails and leaves the store as loaded before.
  for (std::string text : {"{", "[]", R"({"jobs":{}})",
                           R"({"jobs":[{"id":"x","enabled":"yes"}]})"}) {
    // The four texts fail at successive stages: the parser, the check for an object, the check
    // that jobs is an array, and the decoding of a single job.
    WriteText(file, text);
    EXPECT_FALSE(store.Load()) << text;
    EXPECT_EQ(store.List().size(), 2u);
    EXPECT_EQ(ReadText(file), text);
  }
}

TEST(SchedulerStoreTest, WritesTheFileLayout) {
  TempDir dir;
  Store store(dir.path() / "sub" / "scheduler.json");
  ASSERT_TRUE(store.Load());
  // The first write also has to create "sub". An empty job list is still written as [], while the
  // empty seed list is left out.
  ASSERT_TRUE(store.ReplaceAll({}));
  EXPECT_EQ(ReadText(store.path()), "{\n  \"version\": 2,\n  \"jobs\": []\n}");

  // "a" and "b" share the time 5 and are created in the order b, a, c; the file must hold c, a, b.
  Job b = MakeJob("b", 5), a = MakeJob("a", 5), c = MakeJob("c", 1);
  a.name = "<a&b>";
  ASSERT_TRUE(store.Create(b));
  ASSERT_TRUE(store.Create(a));
  ASSERT_TRUE(store.Create(c));
  // Applied in reverse alphabetical order, so the sorted list in the file can't come from the
  // order of the calls.
  ASSERT_TRUE(store.ApplySeed("zeta", {}).value());
  ASSERT_TRUE(store.ApplySeed("alpha", {}).value());
  const std::string text = ReadText(store.path());
  EXPECT_TRUE(text.starts_with(
      "{\n  \"version\": 2,\n  \"appliedSeeds\": [\n    \"alpha\",\n    "
      "\"zeta\"\n  ],\n  \"jobs\": [\n    {\n      \"id\": \"c\","))
      << text;
  EXPECT_NE(text.find("\\u003ca\\u0026b\\u003e"), std::string::npos);
  EXPECT_LT(text.find("\"id\": \"a\""), text.find("\"id\": \"b\""));
  EXPECT_NE(text.back(), '\n');

  // Reloaded, it is the same store.
  Store again(store.path());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.List(), store.List());
  EXPECT_EQ(again.AppliedSeeds(), store.AppliedSeeds());
}

TEST(SchedulerStoreTest, OperationsWorkOnCopies) {
  TempDir dir;
  Store store(dir.path() / "scheduler.json");
  ASSERT_TRUE(store.Create(MakeJob("a", 1)));
  // A different creation time does not help: the id alone decides whether a job exists.
  EXPECT_TRUE(store.Create(MakeJob("a", 2)).error().Is(kErrJobAlreadyExists));

  auto got = store.Get("a");
  got->name = "changed outside";
  EXPECT_EQ(store.Get("a")->name, "n");

  // The updater changes the name before it fails, which shows that it worked on a copy that is
  // then dropped.
  auto failed = store.Update("a", [](Job& j) -> base::Status {
    j.name = "half";
    return base::Fail("no");
  });
  EXPECT_EQ(failed.error().message(), "no");
  EXPECT_EQ(store.Get("a")->name, "n");
  EXPECT_TRUE(store.Update("x", [](Job&) { return base::Ok(); })
                  .error()
                  .Is(kErrJobNotFound));
  auto updated = store.Update("a", [](Job& j) {
    j.name = "renamed";
    return base::Ok();
  });
  EXPECT_EQ(updated->name, "renamed");

  EXPECT_TRUE(store.Delete("x").error().Is(kErrJobNotFound));
  EXPECT_EQ(store.Delete("a")->name, "renamed");
  EXPECT_TRUE(store.List().empty());

  // A seed applies once; a taken id refuses the whole seed.
  ASSERT_TRUE(store.Create(MakeJob("taken", 1)));
  // "new" comes first, so it is already in the working copy when "taken" is refused; the checks
  // below show that neither it nor the seed mark was kept.
  EXPECT_TRUE(store.ApplySeed("s", {MakeJob("new", 1), MakeJob("taken", 1)})
                  .error()
                  .Is(kErrJobAlreadyExists));
  EXPECT_FALSE(store.Get("new"));
  EXPECT_TRUE(store.AppliedSeeds().empty());
  EXPECT_TRUE(store.ApplySeed("s", {MakeJob("new", 1)}).value());
  // " s " is trimmed to "s", which is already applied, so the result is false and not an error
  // about "taken".
  EXPECT_FALSE(store.ApplySeed(" s ", {MakeJob("taken", 1)}).value());
  EXPECT_EQ(store.ApplySeed(" ", {}).error().message(), "seed is required");
}

TEST(SchedulerStoreTest, FailedWriteChangesNothing) {
  TempDir dir;
  // The store's directory is a file: every write fails.
  WriteText(dir.path() / "blocked", "");
  Store store(dir.path() / "blocked" / "scheduler.json");
  EXPECT_FALSE(store.Create(MakeJob("a", 1)));
  // Even a seed without jobs needs a write, because its mark has to be stored.
  EXPECT_FALSE(store.ApplySeed("s", {}));
  EXPECT_TRUE(store.List().empty());
  EXPECT_TRUE(store.AppliedSeeds().empty());
}

// A writer killed at random moments leaves a file that loads: the old
// state or the new one, never a torn one.
TEST(SchedulerStoreTest, KilledWriterLeavesAWholeFile) {
  TempDir dir;
  const fs::path file = dir.path() / "scheduler.json";
  {
    Store first(file);
    // Puts one job on disk before any writer starts. Later writes keep the jobs they loaded, so an
    // empty list after a kill would mean lost data.
    ASSERT_TRUE(first.Create(MakeJob("first", 0)));
  }
  for (int round = 0; round < 8; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store store(file);
      // The child must load first: Create writes the whole map, so an unloaded store would replace
      // the file with its own jobs alone. _exit skips destructors, so the child does not remove
      // the directory that the parent still uses.
      if (!store.Load()) _exit(3);
      for (int i = 0;; ++i) {
        // The round is part of the id, as in "3-0", so a job from an earlier round does not make
        // Create refuse before it writes.
        Job j = MakeJob(std::to_string(round) + "-" + std::to_string(i), i);
        // A long message makes each write larger, which gives the kill more chance to land inside
        // one.
        j.executor.message = std::string(4096, 'x');
        (void)store.Create(j);
      }
    }
    // Waits 20 ms in round 0 and 7 ms more each round, up to 69 ms in round 7, so the kills fall
    // at different points.
    usleep(20000 + round * 7000);
    kill(pid, SIGKILL);
    int status = 0;
    // Once this returns the writer is gone, so the file can't change while it is loaded.
    waitpid(pid, &status, 0);
    Store store(file);
    ASSERT_TRUE(store.Load()) << "round " << round;
    EXPECT_FALSE(store.List().empty()) << "round " << round;
  }
}

TEST(JobRulesTest, BuildsJobsForCreate) {
  JobRules rules{.default_workspace_id = "ws_default"};
  CreateJobInput in;
  in.name = " daily ";
  // Each run of spaces, tabs or newlines must become one space, giving "0 9 * * *".
  in.cron_expr = " 0\t9  * *\n* ";
  in.timezone = " ";
  in.executor = {" sum ", " p/m "};
  // The match is exact: "Allow" falls back to "forbid", while "allow" further down is kept.
  in.concurrency = "Allow";
  in.retry = {-1, 0};
  auto job = BuildJobForCreate(Jan1(), in, rules);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->id.size(), 32u);
  EXPECT_EQ(job->workspace_id, "ws_default");
  EXPECT_EQ(job->name, "daily");
  EXPECT_EQ(job->cron_expr, "0 9 * * *");
  EXPECT_EQ(job->timezone, "Local");
  EXPECT_EQ(job->executor, (Executor{"sum", "p/m"}));
  EXPECT_EQ(job->concurrency, "forbid");
  EXPECT_EQ(job->retry, (RetryPolicy{0, 3600000}));
  EXPECT_EQ(job->timeout_secs, 300);
  EXPECT_TRUE(job->enabled);
  EXPECT_EQ(job->created_at, 1704067200000);
  EXPECT_GT(job->state.next_run_at_ms, job->created_at);

  in.enabled = false;
  in.concurrency = "allow";
  in.timezone = "UTC";
  job = BuildJobForCreate(Jan1(), in, rules);
  ASSERT_TRUE(job);
  // A disabled job has no next run, which is stored as 0.
  EXPECT_EQ(job->state.next_run_at_ms, 0);
  EXPECT_EQ(job->concurrency, "allow");
}

TEST(JobRulesTest, RefusesBadJobs) {
  JobRules rules;
  // Stands in for the caller's model check; its message must reach the caller unchanged.
  rules.validate_model = [](std::string_view m) -> base::Status {
    if (m.empty() || m.find('/') != std::string_view::npos) return {};
    return base::Fail(
        "executor.model must use provider/model or "
        "provider:model");
  };
  rules.validate_delivery = [](const Delivery& d) -> base::Status {
    if (d.mode == "webhook") return {};
    return base::Fail("delivery.mode must be webhook, announce, or none");
  };
  // Each case breaks one thing in an input that is otherwise valid, so the message can come from
  // that change alone.
  struct Case {
    std::function<void(CreateJobInput&)> change;
    std::string want;
  } cases[] = {
      {[](auto& in) { in.name = " "; }, "name is required"},
      {[](auto& in) { in.cron_expr = ""; }, "cronExpr is required"},
      {[](auto& in) { in.executor.message = "\t"; },
       "executor.message is required"},
      {[](auto& in) { in.executor.model = "gpt"; },
       "executor.model must use provider/model or provider:model"},
      {[](auto& in) { in.timezone = "Mars/Olympus"; },
       "invalid timezone: unknown time zone Mars/Olympus"},
      {[](auto& in) { in.timezone = "local"; },
       "invalid timezone: unknown time zone local"},
      {[](auto& in) { in.cron_expr = "0 9 * *"; },
       "cronExpr must use 5 fields, got 4"},
      {[](auto& in) { in.cron_expr = "@daily"; },
       "cronExpr must use 5 fields, got 1"},
      {[](auto& in) { in.cron_expr = "0 25 * * *"; },
       "invalid cronExpr: hour field: \"25\" is outside 0-23"},
      {[](auto& in) {
         // A disabled job gets no next run, yet its expression must still be checked.
         in.enabled = false;
         in.cron_expr = "0 25 * * *";
       },
       "invalid cronExpr: hour field: \"25\" is outside 0-23"},
      {[](auto& in) { in.delivery = Delivery{.mode = "Webhook"}; },
       "delivery.mode must be webhook, announce, or none"},
  };
  for (const auto& c : cases) {
    CreateJobInput in;
    in.name = "n";
    in.cron_expr = "0 9 * * *";
    in.executor.message = "m";
    c.change(in);
    auto job = BuildJobForCreate(Jan1(), in, rules);
    ASSERT_FALSE(job) << c.want;
    EXPECT_EQ(job.error().message(), c.want);
  }
  // February 30th has no fire time but is a valid expression.
  CreateJobInput in;
  in.name = "n";
  in.cron_expr = "0 0 30 2 *";
  in.executor.message = "m";
  auto job = BuildJobForCreate(Jan1(), in, rules);
  ASSERT_TRUE(job);
  // Here 0 means that no fire time was found, not that the job is disabled.
  EXPECT_EQ(job->state.next_run_at_ms, 0);
}

TEST(JobRulesTest, AppliesUpdates) {
  Job job = MakeJob("a", 1);
  // Nonzero times and counts, so that a cleared field can be told from one that was left alone.
  job.state = {5, 4, "error", 3, 99, "ses", "error", 7};
  job.seed_id = "seed";

  UpdateJobInput off;
  off.enabled = false;
  // Disabling clears the next run and the pending retry but keeps the error count and the latest
  // session.
  ASSERT_TRUE(ApplyUpdate(job, off, Jan1(), {}));
  EXPECT_EQ(job.state.next_run_at_ms, 0);
  EXPECT_EQ(job.state.retry_after_ms, 0);
  EXPECT_EQ(job.state.consecutive_errors, 3);
  EXPECT_EQ(job.state.latest_session_id, "ses");
  EXPECT_EQ(job.updated_at, 1704067200000);

  UpdateJobInput on;
  on.enabled = true;
  // Updates normalize as creation does: " allow" with its space is not an exact match and becomes
  // "forbid", the negative retry values become 0 and 3600000, and the timeout of 0 becomes 300.
  on.concurrency = " allow";
  on.retry = RetryPolicy{-5, -1};
  on.timeout_secs = 0;
  on.timezone = "UTC";
  on.cron_expr = "30  8 * * *";
  ASSERT_TRUE(ApplyUpdate(job, on, Jan1(), {}));
  EXPECT_EQ(job.concurrency, "forbid");
  EXPECT_EQ(job.retry, (RetryPolicy{0, 3600000}));
  EXPECT_EQ(job.timeout_secs, 300);
  EXPECT_EQ(job.cron_expr, "30 8 * * *");
  // "30 8 * * *" in UTC, counted from midnight: 8 hours of 3600000 ms plus 30 minutes, which are
  // 1800000 ms.
  EXPECT_EQ(job.state.next_run_at_ms, 1704067200000 + 8 * 3600000 + 1800000);
  EXPECT_EQ(job.seed_id, "seed");

  // An enabled job's bad expression fails with the parser's own message.
  UpdateJobInput bad;
  // Unlike in BuildJobForCreate, the message carries no "invalid cronExpr:" in front.
  bad.cron_expr = "61 * * * *";
  EXPECT_EQ(ApplyUpdate(job, bad, Jan1(), {}).error().message(),
            "minute field: \"61\" is outside 0-59");
}

TEST(SeedTest, SeedsOnceAndAdoptsAMatchingJob) {
  TempDir dir;
  const JobRules rules{.default_workspace_id = "ws_default"};
  const SchedulerSeed& seed = DefaultSeeds().front();
  {
    Store store(dir.path() / "a.json");
    ASSERT_TRUE(EnsureSeededJob(store, Jan1(), seed, rules));
    auto jobs = store.List();
    ASSERT_EQ(jobs.size(), 1u);
    // Refers to the local list, not to the store, so j.id stays valid while Update replaces the
    // store's map.
    const Job& j = jobs[0];
    EXPECT_EQ(j.name, "每日记忆总结");
    EXPECT_EQ(j.seed_id, "daily-memory-summary:v1");
    EXPECT_FALSE(j.enabled);
    EXPECT_EQ(j.state.next_run_at_ms, 0);
    EXPECT_EQ(j.agent, "daily-summary");
    EXPECT_EQ(j.workspace_id, "ws_default");
    EXPECT_EQ(j.concurrency, "forbid");
    EXPECT_EQ(store.AppliedSeeds(),
              (std::set<std::string>{"daily-memory-summary:v1"}));
    EXPECT_TRUE(IsProtectedSeedJob(j));

    // Renamed beyond recognition: never made again, still protected.
    ASSERT_TRUE(store.Update(j.id, [](Job& x) {
      x.name = "mine";
      return base::Ok();
    }));
    ASSERT_TRUE(EnsureSeededJob(store, Jan1(), seed, rules));
    ASSERT_EQ(store.List().size(), 1u);
    EXPECT_TRUE(IsProtectedSeedJob(store.List()[0]));
  }
  {
    // A user-made job with the three texts is adopted, not doubled.
    Store store(dir.path() / "b.json");
    Job own = MakeJob("own", 1);
    // The stray spaces here and in the agent show that matching ignores blanks around the texts.
    own.name = " 每日记忆总结";
    own.agent = "daily-summary ";
    own.executor.message = "总结记忆文件，生成结构化的每日总结报告";
    ASSERT_TRUE(store.Create(own));
    EXPECT_TRUE(IsProtectedSeedJob(own));  // even before adoption
    // Changes the local copy only. A job that names another seed is not protected, even though its
    // texts match.
    own.seed_id = "other:v1";
    EXPECT_FALSE(IsProtectedSeedJob(own));
    ASSERT_TRUE(EnsureSeededJob(store, Jan1(), seed, rules));
    auto jobs = store.List();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].seed_id, "daily-memory-summary:v1");
    // Adoption sets the seed id without counting as an update, so the time stays at 0.
    EXPECT_EQ(jobs[0].updated_at, 0);
    EXPECT_EQ(store.AppliedSeeds().size(), 1u);
  }
}

}  // namespace
}  // namespace halvorn::scheduler
