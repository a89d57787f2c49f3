// The real halvorn binary between the agent double and the console double,
// driven as the desktop interface drives a session: list, create, follow the
// relayed events, prompt until the reply completes, read the messages,
// abort and delete.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "testing/console/fake_console.h"
#include "testing/logservice/fake_log_service.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Process;
using testing_support::console::FakeConsole;
using testing_support::logservice::FakeLogService;
using testing_support::rererora::FakeAgent;
namespace http = halvorn::apis::webservice::testutil;
namespace client = halvorn::clients::rererora::client;

class SessionsE2ETest : public ::testing::Test {
 protected:
  SessionsE2ETest() {
    agent_.SetEmitEvents(true);
    // Telemetry goes to the log-service double.
    const std::pair<const char*, std::string> env[] = {
        {"KESTOV_LOQWEN_ENDPOINT", log_service_.Url()},
        {"KESTOV_LOQWEN_ACCESS_KEY_ID", kLogKeyID},
        {"KESTOV_LOQWEN_SECRET_KEY", kLogSecret}};
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    port_ = testing_support::FreePort();
    halvorn_ = std::make_unique<Process>(
        std::vector<std::string>{
            (testing_support::BinDir() / "halvorn").string(), "-port",
            std::to_string(port_), "-rererora-base-url", agent_.URL(),
            "-proxy-port", std::to_string(console_.Port()),
            "-proxy-target-domain", console_.Origin(), "-log-dir", "log",
            "-log-stdout=false"},
        dir_, dir_ / "out");
    for (const auto& [name, value] : env) ::unsetenv(name);
    EXPECT_TRUE(testing_support::WaitForPort(port_, 10s)) << halvorn_->Stderr();
  }

  // The error events pushed to the log service of `type`.
  std::vector<json> ErrorEvents(const std::string& type) const {
    std::vector<json> out;
    for (const json& record : log_service_.Records()) {
      json payload = json::parse(record["message"].get<std::string>());
      if (payload["err_type"] == type) out.push_back(payload);
    }
    return out;
  }

  static constexpr char kLogKeyID[] = "AKIDSESSIONSE2ETESTKEY0001";
  static constexpr char kLogSecret[] = "sessionse2esecretkeysessionse2e1";

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  json Call(const std::string& method, const std::string& path,
            const std::string& body = "", long want = 200) {
    http::Request req{.method = method,
                      .url = URL(path),
                      .body = body,
                      .send_body = method != "GET" && method != "DELETE"};
    if (req.send_body) req.headers.push_back("Content-Type: application/json");
    auto resp = http::Do(req);
    EXPECT_EQ(resp.status, want) << method << " " << path << ": " << resp.body;
    return json::parse(resp.body, nullptr, false);
  }

  testing_support::TempHome home_{"halvorn_sessions_e2e_"};
  const std::filesystem::path& dir_ = home_.dir();
  FakeAgent agent_;
  FakeConsole console_;
  FakeLogService log_service_{kLogKeyID, kLogSecret};
  int port_ = 0;
  std::unique_ptr<Process> halvorn_;
};

