#include "halvorn/apis/webservice/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <random>
#include <thread>

#include "halvorn/apis/webservice/testutil/testutil.h"

namespace halvorn::apis::webservice {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RawConn;
using testutil::RawExchange;
using testutil::TestServer;

constexpr char kGetOk[] = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

Engine& basicEngine() {
  static Engine* engine = [] {
    auto* e = new Engine();
    e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
    e->POST("/ignore-body",
            [](RequestContext& c) { c.String(200, "ignored"); });
    e->POST("/read-body", [](RequestContext& c) {
      auto body = c.ReadBody();
      if (!body) {
        c.String(413, body.error().message());
        return;
      }
      c.String(200, "len=" + std::to_string(body->size()));
    });
    e->GET("/hijack", [](RequestContext& c) {
      auto conn = c.Writer().Hijack();
      ASSERT_TRUE(conn.has_value());
      const char msg[] = "HELLO";
      ASSERT_EQ(::send(conn->fd(), msg, 5, MSG_NOSIGNAL), 5);
    });
    e->GET("/throws",
           [](RequestContext&) -> void { throw std::runtime_error("boom"); });
    return e;
  }();
  return *engine;
}

TEST(ServerTest, MalformedRequestsGetClearErrorsAndServerGoesOn) {
  TestServer server(basicEngine());
  struct Case {
    std::string name, request;
    std::string want_status_line;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET /ok HTTP/1.1\r\nNoColonHere\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad escape in path", "GET /ok%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET ok HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"oversized header",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"bad chunk size",
       "POST /read-body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "zz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 413"},  // the handler answers the read failure itself
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_THAT(RawExchange(server.port(), tc.request),
                StartsWith(tc.want_status_line));
  }
  EXPECT_EQ(testutil::Get(server.URL("/ok")).body, "ok");
}

TEST(ServerTest, KeepAlivePipeliningAndConnectionClose) {
  TestServer server(basicEngine());
  RawConn conn(server.port());
  // Two requests in one write, then a third on the same connection after
  // one whose small body the handler never read.
  ASSERT_TRUE(conn.Send(std::string(kGetOk) + kGetOk));
  EXPECT_THAT(conn.ReadResponse(), HasSubstr("\r\n\r\nok"));
  EXPECT_THAT(conn.ReadResponse(), HasSubstr("\r\n\r\nok"));
  ASSERT_TRUE(
      conn.Send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: "
                "5\r\n\r\nhello"));
  EXPECT_THAT(conn.ReadResponse(), HasSubstr("ignored"));
  ASSERT_TRUE(conn.Send(kGetOk));
  EXPECT_THAT(conn.ReadResponse(), HasSubstr("\r\n\r\nok"));

