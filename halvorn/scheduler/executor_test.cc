/*
 * Drives AgentExecutor over HTTP against a fake agent server, then checks both the returned
 * ScheduledRun and the requests the server recorded. Most cases script the server from the session
 * callback, which runs after the session exists and before the prompt is posted, so the first
 * inspection already sees the prepared state. Timing is real: short ticks and limits keep the
 * waits small, and helper threads follow progress by counting status requests. The title function
 * is also tested on its own, with a fixed instant and several zones.
 */
#include "halvorn/scheduler/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "halvorn/clients/rererora/rererora.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::scheduler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::Reply;

// 2024-03-06 20:00 UTC: 7 March in Shanghai, 6 March in Los Angeles.
const auto kEvening = std::chrono::system_clock::time_point(1709755200s);

// Builds an assistant message for the fake server. The error goes inside "info", beside the other
// reply fields, and is left out entirely when null, since its presence alone makes InspectSession
// treat the reply as failed.
json Assistant(const std::string& session, json parts, bool completed,
               json error = nullptr) {
  json m = FakeAgent::MakeAssistantMessage(session, "msg_reply", "msg_user", "",
                                           completed);
  m["parts"] = std::move(parts);
  if (!error.is_null()) m["info"]["error"] = std::move(error);
  return m;
}

json Text(const std::string& text) {
  return {{"id", "prt_" + text},
          {"sessionID", "s"},
          {"messageID", "msg_reply"},
          {"type", "text"},
          {"text", text}};
}

class ExecutorTest : public ::testing::Test {
 protected:
  // Ticks of 20 ms replace the usual 3 s so that several polls fit in a short test. The clock is
  // fixed because the session title contains the date.
  ExecutorTest() {
    clients::rererora::client::Config cfg;
    cfg.BaseURL = agent_.URL();
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    client_ = clients::rererora::CreateRereroraClient(cfg);
    AgentExecutor::Options o;
    o.poll_interval = 20ms;
    o.abort_timeout = 300ms;
    o.now = [] { return kEvening; };
    executor_ = std::make_unique<AgentExecutor>(&client_, o);
  }

  // The padded fields show what is trimmed on the way out: workspace, directory, agent, name and
  // model lose their outer spaces, while the message must keep them.
  Job MakeJob() {
    Job job;
    job.id = "job_1";
    job.workspace_id = " ws_1 ";
    job.workdir = " /work/p ";
    job.agent = " daily ";
    job.name = " Daily report ";
    job.timezone = "Asia/Shanghai";
    job.executor.message = " summarise the day ";
    job.executor.model = " openai:gpt-4o ";
    return job;
  }

  // Runs `job`; `on_session` prepares the agent's answer for the new
  // session.
  ScheduledRun RunWith(const Job& job,
                       std::function<void(const std::string&)> on_session,
                       base::Clock::duration limit = 5s) {
    // The limit also keeps a run that never completes from hanging the test: it then ends with a
    // time-out status.
    auto [ctx, cancel] = base::Context::WithTimeout({}, limit);
    return executor_->Run(ctx, job, on_session);
  }

  // The executor holds a pointer to client_, and client_ talks to agent_. Members are destroyed in
  // reverse order, so keep this order: the executor must go first and the server last.
  FakeAgent agent_;
  clients::rererora::Client client_;
  std::unique_ptr<AgentExecutor> executor_;
};

