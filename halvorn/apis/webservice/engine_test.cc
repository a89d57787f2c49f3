/*
 * Drives the engine through a test server and compares the answers with the routing and middleware
 * rules. The routing fixture registers overlapping routes whose handler echoes the matched pattern
 * and path values, so a body shows which route won. Another test has middleware leave X-Trace
 * headers, whose order shows the order of the chain. JoinPaths is checked directly, and
 * registration mistakes are checked as death tests because they end the process.
 */
#include "halvorn/apis/webservice/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvorn/apis/webservice/testutil/testutil.h"

namespace halvorn::apis::webservice {
namespace {

using testutil::TestServer;

// Answers with the matched pattern and the path values.
HandlerFunc echo() {
  return [](RequestContext& c) {
    // For "/a/b/c" on the route "/a/:x/c" this gives "/a/:x/c|x=b;"; a route without parameters
    // leaves nothing behind the bar.
    std::string s = c.FullPath() + "|";
    for (const auto& [k, v] : c.PathParams()) s += k + "=" + v + ";";
    c.String(200, s);
  };
}

class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() {
    engine_.GET("/", echo());
    engine_.GET("/health", echo());
    engine_.GET("/skills/:name", echo());
    // Overlaps with "/skills/:name": for "/skills/square" the fixed branch has no handlers, so
    // matching must come back to the parameter.
    engine_.GET("/skills/square/detail", echo());
    engine_.GET("/skills/:name/file", echo());
    engine_.GET("/a/:x/c", echo());
    engine_.GET("/a/b/d", echo());
    engine_.GET("/sandbox/*sandboxPath", echo());
    engine_.DELETE("/sandbox/*sandboxPath", echo());
    engine_.POST("/items", echo());
    engine_.GET("/dir/", echo());
    // Nested groups add up their prefixes; the second has no leading slash, which JoinPaths
    // supplies.
    auto scoped = engine_.Group("/w/:workspaceId").Group("rererora");
    scoped.POST("/session/:sessionID/prompt_async", echo());
    server_ = std::make_unique<TestServer>(engine_);
  }

  Engine engine_;
  // Declared after engine_ and so destroyed before it: Engine cannot be copied, and the server
  // works on engine_ itself.
  std::unique_ptr<TestServer> server_;
};

TEST_F(RoutingTest, Table) {
  struct Case {
    std::string method, path;
    long status;
    std::string body;      // exact, when status is 200 or 404
    std::string location;  // for redirects
  };
  const Case cases[] = {
      {"GET", "/", 200, "/|", ""},
      {"GET", "/health", 200, "/health|", ""},
      // A fixed segment beats a path value at the same place ...
      {"GET", "/skills/square/detail", 200, "/skills/square/detail|", ""},
      {"GET", "/skills/square", 200, "/skills/:name|name=square;", ""},
      {"GET", "/skills/abc/file", 200, "/skills/:name/file|name=abc;", ""},
      {"GET", "/skills/my%20skill", 200, "/skills/:name|name=my skill;", ""},
      // ... and a dead end below it falls back to the path value.
      {"GET", "/a/b/c", 200, "/a/:x/c|x=b;", ""},
      {"GET", "/a/b/d", 200, "/a/b/d|", ""},
      {"DELETE", "/sandbox/a/b", 200, "/sandbox/*sandboxPath|sandboxPath=/a/b;",
       ""},
      {"GET", "/sandbox/", 200, "/sandbox/*sandboxPath|sandboxPath=/;", ""},
      {"POST", "/w/X/rererora/session/S/prompt_async", 200,
       "/w/:workspaceId/rererora/session/:sessionID/prompt_async|"
       "workspaceId=X;sessionID=S;",
       ""},
      // Trailing-slash redirects: 301 for GET, 307 otherwise, query kept.
      {"GET", "/sandbox", 301, "", "/sandbox/"},
      {"GET", "/health/", 301, "", "/health"},
      {"GET", "/health/?x=1", 301, "", "/health?x=1"},
      {"GET", "/dir", 301, "", "/dir/"},
      {"POST", "/items/", 307, "", "/items"},
      // Unknown paths, and known paths under another method, are 404.
      {"GET", "/items", 404, "404 page not found", ""},
      {"PUT", "/health", 404, "404 page not found", ""},
      {"GET", "/nope", 404, "404 page not found", ""},
      {"GET", "/skills//file", 404, "404 page not found", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    testutil::Request req;
    req.method = tc.method;
    req.url = server_->URL(tc.path);
    auto resp = testutil::Do(req);
    // After a failed exchange the comparisons below would mean nothing, so the test stops here.
    ASSERT_EQ(resp.error, "");
    EXPECT_EQ(resp.status, tc.status);
    // The redirect itself is checked, not the page it leads to, and its body is not compared.
    if (!tc.location.empty()) {
      EXPECT_EQ(resp.headers["location"], tc.location);
    } else {
      EXPECT_EQ(resp.body, tc.body);
    }
  }
}

TEST(EngineTest, MiddlewareOrderAbortAndNoRoute) {
  Engine engine;
  auto mark = [](std::string tag) {
    // Add keeps earlier values, so each middleware leaves its own X-Trace line.
    return
        [tag](RequestContext& c) { c.Writer().Header().Add("X-Trace", tag); };
  };
  // Comes before Group, which copies the chain as it is at that moment.
  engine.Use(mark("engine"));
  auto group = engine.Group("/g", {mark("group")});
  // Applies to routes registered in the group afterwards, here /ok, and runs after the middleware
  // given to Group.
  group.Use(mark("group-use"));
  group.GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  // A middleware that answers and stops the chain.
  auto guarded = engine.Group("/guarded", {[](RequestContext& c) {
                                // The abort keeps the handler of /x from running, so "reached"
                                // must not show up in the answer.
                                c.AbortWithStatusJSON(403, {{"error", "no"}});
                              }});
  guarded.GET("/x", [](RequestContext& c) { c.String(200, "reached"); });
  // Next() runs the rest of the chain before the middleware continues.
  engine.Handle(
      "GET", "/around",
      HandlersChain{[](RequestContext& c) {
                      c.Writer().Header().Add("X-Trace", "before");
                      c.Next();
                      // Holds only if Next returns after the inner handler has written.
                      EXPECT_TRUE(c.Written());
                    },
                    [](RequestContext& c) { c.String(200, "inner"); }});
  TestServer server(engine);

  auto ok = testutil::Get(server.URL("/g/ok"));
  EXPECT_EQ(ok.body, "ok");
  // The raw bytes show all three X-Trace lines and their order.
  auto raw = testutil::RawExchange(server.port(),
                                   "GET /g/ok HTTP/1.1\r\nHost: x\r\n"
                                   "Connection: close\r\n\r\n");
  EXPECT_NE(
      raw.find("X-Trace: engine\r\nX-Trace: group\r\nX-Trace: group-use\r\n"),
      std::string::npos)
      << raw;

  auto denied = testutil::Get(server.URL("/guarded/x"));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"no"})");

