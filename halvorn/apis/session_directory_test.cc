// The session-directory middleware of the per-session routes with the real
// lookup, in front of a route, against the agent double.
#include <gtest/gtest.h>

#include "base/curl/peer_gate.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/clients/rererora/rererora.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::apis {
namespace {

namespace web = webservice;
namespace rr = clients::rererora;
using ::testing_support::rererora::FakeAgent;
using ::testing_support::rererora::Reply;

// The constructor serves one route behind the middleware under both prefixes, but leaves the agent
// client unstarted, so that a test can send a request before Start. The route answers with its
// directory parameter, which makes the response body show what the middleware passed on.
class SessionDirectoryRouteTest : public ::testing::Test {
 protected:
  SessionDirectoryRouteTest() {
    rr::ResetForTest();
    for (const char* prefix : {"/rererora", "/w/:workspaceId/rererora"}) {
      auto session = engine_.Group(prefix).Group(
          "/session/:sessionID",
          {web::InjectSessionDirectoryMiddleware(rr::LookupSessionDirectory)});
      session.GET("/message", [](web::RequestContext& c) {
        c.String(200, c.Query("directory"));
      });
    }
    server_ = std::make_unique<web::testutil::TestServer>(engine_);
  }
  ~SessionDirectoryRouteTest() override { rr::ResetForTest(); }

  // Without a gate the client configuration keeps its default HTTP client; a test that needs a
  // tighter bound on waiting calls passes its own.
  void Start(std::shared_ptr<base::curl::PeerGate> gate = nullptr) {
    rr::client::Config cfg;
    cfg.BaseURL = agent_.URL();
    if (gate) {
      cfg.HTTPClient = std::make_shared<rr::client::HttpClient>(
          rr::client::HttpClient::Options{.peer_gate = std::move(gate)});
    }
    cfg.Directory = "/ws";
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    ASSERT_TRUE(rr::Startup(base::Context::Background(), cfg));
    // The session's directory differs from the configured "/ws", so a body tells which of the two
    // was used.
    agent_.PutSession(FakeAgent::MakeSession("ses_1", "/home/u/proj", "T"));
  }

  // Members are destroyed in reverse order: the server goes first, while the engine it serves and
  // the agent it calls still exist.
  FakeAgent agent_;
  web::Engine engine_;
  std::unique_ptr<web::testutil::TestServer> server_;
};

TEST_F(SessionDirectoryRouteTest, OneAgentRequestWithoutDirectoryNoneWithIt) {
  Start();
  auto filled = web::testutil::Get(
      server_->URL("/w/ws_1/rererora/session/ses_1/message"));
  EXPECT_EQ(filled.status, 200);
  EXPECT_EQ(filled.body, "/home/u/proj");
  ASSERT_EQ(agent_.RequestCount(), 1u);
  // The workspace id from the route's path reaches the agent as a query parameter.
  EXPECT_EQ(agent_.LastRequest().target, "/session/ses_1?workspace=ws_1");

  // Drops the first lookup from the record, so the zero below speaks for the second request alone.
  agent_.ClearRequests();
  auto given = web::testutil::Get(
      server_->URL("/rererora/session/ses_1/message?directory=/mine"));
  EXPECT_EQ(given.status, 200);
  EXPECT_EQ(given.body, "/mine");
  EXPECT_EQ(agent_.RequestCount(), 0u);
}

TEST_F(SessionDirectoryRouteTest, LookupFailuresAnswer400) {
  // Sent before Start, so the lookup fails without an agent call.
  auto early =
      web::testutil::Get(server_->URL("/rererora/session/ses_1/message"));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, R"({"error":"rererora client not initialized"})");

  Start();
  auto missing =
      web::testutil::Get(server_->URL("/rererora/session/nope/message"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"not found: Session not found: nope"})");
  // The agent was asked once: its "not found" is passed on and not retried.
  EXPECT_EQ(agent_.RequestCount(), 1u);
}

// A lookup refused because the agent is busy is told apart: 503 with
// Retry-After naming the peer, as every route answers a busy peer.
TEST_F(SessionDirectoryRouteTest, ABusyAgentIsAnswered503WithRetryAfter) {
  // With one place per peer, a single unanswered lookup is enough to have the next one refused.
  Start(std::make_shared<base::curl::PeerGate>(
      base::curl::PeerGate::Bounds{.per_peer = 1}));
  agent_.Answer("GET", "/session/{id}", Reply::Hold());
  web::testutil::RawConn holder(server_->port());
  ASSERT_TRUE(holder.Send(
      "GET /rererora/session/ses_1/message HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The first lookup must have reached the agent before the second request goes out, or the second
  // might take the only place and be held itself.
  ASSERT_TRUE(agent_.WaitForHeld(1));

  auto busy =
      web::testutil::Get(server_->URL("/rererora/session/ses_1/message"));
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.headers["retry-after"], "1");
  EXPECT_TRUE(busy.body.starts_with(R"({"error":"http request failed: )"))
      << busy.body;
  EXPECT_NE(
      busy.body.find("1 calls already wait for an answer of " + agent_.URL()),
      std::string::npos)
      << busy.body;
}

}  // namespace
}  // namespace halvorn::apis