TEST_F(ExecutorTest, RunsThePromptInAFreshSessionAndReadsTheReply) {
  std::vector<std::string> seen;
  // Starts at a value the check below rejects, so a callback that never ran cannot pass for one
  // that saw no prompts.
  size_t prompts_at_callback = 99;
  ScheduledRun run = RunWith(MakeJob(), [&](const std::string& id) {
    seen.push_back(id);
    prompts_at_callback = agent_.Count("POST", "/session/{id}/prompt_async");
  });
  ASSERT_TRUE(run.status) << run.status.error().message();
  // The reply exists at once: the first look finds it.
  EXPECT_EQ(agent_.Count("GET", "/session/status"), 1u);
  EXPECT_EQ(agent_.Count("GET", "/session/{id}/message"), 1u);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(prompts_at_callback, 0u);
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->session_id, seen[0]);
  ASSERT_TRUE(run.outcome->result);
  // The message's leading space survives after the colon, but its trailing one is gone, because
  // CollectAssistantOutput trims the ends of the joined text.
  EXPECT_EQ(
      *run.outcome->result,
      (ExecutionResult{"ok", "reply:  summarise the day", "fake/fake-1"}));

  auto create = agent_.Requests("POST", "/session")[0];
  // The whole body is compared as text, so an extra field in the create request would fail here
  // too. The day is the 7th because the job's zone is Shanghai.
  EXPECT_EQ(create.body, R"({"title":"3月7日 - Daily report"})");
  EXPECT_EQ(create.Query("directory"), "/work/p");
  EXPECT_EQ(create.Query("workspace"), "ws_1");

  auto prompt = agent_.Requests("POST", "/session/{id}/prompt_async")[0];
  EXPECT_EQ(prompt.Param("id"), seen[0]);
  EXPECT_EQ(prompt.Query("directory"), "/work/p");
  EXPECT_EQ(prompt.Query("workspace"), "ws_1");
  json body = prompt.Json();
  EXPECT_EQ(body["model"],
            json({{"providerID", "openai"}, {"modelID", "gpt-4o"}}));
  EXPECT_EQ(body["agent"], "daily");
  // The length stands in for the wording of kSystemPrompt, so an edit that changes its size must
  // change this number as well.
  EXPECT_EQ(body["system"].get<std::string>().size(), 329u);
  EXPECT_EQ(body["parts"],
            json::array({{{"type", "text"}, {"text", " summarise the day "}}}));
  // "question" plus nine scheduler tools under two names each: 1 + 2 * 9 = 19.
  ASSERT_EQ(body["tools"].size(), 19u);
  for (const char* tool : {"question", "scheduler_trigger_job",
                           "scheduler_scheduler_trigger_job"}) {
    EXPECT_EQ(body["tools"][tool], false) << tool;
  }
  // Optional prompt fields that the executor does not set must be missing from the JSON, not sent
  // as empty values.
  for (const char* absent :
       {"messageID", "requestID", "noReply", "format", "variant"}) {
    EXPECT_FALSE(body.contains(absent)) << absent;
  }
  // Inspections name no scope; only the timed-out run aborts.
  EXPECT_FALSE(
      agent_.Requests("GET", "/session/status")[0].HasQuery("directory"));
  EXPECT_EQ(agent_.Count("POST", "/session/{id}/abort"), 0u);
}

// The first look comes a tick after the prompt, even when the reply is there
// at once: with a tick longer than the run may last, the run ends by its
// time limit without having looked.
TEST_F(ExecutorTest, TheFirstLookWaitsATick) {
  AgentExecutor::Options o;
  // One hour against a 2 s limit: the context ends during the first wait, so PollCompletion
  // returns before it calls InspectSession.
  o.poll_interval = std::chrono::hours(1);
  o.abort_timeout = 5s;
  AgentExecutor patient(&client_, o);
  auto [ctx, cancel] = base::Context::WithTimeout({}, 2s);
  ScheduledRun run = patient.Run(ctx, MakeJob());
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.status.error().Is(kErrExecutionTimeout))
      << run.status.error().message();
  EXPECT_EQ(agent_.Count("POST", "/session/{id}/prompt_async"), 1u);
  EXPECT_EQ(agent_.Count("GET", "/session/status"), 0u);
  EXPECT_EQ(agent_.Count("GET", "/session/{id}/message"), 0u);
}

TEST_F(ExecutorTest, ModelTextDecidesThePromptModel) {
  Job job = MakeJob();
  // Spaces alone count as no model: the run succeeds and the request has no "model" key.
  job.executor.model = "  ";
  ASSERT_TRUE(RunWith(job, nullptr).status);
  EXPECT_FALSE(
      agent_.Requests("POST", "/session/{id}/prompt_async")[0].Json().contains(
          "model"));

  // The three forms have no separator, an empty model part and an empty provider part. The
  // recorded requests are cleared each time, so a count of 0 proves the text was rejected before a
  // session was created.
  for (const char* bad : {"gpt-4o", "a/", ":b"}) {
    agent_.ClearRequests();
    job.executor.model = bad;
    bool called = false;
    ScheduledRun run = RunWith(job, [&](const std::string&) { called = true; });
    ASSERT_FALSE(run.status) << bad;
    EXPECT_EQ(run.status.error().message(),
              "executor.model must use provider/model or provider:model");
    EXPECT_FALSE(run.outcome);
    EXPECT_FALSE(called);
    EXPECT_EQ(agent_.RequestCount(), 0u) << "no session for " << bad;
  }
}

