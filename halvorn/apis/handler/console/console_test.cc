/*
 * Drives the indicator handler over HTTP against a fake console and checks both the replies and
 * the requests the console received. The fixture registers one handler for GET and POST, and the
 * single test sends three requests in sequence, so its later steps rely on the recorded requests
 * of the earlier ones.
 */
#include "halvorn/apis/handler/console/console.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/clients/cloudconsole/test_fixture.h"
#include "halvorn/mods/statistics/device.h"

namespace halvorn::apis::handler::console {
namespace {

namespace fc = testing_support::console;
namespace tu = webservice::testutil;
using namespace std::chrono_literals;

class ConsoleHandlersTest : public clients::cloudconsole::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // Cleared before and after each test so that a cached gateway token does not carry over to the
    // next one.
    clients::cloudconsole::ResetGatewayTokenCacheForTest();
    webservice::core::AddRouterWithProcessor(engine_, "GET", "/user/indicator",
                                             DataIndicatorQuery);
    webservice::core::AddRouterWithProcessor(engine_, "POST", "/user/indicator",
                                             DataIndicatorQuery);
    server_ = std::make_unique<tu::TestServer>(engine_);
  }
  void TearDown() override {
    // The server was started on engine_, so it is shut down before the rest of the fixture is
    // taken apart.
    server_.reset();
    clients::cloudconsole::ResetGatewayTokenCacheForTest();
    ConsoleTest::TearDown();
  }

  webservice::Engine engine_;
  std::unique_ptr<tu::TestServer> server_;
};

TEST_F(ConsoleHandlersTest, IndicatorsFromQueryOrBody) {
  auto got = tu::Get(server_->URL(
      "/user/indicator?startTime=s&endTime=e&userId=u&deviceId=d"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find(R"("chat_calls":7)"), std::string::npos) << got.body;
  auto sent = console().RequestsFor(fc::kIndicatorPath);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as exact text, so both the renaming, such as userId to user_id, and the member order
  // are pinned.
  EXPECT_EQ(
      sent[0].body,
      R"({"user_id":"u","device_id":"d","start_time":"s","end_time":"e"})");

  got = tu::Post(server_->URL("/user/indicator"),
                 R"({"startTime":"a","userId":"b"})",
                 {"Content-Type: application/json"});
  ASSERT_EQ(got.status, 200) << got.body;
  // A device id not given is this device's.
  auto second =
      nlohmann::json::parse(console().RequestsFor(fc::kIndicatorPath)[1].body);
  // Read from index 1 of the recorded requests, as index 0 is the GET above.
  EXPECT_EQ(second["user_id"], "b");
  EXPECT_EQ(second["device_id"], *mods::statistics::GetOrCreateDeviceID());
  EXPECT_EQ(second["start_time"], "a");

  // Valid JSON but an array, so it is refused for its type and not for its syntax.
  got = tu::Post(server_->URL("/user/indicator"), "[1]",
                 {"Content-Type: application/json"});
  EXPECT_EQ(got.status, 400);
}

}  // namespace
}  // namespace halvorn::apis::handler::console
