/*
 * Serves the health route on a real test server and queries it twice, checking the reply's shape
 * first and then that uptime advances.
 */
#include "halvorn/apis/handler/health.h"

#include <gtest/gtest.h>

#include <thread>

#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/infra/build/build.h"

namespace halvorn::apis::handler {
namespace {

TEST(HealthTest, ReportsReleaseTagAndGrowingUptime) {
  webservice::Engine engine;
  webservice::core::AddRouterWithProcessor(engine, "GET", "/health",
                                           DadorazaHealth);
  webservice::testutil::TestServer server(engine);

  auto first = webservice::testutil::Get(server.URL("/health"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["content-type"], "application/json; charset=utf-8");
  auto a = base::ParseJson(first.body);
  ASSERT_TRUE(a.has_value()) << first.body;
  EXPECT_EQ(a->size(), 3u) << first.body;
  // Matches the raw text because key order matters here: ok comes first, then version.
  EXPECT_TRUE(first.body.starts_with(R"({"ok":true,"version":)")) << first.body;
  EXPECT_EQ((*a)["ok"], true);
  EXPECT_EQ((*a)["version"], halvorn::infra::build::Release().Tag);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto b =
      base::ParseJson(webservice::testutil::Get(server.URL("/health")).body);
  ASSERT_TRUE(b.has_value());
  // Cutting to whole milliseconds cannot break this bound: 5.9 ms reports 5, and at least 25.9 ms
  // later reports 25 or more.
  EXPECT_GE((*b)["uptimeMs"].get<int64_t>(),
            (*a)["uptimeMs"].get<int64_t>() + 20);
}

}  // namespace
}  // namespace halvorn::apis::handler
