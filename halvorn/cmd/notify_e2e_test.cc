// Runs the real halvorn binary between the agent double, which pushes
// events, and the notify-bridge double, which records notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/notify/fake_bridge.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Process;
using testing_support::notify::FakeNotifyBridge;
using testing_support::notify::Reply;
using testing_support::rererora::FakeAgent;

// libfaketime moves Halvorn's wall clock (not its monotonic clock), so a
// session can be busy for "three minutes" in a second.
constexpr char kFakeTime[] =
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

class NotifyE2ETest : public ::testing::Test {
 protected:
  testing_support::TempHome home_{"halvorn_notify_e2e_"};
  const std::filesystem::path& dir_ = home_.dir();
  FakeAgent agent_;
  FakeNotifyBridge bridge_;
  int port_ = 0;
  std::optional<std::string> saved_asan_;

  // Starts Halvorn with the bridge in its environment (and the faked clock
  // when asked); the test's own environment is restored afterwards.
  std::unique_ptr<Process> Start(bool fake_clock) {
    setenv("KESTOV_NOTIFY_URL", bridge_.NotifyURL().c_str(), 1);
    setenv("KESTOV_NOTIFY_TOKEN", bridge_.token().c_str(), 1);
    if (fake_clock) {
      SetClockOffset(0);
      setenv("LD_PRELOAD", kFakeTime, 1);
      setenv("FAKETIME_TIMESTAMP_FILE", (dir_ / "faketime").c_str(), 1);
      setenv("FAKETIME_NO_CACHE", "1", 1);
      setenv("DONT_FAKE_MONOTONIC", "1", 1);
#ifdef __SANITIZE_ADDRESS__
      // The clock library is loaded before the sanitizer's runtime, which
      // otherwise refuses to start.
      const char* asan = getenv("ASAN_OPTIONS");
      saved_asan_ = asan ? std::optional<std::string>(asan) : std::nullopt;
      setenv("ASAN_OPTIONS",
             (saved_asan_.value_or("") + ":verify_asan_link_order=0").c_str(),
             1);
#endif
    }
    port_ = testing_support::FreePort();
    auto p = std::make_unique<Process>(
        std::vector<std::string>{
            (testing_support::BinDir() / "halvorn").string(), "-port",
            std::to_string(port_), "-rererora-base-url", agent_.URL(),
            "-log-dir", "log", "-log-stdout=false"},
        dir_, dir_ / "out");
    for (const char* name : {"KESTOV_NOTIFY_URL", "KESTOV_NOTIFY_TOKEN",
                             "LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE",
                             "FAKETIME_NO_CACHE", "DONT_FAKE_MONOTONIC"}) {
      unsetenv(name);
    }
#ifdef __SANITIZE_ADDRESS__
    if (fake_clock) {
      if (saved_asan_) {
        setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
      } else {
        unsetenv("ASAN_OPTIONS");
      }
    }
#endif
    return p;
  }

  void SetClockOffset(int seconds) {
    std::ofstream(dir_ / "faketime") << "+" << seconds << "s\n";
  }

  void Permission(const std::string& id) {
    agent_.PushEvent("/w", "permission.asked",
                     {{"id", id},
                      {"sessionID", "ses_1"},
                      {"permission", "bash"},
                      {"patterns", json::array({"rm *"})},
                      {"metadata", json::object()},
                      {"always", json::array()}});
  }

