/*
 * Runs a GlobalService against a local server whose replies each test scripts, and checks what
 * comes out of the decoded event stream. A test sets `reply` before it opens the stream, since the
 * server calls it to answer a request. One test reads a finite stream to its end; the other covers
 * a refused connection and a consumer that never reads, where closing has to free the waiting
 * tasks.
 */
#include "halvorn/clients/rererora/service/global_event_stream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "halvorn/clients/rererora/client/testserver/test_server.h"
#include "halvorn/clients/rererora/service/global_service.h"
#include "testing/main/eventually.h"

namespace halvorn::clients::rererora::service {
namespace {

using namespace std::chrono_literals;
using client::testing::Conn;
using client::testing::RecordedRequest;
using client::testing::TestServer;

class GlobalEventStreamTest : public ::testing::Test {
 protected:
  // Declared before the server, whose handler calls it, so it is destroyed after the server.
  std::function<void(const RecordedRequest&, Conn&)> reply;
  TestServer server{[this](const RecordedRequest& r, Conn& c) { reply(r, c); }};

  GlobalService Service() {
    client::Config cfg;
    cfg.BaseURL = server.URL();
    cfg.Directory = "/ws";
    cfg.DeviceID = [] { return base::Result<std::string>("dev"); };
    return GlobalService{std::make_shared<client::BaseClient>(cfg)};
  }
};

// One SSE event: a `data:` line ended by a blank line. The arguments go into the JSON unescaped,
// so they must hold no quotes or backslashes.
std::string Idle(const std::string& dir, const std::string& session) {
  return "data: {\"directory\":\"" + dir +
         "\",\"payload\":{\"type\":\"session.idle\",\"properties\":{"
         "\"sessionID\":\"" +
         session + "\"}}}\n\n";
}

TEST_F(GlobalEventStreamTest, UndecodableEventsAreSkipped) {
  reply = [](const RecordedRequest&, Conn& c) {
    c.StartStream();
    c.Write(Idle("/a", "s1"));
    // Broken JSON and a number where the directory text belongs are dropped; the unknown type
    // after them still decodes, so three of the five events arrive.
    c.Write("data: {not json\n\n");
    c.Write("data: {\"directory\":5}\n\n");
    c.Write(
        "data: "
        "{\"directory\":\"/b\",\"payload\":{\"type\":\"future.kind\"}}\n\n");
    c.Write(Idle("/c", "s2"));
  };
  GlobalEventStream s = Service().Event(base::Context::Background());
  std::vector<model::GlobalEvent> got;
  while (auto ev = s.Events().RecvFor(base::Context::Background(), 60s))
    got.push_back(*ev);
  // Tells the end of the stream from a receive that only ran out of time.
  EXPECT_TRUE(s.Events().closed());
  EXPECT_TRUE(s.Errors().closed());
  EXPECT_FALSE(s.Errors().TryRecv());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].directory, "/a");
  ASSERT_NE(got[0].payload.get<model::EventSessionIdle>(), nullptr);
  EXPECT_EQ(
      got[0].payload.get<model::EventSessionIdle>()->properties.session_id,
      "s1");
  EXPECT_EQ(got[1].payload.type, "future.kind");
  EXPECT_EQ(got[2].directory, "/c");

  RecordedRequest r = server.LastRequest();
  EXPECT_EQ(r.target, "/global/event");
  EXPECT_EQ(r.Header("x-rererora-directory"), "%2Fws");
}

TEST_F(GlobalEventStreamTest, ErrorsPassThroughAndCloseStopsAStalledDecoder) {
  reply = [](const RecordedRequest&, Conn& c) { c.Reply(503, ""); };
  {
    GlobalEventStream s = Service().Event(base::Context::Background());
    auto err = s.Errors().RecvFor(base::Context::Background(), 60s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "SSE connection failed with status 503");
    EXPECT_FALSE(s.Events().RecvFor(base::Context::Background(), 60s));
    EXPECT_TRUE(s.Events().closed());
  }
  // A consumer that never reads: both queues fill, then Close frees both
  // tasks. The server holds the stream open until the client leaves (or far
  // past anything this test waits for); its thread may outlive this body.
  auto left = std::make_shared<std::atomic<int>>(0);
  auto gave_up = std::make_shared<std::atomic<int>>(0);
  reply = [left, gave_up](const RecordedRequest&, Conn& c) {
    c.StartStream();
    std::string burst;
    // 300 events exceed the 64 that Events holds, so the decoder ends up waiting for room.
    for (int i = 0; i < 300; ++i) burst += Idle("/d", "s" + std::to_string(i));
    c.Write(burst);
    ++*(c.WaitPeerClosed(300s) ? left : gave_up);
  };
  GlobalEventStream s = Service().Event(base::Context::Background());
  (void)testing_support::Eventually(
      [&] { return s.Events().size() >= kGlobalEventQueue; });
  EXPECT_EQ(s.Events().size(), kGlobalEventQueue);
  s.Close();
  // Closing twice must do no harm.
  s.Close();
  // From here `s` has no state, and Events must not be called on it.
  s = GlobalEventStream();  // joins decoder and reader
  // Both ended while the server still held the stream open.
  EXPECT_EQ(gave_up->load(), 0);
  EXPECT_TRUE(testing_support::Eventually([&] { return *left == 1; }));
  (void)testing_support::Eventually(
      [&] { return server.OpenConnections() == 0; });
  EXPECT_EQ(server.OpenConnections(), 0u);
}

}  // namespace
}  // namespace halvorn::clients::rererora::service
