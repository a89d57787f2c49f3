// The session-directory middleware of the per-session routes with the real
// lookup, in front of a route, against the agent double.
#include <gtest/gtest.h>

#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/clients/rererora/rererora.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::apis {
namespace {

namespace web = webservice;
namespace rr = clients::rererora;
using ::testing_support::rererora::FakeAgent;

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

  void Start() {
    rr::client::Config cfg;
    cfg.BaseURL = agent_.URL();
    cfg.Directory = "/ws";
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    ASSERT_TRUE(rr::Startup(base::Context::Background(), cfg));
    agent_.PutSession(FakeAgent::MakeSession("ses_1", "/home/u/proj", "T"));
  }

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
  EXPECT_EQ(agent_.LastRequest().target, "/session/ses_1?workspace=ws_1");

  agent_.ClearRequests();
  auto given = web::testutil::Get(
      server_->URL("/rererora/session/ses_1/message?directory=/mine"));
  EXPECT_EQ(given.status, 200);
  EXPECT_EQ(given.body, "/mine");
  EXPECT_EQ(agent_.RequestCount(), 0u);
}

TEST_F(SessionDirectoryRouteTest, LookupFailuresAnswer400) {
  auto early =
      web::testutil::Get(server_->URL("/rererora/session/ses_1/message"));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, R"({"error":"rererora client not initialized"})");

  Start();
  auto missing =
      web::testutil::Get(server_->URL("/rererora/session/nope/message"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"not found: Session not found: nope"})");
  EXPECT_EQ(agent_.RequestCount(), 1u);
}

}  // namespace
}  // namespace halvorn::apis
