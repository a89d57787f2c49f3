/*
 * Runs the model resolver against a fake agent, reached by URL through a real client, and compares
 * the resulting text or error. One test walks a table of configurations; another covers an
 * unreachable agent, a null one and a null executor. The remaining tests share a fixture where the
 * call's own model, the parent user message's model and the configured default differ, so the
 * returned text shows which source was used.
 */
#include "halvorn/scheduler/model_resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/result_matchers.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/scheduler/executor.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::scheduler {
namespace {

using base::testing::HasError;
using base::testing::IsOkAndHolds;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::rererora::FakeAgent;

clients::rererora::Client ClientFor(const std::string& url) {
  clients::rererora::client::Config cfg;
  cfg.BaseURL = url;
  cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
  return clients::rererora::CreateRereroraClient(cfg);
}

// The table cases depend on this overlap: gpt-4o is offered by both a and b, x only by a, and
// other only by c. Offering x twice would make that bare id ambiguous.
json Providers() {
  return {
      {"a", {{"models", {{"gpt-4o", json::object()}, {"x", json::object()}}}}},
      {"b", {{"models", {{"gpt-4o", json::object()}}}}},
      {"c", {{"models", {{"other", json::object()}}}}}};
}

TEST(ModelResolveTest, NormalisesAgainstTheAgentConfiguration) {
  FakeAgent agent;
  auto client = ClientFor(agent.URL());
  struct Case {
    std::string name;
    json extra;  // merged into the configuration
    std::string raw;
    ModelNormalizeOptions options;
    std::string want;  // or the error's text after "error:"
  };
  const ModelNormalizeOptions fill{.fill_default_if_empty = true};
  const ModelNormalizeOptions fallback{.fallback_to_default = true};
  // A bare id given as input must be unique: gpt-4o is at a and b, so it fails unless the default
  // names it, as b/gpt-4o does. Disabling " a " (trimmed to a) leaves only b, and the id resolves.
  // A bare default instead takes the smallest match, a/gpt-4o. With only c enabled and no default
  // set, x fails even with fallback, and the error is the one about x.
  const std::vector<Case> cases = {
      {"reference of an unknown provider",
       {},
       " openai:gpt-4o ",
       {},
       "openai/gpt-4o"},
      {"bare id of the default",
       {{"model", "b/gpt-4o"}},
       "gpt-4o",
       {},
       "b/gpt-4o"},
      {"bare id offered twice",
       {{"model", "c/other"}},
       "gpt-4o",
       {},
       "error:executor.model \"gpt-4o\" cannot be resolved from current "
       "default or available models"},
      {"unresolved falls back",
       {{"model", "c/other"}},
       "gpt-4o",
       fallback,
       "c/other"},
      {"bare id offered once", {}, "x", {}, "a/x"},
      {"bare default takes the smallest",
       {{"model", "gpt-4o"}},
       "",
       fill,
       "a/gpt-4o"},
      {"empty without fill", {{"model", "c/other"}}, "", {}, ""},
      {"empty without default",
       {},
       " ",
       fill,
       "error:no default model is configured"},
      {"disabled provider",
       {{"disabled_providers", json::array({" a "})}},
       "gpt-4o",
       {},
       "b/gpt-4o"},
      {"only enabled providers",
       {{"enabled_providers", json::array({"c"})}},
       "x",
       fallback,
       "error:executor.model \"x\" cannot be resolved from current default "
       "or available models"},
      {"default of a provider left out",
       {{"enabled_providers", json::array({"b"})}, {"model", "x"}},
       "",
       fill,
       "error:no default model is configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json config = {{"provider", Providers()}};
    // An empty initialiser makes `extra` null, and update() throws on null, so such cases skip the
    // merge.
    if (c.extra.is_object()) config.update(c.extra);
    agent.SetConfig(config);
    auto got = NormalizeSchedulerModel({}, &client, c.raw, c.options);
    if (c.want.starts_with("error:")) {
      EXPECT_THAT(got, HasError(c.want.substr(6)));
    } else {
      EXPECT_THAT(got, IsOkAndHolds(c.want));
    }
  }
}

TEST(ModelResolveTest, WithoutAgentOnlyReferencesResolve) {
  FakeAgent agent;
  std::string url = agent.URL();
  // No server is expected on this port, so fetching the configuration fails. A reference still
  // resolves, as it needs no configuration; the default and a bare persisted id report the failed
  // fetch.
  auto down = ClientFor("http://127.0.0.1:1");
  AgentExecutor executor(&down);
  EXPECT_THAT(NormalizeToolExecutorModel({}, &executor, "openai:gpt-4o"),
              IsOkAndHolds("openai/gpt-4o"));
  EXPECT_THAT(ResolveDefaultExecutorModel({}, &executor),
              HasError(StartsWith("resolve scheduler model from rererora "
                                  "config: ")));
  EXPECT_THAT(NormalizePersistedExecutorModel({}, &executor, "gpt-4o"),
              HasError(StartsWith("resolve scheduler model from rererora "
                                  "config: ")));
  // Empty text without the fill option also returns before the configuration is needed.
  EXPECT_THAT(NormalizeSchedulerModel({}, &down, "", {}), IsOkAndHolds(""));

  const char* kBad = "executor.model must use provider/model or provider:model";
  EXPECT_THAT(NormalizeSchedulerModel({}, nullptr, "gpt-4o", {}),
              HasError(kBad));
  EXPECT_THAT(NormalizeSchedulerModel({}, nullptr, "p:m", {}),
              IsOkAndHolds("p/m"));
  for (const char* ok : {"", "  ", "a/b", "a:b/c"}) {
    EXPECT_TRUE(ValidateExplicitExecutorModel(ok)) << ok;
  }
  for (const char* bad : {"gpt-4o", "a/", ":b"}) {
    EXPECT_THAT(ValidateExplicitExecutorModel(bad), HasError(kBad)) << bad;
  }

  // An executor without an agent still normalises a reference, because that needs no
  // configuration, but has no default to offer. A null executor is refused even for a valid
  // reference.
  AgentExecutor no_agent(nullptr);
  const char* kNotReady = "scheduler executor is not ready";
  EXPECT_THAT(ResolveDefaultExecutorModel({}, &no_agent), HasError(kNotReady));
  EXPECT_THAT(NormalizeToolExecutorModel({}, nullptr, "a/b"),
              HasError(kNotReady));
  EXPECT_THAT(NormalizeToolExecutorModel({}, &no_agent, "a:b"),
              IsOkAndHolds("a/b"));
}

// Holds a tool call and two sessions in its directory. Tests store messages with PutCall, then
// call Resolve; when no stored call matches, the answer is the default, c/other.
class ToolModelTest : public ::testing::Test {
 protected:
  ToolModelTest() : client_(ClientFor(agent_.URL())), executor_(&client_) {
    agent_.SetConfig({{"provider", Providers()}, {"model", "c/other"}});
    agent_.PutSession(FakeAgent::MakeSession("ses_other", "/w"));
    agent_.PutSession(FakeAgent::MakeSession("ses_tool", "/w"));
    options_.workspace_id = " ws1 ";
    options_.directory = "/w";
    options_.tool_name = "scheduler_create_job";
    options_.arguments = {
        {"name", "daily"}, {"timeoutSecs", 60}, {"retry", {{"maxRetries", 1}}}};
  }

  // An assistant message on provider/model holding a tool call, answering
  // the user message "msg_u" that ran on p0/m0.
  void PutCall(const std::string& tool, json input, const std::string& provider,
               const std::string& model) {
    json user = FakeAgent::MakeUserMessage("ses_tool", "msg_u", "make a job");
    user["info"]["model"] = {{"providerID", " p0 "}, {"modelID", "m0"}};
    // The parent id is padded, as is the provider " p0 " above, so finding msg_u and getting
    // exactly p0/m0 both rely on trimming.
    json reply = FakeAgent::MakeAssistantMessage("ses_tool", "msg_a", " msg_u ",
                                                 "", true);
    reply["info"]["providerID"] = provider;
    reply["info"]["modelID"] = model;
    reply["parts"].push_back({{"id", "prt_t"},
                              {"sessionID", "ses_tool"},
                              {"messageID", "msg_a"},
                              {"type", "tool"},
                              {"callID", "call_1"},
                              {"tool", tool},
                              {"state",
                               {{"status", "completed"},
                                {"input", std::move(input)},
                                {"output", "done"},
                                {"title", ""},
                                {"metadata", json::object()},
                                {"time", {{"start", 1}, {"end", 2}}}}}});
    // A newer reply without the tool call. Simply taking the last assistant message would pick
    // this one and miss the call in msg_a.
    json later = FakeAgent::MakeAssistantMessage("ses_tool", "msg_z", "msg_u",
                                                 "bye", true);
    agent_.PutMessages("ses_tool", json::array({user, reply, later}));
  }

  base::Result<std::string> Resolve(std::string_view raw = "") {
    return ResolveToolExecutorModel({}, &executor_, raw, options_);
  }

  // Declaration order matters: client_ is built from agent_.URL() and executor_ from a pointer to
  // client_, so each must come after the one it uses.
  FakeAgent agent_;
  clients::rererora::Client client_;
  AgentExecutor executor_;
  ToolModelResolveOptions options_;
};

// The stored tool name carries an mcp_ prefix while the call says scheduler_create_job, so a
// prefixed name has to match as well.
TEST_F(ToolModelTest, TakesTheModelOfTheSessionHoldingTheCall) {
  // Numbers compare by value and keys by name, whatever their order.
  PutCall("mcp_scheduler_create_job",
          {{"retry", {{"maxRetries", 1.0}}},
           {"timeoutSecs", 60.0},
           {"name", "daily"}},
          "p", "m");
  EXPECT_THAT(Resolve(), IsOkAndHolds("p/m"));

  // Read before the later Resolve calls, so the count of one belongs to the first resolution.
  auto lists = agent_.Requests("GET", "/experimental/session");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Query("limit"), "20");
  EXPECT_EQ(lists[0].Query("workspace"), "ws1");
  auto reads = agent_.Requests("GET", "/session/{id}/message");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].Query("limit"), "8");

  // An explicit model is normalised and needs no session.
  EXPECT_THAT(Resolve(" openai:gpt-4o "), IsOkAndHolds("openai/gpt-4o"));
  // An explicit bare id that no provider offers is an error; it must not slide to the session's
  // p/m or to c/other.
  EXPECT_THAT(Resolve("nope"), HasError(HasSubstr("\"nope\" cannot be")));
}

