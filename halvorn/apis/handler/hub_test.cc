// The hub end to end: the WebSocket route on a real server, real WebSocket
// clients, broadcasts through the test route and the typed senders.
#include "halvorn/apis/handler/hub.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/websocket/websocket.h"
#include "halvorn/mods/deskhub/deskhub.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"

namespace halvorn::apis::handler {
namespace {

using namespace mods::deskhub;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace ws = webservice;

class Client {
 public:
  // `rcvbuf`: the socket's receive buffer, for a client that reads little.
  explicit Client(int port, std::string origin = "",
                  const std::string& target = "/global/hub", int rcvbuf = 0)
      : ws_(ioc_) {
    tcp::socket& sock = ws_.next_layer();
    sock.open(tcp::v4());
    if (rcvbuf > 0)
      sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    sock.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>(port)});
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) {
            req.set(beast::http::field::origin, origin);
          }));
    }
    // A handshake the server never answers fails the test instead of
    // hanging it.
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                        [this](beast::error_code ec) {
                          ec_ = ec;
                          answered_ = true;
                        });
    ioc_.run_for(20s);
    if (!answered_) ec_ = asio::error::timed_out;
  }
  bool ok() const { return !ec_; }
  std::string Read() {
    beast::flat_buffer buf;
    ws_.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  void Close() { ws_.close(websocket::close_code::normal); }
  tcp::socket& socket() { return ws_.next_layer(); }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code ec_;
  bool answered_ = false;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.GET("/global/hub", DeskGlobalHub);
    ws::core::AddRouterWithProcessor(engine_, "POST", "/global/hub-test",
                                     DeskGlobalHubTest);
    server_ = std::make_unique<ws::testutil::TestServer>(engine_);
    SetHubAllowedOrigins({"app://desk"});
  }
  void WaitForClients(size_t n) {
    (void)testing_support::Eventually(
        [&] { return GlobalHub().ClientCount() == n; });
    ASSERT_EQ(GlobalHub().ClientCount(), n);
  }
  ws::Engine engine_;
  std::unique_ptr<ws::testutil::TestServer> server_;
  base::Context ctx_;
};

TEST_F(HubTest, EveryClientGetsEveryMessageInOrder) {
  Client a(server_->port()), b(server_->port(), "app://desk");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  WaitForClients(2);

  auto r =
      ws::testutil::Post(server_->URL("/global/hub-test"),
                         R"({"type":"custom","properties":{"b":1,"a":2}})");
  EXPECT_EQ(r.body, R"({"ok":true})");
  BroadcastUserQuotaExhausted(ctx_);
  BroadcastCliFailed(ctx_, "upload auth config failed", std::nullopt);
  BroadcastCliFailed(ctx_, "boom", 0);
  BroadcastSkillSecuritySuccess(ctx_, "x", "Safe", "ignored");
  BroadcastSkillSecuritySuccess(ctx_, "x", "caution", "d");

  for (Client* c : {&a, &b}) {
    EXPECT_EQ(c->Read(), R"({"type":"custom","properties":{"a":2,"b":1}})");
    EXPECT_EQ(c->Read(),
              R"({"type":"user.quota.exhausted","properties":null})");
    EXPECT_EQ(
        c->Read(),
        R"({"type":"user.cli.failed","properties":{"message":"upload auth config failed"}})");
    EXPECT_EQ(
        c->Read(),
        R"({"type":"user.cli.failed","properties":{"code":0,"message":"boom"}})");
    EXPECT_EQ(
        c->Read(),
        R"({"type":"skill.security","properties":{"confidence":"caution","describe":"d","message":"技能 x 未通过安全检测，已自动禁用","name":"x","status":"done"}})");
  }
  a.Close();
  WaitForClients(1);
  BroadcastCliSuccess(ctx_);  // reaches b only, no error for a
  EXPECT_EQ(
      b.Read(),
      R"({"type":"user.cli.success","properties":{"message":"success"}})");
  b.Close();
  WaitForClients(0);
}

