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
    clients::cloudconsole::ResetGatewayTokenCacheForTest();
    engine_.GET("/gateway/token", GatewayToken);
    engine_.POST("/v1/chat/completions", ChatCompletions);
    webservice::core::AddRouterWithProcessor(engine_, "GET", "/user/indicator",
                                             DataIndicatorQuery);
    webservice::core::AddRouterWithProcessor(engine_, "POST", "/user/indicator",
                                             DataIndicatorQuery);
    server_ = std::make_unique<tu::TestServer>(engine_);
  }
  void TearDown() override {
    server_.reset();
    clients::cloudconsole::ResetGatewayTokenCacheForTest();
    ConsoleTest::TearDown();
  }

  webservice::Engine engine_;
  std::unique_ptr<tu::TestServer> server_;
};

TEST_F(ConsoleHandlersTest, GatewayTokenAnswers) {
  console().SetGatewayToken("tok-h", fc::TimeFromNow(3h));
  auto ok = tu::Get(server_->URL("/gateway/token"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"success":true,"data":{"token":"tok-h"}})");

  clients::cloudconsole::ResetGatewayTokenCacheForTest();
  console().Reply(fc::kGatewayTokenPath, 200,
                  R"({"code":3,"message":"login first"})");
  auto bad = tu::Get(server_->URL("/gateway/token"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(
      bad.body,
      R"({"success":false,"message":"failed to get gateway token: api returned error, code=3, message=login first"})");
}

TEST_F(ConsoleHandlersTest, IndicatorsFromQueryOrBody) {
  auto got = tu::Get(server_->URL(
      "/user/indicator?startTime=s&endTime=e&userId=u&deviceId=d"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find(R"("chat_calls":7)"), std::string::npos) << got.body;
  auto sent = console().RequestsFor(fc::kIndicatorPath);
  ASSERT_EQ(sent.size(), 1u);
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
  EXPECT_EQ(second["user_id"], "b");
  EXPECT_EQ(second["device_id"], *mods::statistics::GetOrCreateDeviceID());
  EXPECT_EQ(second["start_time"], "a");

  got = tu::Post(server_->URL("/user/indicator"), "[1]",
                 {"Content-Type: application/json"});
  EXPECT_EQ(got.status, 400);
}

TEST_F(ConsoleHandlersTest, ChatCompletionsRelaysTheStream) {
  auto got = tu::Post(server_->URL("/v1/chat/completions"),
                      R"({"model":"m","stream":true})",
                      {"Content-Type: application/json"});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers["content-type"], "text/event-stream");
  EXPECT_TRUE(got.body.ends_with("data: [DONE]\n\n")) << got.body;
  EXPECT_EQ(
      console().RequestsFor(fc::kInferencePath)[0].body,
      R"({"inference_params":{"model":"m","stream":true,"extra_parameters":{"request_source":"orvane-desk"}}})");

  console().Reply(fc::kInferencePath, 429,
                  R"({"error":{"code":"quota_limit_exceeded"}})");
  got = tu::Post(server_->URL("/v1/chat/completions"), R"({"model":"m"})");
  EXPECT_EQ(got.status, 429);
  EXPECT_EQ(got.body, R"({"error":{"code":"quota_limit_exceeded"}})");

  for (std::string bad :
       {std::string("[not an object"), R"({"model":"m","messages":)" +
                                           std::string(100'000, '[') +
                                           std::string(100'000, ']') + "}"}) {
    got = tu::Post(server_->URL("/v1/chat/completions"), bad);
    EXPECT_EQ(got.status, 400);
  }

  // The console going away mid-stream ends the answer without a crash.
  console().On(
      fc::kInferencePath, [](const fc::ReceivedRequest&, fc::Conn& conn) {
        conn.Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata: x");
        conn.Close();
      });
  got = tu::Post(server_->URL("/v1/chat/completions"), R"({"model":"m"})");
  EXPECT_TRUE(got.body.starts_with("data: x") || !got.error.empty());

  console_.reset();
  got = tu::Post(server_->URL("/v1/chat/completions"), R"({"model":"m"})");
  EXPECT_EQ(got.status, 502);
  EXPECT_NE(got.body.find("proxy request failed"), std::string::npos);
}

}  // namespace
}  // namespace halvorn::apis::handler::console