  ASSERT_TRUE(
      conn.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(conn.ReadResponse(), HasSubstr("Connection: close"));
  EXPECT_TRUE(conn.WaitClosed(2000));

  auto http10 = RawExchange(server.port(), "GET /ok HTTP/1.0\r\n\r\n");
  EXPECT_THAT(http10, StartsWith("HTTP/1.0 200 OK"));
  EXPECT_THAT(http10, HasSubstr("\r\n\r\nok"));
}

TEST(ServerTest, BodyLimitsAndExpectContinue) {
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  TestServer server(basicEngine(), opts);
  EXPECT_THAT(RawExchange(server.port(),
                          "POST /read-body HTTP/1.1\r\nHost: x\r\n"
                          "Content-Length: 5000\r\n\r\n"),
              StartsWith("HTTP/1.1 413"));
  // A chunked body has no declared size: it fails while being read.
  testutil::Request chunked;
  chunked.method = "POST";
  chunked.url = server.URL("/read-body");
  chunked.body = std::string(3000, 'b');
  chunked.chunked = true;
  auto resp = testutil::Do(chunked);
  EXPECT_EQ(resp.status, 413);
  EXPECT_EQ(resp.body, "http: request body too large");

  // The client waits for "100 Continue" before it sends the body.
  RawConn conn(server.port());
  ASSERT_TRUE(
      conn.Send("POST /read-body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send("abcd"));
  EXPECT_THAT(conn.ReadResponse(), HasSubstr("len=4"));
}

TEST(ServerTest, LargeUploadIsReadWhole) {
  TestServer server(basicEngine());
  auto resp =
      testutil::Post(server.URL("/read-body"), std::string(3 << 20, 'u'),
                     {"Content-Type: application/octet-stream"});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "len=" + std::to_string(3 << 20));
}

TEST(ServerTest, StreamedWritesReachClientBeforeHandlerEnds) {
  Engine engine;
  std::promise<void> client_saw_first;
  auto seen = client_saw_first.get_future().share();
  engine.GET("/stream", [seen](RequestContext& c) {
    c.Header("Content-Type", "text/event-stream");
    ASSERT_TRUE(c.Write("data: 1\n\n"));
    ASSERT_TRUE(c.Flush());
    // Only continues once the client has the first event.
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    ASSERT_TRUE(c.Write("data: 2\n\n"));
  });
  TestServer server(engine);
  RawConn conn(server.port());
  ASSERT_TRUE(conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  char buf[4096];
  while (got.find("data: 1") == std::string::npos) {
    ssize_t n = recv(conn.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  client_saw_first.set_value();
  while (got.find("0\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(conn.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(got, HasSubstr("9\r\ndata: 2\n\n\r\n0\r\n\r\n"));
}

TEST(ServerTest, ClientGoingAwayCancelsRequestContext) {
  Engine engine;
  std::latch started(1);
  std::promise<bool> cancelled;
  engine.GET("/wait", [&](RequestContext& c) {
    started.count_down();
    cancelled.set_value(c.Ctx().WaitFor(std::chrono::seconds(5)));
  });
  TestServer server(engine);
  {
    RawConn conn(server.port());
    ASSERT_TRUE(conn.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    started.wait();
  }  // the client hangs up while the handler waits
  auto fut = cancelled.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(ServerTest, HijackHandsOverTheConnection) {
  TestServer server(basicEngine());
  EXPECT_EQ(
      RawExchange(server.port(), "GET /hijack HTTP/1.1\r\nHost: x\r\n\r\n"),
      "HELLO");
}

TEST(ServerTest, ExceptionOutsideRecoveryStillAnswers500) {
  TestServer server(basicEngine());
  auto resp = testutil::Get(server.URL("/throws"));
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(testutil::Get(server.URL("/ok")).body, "ok");
}

TEST(ServerTest, ConnectionLimitAndIdleTimeout) {
  ServerOptions opts;
  opts.max_connections = 1;
  opts.idle_timeout = std::chrono::milliseconds(300);
  TestServer server(basicEngine(), opts);
  RawConn first(server.port());
  ASSERT_TRUE(first.Send(kGetOk));
  ASSERT_THAT(first.ReadResponse(), HasSubstr("ok"));
  EXPECT_THAT(RawExchange(server.port(), kGetOk), StartsWith("HTTP/1.1 503"));
  // The idle keep-alive connection is closed after the idle timeout.
  EXPECT_TRUE(first.WaitClosed(2000));
  for (int i = 0; i < 100 && server.server().ConnectionCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(RawExchange(server.port(), kGetOk), StartsWith("HTTP/1.1 200"));
}

TEST(ServerShutdownTest, InFlightRequestFinishesIdleConnectionsClose) {
  Engine engine;
  std::latch started(1);
  engine.GET("/slow", [&](RequestContext& c) {
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.String(200, "done");
  });
  engine.GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  Server server(engine);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  std::promise<base::Status> served;
  std::jthread serving([&] { served.set_value(server.Serve()); });

  RawConn idle(server.port());
  ASSERT_TRUE(idle.Send(kGetOk));
  ASSERT_THAT(idle.ReadResponse(), HasSubstr("ok"));

  auto slow = std::async(std::launch::async, [&] {
    return RawExchange(server.port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  started.wait();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  std::chrono::seconds(3));
  EXPECT_TRUE(server.Shutdown(ctx).has_value());
  std::string answer = slow.get();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_THAT(answer, HasSubstr("done"));
  EXPECT_TRUE(idle.WaitClosed(1000));
  auto result = served.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kServerClosed));
  EXPECT_EQ(RawExchange(server.port(), kGetOk, 500), "");
}

TEST(ServerShutdownTest, OverrunningRequestIsCancelled) {
  Engine engine;
  std::latch started(1);
  std::atomic<bool> saw_cancel{false};
  engine.GET("/stream", [&](RequestContext& c) {
    c.Header("Content-Type", "text/event-stream");
    (void)c.Flush();
    started.count_down();
    saw_cancel = c.Ctx().WaitFor(std::chrono::seconds(10));
  });
  auto server = std::make_unique<Server>(engine);
  ASSERT_TRUE(server->Listen("127.0.0.1", 0));
  std::jthread serving([&] { (void)server->Serve(); });
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  started.wait();

  auto [ctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(), std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  auto st = server->Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(conn.WaitClosed(2000));
  serving.join();
  server.reset();  // joins the connection thread
  EXPECT_TRUE(saw_cancel.load());
}

}  // namespace
}  // namespace halvorn::apis::webservice

namespace halvorn::apis::webservice {
namespace {

// Mangled versions of valid requests never take the server down.
TEST(ServerTest, SurvivesMangledRequests) {
  TestServer server(basicEngine());
  const std::string seeds[] = {
      "GET /ok?a=1 HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
      "POST /read-body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "POST /read-body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n",
  };
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; ++i) {
    std::string req = seeds[i % 3];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % req.size();
      switch (rng() % 3) {
        case 0:
          req[pos] = static_cast<char>(rng() % 256);
          break;
        case 1:
          req.erase(pos, 1 + rng() % 8);
          break;
        default:
          req.insert(
              pos, std::string(1 + rng() % 4, static_cast<char>(rng() % 256)));
      }
      if (req.empty()) req = "x";
    }
    (void)RawExchange(server.port(), req, 1000, /*half_close=*/true);
  }
  EXPECT_EQ(testutil::Get(server.URL("/ok")).body, "ok");
}

}  // namespace
}  // namespace halvorn::apis::webservice
