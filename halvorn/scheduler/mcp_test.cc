/*
 * Checks the scheduler's JSON-RPC tool server at two depths: protocol replies and the tool listing
 * against a server that holds no scheduler, then real tool calls against a started service in a
 * temporary folder. A tool call is built as JSON, handed to the server with a scope, and its reply
 * unpacked by helpers that insist on either success or failure. Seeding and some read-backs go
 * straight to the service, so a test can tell what was stored from what was answered. The service
 * keeps raw pointers to the fixture's clock and client, so those have to outlive it.
 */
#include "halvorn/scheduler/mcp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/build/build.h"
#include "halvorn/scheduler/fake_clock.h"
#include "halvorn/scheduler/service.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::scheduler {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::rererora::FakeAgent;

// The server stands on a null scheduler, so these requests have to be answered without touching a
// job. A case that reaches a job operation belongs in MCPToolTest.
TEST(MCPProtocolTest, AnswersEachMethodAndProtocolError) {
  MCPServer server(nullptr);
  struct Case {
    std::string body;
    int status;
    std::string want;  // the exact reply body
  };
  // A batch array, an empty body and a method of the wrong type all count as parse errors, and the
  // reply then carries no id, even where the request had one. A wrong version is found later, so
  // its id "a" is kept. A missing version is accepted. The same notification gives 204 without an
  // id and an empty result with one. "Ping" fails because method names are case-sensitive.
  const std::vector<Case> cases = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {"", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"id":3,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 204, ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      // Any id comes back as sent, null and key order included.
      {R"({"jsonrpc":"2.0","id":{"z":1,"a":[null,1.5]},"method":"Ping"})", 200,
       R"({"jsonrpc":"2.0","id":{"z":1,"a":[null,1.5]},"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
  };
  // Bodies are compared as text, not as parsed JSON, so spacing and member order (jsonrpc, id,
  // then result or error) are fixed here too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    MCPReply reply = server.Handle({}, c.body, {});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.want);
  }

  // initialize answers its own version whatever the client asks for.
  auto init =
      json::parse(server
                      .Handle({},
                              R"({"jsonrpc":"2.0","id":1,"method":"initialize",
                      "params":{"protocolVersion":"2024-11-05"}})",
                              {})
                      .body);
  // The version is read from the build information so that the expectation follows the release;
  // the other values are literals and have to be edited along with the server.
  EXPECT_EQ(init["result"],
            (json{{"protocolVersion", "2025-11-25"},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo",
                   {{"name", "orvane-scheduler"},
                    {"title", "Orvane Scheduler"},
                    {"version", infra::build::Release().Tag}}}}));
}