TEST_F(SessionsE2ETest, MainRoad) {
  EXPECT_EQ(Call("GET", "/rererora/session"), json::array());

  json created = Call("POST", "/rererora/session");
  ASSERT_TRUE(created.contains("id")) << created;
  const std::string id = created["id"];
  EXPECT_EQ(created["directory"], dir_.string());

  // Follow the events as the interface does, before prompting. Halvorn's
  // own observer follows the agent's events too; its stream is waited for
  // first, or it could open after the count and be taken for the relay's.
  ASSERT_TRUE(agent_.WaitForStreams(1)) << "the observer's stream";
  const size_t own_streams = 1;
  client::BaseClient events({.BaseURL = URL("")});
  auto stream =
      events.StreamSSE(base::Context::Background(), "/rererora/event");
  ASSERT_TRUE(agent_.WaitForStreams(own_streams + 1));

  json prompt = {{"parts", {{{"type", "text"}, {"text", "hello"}}}},
                 {"model", {{"providerID", "other"}, {"modelID", "m"}}},
                 {"requestID", "mine"}};
  EXPECT_EQ(Call("POST", "/w/ws_1/rererora/session/" + id + "/prompt_async",
                 prompt.dump()),
            json({{"success", true}}));

  auto sent = agent_.Requests("POST", "/session/{id}/prompt_async");
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].Json();
  EXPECT_EQ(body["model"], json({{"providerID", "OrvanePersonalQuota"},
                                 {"modelID", "glm-5"}}));
  std::string request_id = body["requestID"];
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_EQ(sent[0].Header("x-kestov-request-id"), request_id);
  EXPECT_EQ(sent[0].Query("directory"), dir_.string());

  // The relayed events up to the end of the reply: bare agent events.
  std::vector<std::string> types;
  while (types.empty() || types.back() != "session.idle") {
    auto frame = stream.Events().RecvFor(base::Context::Background(), 20s);
    ASSERT_TRUE(frame) << "stream ended after " << types.size();
    json ev = json::parse(*frame);
    EXPECT_FALSE(ev.contains("directory")) << *frame;
    types.push_back(ev["type"]);
    if (ev["type"] == "message.part.delta") {
      EXPECT_EQ(ev["properties"]["requestID"], request_id);
    }
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"message.updated", "message.part.delta",
                                      "message.part.updated", "message.updated",
                                      "session.idle"}));

  json messages = Call("GET", "/rererora/session/" + id + "/message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["parts"][0]["text"], "reply: hello");
  EXPECT_EQ(messages[1]["info"]["finish"], "stop");

  json listed = Call("GET", "/rererora/session");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["source"], "manual");

  EXPECT_EQ(Call("POST", "/rererora/session/" + id + "/abort"), json(true));
  EXPECT_EQ(Call("DELETE", "/rererora/session/" + id), json(true));
  EXPECT_EQ(Call("GET", "/rererora/session"), json::array());
  EXPECT_EQ(Call("GET", "/rererora/session/" + id + "/todo", "", 400),
            json({{"error", "not found: Session not found: " + id}}));

  // The interface leaves: the relay notices at its next write and ends its
  // upstream request.
  stream.Close();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    agent_.PushEvent(dir_.string(), "server.heartbeat", json::object());
    gone = agent_.WaitForStreams(own_streams, 100ms);
  }
  EXPECT_TRUE(gone) << agent_.OpenStreams() << " upstream streams open";

  halvorn_->Signal(SIGTERM);
  // A hang guard: the shutdown steps' own bounds add up past 15 s.
  EXPECT_EQ(halvorn_->Wait(90s), 0);
}

// Frames the event route cannot unwrap are left out of the relay, which
// goes on, and each is reported as an error event.
TEST_F(SessionsE2ETest, FramesThatCannotBeUnwrappedAreReportedAndSkipped) {
  client::BaseClient events({.BaseURL = URL("")});
  auto stream =
      events.StreamSSE(base::Context::Background(), "/rererora/event");
  // Halvorn's own observer follows the agent's events too: the relay is
  // known to be up once an event comes through it.
  bool relaying = false;
  for (int i = 0; i < 100 && !relaying; ++i) {
    agent_.PushEvent("/p", "server.heartbeat", json::object());
    relaying =
        stream.Events().RecvFor(base::Context::Background(), 100ms).has_value();
  }
  ASSERT_TRUE(relaying);

  agent_.PushData("not json");
  agent_.PushData(R"({"directory":"/p"})");
  agent_.PushData("[1]");
  agent_.PushEvent("/p", "permission.asked", {{"id", "per_1"}});
  // Heartbeats pushed above may still be on their way: the first other
  // frame is the permission.
  auto heartbeat = [](const std::string& f) {
    json j = json::parse(f, nullptr, false);
    return j.is_object() && j.value("type", "") == "server.heartbeat";
  };
  std::optional<std::string> frame;
  do {
    frame = stream.Events().RecvFor(base::Context::Background(), 20s);
  } while (frame && heartbeat(*frame));
  ASSERT_TRUE(frame);
  EXPECT_EQ(json::parse(*frame)["properties"]["id"], "per_1") << *frame;

  std::vector<json> reported;
  testing_support::Eventually([&] {
    reported = ErrorEvents("app.event");
    return reported.size() >= 3;
  });
  ASSERT_EQ(reported.size(), 3u);
  std::vector<std::string> messages;
  for (const json& e : reported) {
    EXPECT_EQ(e["err_subtype"], "unwrap_failed");
    messages.push_back(e["err_msg"]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "invalid character 'o' in literal (offset 1)",
                          "global event payload is empty",
                          "json: cannot unmarshal array into "
                          "globalEventEnvelope"}));
  stream.Close();
  halvorn_->Signal(SIGTERM);
  // A hang guard: the shutdown steps' own bounds add up past 15 s.
  EXPECT_EQ(halvorn_->Wait(90s), 0);
}

}  // namespace
