// The scheduler's MCP endpoint through the real route table on loopback,
// behind the caller check, reached the way the agent reaches it (no Origin).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/router/router.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/scheduler/stub_scheduler.h"

namespace halvorn::apis {
namespace {

using nlohmann::json;
namespace testutil = webservice::testutil;

// Records the arguments the endpoint hands to the scheduler, so the test can check what was taken
// from the path and the header.
struct Recorder : scheduler::StubScheduler {
  std::vector<std::string> listed;
  std::vector<scheduler::ToolModelResolveOptions> resolved;
  base::Result<std::vector<scheduler::Job>> ListJobs(
      std::string_view ws) override {
    listed.emplace_back(ws);
    return std::vector<scheduler::Job>{};
  }
  base::Result<std::string> ResolveToolModel(
      const base::Context&, std::string_view,
      const scheduler::ToolModelResolveOptions& o) override {
    resolved.push_back(o);
    // Always failing gives the create call a known error text to look for in the tool result.
    return base::Fail("no model");
  }
};

// Serves the full route table from a loopback server. Members are declared so that the server is
// destroyed before the engine and registry it was built on.
class SchedulerMCPRouteTest : public ::testing::Test {
 protected:
  SchedulerMCPRouteTest() {
    engine_.Use(router::CorsMiddleware(
        {.allowed_origins = {"app://kestov"}, .listen_host = "127.0.0.1"}));
    // Must come before RegisterRoutes, which copies the bound handlers; a later binding would
    // leave the routes answering "not implemented".
    BindHandlers(registry_);
    // The empty directory lookup is enough here, since the scheduler rows are in a group without
    // the session-directory middleware.
    router::RegisterRoutes(engine_,
                           {.registry = &registry_, .session_directory = {}});
    server_ = std::make_unique<testutil::TestServer>(engine_);
  }
  ~SchedulerMCPRouteTest() override {
    // Takes the server down before clearing the scheduler its handlers use. Clearing it matters
    // because the default outlives the fixture, and the test's first request expects none.
    server_.reset();
    scheduler::SetDefault(nullptr);
  }

  testutil::Response Post(const std::string& path, const json& body,
                          std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return testutil::Post(server_->URL(path), body.dump(), headers);
  }
  // Wraps a tool name and its arguments in a JSON-RPC request; the fixed id is enough because each
  // call is its own HTTP request.
  static json ToolCall(const std::string& name, json args) {
    return {{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", name}, {"arguments", std::move(args)}}}};
  }

  router::Registry registry_;
  webservice::Engine engine_;
  std::unique_ptr<testutil::TestServer> server_;
};

TEST_F(SchedulerMCPRouteTest, ServesToolCallsScopedToTheRoute) {
  // Even a ping, which needs no job data, is refused with 503 while no scheduler is set.
  const json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  auto none = Post("/rererora/scheduler/mcp", ping);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(json::parse(none.body),
            (json{{"error", "scheduler is not ready"}}));

  auto s = std::make_shared<Recorder>();
  // Set after the routes were registered and the server started, so the calls below also show that
  // the handler looks the scheduler up per request. The test keeps `s` to read the recordings.
  scheduler::SetDefault(s);

  auto list = Post("/w/ws1/rererora/scheduler/mcp",
                   ToolCall("scheduler_list_jobs", json::object()));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers["content-type"], "application/json");
  EXPECT_EQ(list.headers["mcp-protocol-version"], "2025-11-25");
  json r = json::parse(list.body);
  // The recorder's empty job vector must arrive as an empty `items` array, not as null or a
  // missing key.
  EXPECT_EQ(r["result"]["structuredContent"], (json{{"items", json::array()}}));
  EXPECT_EQ(r["result"]["isError"], false);

  // The workspace comes from the route (none without a prefix), the
  // directory from the caller's header.
  auto create = Post("/workspace/%20ws2%20/rererora/scheduler/mcp",
                     ToolCall("scheduler_create_job", {{"name", "n"}}),
                     {"x-rererora-directory:  %2Fhome%2Fa%20b "});
  // The scheduler's failure is reported as text inside the tool result rather than as a JSON-RPC
  // error.
  EXPECT_EQ(json::parse(create.body)["result"]["content"][0]["text"],
            "no model");
  (void)Post("/rererora/scheduler/mcp",
             ToolCall("scheduler_list_jobs", json::object()));
  // Only the two list calls appear: "ws1" from the /w prefix and an empty workspace from the bare
  // path.
  EXPECT_EQ(s->listed, (std::vector<std::string>{"ws1", ""}));
  ASSERT_EQ(s->resolved.size(), 1u);
  // The path segment `%20ws2%20` is decoded and its surrounding spaces trimmed, giving "ws2".
  EXPECT_EQ(s->resolved[0].workspace_id, "ws2");
  // The header value loses its outer blanks and is percent-decoded: `%2Fhome%2Fa%20b` becomes
  // "/home/a b", keeping the inner space.
  EXPECT_EQ(s->resolved[0].directory, "/home/a b");
  EXPECT_EQ(s->resolved[0].tool_name, "scheduler_create_job");

  // A message without an id is a JSON-RPC notification, which gets no reply object: hence 204 and
  // an empty body, though both headers are still sent.
  auto note =
      Post("/rererora/scheduler/mcp",
           {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(note.status, 204);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(note.headers["content-type"], "application/json");
  EXPECT_EQ(note.headers["mcp-protocol-version"], "2025-11-25");

  // Posts directly, without the helper's JSON content type. `[]` is well-formed JSON but no
  // request object; it still gets the parse error code, carried in the body under HTTP status 200.
  auto bad = testutil::Post(server_->URL("/rererora/scheduler/mcp"), "[]");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(json::parse(bad.body)["error"]["code"], -32700);
}

}  // namespace
}  // namespace halvorn::apis