TEST(MCPProtocolTest, ListsTheNineToolsInOrder) {
  MCPServer server(nullptr);
  auto reply = json::parse(
      server.Handle({}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {})
          .body);
  const json& tools = reply["result"]["tools"];
  struct Want {
    std::string name;
    std::vector<std::string> properties;  // in order
    json required;                        // null when none
  };
  const std::vector<Want> want = {
      {"scheduler_create_job",
       {"workspaceId", "agent", "name", "cronExpr", "message", "model",
        "timezone", "timeoutSecs", "enabled", "concurrency", "retry"},
       {"name", "cronExpr", "message"}},
      {"scheduler_list_jobs", {"workspaceId"}, nullptr},
      {"scheduler_get_job", {"jobId"}, {"jobId"}},
      {"scheduler_update_job",
       {"jobId", "name", "enabled", "cronExpr", "timezone", "agent", "message",
        "model", "timeoutSecs", "concurrency", "retry"},
       {"jobId"}},
      {"scheduler_delete_job", {"jobId"}, {"jobId"}},
      {"scheduler_enable_job", {"jobId"}, {"jobId"}},
      {"scheduler_disable_job", {"jobId"}, {"jobId"}},
      {"scheduler_trigger_job", {"jobId"}, {"jobId"}},
      {"scheduler_get_history", {"jobId", "limit", "offset"}, nullptr},
  };
  // Stops the test on a different count, because the loop below uses one index for both lists.
  ASSERT_EQ(tools.size(), want.size());
  // Key order is checked on the raw text: the order in which the tools and
  // their properties are listed.
  auto ordered = base::ParseOrderedJson(server
                                            .Handle({},
                                                    R"({"jsonrpc":"2.0","id":1,
                                     "method":"tools/list"})",
                                                    {})
                                            .body)
                     .value()["result"]["tools"];
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(tools[i]["name"], want[i].name);
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
    // An absent "required" reads as null, so the two tools with no mandatory argument must leave
    // the key out; an empty array would not match.
    EXPECT_EQ(tools[i]["inputSchema"].value("required", json()),
              want[i].required);
    // The plain json type sorts object keys, so only the ordered parse can show the sequence in
    // which properties were sent.
    std::vector<std::string> props;
    for (auto& [k, v] : ordered[i]["inputSchema"]["properties"].items()) {
      props.push_back(k);
    }
    EXPECT_EQ(props, want[i].properties);
  }
  // The create tool in full.
  const char* cron =
      "5-field cron expression: minute hour day-of-month month day-of-week.";
  // Copied out of the const listing on purpose of lookup: on a non-const object a missing key
  // yields null and fails the comparison, while on a const one it is undefined behaviour.
  json create = tools[0]["inputSchema"]["properties"];
  EXPECT_EQ(create["cronExpr"],
            (json{{"type", "string"}, {"description", cron}}));
  EXPECT_EQ(create["concurrency"],
            (json{{"type", "string"}, {"enum", {"forbid", "allow"}}}));
  EXPECT_EQ(create["retry"], (json{{"type", "object"},
                                   {"properties",
                                    {{"maxRetries", {{"type", "integer"}}},
                                     {"maxDelayMs", {{"type", "integer"}}}}}}));
  EXPECT_EQ(create["timeoutSecs"], (json{{"type", "integer"}}));
  EXPECT_EQ(create["enabled"], (json{{"type", "boolean"}}));
  // The two model texts differ because leaving the model out means different things: create then
  // picks one, while update (index 3) keeps the stored one and needs an empty string to pick
  // again.
  EXPECT_TRUE(create["model"]["description"].get<std::string>().starts_with(
      "Optional explicit model. Omit it"));
  EXPECT_TRUE(tools[3]["inputSchema"]["properties"]["model"]["description"]
                  .get<std::string>()
                  .starts_with("Optional explicit model. Use an empty string"));
  EXPECT_EQ(tools[1]["description"], "List scheduler jobs.");
  EXPECT_EQ(tools[7]["description"], "Trigger a scheduler job immediately.");
  // A non-null delivery is refused when the tool is called, so the schema must not offer it.
  EXPECT_FALSE(create.contains("delivery"));
}

TEST(MCPRequestDirectoryTest, TrimsAndUnescapes) {
  struct Case {
    std::string header, want;
  };
  // "%20%2Fw%20" has nothing to trim until it is unescaped to " /w ", which is why a second trim
  // is needed. "%zz/x" holds a bad escape and comes back with only its outer spaces removed.
  for (const auto& c : std::vector<Case>{{" %2Fhome%2Fa%20b ", "/home/a b"},
                                         {"%20%2Fw%20", "/w"},
                                         {" /plain ", "/plain"},
                                         {" %zz/x ", "%zz/x"},
                                         {"   ", ""}}) {
    EXPECT_EQ(MCPRequestDirectory(c.header), c.want) << c.header;
  }
}

// Tool calls against a real scheduler in a temporary folder, whose models
// resolve against the agent double's configuration.
class MCPToolTest : public ::testing::Test {
 protected:
  MCPToolTest() : clock_(SysTime(std::chrono::milliseconds(1704067200000))) {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/sched_mcp_XXXXXX";
    // The service gets a subfolder of the new directory; the destructor therefore removes the
    // parent, which takes both away.
    dir_ = fs::path(mkdtemp(tmpl)) / "scheduler";
    clients::rererora::client::Config cfg;
    cfg.BaseURL = agent_.URL();
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    client_ = clients::rererora::CreateRereroraClient(cfg);
    // One provider with one model, which is also the default: a job created without a model is
    // expected to end up with a/x.
    agent_.SetConfig(
        {{"provider", {{"a", {{"models", {{"x", json::object()}}}}}}},
         {"model", "a/x"}});
    Service::Options o;
    o.dir = dir_;
    o.default_workspace_id = "ws_default";
    o.rules.default_workspace_id = "ws_default";
    // The clock and the client are passed as raw pointers and stay owned by the fixture.
    o.clock = &clock_;
    o.agent = &client_;
    o.executor.poll_interval = std::chrono::milliseconds(10);
    o.executor.abort_timeout = std::chrono::milliseconds(300);
    service_ = std::make_shared<Service>(std::move(o));
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // start is recorded and the test body still runs.
    EXPECT_TRUE(service_->Start());
  }
  // The service goes first so that it no longer uses the folder when the folder is deleted. This
  // relies on the tests keeping no other reference to it; the servers they build are temporaries.
  ~MCPToolTest() override {
    service_.reset();
    fs::remove_all(dir_.parent_path());
  }

