/*
 * Runs both event push handlers over real HTTP. Each test posts JSON to a local server whose
 * routes lead to a pusher owned by the fixture, and that pusher sends to a fake log service. The
 * tests then compare the HTTP reply with what the fake received. Delivery is not tied to the
 * reply, so tests that expect a record wait for the fake before reading it.
 */
#include "halvorn/apis/handler/eventpush/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/infra/dlog/dlog.h"
#include "testing/logservice/fake_log_service.h"

namespace halvorn::apis::handler::eventpush {
namespace {

namespace ws = webservice;
using mods::eventpush::Facts;
using mods::eventpush::Options;
using testing_support::logservice::FakeLogService;

constexpr char kAk[] = "AKIDHANDLERTESTKEY00000001";
constexpr char kSk[] = "handlersecretkeyhandlersecretkey";

class EventPushHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory,
    // which TearDown deletes.
    log_dir_ = std::filesystem::temp_directory_path() /
               ("eventpush_handlers_" + std::to_string(::getpid()));
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = log_dir_.string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);
    Options o;
    o.facts = [] { return Facts{}; };
    pusher_ = std::make_unique<Pusher>(o);
    // The pusher must present the same key pair that the fake service was built with.
    ASSERT_TRUE(pusher_->Start(base::Context::Background(),
                               {svc_.Url(), kAk, kSk}, false));
    ws::core::AddRouterWithProcessor(engine_, "POST", "/api/other/errEventPush",
                                     MakeErrEventPush(*pusher_));
    ws::core::AddRouterWithProcessor(engine_, "POST", "/api/other/anaEventPush",
                                     MakeAnaEventPush(*pusher_));
    server_ = std::make_unique<ws::testutil::TestServer>(engine_);
  }
  void TearDown() override {
    // The server goes first because its handlers hold a reference to the pusher. The directory
    // goes last, after logging has been reset. A test may already have stopped the pusher, so Stop
    // has to bear a second call.
    server_.reset();
    pusher_->Stop();
    infra::dlog::ResetForTest();
    std::filesystem::remove_all(log_dir_);
  }

  ws::testutil::Response Post(const std::string& path,
                              const std::string& body) {
    return ws::testutil::Post(server_->URL(path), body,
                              {"Content-Type: application/json"});
  }

  std::filesystem::path log_dir_;
  // Declared before the pusher and so destroyed after it: the pusher's target outlives it.
  FakeLogService svc_{kAk, kSk};
  std::unique_ptr<Pusher> pusher_;
  ws::Engine engine_;
  std::unique_ptr<ws::testutil::TestServer> server_;
};

TEST_F(EventPushHandlersTest, ErrorReportCarriesExtraDataAndIsDeduplicated) {
  const std::string body =
      R"({"tp":"fe.crash","subType":"render","msg":"boom","extraData":{"url":"/x"}})";
  // Both posts get the same success reply, so the caller can't tell that the second was dropped as
  // a duplicate.
  for (int i = 0; i < 2; ++i) {
    auto resp = Post("/api/other/errEventPush", body);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, R"({"success":true})");
  }
  ASSERT_TRUE(svc_.WaitForRequests(1));
  // Stopping before the count matters: the wait returns once one request is in, when a wrongly
  // sent second one could still be on its way.
  pusher_->Stop();
  ASSERT_EQ(svc_.RequestCount(), 1u);
  auto rec = svc_.Records().at(0);
  // The record's message is itself JSON text, so it needs a parse of its own.
  auto payload = nlohmann::json::parse(rec["message"].get<std::string>());
  EXPECT_EQ(payload["err_type"], "fe.crash");
  EXPECT_EQ(payload["err_msg"], "boom");
  EXPECT_EQ(payload["err_extra_data"], nlohmann::json({{"url", "/x"}}));
}

TEST_F(EventPushHandlersTest, AnalyticsReportCarriesDataAndExtraData) {
  // An empty msg is accepted, unlike an empty tp or subType, and extraData may be a plain string
  // as well as an object.
  auto resp = Post("/api/other/anaEventPush",
                   R"({"tp":"fe.click","subType":"btn","msg":"",)"
                   R"("data":[1,2],"extraData":"e"})");
  EXPECT_EQ(resp.status, 200);
  ASSERT_TRUE(svc_.WaitForRequests(1));
  EXPECT_EQ(svc_.Requests()[0].LogStore(), "kestov-app-ana-report");
  auto payload =
      nlohmann::json::parse(svc_.Records().at(0)["message"].get<std::string>());
  EXPECT_EQ(payload["data"], nlohmann::json({1, 2}));
  EXPECT_EQ(payload["extra_data"], "e");
}

TEST_F(EventPushHandlersTest, BadReportsAnswer400WithTheReason) {
  // A missing subType counts as an empty one. The last body is well-formed JSON nested 100,000
  // arrays deep; it must come back as an ordinary 400 instead of exhausting the stack.
  struct Case {
    std::string path, body, message;
  } cases[] = {
      {"/api/other/anaEventPush", R"({"tp":"","subType":"s"})",
       "tp or subType is empty"},
      {"/api/other/errEventPush", R"({"tp":"t"})", "tp or subType is empty"},
      {"/api/other/errEventPush", "not json",
       "invalid request body: not a JSON object"},
      {"/api/other/errEventPush", "", "invalid request body: empty"},
      {"/api/other/anaEventPush", R"({"tp":5,"subType":"s"})",
       "invalid request body: tp must be a string, not number"},
      {"/api/other/errEventPush",
       R"({"tp":"t","subType":"s","data":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}",
       "invalid request body: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto resp = Post(c.path, c.body);
    EXPECT_EQ(resp.status, 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(resp.body),
              nlohmann::json({{"success", false}, {"message", c.message}}))
        << c.body;
  }
  // No refused report may reach the log service, not even in part.
  EXPECT_EQ(svc_.RequestCount(), 0u);
}

}  // namespace
}  // namespace halvorn::apis::handler::eventpush
