/*
 * Checks over HTTP that the session middleware adds a `directory` query parameter before a handler
 * runs. The fixture gives it a fake lookup that records each call and picks its result by session
 * id; the routes echo the query and request URI they see. Tests compare that echo, or the error
 * answer, and the recorded calls.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/webservice.h"

namespace halvorn::apis::webservice {
namespace {

struct Lookup {
  std::string session_id, workspace;
};

class SessionDirectoryTest : public ::testing::Test {
 protected:
  SessionDirectoryTest() {
    auto lookup =
        [this](const base::Context& ctx, const std::string& id,
               const std::string& workspace) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      calls_.push_back({id, workspace});
      if (id == "missing") return base::Fail("session not found: missing");
      // Succeeds with spaces only, to reach the empty-directory answer rather than the
      // failed-lookup one.
      if (id == "blank") return std::string("  ");
      // The space shows the encoding: "/home/u/proj S1" must come out as %2Fhome%2Fu%2Fproj+S1.
      return std::string("/home/u/proj " + id);
    };
    // Only the second prefix carries a workspace in its path.
    for (const char* prefix : {"/rererora", "/w/:workspaceId/rererora"}) {
      auto session = engine_.Group(prefix).Group(
          "/session/:sessionID", {InjectSessionDirectoryMiddleware(lookup)});
      auto echo = [](RequestContext& c) {
        c.String(200, c.RawQuery() + "|" + c.RequestURI());
      };
      session.GET("", echo);
      session.GET("/message", echo);
    }
    server_ = std::make_unique<testutil::TestServer>(engine_);
  }

  std::vector<Lookup> calls() {
    // Copies under the lock, so a check never reads the vector while the lookup appends to it.
    std::lock_guard lock(mu_);
    return calls_;
  }

  Engine engine_;
  std::unique_ptr<testutil::TestServer> server_;
  std::mutex mu_;
  std::vector<Lookup> calls_;
};

TEST_F(SessionDirectoryTest, FillsDirectoryFromTheSession) {
  auto resp = testutil::Get(
      server_->URL("/w/W1/rererora/session/S1/message?z=1&limit=5"));
  ASSERT_EQ(resp.status, 200);
  // Query re-encoded with sorted names; the request URI follows it.
  EXPECT_EQ(resp.body,
            "directory=%2Fhome%2Fu%2Fproj+S1&limit=5&z=1|"
            "/w/W1/rererora/session/S1/"
            "message?directory=%2Fhome%2Fu%2Fproj+S1&limit=5&z=1");
  // Asserted, since indexing an empty copy below would be undefined.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].session_id, "S1");
  EXPECT_EQ(calls()[0].workspace, "W1");

  // The query's workspace beats the path's.
  testutil::Get(server_->URL("/w/W1/rererora/session/S2?workspace=%20W9%20"));
  ASSERT_EQ(calls().size(), 2u);
  // %20W9%20 decodes to " W9 "; the lookup must get it trimmed.
  EXPECT_EQ(calls()[1].workspace, "W9");
}

TEST_F(SessionDirectoryTest, GivenDirectoryCostsNoLookup) {
  auto resp = testutil::Get(server_->URL("/rererora/session/S1?directory=/x"));
  // The slash stays unescaped: a query that already names a directory passes through as sent.
  EXPECT_EQ(resp.body, "directory=/x|/rererora/session/S1?directory=/x");
  EXPECT_TRUE(calls().empty());
}

TEST_F(SessionDirectoryTest, LookupFailuresAnswer400) {
  auto missing = testutil::Get(server_->URL("/rererora/session/missing"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"session not found: missing"})");
  auto blank = testutil::Get(server_->URL("/rererora/session/blank/message"));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"session directory is empty"})");
}

}  // namespace
}  // namespace halvorn::apis::webservice