  // The tool result of a call under `scope`.
  json Call(const std::string& name, json args,
            MCPCallScope scope = {.workspace_id = "ws1", .directory = "/w"}) {
    json req = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", std::move(args)}}}};
    // Each call gets a new server, so whatever carries over from one call to the next must live in
    // the service.
    MCPReply reply = MCPServer(service_).Handle({}, req.dump(), scope);
    EXPECT_EQ(reply.status, 200);
    json out = json::parse(reply.body);
    EXPECT_EQ(out["id"], 1);
    // A failed tool call passes this check as well, since it has to arrive as a result with
    // isError set and not as a protocol error.
    EXPECT_FALSE(out.contains("error"));
    return out["result"];
  }
  // The value of a successful call, checked to be both the structured
  // content and the text.
  json Value(const std::string& name, json args,
             MCPCallScope scope = {.workspace_id = "ws1", .directory = ""}) {
    // The default scope here has an empty directory, unlike the "/w" that Call uses and Error
    // inherits.
    json r = Call(name, std::move(args), scope);
    EXPECT_EQ(r["isError"], false) << r.dump();
    // A failure's text need not be JSON and parsing it would throw, so the helper gives up with
    // null after the failed check.
    if (r["isError"] != false) return json();
    const std::string text = r["content"][0]["text"];
    EXPECT_EQ(r["content"][0]["type"], "text");
    EXPECT_EQ(json::parse(text), r["structuredContent"]);
    return r["structuredContent"];
  }
  // The error text of a failed call.
  std::string Error(const std::string& name, json args) {
    json r = Call(name, std::move(args));
    EXPECT_EQ(r["isError"], true) << r.dump();
    EXPECT_FALSE(r.contains("structuredContent"));
    EXPECT_EQ(r["content"].size(), 1u);
    return r["content"][0].value("text", "");
  }

  // Creates the job on the service itself, so the workspace is the one passed in and no call scope
  // plays a part. On failure the test is marked failed and an empty Job is returned.
  Job Make(const std::string& ws, const std::string& name,
           const std::string& model = "") {
    CreateJobInput in;
    in.workspace_id = ws;
    in.name = name;
    in.cron_expr = "0 9 * * *";
    in.timezone = "UTC";
    in.executor = {.message = "hello", .model = model};
    auto job = service_->CreateJob(in);
    // The streamed message is evaluated only when the check fails, so error() is not read from a
    // result that holds a job.
    EXPECT_TRUE(job) << job.error().message();
    return job.value_or(Job{});
  }

  // Members are destroyed in reverse order, so the service, declared last, goes before the clock
  // and client it points to. Keep it last when adding members it uses.
  FakeClock clock_;
  fs::path dir_;
  FakeAgent agent_;
  clients::rererora::Client client_;
  std::shared_ptr<Service> service_;
};

TEST_F(MCPToolTest, ListJobsTakesTheArgumentBeforeTheScope) {
  Job one = Make("ws1", "one");
  Job two = Make("ws2", "two");
  auto ids = [](const json& v) {
    std::vector<std::string> out;
    for (const auto& j : v.at("items")) out.push_back(j["id"]);
    return out;
  };
  // The default scope names ws1, so getting the job of ws2 shows that the argument wins and that
  // its spaces are trimmed.
  EXPECT_EQ(ids(Value("scheduler_list_jobs", {{"workspaceId", " ws2 "}})),
            std::vector<std::string>{two.id});
  EXPECT_EQ(ids(Value("scheduler_list_jobs", json::object())),
            std::vector<std::string>{one.id});
  // Null arguments count as an empty object, and the scope's workspace applies again.
  EXPECT_EQ(ids(Value("scheduler_list_jobs", nullptr)),
            std::vector<std::string>{one.id});
  // An unknown workspace is no error, and its items are an empty array rather than null.
  EXPECT_EQ(Value("scheduler_list_jobs", {{"workspaceId", "none"}}),
            (json{{"items", json::array()}}));
}