TEST_F(HubTest, RefusesForeignOriginsAndPlainRequests) {
  Client evil(server_->port(), "https://evil.example");
  EXPECT_FALSE(evil.ok());
  auto r = ws::testutil::Get(server_->URL("/global/hub"));
  EXPECT_EQ(r.status, 400);
  // A rebound name with its own origin looks same-host; its Host gives it
  // away.
  auto rebound = ws::testutil::Get(
      server_->URL("/global/hub"),
      {"Host: rebound.example:8980", "Origin: http://rebound.example:8980",
       "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_EQ(rebound.status, 403);
  // The handshake's own checks.
  const std::vector<std::string> upgrade = {"Connection: Upgrade",
                                            "Upgrade: websocket"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), upgrade.begin(), upgrade.end());
    return ws::testutil::Get(server_->URL("/global/hub"), more);
  };
  EXPECT_EQ(with({"Sec-WebSocket-Version: 13"}).status, 400);
  EXPECT_EQ(
      with({"Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: short=="}).status,
      400);
  auto old = with({"Sec-WebSocket-Version: 8",
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_EQ(old.status, 426);
  EXPECT_EQ(old.headers["sec-websocket-version"], "13");
  EXPECT_EQ(GlobalHub().ClientCount(), 0u);
  for (std::string body :
       {std::string("not json"), R"({"type":"t","properties":{"p":)" +
                                     std::string(100'000, '[') +
                                     std::string(100'000, ']') + "}}"}) {
    auto bad = ws::testutil::Post(server_->URL("/global/hub-test"), body);
    EXPECT_EQ(bad.status, 400);
  }
}

// Many interfaces connected at once hold no thread: on a pool of four
// threads at most, each gets its handshake and every message and short
// requests pass meanwhile; when they leave, the hub and the threads let go.
TEST_F(HubTest, ManyClientsHoldNoThread) {
  constexpr int kClients = 100;
  testing_support::RaiseDescriptorLimit(4 * kClients + 256);
  ws::ServerOptions opts;
  opts.threads = 1;
  opts.max_threads = 4;
  ws::testutil::TestServer server(engine_, opts);
  {
    // Read before the others connect: the hub's task delivers it after the
    // route has answered.
    Client first(server.port());
    ASSERT_TRUE(first.ok());
    WaitForClients(1);
    auto warm = ws::testutil::Post(server.URL("/global/hub-test"),
                                   R"({"type":"warm"})");
    ASSERT_EQ(warm.status, 200);
    ASSERT_EQ(first.Read(), R"({"type":"warm","properties":null})");
    first.Close();
    WaitForClients(0);
  }
  const int threads_before = testing_support::ThreadCount("log-writer");

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->ok()) << i;
  }
  WaitForClients(kClients);
  auto all =
      ws::testutil::Post(server.URL("/global/hub-test"), R"({"type":"all"})");
  EXPECT_EQ(all.body, R"({"ok":true})");
  for (auto& c : clients) {
    EXPECT_EQ(c->Read(), R"({"type":"all","properties":null})");
  }
  EXPECT_LE(testing_support::ThreadCount("log-writer"),
            threads_before + static_cast<int>(opts.max_threads));
  for (auto& c : clients) c->Close();
  clients.clear();
  WaitForClients(0);
  EXPECT_TRUE(testing_support::Eventually([&] {
    return testing_support::ThreadCount("log-writer") <= threads_before;
  }));
}

TEST(OriginTest, SameHostListedOrAbsent) {
  using webservice::websocket::OriginAllowed;
  EXPECT_TRUE(OriginAllowed("", "127.0.0.1:8980", {}));
  EXPECT_TRUE(OriginAllowed("http://LOCALHOST:8980", "localhost:8980", {}));
  EXPECT_TRUE(OriginAllowed("app://desk", "127.0.0.1:8980", {"app://desk"}));
  EXPECT_FALSE(OriginAllowed("http://localhost:9999", "localhost:8980", {}));
  EXPECT_FALSE(OriginAllowed("https://evil.example", "127.0.0.1:8980", {}));
}

TEST_F(HubTest, GlobalErrorsAreDeduplicated) {
  ResetGlobalErrorDedupForTest();
  Client a(server_->port());
  ASSERT_TRUE(a.ok());
  WaitForClients(1);
  base::Error quota("quota gone"), other("other");
  BroadcastGlobalErrorDedup(ctx_, quota);
  BroadcastGlobalErrorDedup(ctx_, quota);
  BroadcastGlobalErrorDedup(ctx_, other);
  BroadcastGlobalErrorDedup(ctx_, quota);
  EXPECT_EQ(a.Read(),
            R"({"type":"global.error","properties":{"message":"quota gone"}})");
  EXPECT_EQ(a.Read(),
            R"({"type":"global.error","properties":{"message":"other"}})");
  EXPECT_EQ(a.Read(),
            R"({"type":"global.error","properties":{"message":"quota gone"}})");
  a.Close();
  WaitForClients(0);
}

// A client that stops reading is dropped once 256 messages wait for it, or
// sooner when their bytes fill the server's bound on what waits for
// long-lived responses and it holds the most; one that reads each message
// gets them all.
TEST_F(HubTest, AClientThatStopsReadingIsDroppedOthersKeepGoing) {
  ws::ServerOptions opts;
  opts.max_stream_memory = 16 << 20;
  ws::testutil::TestServer server(engine_, opts);
  for (size_t size : {size_t{8} << 10, size_t{1} << 20}) {
    Client stalled(server.port(), "", "/global/hub", 4096), live(server.port());
    ASSERT_TRUE(stalled.ok() && live.ok());
    WaitForClients(2);
    const std::string big(size, 'x');
    // The live client reads each message before the next goes: the hub has
    // then offered every earlier one to the stalled client too, so `sent`
    // counts what the stalled client was offered, however fast the hub runs.
    size_t sent = 0;
    for (; sent < 400 && GlobalHub().ClientCount() > 1; ++sent) {
      Broadcast(ctx_, "bulk", base::Json{{"data", big}});
      ASSERT_GT(live.Read().size(), size) << sent;
    }
    EXPECT_EQ(GlobalHub().ClientCount(), 1u) << size;
    if (size < (64 << 10)) {
      // Its queue, and what the kernel's small buffers took.
      EXPECT_GE(sent, Hub::kQueue);
      EXPECT_LE(sent, Hub::kQueue + 64);
    } else {
      EXPECT_LE(sent * size, opts.max_stream_memory + (4 << 20))
          << "a stalled client took " << sent << " messages of " << size;
    }
    live.Close();
    WaitForClients(0);
  }
}

// A hub client that reads keeps its stream and gets every message, in
// order, while clients that never read fill the server's bound, also when
// messages come faster than it reads: those holding the most go instead.
TEST_F(HubTest, AReaderKeepsItsStreamWhileNonReadersFillTheBound) {
  constexpr int kStalled = 20, kMessages = 40;
  constexpr size_t kMessage = 128 * 1024;
  testing_support::RaiseDescriptorLimit(4 * kStalled + 256);
  ws::ServerOptions opts;
  opts.max_stream_memory = 8 << 20;
  ws::testutil::TestServer server(engine_, opts);
  Client reader(server.port());
  ASSERT_TRUE(reader.ok());
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(
        std::make_unique<Client>(server.port(), "", "/global/hub", 4096));
    ASSERT_TRUE(stalled.back()->ok()) << i;
  }
  WaitForClients(kStalled + 1);
  auto message = [&](int m) {
    std::string text = std::to_string(m) + ":";
    text.resize(kMessage, 'm');
    return text;
  };
  // The others stop reading: the reader takes each message before the
  // next goes.
  for (int m = 0; m < kMessages; ++m) {
    GlobalHub().BroadcastRaw(message(m));
    ASSERT_EQ(reader.Read(), message(m));
  }
  // Then all at once (what the reader may fall behind by fits in the
  // bound), read as they come: the reader has messages waiting while the
  // bound is full.
  std::vector<std::string> got;
  std::thread reading([&] {
    for (int m = 0; m < kMessages; ++m) {
      try {
        got.push_back(reader.Read());
      } catch (const std::exception&) {
        return;
      }
    }
  });
  for (int m = 0; m < kMessages; ++m) {
    GlobalHub().BroadcastRaw(message(100 + m));
    EXPECT_LE(server.server().StreamBytes(), opts.max_stream_memory + kMessage);
  }
  reading.join();
  ASSERT_EQ(got.size(), size_t{kMessages});
  for (int m = 0; m < kMessages; ++m) EXPECT_EQ(got[m], message(100 + m));
  EXPECT_LT(GlobalHub().ClientCount(), size_t{kStalled + 1});
  reader.Close();
  stalled.clear();
  WaitForClients(0);
}

// Broadcasts that come faster than a reading client takes them, alone or
// from two posters at once, do not drop it: it falls behind only with 256
// messages waiting.
TEST_F(HubTest, ABurstDoesNotDropAReader) {
  struct Case {
    int posters, messages;
    size_t size;
  };
  for (Case c : {Case{1, 200, 100'000}, Case{2, 20, 1'000'000}}) {
    Client reader(server_->port());
    ASSERT_TRUE(reader.ok());
    WaitForClients(1);
    std::vector<std::thread> posters;
    for (int p = 0; p < c.posters; ++p) {
      posters.emplace_back([&, p] {
        for (int m = 0; m < c.messages; ++m) {
          std::string text = std::to_string(p) + ":";
          text.resize(c.size, 'b');
          GlobalHub().BroadcastRaw(std::move(text));
        }
      });
    }
    for (auto& t : posters) t.join();
    std::vector<int> from(c.posters);
    for (int m = 0; m < c.posters * c.messages; ++m) {
      const std::string got = reader.Read();
      ASSERT_EQ(got.size(), c.size) << m;
      ++from.at(std::stoul(got.substr(0, got.find(':'))));
    }
    for (int n : from) EXPECT_EQ(n, c.messages);
    EXPECT_EQ(GlobalHub().ClientCount(), 1u);
    reader.Close();
    WaitForClients(0);
  }
}

// Clients that never read, joining one at a time, each followed by a
// message of its own (1 MB), hold no more than the server's bound between
// them however many join: those holding the most go, while a client that
// reads gets every message.
TEST_F(HubTest, ClientsJoiningOneByOneStayWithinTheBound) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  constexpr int kClients = 120;
  constexpr size_t kMessage = 1'000'000;
  testing_support::RaiseDescriptorLimit(4 * kClients + 256);
  ws::ServerOptions opts;
  opts.max_stream_memory = 16 << 20;
  ws::testutil::TestServer server(engine_, opts);
  Client reader(server.port());
  ASSERT_TRUE(reader.ok());
  WaitForClients(1);
  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::PeakResidentKiB();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kClients; ++i) {
    stalled.push_back(
        std::make_unique<Client>(server.port(), "", "/global/hub", 4096));
    ASSERT_TRUE(stalled.back()->ok()) << i;
    std::string text = std::to_string(i) + ":";
    text.resize(kMessage, 'j');
    GlobalHub().BroadcastRaw(std::move(text));
    const std::string got = reader.Read();
    ASSERT_EQ(got.substr(0, got.find(':')), std::to_string(i));
  }
  const int64_t grown = testing_support::PeakResidentKiB() - before;
  EXPECT_LT(grown, 48 << 10)
      << grown << " KiB for " << kClients << " clients of 1 MB each";
  EXPECT_LE(server.server().StreamBytes(), opts.max_stream_memory);
  reader.Close();
  stalled.clear();
  WaitForClients(0);
}

// Interfaces that never read hold the hub while large messages go out: each
// message is held once for all of them, so memory grows by about what the
// messages take, not that times the clients, and the broadcasts are
// answered meanwhile.
TEST_F(HubTest, StalledClientsShareEachMessage) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  constexpr int kClients = 100;
  constexpr int kMessages = 12;
  constexpr size_t kMessage = 512 * 1024;
  testing_support::RaiseDescriptorLimit(4 * kClients + 256);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kClients; ++i) {
    stalled.push_back(
        std::make_unique<Client>(server_->port(), "", "/global/hub", 4096));
    ASSERT_TRUE(stalled.back()->ok()) << i;
  }
  Client live(server_->port());
  ASSERT_TRUE(live.ok());
  WaitForClients(kClients + 1);
  const std::string body = R"({"type":"bulk","properties":{"data":")" +
                           std::string(kMessage, 'x') + R"("}})";
  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::PeakResidentKiB();
  for (int m = 0; m < kMessages; ++m) {
    auto r = ws::testutil::Post(server_->URL("/global/hub-test"), body);
    ASSERT_EQ(r.status, 200) << m;
    // Read before the next goes: every client has been offered it.
    ASSERT_GT(live.Read().size(), kMessage) << m;
  }
  const int64_t grown = testing_support::PeakResidentKiB() - before;
  EXPECT_LT(grown, 64 * 1024) << grown << " KiB";
  live.Close();
  stalled.clear();
  WaitForClients(0);
}