TEST_F(ExecutorTest, WaitsWhileBusyOrRetryingOrUnfinished) {
  // Without automatic replies, the session holds no assistant message except those added below, so
  // the test decides when the run may finish.
  agent_.SetAutoReply(false);
  std::string session;
  std::atomic<bool> released{false};
  // Declared after released, so it is destroyed, and thereby joined, while the flag it writes
  // still exists. The thread also uses agent_, which outlives the test body.
  std::jthread driver;
  ScheduledRun run = RunWith(MakeJob(), [&](const std::string& id) {
    session = id;
    // A finished reply that a "retry" status still hides, then an idle
    // session whose newest reply has neither completion time nor finish.
    agent_.SetSessionStatus(id, {{"type", "retry"},
                                 {"attempt", 1},
                                 {"message", "rate limited"},
                                 {"next", 0}});
    agent_.AddMessage(id, Assistant(id, json::array({Text("early")}), true));
    driver = std::jthread([&, id] {
      auto polls = [&] { return agent_.Count("GET", "/session/status"); };
      auto wait_polls = [&](size_t n) {
        while (polls() < n) std::this_thread::sleep_for(2ms);
      };
      // Three status requests under "retry" show that the finished "early" reply is not picked up
      // while that status lasts.
      wait_polls(3);
      agent_.AddMessage(id, Assistant(id, json::array({Text("late")}), false));
      agent_.SetSessionStatus(id, {{"type", "idle"}});
      // Counts from the current total, so three more polls must pass over the unfinished "late"
      // reply before a finished one is added.
      wait_polls(polls() + 3);
      agent_.AddMessage(id, Assistant(id, json::array({Text("")}), true));
      released = true;
    });
  });
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_TRUE(released);
  // The empty text identifies the last reply: stopping at either of the others would have given
  // "early" or "late". It also shows that a reply without text is still a success.
  EXPECT_EQ(run.outcome->result->output, "");
}

TEST_F(ExecutorTest, OutputJoinsTextPartsAndFailedRepliesGiveTheirMessage) {
  agent_.SetAutoReply(false);
  json api_error = {
      {"name", "APIError"},
      {"data", {{"message", "Rate limit exceeded"}, {"isRetryable", false}}}};
  json length_error = {{"name", "MessageOutputLengthError"},
                       {"data", json::object()}};
  // The first two cases pin the joining rule: inner spaces stay, outer ones go, and an empty first
  // part adds no newline. The last two pin the error text: the message where the error has one,
  // otherwise the error's name.
  struct Case {
    std::string name;
    json parts;
    json error;
    std::string output, status, err;
  } cases[] = {
      {"two texts", json::array({Text("a"), Text(" b ")}), nullptr, "a\n b",
       "ok", ""},
      {"empty first", json::array({Text(""), Text("b")}), nullptr, "b", "ok",
       ""},
      {"api error", json::array({Text("partial")}), api_error, "partial",
       "error", "Rate limit exceeded"},
      {"length error", json::array(), length_error, "", "error",
       "MessageOutputLengthError"},
  };
  for (const auto& c : cases) {
    ScheduledRun run = RunWith(MakeJob(), [&](const std::string& id) {
      // Failed replies are added as not completed, so the error alone has to end the polling. If
      // it did not, these cases would run into the 5 s limit and have no result.
      agent_.AddMessage(id, Assistant(id, c.parts, c.error.is_null(), c.error));
    });
    ASSERT_TRUE(run.outcome && run.outcome->result) << c.name;
    EXPECT_EQ(run.outcome->result->output, c.output) << c.name;
    EXPECT_EQ(run.outcome->result->status, c.status) << c.name;
    EXPECT_EQ(run.outcome->result->model, "fake/fake-1") << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(run.status) << c.name;
    } else {
      ASSERT_FALSE(run.status) << c.name;
      EXPECT_EQ(run.status.error().message(), c.err) << c.name;
    }
  }
}