TEST_F(ToolModelTest, FallsBackToParentUserThenDefault) {
  // With provider and model both empty, the reply names no model, and the user message it answers
  // supplies p0/m0.
  PutCall("scheduler_create_job", options_.arguments, "", "");
  EXPECT_THAT(Resolve(), IsOkAndHolds("p0/m0"));

  // A model id without a provider still counts as the reply's own model: it is returned bare, and
  // the parent's p0/m0 is not used.
  PutCall("scheduler_create_job", options_.arguments, "", "bare");
  EXPECT_THAT(Resolve(), IsOkAndHolds("bare"));

  // Any differing value means another call: the default model is taken.
  json other = options_.arguments;
  other["name"] = "weekly";
  PutCall("scheduler_create_job", other, "p", "m");
  EXPECT_THAT(Resolve(), IsOkAndHolds("c/other"));

  PutCall("scheduler_list_jobs", options_.arguments, "p", "m");
  EXPECT_THAT(Resolve(), IsOkAndHolds("c/other"));

  // A failed session listing is only logged.
  agent_.Answer("GET", "/experimental/session",
                testing_support::rererora::Reply::Error(500, "down"));
  EXPECT_THAT(Resolve(), IsOkAndHolds("c/other"));
}

}  // namespace
}  // namespace halvorn::scheduler
