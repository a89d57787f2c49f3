/*
 * Runs the observer against a fake agent server and a recording sender, with a clock the tests set
 * by hand. A test pushes events into the agent's global stream; the observer reads them on its own
 * tasks, and what it sends lands in the recorder, so tests wait for counts instead of sleeping.
 * Absence is proved by order: a marker permission is pushed after the events in question, and once
 * it arrives, anything they caused must already be recorded. This relies on expected_ being raised
 * for each notification a test foresees before it calls Sync.
 */
#include "halvorn/notify/observer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "testing/main/eventually.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::Reply;

// Records what the observer sends; a test may hold sends at a gate. A send
// held longer than a test could need is let go with an error of its own, so
// a lost cancellation fails the test instead of hanging it.
class Recorder : public Sender {
 public:
  // The attempt is counted before the wait at the gate, so WaitAttempts can see a send that is
  // still held, while sent_ grows only once the send has passed.
  base::Status Send(const base::Context& ctx, const Request& req) override {
    // Declared before the lock, so it is destroyed after mu_ is released; its callback takes mu_
    // as well. Locking there keeps a cancellation from slipping in between the check of the
    // condition and the sleep, which would lose the wake-up.
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++attempts_;
    cv_.notify_all();
    if (!cv_.wait_for(l, 60s, [&] { return open_ || ctx.Done(); }))
      return base::Fail("held send never cancelled");
    // Looked at after the wait whatever ended it, so a cancelled context wins over an open gate
    // and the request is not recorded.
    if (ctx.Done()) {
      ++cancelled_;
      return std::unexpected(*ctx.Err());
    }
    sent_.push_back(req);
    cv_.notify_all();
    return {};
  }
  // Stops sends that reach the gate from now on; one that has already passed it is still recorded.
  void Hold() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitAttempts(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return attempts_ >= n; });
  }
  bool WaitSent(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return sent_.size() >= n; });
  }
  // Returns a copy, so a test can look through it while the observer's sender task goes on adding.
  std::vector<Request> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  int Attempts() {
    std::lock_guard l(mu_);
    return attempts_;
  }
  // Sends that ended because their context did.
  int Cancelled() {
    std::lock_guard l(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int attempts_ = 0;
  int cancelled_ = 0;
  std::vector<Request> sent_;
};

using ::testing_support::Eventually;

// GoogleTest builds a new fixture for each test, so agent, recorder, clock and the expected count
// start afresh. The observers are locals of the tests and end before the fixture members their
// clock function reads.
class ObserverTest : public ::testing::Test {
 protected:
  ObserverTest() {
    clients::rererora::client::Config cfg;
    cfg.BaseURL = agent_.URL();
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    client_ = clients::rererora::CreateRereroraClient(cfg);
  }

  std::shared_ptr<Observer> Make() {
    Observer::Options o;
    // Counting the reads lets a test see that a busy report was handled even though it sends
    // nothing.
    o.now = [this] {
      ++clock_reads_;
      return Observer::TimePoint(std::chrono::milliseconds(now_ms_.load()));
    };
    // Short, so that the reconnect tests do not wait out the default of two seconds per retry.
    o.reconnect_delay = 50ms;
    return NewObserver(&client_, recorder_, o);
  }

  void Status(const std::string& session, const std::string& type) {
    agent_.PushEvent("/w", "session.status",
                     {{"sessionID", session}, {"status", {{"type", type}}}});
  }
  void Permission(const std::string& id, const std::string& session) {
    agent_.PushEvent("/w", "permission.asked",
                     {{"id", id},
                      {"sessionID", session},
                      {"permission", "bash"},
                      {"patterns", json::array()},
                      {"metadata", json::object()},
                      {"always", json::array()}});
  }
  // Everything pushed so far has been handled once this returns: events are
  // handled and sent in order.
  void Sync() {
    // A fresh id per call tells this marker from earlier ones. If an unforeseen notification was
    // sent, the count is reached too early and the last TaskID is not this id; if a foreseen one
    // is missing, the wait times out. The gate must be open.
    std::string id = "sync_" + std::to_string(++syncs_);
    Permission(id, "ses_sync");
    ASSERT_TRUE(recorder_->WaitSent(++expected_));
    ASSERT_EQ(recorder_->Sent().back().TaskID, id);
  }
  // Leaves out Sync's markers, known by their session id, so no test may use "ses_sync" for a
  // session of its own.
  std::vector<Request> Notices() {
    std::vector<Request> out;
    for (auto& r : recorder_->Sent()) {
      if (r.Navigation.SessionID != "ses_sync") out.push_back(r);
    }
    return out;
  }

  FakeAgent agent_;
  clients::rererora::Client client_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // Atomic because the observer's tasks read the clock while the test moves it.
  std::atomic<int64_t> now_ms_{1'700'000'000'000};
  std::atomic<int> clock_reads_{0};
  int syncs_ = 0;
  size_t expected_ = 0;  // notifications the recorder should hold by now
};

TEST_F(ObserverTest, PermissionAndQuestionRequests) {
  auto obs = Make();
  ASSERT_TRUE(obs->Start(base::Context::Background()));
  ASSERT_TRUE(obs->Start(base::Context::Background()));  // no second stream
  ASSERT_TRUE(agent_.WaitForStreams(1));

  Permission("per_1", "");  // no session: ignored
  // The padding must be gone from both ids in the notification checked below.
  Permission(" per_2 ", " ses_1 ");
  agent_.PushEvent(
      "/w", "question.asked",
      {{"id", "que_1"}, {"sessionID", "ses_1"}, {"questions", json::array()}});
  // Two are foreseen, for per_2 and que_1; per_1 has no session and must add none, or Sync fails.
  ++expected_;
  ++expected_;
  Sync();
  EXPECT_EQ(agent_.Count("GET", "/global/event"), 1u);

  auto got = Notices();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "async_task_action_required");
  EXPECT_EQ(got[0].Body, "会话需要权限确认，点击处理。");
  EXPECT_EQ(got[0].TaskID, "per_2");
  EXPECT_EQ(got[0].Navigation.Target, "session_pending");
  EXPECT_EQ(got[0].Navigation.SessionID, "ses_1");
  EXPECT_EQ(got[0].Navigation.RequestID, "per_2");
  EXPECT_EQ(got[0].Navigation.PendingKind, "permission");
  EXPECT_EQ(got[1].Body, "会话需要回答问题，点击处理。");
  EXPECT_EQ(got[1].TaskID, "que_1");
  EXPECT_EQ(got[1].Navigation.PendingKind, "question");
  for (const auto& r : got) EXPECT_TRUE(ValidateRequest(r));
  obs->Stop();
  EXPECT_TRUE(agent_.WaitForStreams(0));
}