  std::string MainLog() {
    std::ifstream in(dir_ / "log" / "Main.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(NotifyE2ETest, AgentEventsBecomeNotificationsAcrossAStreamDrop) {
  if (!std::filesystem::exists(kFakeTime)) GTEST_SKIP() << "no libfaketime";
  agent_.PutSession(FakeAgent::MakeSession("ses_long", "/w", "Weekly report"));
  auto halvorn = Start(/*fake_clock=*/true);
  ASSERT_TRUE(testing_support::WaitForPort(port_, 10s)) << halvorn->Stdout();
  ASSERT_TRUE(agent_.WaitForStreams(1, 10s));

  Permission("per_1");
  agent_.PushEvent(
      "/w", "question.asked",
      {{"id", "que_1"}, {"sessionID", "ses_1"}, {"questions", json::array()}});
  agent_.PushEvent("/w", "session.status",
                   {{"sessionID", "ses_long"}, {"status", {{"type", "busy"}}}});
  Permission("per_2");  // once this arrives, the busy report was handled
  ASSERT_TRUE(bridge_.WaitForNotifications(3, 10s));

  // The task id carries Halvorn's (shifted) time of the idle report: after
  // the test pushed it, before the notification came.
  SetClockOffset(200);
  auto shifted_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::system_clock::now() + 200s).time_since_epoch())
        .count();
  };
  const int64_t pushed = shifted_ms();
  agent_.PushEvent("/w", "session.idle", {{"sessionID", "ses_long"}});
  ASSERT_TRUE(bridge_.WaitForNotifications(4, 10s));
  const int64_t notified = shifted_ms();

  auto got = bridge_.Notifications();
  EXPECT_EQ(got[0], json::parse(R"({"type":"async_task_action_required",
      "body":"会话需要权限确认，点击处理。","taskId":"per_1",
      "navigation":{"target":"session_pending","sessionId":"ses_1",
                    "requestId":"per_1","pendingKind":"permission"}})"));
  EXPECT_EQ(got[1]["body"], "会话需要回答问题，点击处理。");
  EXPECT_EQ(got[1]["navigation"]["pendingKind"], "question");
  EXPECT_EQ(got[3]["type"], "async_task_completed");
  EXPECT_EQ(got[3]["body"], "Weekly report已完成，现在可以查看。");
  EXPECT_EQ(got[3]["navigation"],
            json({{"target", "session"}, {"sessionId", "ses_long"}}));
  std::string task = got[3]["taskId"];
  ASSERT_EQ(task.rfind("ses_long:", 0), 0u) << task;
  const int64_t ms = std::stoll(task.substr(9));
  EXPECT_GE(ms, pushed);
  EXPECT_LE(ms, notified);

  // The agent drops the stream: Halvorn opens a new one 2 s later.
  agent_.CutStreams();
  ASSERT_TRUE(agent_.WaitForStreams(0, 5s));
  ASSERT_TRUE(agent_.WaitForStreams(1, 10s));
  Permission("per_3");
  ASSERT_TRUE(bridge_.WaitForNotifications(5, 10s));
  EXPECT_EQ(bridge_.Notifications()[4]["taskId"], "per_3");

  halvorn->Signal(SIGTERM);
  // A hang guard: the shutdown steps' own bounds add up past 15 s.
  ASSERT_EQ(halvorn->Wait(90s), 0);
  std::string log = MainLog();
  EXPECT_NE(log.find("notify observer stream stopped: "), std::string::npos)
      << log;
  EXPECT_EQ(log.find(bridge_.token()), std::string::npos);
}

TEST_F(NotifyE2ETest, AMisbehavingBridgeStallsNeitherEventsNorShutdown) {
  auto halvorn = Start(/*fake_clock=*/false);
  ASSERT_TRUE(testing_support::WaitForPort(port_, 10s)) << halvorn->Stdout();
  ASSERT_TRUE(agent_.WaitForStreams(1, 10s));

  bridge_.SetReply(Reply::Raw(500, R"({"ok":false,"errorCode":"BROKEN"})"));
  Permission("per_500");
  ASSERT_TRUE(bridge_.WaitForNotifications(1, 10s));
  bridge_.SetReply(Reply::CutBody(200, R"({"ok":true,"accepted":true})"));
  Permission("per_cut");
  ASSERT_TRUE(bridge_.WaitForNotifications(2, 10s));
  bridge_.SetReply(Reply::Json({{"ok", true}}).After(60s));
  Permission("per_hang");
  Permission("per_queued");  // waits behind the hanging send
  ASSERT_TRUE(bridge_.WaitForNotifications(3, 10s));

  // Shutdown ends the held send and drops the one queued behind it: Halvorn
  // is gone while the bridge still holds its answer, and the queued one was
  // never sent. (That the held send is cancelled rather than waited out to
  // its 8 s limit, the observer's own tests tell without a clock.)
  halvorn->Signal(SIGTERM);
  ASSERT_EQ(halvorn->Wait(30s), 0);
  EXPECT_EQ(bridge_.DelayedRequests(), 1u);
  EXPECT_EQ(bridge_.Received().size(), 3u);

  std::string log = MainLog();
  for (const char* line :
       {"notify observer failed to send notification: notify bridge returned "
        "status 500: BROKEN",
        "notify observer failed to send notification: read notify "
        "response: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