// A WebSocket whose request's context ends (here one its handler made) ends
// then, whether it waits for its next message or for a peer that does not
// read: a sender is told, and the connection closes, long before the write
// time limit would have cut it off.
TEST(WebSocketTest, AnEndedContextEndsTheConnection) {
  ws::Engine engine;
  std::mutex mu;
  std::vector<std::shared_ptr<ws::websocket::Conn>> conns;
  std::vector<base::CancelFunc> cancels;
  std::atomic<int> ended{0};
  engine.GET("/ws", [&](ws::RequestContext& c) {
    auto [ctx, cancel] = base::Context::WithCancel(c.Ctx());
    c.SetCtx(ctx);
    auto conn = ws::websocket::Upgrade(c, {});
    ASSERT_TRUE(conn) << conn.error().message();
    (*conn)->OnEnd([&] { ++ended; });
    std::lock_guard lock(mu);
    conns.push_back(*conn);
    cancels.push_back(std::move(cancel));
  });
  ws::ServerOptions opts;
  opts.write_timeout = std::chrono::hours(1);
  ws::testutil::TestServer server(engine, opts);
  enum Case { kIdle, kWriting };
  Client idle(server.port(), "", "/ws");
  Client writing(server.port(), "", "/ws", 4096);
  ASSERT_TRUE(idle.ok() && writing.ok());
  ASSERT_TRUE(testing_support::Eventually([&] {
    std::lock_guard lock(mu);
    return conns.size() == 2;
  }));
  // Far more than the kernel takes: the loop waits in a write.
  ASSERT_TRUE(
      conns[kWriting]->TrySend(base::SharedBytes(std::string(16 << 20, 'w'))));
  for (Case k : {kIdle, kWriting}) {
    cancels[k]();
    EXPECT_TRUE(testing_support::Eventually([&] { return ended == k + 1; }))
        << k;
    EXPECT_FALSE(conns[k]->TrySend(base::SharedBytes(std::string("late"))));
  }
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return server.server().ConnectionCount() == 0; }));
}

