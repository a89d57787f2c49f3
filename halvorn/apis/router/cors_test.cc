/*
 * Sends real HTTP requests through the CORS layer to a small engine and checks both the answer and
 * whether the handler ran. The fixture installs the layer, adds GET and POST on one path, then
 * starts the server; the handlers share a counter that the tests compare before and after a
 * request. One test walks a table of callers, the others look at preflight headers and unrouted
 * paths.
 */
#include "halvorn/apis/router/cors.h"

#include <gtest/gtest.h>

#include <atomic>

#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/testutil/testutil.h"

namespace halvorn::apis::router {
namespace {

namespace testutil = webservice::testutil;

// The layer in front of one route, served on loopback.
class CorsServerTest : public ::testing::Test {
 protected:
  CorsServerTest() {
    engine_.Use(CorsMiddleware(
        {.allowed_origins = {"app://kestov", "http://localhost:5173"},
         .listen_host = "127.0.0.1"}));
    engine_.Handle("GET", "/thing", [this](webservice::RequestContext& c) {
      ++reached_;
      c.String(200, "ok");
    });
    engine_.Handle("POST", "/thing", [this](webservice::RequestContext& c) {
      ++reached_;
      c.String(200, "ok");
    });
    server_ = std::make_unique<testutil::TestServer>(engine_);
  }

  webservice::Engine engine_;
  // Atomic because the handlers raise it while serving requests and the test body reads it.
  std::atomic<int> reached_{0};
  // Declared last and so destroyed first: the server stops before the engine and the counter that
  // its requests use go away.
  std::unique_ptr<testutil::TestServer> server_;
};

TEST_F(CorsServerTest, GrantsOnlyConfiguredOriginsAndLoopbackHosts) {
  // The rows that set Host themselves need the port the server really got, as a client would send
  // it.
  std::string port = std::to_string(server_->port());
  // Each row is one request with its expected outcome. The "empty origin" row expects 403 where
  // the row without Origin expects 200, so an empty header must not be taken for an absent one. An
  // allowed preflight has status 204 but does not reach the handler.
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    long status;
    bool reaches_handler;
    std::string allow_origin;  // expected Access-Control-Allow-Origin
  } cases[] = {
      {"no origin (agent, curl)", "GET", {}, 200, true, ""},
      {"allowed origin",
       "GET",
       {"Origin: app://kestov"},
       200,
       true,
       "app://kestov"},
      {"allowed origin, other case",
       "POST",
       {"Origin: APP://Kestov"},
       200,
       true,
       "APP://Kestov"},
      {"refused origin",
       "GET",
       {"Origin: https://evil.example"},
       403,
       false,
       ""},
      {"refused origin on a write",
       "POST",
       {"Origin: http://localhost:9999"},
       403,
       false,
       ""},
      {"empty origin", "GET", {"Origin;"}, 403, false, ""},
      {"null origin", "GET", {"Origin: null"}, 403, false, ""},
      {"preflight, allowed",
       "OPTIONS",
       {"Origin: http://localhost:5173", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: content-type,x-custom"},
       204,
       false,
       "http://localhost:5173"},
      {"preflight, refused",
       "OPTIONS",
       {"Origin: https://evil.example", "Access-Control-Request-Method: POST"},
       403,
       false,
       ""},
      {"rebound host name",
       "GET",
       {"Host: evil.example:" + port},
       403,
       false,
       ""},
      {"localhost host", "GET", {"Host: localhost:" + port}, 200, true, ""},
      {"ipv6 loopback host", "GET", {"Host: [::1]:" + port}, 200, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the rows, so each row looks at the difference: 1 if the handler
    // ran, 0 if the layer answered.
    int before = reached_;
    testutil::Request req;
    req.method = c.method;
    req.url = server_->URL("/thing");
    req.headers = c.headers;
    auto resp = testutil::Do(req);
    // After a transport error there is no answer to judge, so the test stops instead of reporting
    // misleading mismatches.
    ASSERT_EQ(resp.error, "");
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(reached_ - before, c.reaches_handler ? 1 : 0);
    auto origin = resp.headers.find("access-control-allow-origin");
    // A missing header is read as "", which is what the rows without a grant expect.
    EXPECT_EQ(origin == resp.headers.end() ? "" : origin->second,
              c.allow_origin);
    if (c.status == 403) {
      EXPECT_NE(resp.body.find("\"success\":false"), std::string::npos)
          << resp.body;
    }
  }
}

// PATCH has no route on /thing, yet the preflight succeeds: the layer answers before any handler
// and lists its fixed methods whatever was asked. The requested headers are echoed as they came.
TEST_F(CorsServerTest, PreflightGrantsMethodsAndAskedHeaders) {
  testutil::Request req;
  req.method = "OPTIONS";
  req.url = server_->URL("/thing");
  req.headers = {"Origin: app://kestov", "Access-Control-Request-Method: PATCH",
                 "Access-Control-Request-Headers: content-type,x-custom"};
  auto resp = testutil::Do(req);
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.headers["access-control-allow-methods"],
            "HEAD,GET,POST,PUT,PATCH,DELETE");
  EXPECT_EQ(resp.headers["access-control-allow-headers"],
            "content-type,x-custom");
  // Without this header browsers keep the answers to credentialed cross-origin requests from the
  // page.
  EXPECT_EQ(resp.headers.count("access-control-allow-credentials"), 0u);
}

// The layer also runs when no route matches, so a foreign origin gets 403 and learns nothing about
// which paths exist; a caller without Origin gets the plain 404.
TEST_F(CorsServerTest, UnknownPathsAreCheckedToo) {
  auto refused =
      testutil::Get(server_->URL("/nothing"), {"Origin: https://evil.example"});
  EXPECT_EQ(refused.status, 403);
  auto missing = testutil::Get(server_->URL("/nothing"));
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace halvorn::apis::router
