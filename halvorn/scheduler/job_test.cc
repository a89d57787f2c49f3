/*
 * Checks the JSON forms of the job records and the ids from NewID. Write turns a job into text and
 * Read turns text into whichever record a test asks for, so the tests can compare whole strings
 * and whole records. Full supplies the sample job for both the writing and the round-trip test.
 * Key order, left-out keys and error texts are compared exactly, so a change to any of them in the
 * readers or writers shows up here.
 */
#include "halvorn/scheduler/job.h"

#include <gtest/gtest.h>

#include <set>

namespace halvorn::scheduler {
namespace {

std::string Write(const Job& job) {
  return base::DumpJson(base::OrderedJson(job));
}

// Parse errors and record errors come back through the same Result, so a test sees just one kind
// of failure.
template <typename T>
base::Result<T> Read(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  // Starts from the record's default member values, which is what a test sees for keys missing
  // from the text.
  T out;
  TRY_STATUS(FromJson(*j, out));
  return out;
}

Job Full() {
  Job job;
  job.id = "0123456789abcdef0123456789abcdef";
  job.seed_id = "daily-memory";
  job.workspace_id = "ws_1";
  job.session_id = "ses_0";
  job.workdir = "/work/p";
  job.agent = "daily";
  job.name = "Daily";
  job.enabled = true;
  job.cron_expr = "0 9 * * *";
  job.timezone = "Asia/Shanghai";
  job.executor = {"sum up", "openai/gpt-4o"};
  job.concurrency = "forbid";
  job.retry = {2, 60000};
  Delivery d;
  d.mode = "announce";
  d.channel = "feishu";
  d.peer_id = "p1";
  d.auto_bind = true;
  d.on_success = true;
  // Both have to be true for the round trip to compare equal: the writer puts out onSuccess and
  // onError in every delivery, so reading marks both as given.
  d.on_success_set = d.on_error_set = true;
  job.delivery = d;
  job.timeout_secs = 300;
  job.created_at = 1700000000000;
  job.updated_at = 1700000000001;
  // Filled by position in the member order of JobState, so reordering that struct means reordering
  // these values.
  job.state = {1700000060000, 1699999990000, "ok",         0, 0,
               "ses_1",       "running",     1700000000002};
  return job;
}

TEST(JobRecordTest, WritesKeysInOrderAndLeavesOutTheEmptyOnes) {
  // The delivery's empty identityId, directory, routerUrl and webhookUrl are missing from the
  // text, while the false onError is still there.
  EXPECT_EQ(
      Write(Full()),
      R"({"id":"0123456789abcdef0123456789abcdef","seedId":"daily-memory",)"
      R"("workspaceId":"ws_1","sessionId":"ses_0","workdir":"/work/p",)"
      R"("agent":"daily","name":"Daily","enabled":true,"cronExpr":"0 9 * * *",)"
      R"("timezone":"Asia/Shanghai",)"
      R"("executor":{"message":"sum up","model":"openai/gpt-4o"},)"
      R"("concurrency":"forbid","retry":{"maxRetries":2,"maxDelayMs":60000},)"
      R"("delivery":{"mode":"announce","channel":"feishu","peerId":"p1",)"
      R"("autoBind":true,"onSuccess":true,"onError":false,)"
      R"("includeOutput":false},)"
      R"("timeoutSecs":300,"createdAt":1700000000000,)"
      R"("updatedAt":1700000000001,)"
      R"("state":{"nextRunAtMs":1700000060000,"lastRunAtMs":1699999990000,)"
      R"("lastStatus":"ok","consecutiveErrors":0,"retryAfterMs":0,)"
      R"("latestSessionId":"ses_1","latestSessionStatus":"running",)"
      R"("latestSessionUpdatedAtMs":1700000000002}})");

  // A default job shows the smallest form: no delivery, no model, and a state that ends at
  // retryAfterMs.
  Job bare;
  bare.id = "j";
  EXPECT_EQ(Write(bare),
            R"({"id":"j","workspaceId":"","name":"","enabled":false,)"
            R"("cronExpr":"","timezone":"","executor":{"message":""},)"
            R"("concurrency":"","retry":{"maxRetries":0,"maxDelayMs":0},)"
            R"("timeoutSecs":0,"createdAt":0,"updatedAt":0,)"
            R"("state":{"nextRunAtMs":0,"lastRunAtMs":0,"lastStatus":"",)"
            R"("consecutiveErrors":0,"retryAfterMs":0}})");
}

TEST(JobRecordTest, ReadsBackWhatItWrote) {
  auto back = Read<Job>(Write(Full()));
  ASSERT_TRUE(back) << back.error().message();
  // Job's defaulted == compares member by member, so a member that is written but not read back,
  // or the reverse, fails here.
  EXPECT_EQ(*back, Full());

  // Unknown keys are ignored, null is like absent.
  auto lenient =
      Read<Job>(R"({"id":"j","future":{"x":1},"delivery":null,"agent":null,)"
                R"("state":{"lastStatus":"error","extra":true}})");
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_FALSE(lenient->delivery);
  EXPECT_EQ(lenient->state.last_status, "error");
}

TEST(JobRecordTest, DeliveryRemembersWhichFlagsWereGiven) {
  // The null onSuccess must count as not given, unlike the true onError.
  auto d =
      Read<Delivery>(R"({"mode":"webhook","onError":true,"onSuccess":null})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->on_success);
  EXPECT_FALSE(d->on_success_set);
  EXPECT_TRUE(d->on_error);
  EXPECT_TRUE(d->on_error_set);
  // Writing gives the flag its plain value false, though it was not in the input, and puts
  // onSuccess before onError whatever order was read.
  EXPECT_EQ(base::DumpJson(base::OrderedJson(*d)),
            R"({"mode":"webhook","onSuccess":false,"onError":true,)"
            R"("includeOutput":false})");
}

TEST(JobRecordTest, InputsTellAbsentFromGiven) {
  auto create = Read<CreateJobInput>(
      R"({"name":"n","enabled":null,"delivery":null,"retry":{"maxRetries":-1},)"
      R"("executor":{"message":"m"},"sessionId":"s"})");
  ASSERT_TRUE(create) << create.error().message();
  EXPECT_FALSE(create->enabled);  // null: as if absent, which means true
  EXPECT_FALSE(create->delivery);
  // The reader checks type and 64-bit range, not meaning, so a negative count passes through.
  EXPECT_EQ(create->retry.max_retries, -1);
  EXPECT_EQ(create->executor.message, "m");
  // An empty optional does not equal false, so this holds only if the value was really given.
  EXPECT_EQ(Read<CreateJobInput>(R"({"enabled":false})")->enabled, false);

  auto update = Read<UpdateJobInput>(
      R"({"id":"j","name":" x ","enabled":null,"executor":{"message":"m"},)"
      R"("timeoutSecs":0,"delivery":{"mode":"none"}})");
  ASSERT_TRUE(update) << update.error().message();
  // The spaces survive, as reading does not trim.
  EXPECT_EQ(update->name, " x ");
  EXPECT_FALSE(update->enabled);
  EXPECT_FALSE(update->cron_expr);
  ASSERT_TRUE(update->executor);
  EXPECT_EQ(*update->executor, (Executor{"m", ""}));  // model replaced too
  EXPECT_FALSE(update->retry);
  // A given 0 is a value, distinct from an absent key, which would leave the optional empty.
  EXPECT_EQ(update->timeout_secs, 0);
  ASSERT_TRUE(update->delivery);
  EXPECT_EQ(update->delivery->mode, "none");
}

TEST(JobRecordTest, MistypedMembersAreRefusedByName) {
  // Each text has a single fault, so the expected message does not depend on the order in which
  // keys are read. The large number is 2^64 - 1, which fits an unsigned 64-bit integer but not a
  // signed one.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"timeoutSecs":"300"})",
       R"(field "timeoutSecs": want integer, got string)"},
      {R"({"timeoutSecs":1.5})",
       R"(field "timeoutSecs": want integer, got number)"},
      {R"({"timeoutSecs":18446744073709551615})",
       R"(field "timeoutSecs": integer out of range)"},
      {R"({"enabled":"yes"})", R"(field "enabled": want bool, got string)"},
      {R"({"executor":{"message":3}})",
       R"(field "executor": field "message": want string, got integer)"},
      {R"({"retry":[1,2]})", R"(field "retry": retry: want object, got array)"},
      {R"([])", "job input: want object, got array"},
  };
  for (const auto& c : cases) {
    auto got = Read<CreateJobInput>(c.json);
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message(), c.want) << c.json;
  }
}

TEST(NewIDTest, ThirtyTwoLowerHexDigitsEachTimeNew) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    // Holds when the random source works; the time-based id has another length.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  // The set drops repeats, so 100 entries mean that no id came twice.
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace halvorn::scheduler