TEST_F(ExecutorTest, TimeLimitAbortsTheSessionOnceAndCancelGivesItsReason) {
  agent_.SetAutoReply(false);
  // The agent never finishes, and never answers the abort either.
  agent_.Answer("POST", "/session/{id}/abort", Reply::Json(true).After(60s));
  // The run gets 2 s and the abort a further 300 ms, far less than the 60 s the fake waits before
  // it answers.
  ScheduledRun timed_out = RunWith(MakeJob(), nullptr, 2s);
  // Its own short limit ends the abort: the run is over while the agent
  // still holds the answer.
  EXPECT_EQ(agent_.DelayedRequests(), 1u);
  ASSERT_FALSE(timed_out.status);
  EXPECT_TRUE(timed_out.status.error().Is(kErrExecutionTimeout));
  EXPECT_EQ(timed_out.status.error().message(),
            "scheduled job execution timed out");
  // A timed-out run still names its session, but has no result because no reply completed.
  ASSERT_TRUE(timed_out.outcome);
  EXPECT_FALSE(timed_out.outcome->result);
  auto aborts = agent_.Requests("POST", "/session/{id}/abort");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].Param("id"), timed_out.outcome->session_id);
  EXPECT_FALSE(aborts[0].HasQuery("directory"));

  // Cancelled while waiting: a user abort gives its reason, a plain cancel
  // the plain error; neither sends an abort of its own.
  for (bool with_reason : {true, false}) {
    auto [run_ctx, cancel] = base::Context::WithCancelCause({});
    auto [limited, stop] = base::Context::WithTimeout(run_ctx, 5s);
    // Once the run polls, its prompt has been accepted.
    const size_t polls = agent_.Count("GET", "/session/status");
    std::jthread user([&] {
      while (agent_.Count("GET", "/session/status") == polls)
        std::this_thread::sleep_for(2ms);
      // The reason is given to the outer context and must reach the run through the inner one,
      // which carries the time limit. Calling stop ends the inner context with no reason, so the
      // run reports plain cancellation.
      if (with_reason) {
        cancel(ErrExecutionAborted());
      } else {
        stop();
      }
    });
    ScheduledRun run = executor_->Run(limited, MakeJob());
    ASSERT_FALSE(run.status);
    EXPECT_TRUE(run.status.error().Is(with_reason ? kErrExecutionAborted
                                                  : base::kCanceled))
        << run.status.error().message();
  }
  // The one abort is from the timed-out run above; the two cancelled runs have added none.
  EXPECT_EQ(agent_.Count("POST", "/session/{id}/abort"), 1u);
}

TEST_F(ExecutorTest, AgentFailuresEndTheRun) {
  // Failing at session creation leaves no outcome at all, which is how a caller tells this case
  // from a rejected prompt.
  agent_.Answer("POST", "/session", Reply::Error(500, "disk full"));
  ScheduledRun no_session = RunWith(MakeJob(), nullptr);
  ASSERT_FALSE(no_session.status);
  EXPECT_EQ(no_session.status.error().message(), "disk full");
  EXPECT_FALSE(no_session.outcome);

  // Now creation succeeds with a padded id and the prompt fails. The outcome must hold the trimmed
  // "ses_9" even though nothing was run.
  agent_.Answer("POST", "/session",
                Reply::Json(FakeAgent::MakeSession(" ses_9 ", "/w")));
  agent_.Answer("POST", "/session/{id}/prompt_async",
                Reply::BadRequest({{"error", "agent unknown"}}));
  ScheduledRun no_prompt = RunWith(MakeJob(), nullptr);
  ASSERT_FALSE(no_prompt.status);
  EXPECT_EQ(no_prompt.status.error().message(), "agent unknown");
  ASSERT_TRUE(no_prompt.outcome);
  EXPECT_EQ(no_prompt.outcome->session_id, "ses_9");
  EXPECT_FALSE(no_prompt.outcome->result);

  // The job's model text is valid, so the run gets past that check and fails on the null client,
  // with an error instead of a crash.
  AgentExecutor none(nullptr);
  ScheduledRun unready = none.Run(base::Context::Background(), MakeJob());
  ASSERT_FALSE(unready.status);
  EXPECT_EQ(unready.status.error().message(),
            "rererora session service is not ready");
}

TEST(SessionTitleTest, MonthAndDayInTheJobsZone) {
  // Works out the expected date in the machine's own zone, so the fallback cases pass wherever the
  // test runs.
  auto local = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return std::to_string(tm.tm_mon + 1) + "月" + std::to_string(tm.tm_mday) +
           "日";
  };
  // At the fixed instant it is 04:00 on the 7th in Shanghai and 12:00 on the 6th in Los Angeles.
  // The Los Angeles case also pads the zone name and uses a job name made of an ordinary and an
  // ideographic space, which trims to nothing and brings in the default title. The last three
  // zones all fall back to local time.
  struct Case {
    std::string zone, name, want;
  } cases[] = {
      {"Asia/Shanghai", "Daily report", "3月7日 - Daily report"},
      {" America/Los_Angeles ", " \u3000", "3月6日 - 定时任务"},
      {"Mars/Base", "x", local(kEvening) + " - x"},
      {"Local", "x", local(kEvening) + " - x"},
      {"", "x", local(kEvening) + " - x"},
  };
  for (const auto& c : cases) {
    Job job;
    job.timezone = c.zone;
    job.name = c.name;
    EXPECT_EQ(ScheduledRunSessionTitle(job, kEvening), c.want) << c.zone;
  }
}

}  // namespace
}  // namespace halvorn::scheduler