TEST_F(MCPToolTest, CreateRefusesDeliveryAndStoresTheResolvedModel) {
  // The refusal depends on delivery being present, not on its shape: an empty object and a string
  // fail alike. Null counts as absent, as the successful create below shows.
  for (json delivery : {json::object(), json("x")}) {
    EXPECT_EQ(Error("scheduler_create_job", {{"name", "n"},
                                             {"cronExpr", "0 9 * * *"},
                                             {"message", "m"},
                                             {"delivery", delivery}}),
              "delivery is temporarily unsupported for scheduler MCP");
  }
  EXPECT_TRUE(service_->ListJobs("").value().empty());

  // The configuration lists no provider "openai", yet the create succeeds: a full reference is not
  // checked against the catalog, only rewritten from colon to slash. Unknown keys are ignored.
  json job = Value("scheduler_create_job", {{"name", "daily"},
                                            {"cronExpr", "0 9 * * *"},
                                            {"timezone", "UTC"},
                                            {"message", "sum up"},
                                            {"model", "openai:gpt-4o"},
                                            {"enabled", false},
                                            {"delivery", nullptr},
                                            {"unknownKey", 1}});
  EXPECT_EQ(job["executor"],
            (json{{"message", "sum up"}, {"model", "openai/gpt-4o"}}));
  EXPECT_EQ(job["workspaceId"], "ws1");  // from the scope
  EXPECT_EQ(job["enabled"], false);
  // Reads the job back to show that the slash form is what was stored, not just what the reply
  // displays.
  EXPECT_EQ(service_->GetJob(job["id"].get<std::string>())->executor.model,
            "openai/gpt-4o");

  // Without a model the calling session's is taken, else the default.
  json plain = Value("scheduler_create_job", {{"name", "plain"},
                                              {"cronExpr", "0 9 * * *"},
                                              {"timezone", "UTC"},
                                              {"message", "m"},
                                              {"workspaceId", "ws9"}});
  // No session was set up in the agent double, so the search for a calling session yields no model
  // and the configured default is used.
  EXPECT_EQ(plain["executor"]["model"], "a/x");
  EXPECT_EQ(plain["workspaceId"], "ws9");
}

TEST_F(MCPToolTest, UpdateChangesTheModelOnlyWhenGiven) {
  Job job = Make("ws1", "j", "a/x");
  // Moves the default from a/x to b/y after the job was stored. From here on, b/y in the job means
  // the model was resolved again, and a/x that it was left alone.
  agent_.SetConfig({{"provider",
                     {{"a", {{"models", {{"x", json::object()}}}}},
                      {"b", {{"models", {{"y", json::object()}}}}}}},
                    {"model", "b/y"}});

  // A new message alone must merge into the executor: replacing it whole would lose a/x or swap it
  // for the new default.
  json kept = Value("scheduler_update_job",
                    {{"jobId", job.id}, {"message", "new text"}});
  EXPECT_EQ(kept["executor"],
            (json{{"message", "new text"}, {"model", "a/x"}}));

  json renamed =
      Value("scheduler_update_job", {{"jobId", job.id}, {"name", "renamed"}});
  EXPECT_EQ(renamed["name"], "renamed");
  EXPECT_EQ(renamed["executor"]["message"], "new text");

  // An empty model is given: no session holds the call, so the default.
  json recaptured =
      Value("scheduler_update_job", {{"jobId", job.id}, {"model", ""}});
  EXPECT_EQ(recaptured["executor"],
            (json{{"message", "new text"}, {"model", "b/y"}}));
  EXPECT_EQ(service_->GetJob(job.id)->executor.model, "b/y");

  // The job exists and the message would differ if it did not, so this failure comes from delivery
  // alone.
  EXPECT_EQ(Error("scheduler_update_job",
                  {{"jobId", job.id}, {"delivery", {{"mode", "none"}}}}),
            "delivery is temporarily unsupported for scheduler MCP");
  EXPECT_EQ(Error("scheduler_update_job", {{"jobId", "nope"}}),
            "job not found");

  EXPECT_EQ(Value("scheduler_disable_job", {{"jobId", job.id}})["enabled"],
            false);
  EXPECT_EQ(Value("scheduler_enable_job", {{"jobId", job.id}})["enabled"],
            true);
}