// A hub client as the hub sees it, whose sends the test controls.
class FakeConn : public Conn {
 public:
  explicit FakeConn(std::function<bool()> on_send = nullptr)
      : on_send_(std::move(on_send)) {}
  void OnEnd(std::function<void()> fn) override { end_ = std::move(fn); }
  bool TrySend(base::SharedBytes) override {
    return on_send_ ? on_send_() : true;
  }
  void Close() override {}
  void End() { end_(); }

 private:
  std::function<bool()> on_send_;
  std::function<void()> end_;
};

// A client that leaves (on the event loop) never waits for a delivery in
// progress: no lock is held while the clients take a message.
TEST(HubUnitTest, AClientThatLeavesNeverWaitsForADelivery) {
  Hub hub;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sends{0};
  // The send holds its own copy of the future: it may still be returning
  // from its wait as the test's locals go.
  auto slow = std::make_shared<FakeConn>([&sends, &entered, released] {
    if (sends++ == 0) {
      entered.set_value();
      released.wait();
    }
    return true;
  });
  auto leaving = std::make_shared<FakeConn>();
  hub.Register(slow);
  hub.Register(leaving);
  hub.BroadcastRaw("{}");
  entered.get_future().wait();
  auto left = std::async(std::launch::async, [&] { leaving->End(); });
  // Bounded only to end a failing test: the slow send runs until released.
  const bool done = left.wait_for(20s) == std::future_status::ready;
  release.set_value();
  left.wait();
  EXPECT_TRUE(done);
  EXPECT_EQ(hub.ClientCount(), 1u);
}

}  // namespace
}  // namespace halvorn::apis::handler