TEST_F(ObserverTest, SessionsBusyLongerThan180sNotifyOnceWhenFinished) {
  agent_.PutSession(
      FakeAgent::MakeSession("ses_long", "/w", " Weekly report "));
  agent_.PutSession(FakeAgent::MakeSession("ses_untitled", "/w", ""));
  auto obs = Make();
  ASSERT_TRUE(obs->Start(base::Context::Background()));
  ASSERT_TRUE(agent_.WaitForStreams(1));

  const int64_t t0 = now_ms_;
  for (const char* s : {"ses_long", "ses_edge", "ses_untitled", "ses_gone"}) {
    Status(s, "busy");
  }
  // The four busy reports must be handled before the clock moves, or their sessions would count as
  // busy from a later time.
  Sync();
  now_ms_ = t0 + 100'000;
  // Had this restarted the count, ses_long would be at 81 s when it finishes at 181 s, and would
  // send nothing.
  Status("ses_long", "busy");  // the first busy time is kept
  Status("ses_long", "retry");
  Sync();

  now_ms_ = t0 + 180'000;  // exactly 180 s: not long
  Status("ses_edge", "idle");
  // expected_ was not raised, so a notification for ses_edge would make this fail.
  Sync();
  now_ms_ = t0 + 181'000;
  Status("ses_long", "idle");
  // A second finish report for the same session: the first one used up its busy time, so this adds
  // nothing.
  agent_.PushEvent("/w", "session.idle", {{"sessionID", "ses_long"}});
  agent_.PushEvent("/w", "session.idle", {{"sessionID", "ses_untitled"}});
  agent_.PushEvent("/w", "session.idle", {{"sessionID", "ses_gone"}});
  agent_.PushEvent("/w", "session.idle", {{"sessionID", "ses_never_busy"}});
  // One each for ses_long, ses_untitled and ses_gone; the repeated idle and the session that was
  // never busy add none.
  expected_ += 3;
  Sync();

  auto got = Notices();
  ASSERT_EQ(got.size(), 3u);
  // The task id joins the session id and the finish time in milliseconds, here 1700000181000.
  const std::string ms = std::to_string(t0 + 181'000);
  EXPECT_EQ(got[0].Type, "async_task_completed");
  EXPECT_EQ(got[0].Body, "Weekly report已完成，现在可以查看。");
  EXPECT_EQ(got[0].TaskID, "ses_long:" + ms);
  EXPECT_EQ(got[0].Navigation.Target, "session");
  EXPECT_EQ(got[0].Navigation.SessionID, "ses_long");
  EXPECT_EQ(got[1].Body, "会话已完成，现在可以查看。");  // no title
  EXPECT_EQ(got[1].TaskID, "ses_untitled:" + ms);
  EXPECT_EQ(got[2].Body, "会话已完成，现在可以查看。");  // agent says 404
  EXPECT_EQ(got[2].Navigation.SessionID, "ses_gone");
  for (const auto& r : got) EXPECT_TRUE(ValidateRequest(r));
}

TEST_F(ObserverTest, HeldSendsNeitherStallTheStreamNorSurviveStop) {
  auto obs = Make();
  ASSERT_TRUE(obs->Start(base::Context::Background()));
  ASSERT_TRUE(agent_.WaitForStreams(1));
  recorder_->Hold();
  Permission("per_1", "ses_1");  // held at the gate, like a hanging bridge
  // Makes sure per_1 is the send at the gate before the next two are pushed, so that those wait in
  // the queue behind it.
  ASSERT_TRUE(recorder_->WaitAttempts(1));
  Permission("per_2", "ses_1");
  Permission("per_3", "ses_1");
  // The stream is still read: a later busy report reaches the clock.
  const int clock_reads = clock_reads_;
  Status("ses_old", "busy");
  ASSERT_TRUE(Eventually([&] { return clock_reads_ > clock_reads; }));

  obs->Stop();  // cancels the held send, drops what waits behind it
  EXPECT_EQ(recorder_->Cancelled(), 1);
  // Still one attempt: per_2 and per_3 were dropped from the queue and never reached the sender.
  EXPECT_EQ(recorder_->Attempts(), 1);
  EXPECT_TRUE(recorder_->Sent().empty());
  EXPECT_TRUE(agent_.WaitForStreams(0));

  recorder_->Open();
  ASSERT_TRUE(obs->Start(base::Context::Background()));
  ASSERT_TRUE(agent_.WaitForStreams(1));
  // Far beyond 180 s, so a busy time left over from before the stop would show up as a
  // notification.
  now_ms_ += 600'000;
  Status("ses_old", "idle");  // its busy time went with the stop
  Sync();
  EXPECT_TRUE(Notices().empty());
  obs->Stop();
}

TEST_F(ObserverTest, ReconnectsAfterTheStreamDrops) {
  auto obs = Make();
  ASSERT_TRUE(obs->Start(base::Context::Background()));
  ASSERT_TRUE(agent_.WaitForStreams(1));
  Status("ses_1", "busy");
  Sync();

  agent_.CutStreams();
  // Seeing the count fall to zero first keeps the old stream from being taken for the new one.
  ASSERT_TRUE(agent_.WaitForStreams(0));
  ASSERT_TRUE(agent_.WaitForStreams(1));
  agent_.EndStreams();  // a clean end is a drop too
  ASSERT_TRUE(agent_.WaitForStreams(0));
  ASSERT_TRUE(agent_.WaitForStreams(1));
  EXPECT_EQ(agent_.Count("GET", "/global/event"), 3u);

  // Busy times survive reconnects within one lifecycle.
  now_ms_ += 200'000;
  // Busy for 200 s across two reconnects, so exactly one notification is due.
  Status("ses_1", "idle");
  ++expected_;
  Sync();
  EXPECT_EQ(Notices().size(), 1u);

  // An agent that refuses the stream is retried too.
  agent_.Answer("GET", "/global/event", Reply::Error(503, "restarting"));
  // Cut after the refusal is in place, so that the next attempt to connect meets it.
  agent_.CutStreams();
  auto before = agent_.Count("GET", "/global/event");
  ASSERT_TRUE(agent_.WaitForRequests(agent_.RequestCount() + 2));
  EXPECT_GE(agent_.Count("GET", "/global/event"), before + 2);
  obs->Stop();
}

// While no agent answers, the retries go on quietly after one warning; once
// events flow again, the next drop is warned about anew.
TEST_F(ObserverTest, AStreamThatKeepsFailingIsWarnedAboutOnce) {
  // The process id keeps test runs at the same time out of each other's log folder.
  const auto logs = std::filesystem::temp_directory_path() /
                    ("observer_logs_" + std::to_string(::getpid()));
  infra::dlog::ResetForTest();
  infra::dlog::dlogcore::LogConfigStruct lc;
  lc.LogDir = logs.string();
  lc.LogToStd = false;
  infra::dlog::SetDefaultConfig(lc);
  // Lines of the stream's failures, by level word.
  auto stopped = [&](std::string_view level) {
    // Flushed first, so lines still buffered are counted. The file is read from its start on each
    // call, so counts add up over the whole test; that is why the later drop is expected to bring
    // the warnings to 2, not 1.
    infra::dlog::FlushAll();
    std::ifstream in(logs / "Main.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("notify observer stream stopped") != std::string::npos &&
          line.find(level) != std::string::npos) {
        ++n;
      }
    }
    return n;
  };

  agent_.Answer("GET", "/global/event", Reply::Error(503, "restarting"));
  auto obs = Make();
  ASSERT_TRUE(obs->Start(base::Context::Background()));
  // A fourth request means three have failed before it: the first gives the warning, the next two
  // the debug lines.
  ASSERT_TRUE(agent_.WaitForRequests(4));
  EXPECT_TRUE(Eventually([&] { return stopped("\tDEBUG\t") >= 2; }));
  EXPECT_EQ(stopped("\tWARN\t"), 1);

  agent_.Answer("GET", "/global/event", Reply::EventStream());
  ASSERT_TRUE(agent_.WaitForStreams(1));
  // Brings an event through the new stream before it is cut, which is what makes the next drop
  // worth a warning again.
  Sync();
  agent_.CutStreams();
  EXPECT_TRUE(Eventually([&] { return stopped("\tWARN\t") == 2; }));
  obs->Stop();
  infra::dlog::ResetForTest();
  std::filesystem::remove_all(logs);
}

// With neither agent nor sender, Start must still succeed, and a second Stop must do nothing.
TEST(ObserverNoAgentTest, RunsWithoutAgentOrSender) {
  auto obs = NewObserver(nullptr, nullptr);
  ASSERT_TRUE(obs->Start(base::Context::Background()));
  obs->Stop();
  obs->Stop();
}

}  // namespace
}  // namespace halvorn::notify