TEST_F(MCPToolTest, HistoryDefaultsToTheNewestTwenty) {
  // Writes run0 to run24 with rising times, the odd ones for j1 and the even ones for j2. The
  // times decide nothing the test could not also see from the append order.
  for (int i = 0; i < 25; ++i) {
    ExecutionLog r;
    r.run_id = "run" + std::to_string(i);
    r.job_id = i % 2 ? "j1" : "j2";
    r.job_name = "n";
    r.started_at = 1000 + i;
    r.finished_at = 2000 + i;
    r.status = "ok";
    ASSERT_TRUE(service_->logger().Append(r));
  }
  // Zero, negative and missing limits all mean 20, and a negative offset means 0. Of 25 runs that
  // leaves run24 down to run5.
  for (json args : {json{{"limit", 0}}, json{{"limit", -1}, {"offset", -5}},
                    json::object()}) {
    json page = Value("scheduler_get_history", args);
    ASSERT_EQ(page["items"].size(), 20u) << args;
    EXPECT_EQ(page["items"][0]["runId"], "run24");
    EXPECT_EQ(page["items"][19]["runId"], "run5");
    EXPECT_FALSE(page.contains("totalCount"));
  }
  // The runs of j1, newest first, are run23, run21, run19 and so on. Offset 1 skips run23 and
  // limit 2 takes run21 and run19, so the filter has to apply before the paging.
  json one = Value("scheduler_get_history",
                   {{"jobId", "j1"}, {"limit", 2}, {"offset", 1}});
  ASSERT_EQ(one["items"].size(), 2u);
  EXPECT_EQ(one["items"][0]["runId"], "run21");
}

TEST_F(MCPToolTest, FailuresAreToolResults) {
  struct Case {
    json params;
    std::string want;
  };
  // A blank name is treated as missing, and "5" is not converted to a number. The last call also
  // lacks cronExpr and message but fails on the type of enabled, so types are checked before
  // required arguments.
  const std::vector<Case> cases = {
      {{{"name", "scheduler_drop_all"}}, "unknown tool"},
      {{{"name", " "}}, "tool name is required"},
      {{{"name", 5}}, "field \"name\": want string"},
      {json::array(), "tool call params: want object, got array"},
      {{{"name", "scheduler_get_job"}, {"arguments", {1}}},
       "tool arguments: want object, got array"},
      {{{"name", "scheduler_get_job"}, {"arguments", {{"jobId", "nope"}}}},
       "job not found"},
      {{{"name", "scheduler_get_history"}, {"arguments", {{"limit", "5"}}}},
       "field \"limit\": want integer"},
      {{{"name", "scheduler_create_job"},
        {"arguments", {{"name", "n"}, {"enabled", "yes"}}}},
       "field \"enabled\": want bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json req = {{"jsonrpc", "2.0"},
                {"id", "x"},
                {"method", "tools/call"},
                {"params", c.params}};
    json out = json::parse(MCPServer(service_).Handle({}, req.dump(), {}).body);
    // The additional braces around type and text make content an array holding one object.
    // Comparing the whole result also rules out a structuredContent member.
    EXPECT_EQ(out["result"],
              (json{{"content", {{{"type", "text"}, {"text", c.want}}}},
                    {"isError", true}}));
  }
  // Without params at all.
  json out = json::parse(
      MCPServer(service_)
          .Handle({}, R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})", {})
          .body);
  // Only the failure flag is checked, so the wording for absent params is left open.
  EXPECT_EQ(out["result"]["isError"], true);
}

TEST_F(MCPToolTest, DeleteAndTriggerAnswerSuccess) {
  Job job = Make("ws1", "j");
  // The test does not wait for the triggered run, so the delete below must succeed whether or not
  // that run has ended.
  json r = Call("scheduler_trigger_job", {{"jobId", job.id}});
  EXPECT_EQ(r["structuredContent"], (json{{"success", true}}));
  // Value only parses the text, so the two-space indentation is pinned here on the raw string.
  EXPECT_EQ(r["content"][0]["text"], "{\n  \"success\": true\n}");
  EXPECT_EQ(Value("scheduler_delete_job", {{"jobId", job.id}}),
            (json{{"success", true}}));
  // A second delete reports the missing job instead of succeeding silently.
  EXPECT_EQ(Error("scheduler_get_job", {{"jobId", job.id}}), "job not found");
  EXPECT_EQ(Error("scheduler_delete_job", {{"jobId", job.id}}),
            "job not found");
}

}  // namespace
}  // namespace halvorn::scheduler