  EXPECT_EQ(testutil::Get(server.URL("/around")).body, "inner");

  // Engine-wide middleware also sees requests that match no route.
  auto missing = testutil::Get(server.URL("/missing"));
  EXPECT_EQ(missing.status, 404);
  // Just "engine": a group's middleware belongs to the group's own routes.
  EXPECT_EQ(missing.headers["x-trace"], "engine");
}

TEST(EngineTest, JoinPaths) {
  EXPECT_EQ(Engine::JoinPaths("/", ""), "/");
  EXPECT_EQ(Engine::JoinPaths("/", "/health"), "/health");
  EXPECT_EQ(Engine::JoinPaths("/w/:id", "rererora"), "/w/:id/rererora");
  EXPECT_EQ(Engine::JoinPaths("/a/", "/b/"), "/a/b/");
  // With an empty relative path, doubled slashes inside the base are still folded, and no trailing
  // slash is added.
  EXPECT_EQ(Engine::JoinPaths("/a//b", ""), "/a/b");
  EXPECT_EQ(Engine::JoinPaths("/session/:sessionID", ""),
            "/session/:sessionID");
}

TEST(EngineDeathTest, ConflictingRegistrationsEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Engine e;
        e.GET("/x", [](RequestContext&) {});
        e.GET("/x", [](RequestContext&) {});
      },
      ::testing::ExitedWithCode(1), "already registered");
  // The paths differ, but both name the parameter at the same position, and one position takes one
  // name.
  EXPECT_EXIT(
      {
        Engine e;
        e.GET("/s/:name", [](RequestContext&) {});
        e.GET("/s/:id/file", [](RequestContext&) {});
      },
      ::testing::ExitedWithCode(1), "conflicts");
}

// The checks that run before a body is read lead every route's chain: one
// added after a route or a group has copied the chain would be missing
// there, and the route's own handlers would run in its place.
TEST(EngineDeathTest, UseFirstComesBeforeRoutesAndGroups) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [](RequestContext&) {};
  EXPECT_EXIT(
      {
        Engine e;
        e.GET("/x", [](RequestContext&) {});
        e.UseFirst(check);
      },
      ::testing::ExitedWithCode(1), "UseFirst after routes or groups");
  // No route exists here; having made the group is enough, because it holds a copy of the chain.
  EXPECT_EXIT(
      {
        Engine e;
        RouterGroup g = e.Group("/g");
        e.UseFirst(check);
      },
      ::testing::ExitedWithCode(1), "UseFirst after routes or groups");
}

}  // namespace
}  // namespace halvorn::apis::webservice
