#include "halvorn/apis/webservice/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <thread>

#include "base/curl/peer_gate.h"
#include "base/files.h"
#include "halvorn/apis/webservice/multipart.h"
#include "halvorn/apis/webservice/stream.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/websocket/websocket.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"
#include "testing/process/two_way.h"

namespace halvorn::apis::webservice {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RawConn;
using testutil::RawExchange;
using testutil::TestServer;

constexpr char kGetOk[] = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

// Whether the server has answered none of `conns` (nor closed them).
bool noneAnswered(const std::vector<std::unique_ptr<RawConn>>& conns) {
  std::vector<pollfd> fds;
  for (auto& c : conns) fds.push_back({c->fd(), POLLIN, 0});
  return ::poll(fds.data(), fds.size(), 0) == 0;
}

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
    e->POST("/read-body-400", [](RequestContext& c) {
      auto body = c.ReadBody();
      c.String(body ? 200 : 400, body ? "read" : body.error().message());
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
       "HTTP/1.1 400 Bad Request"},  // its handler never runs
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
  EXPECT_TRUE(conn.WaitClosed(30'000));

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
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)),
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
    cancelled.set_value(c.Ctx().WaitFor(std::chrono::seconds(60)));
  });
  TestServer server(engine);
  {
    RawConn conn(server.port());
    ASSERT_TRUE(conn.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    started.wait();
  }  // the client hangs up while the handler waits
  auto fut = cancelled.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the handler is still waiting for its cancellation";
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

// At the connection limit a newcomer takes the place of the connection
// that has waited longest for its next request, which is closed (as a
// client may always find a kept-alive connection closed): idle clients lock
// nobody out. While every connection serves a request, a newcomer gets 503
// with Retry-After. A kept-alive connection closes after the idle timeout.
TEST(ServerTest, ConnectionLimitAndIdleTimeout) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  Engine engine;
  engine.GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  engine.GET("/wait", [&](RequestContext& c) {
    ++waiting;
    released.wait();
    c.String(200, "released");
  });
  ServerOptions opts;
  opts.max_connections = 1;
  // Long enough that the first connection is still kept alive when the
  // second comes: it is closed for the newcomer, not by its time limit.
  opts.idle_timeout = std::chrono::seconds(3);
  TestServer server(engine, opts);
  RawConn first(server.port());
  ASSERT_TRUE(first.Send(kGetOk));
  ASSERT_THAT(first.ReadResponse(), HasSubstr("ok"));
  RawConn second(server.port());
  ASSERT_TRUE(second.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(first.WaitClosed(30'000));
  ASSERT_TRUE(testing_support::Eventually([&] { return waiting == 1; }));
  EXPECT_THAT(RawExchange(server.port(), kGetOk, 30'000),
              AllOf(StartsWith("HTTP/1.1 503"), HasSubstr("Retry-After: 1")));
  release.set_value();
  EXPECT_THAT(second.ReadResponse(30'000), HasSubstr("released"));
  EXPECT_TRUE(second.WaitClosed(30'000));
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return server.server().ConnectionCount() == 0; }));
  EXPECT_THAT(RawExchange(server.port(), kGetOk), StartsWith("HTTP/1.1 200"));
}

// Heads that trickle in, renewed as they go, fill the connection limit: a
// newcomer takes the place of the one that has been arriving longest
// (answered 503 with Retry-After), before any connection with nothing of
// its request read, so that a health check is answered each time and a
// kept-alive client keeps its connection through its idle gaps.
TEST(ServerTest, HeadsArrivingLongestGiveTheirPlacesFirst) {
  constexpr int kLimit = 6;
  ServerOptions opts;
  opts.max_connections = kLimit;
  // Nothing is cut off by its time limit within the test.
  opts.idle_timeout = opts.header_timeout = std::chrono::minutes(10);
  // One event loop takes the connections in, and reads their first bytes,
  // in the order they come.
  opts.threads = 1;
  TestServer server(basicEngine(), opts);
  auto filled = [&] {
    return testing_support::Eventually(
        [&] { return server.server().ConnectionCount() == kLimit; });
  };
  RawConn kept(server.port());
  ASSERT_TRUE(kept.Send(kGetOk));
  ASSERT_THAT(kept.ReadResponse(), StartsWith("HTTP/1.1 200"));
  const std::string partial = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: a";
  std::vector<std::unique_ptr<RawConn>> heads;
  auto trickler = [&] {
    heads.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(heads.back()->Send(partial));
  };
  for (int i = 1; i < kLimit; ++i) {
    trickler();
    // Each is taken in before the next, so they arrive in order.
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return server.server().ConnectionCount() == size_t(i + 1); }));
  }
  for (int round = 0; round < 3 * kLimit; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(filled());
    EXPECT_THAT(RawExchange(server.port(),
                            "GET /ok HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n",
                            30'000),
                StartsWith("HTTP/1.1 200"));
    // The place was the oldest head's.
    EXPECT_THAT(heads.front()->ReadUntil("\r\n\r\n", 30'000),
                AllOf(StartsWith("HTTP/1.1 503"), HasSubstr("Retry-After: 1")));
    EXPECT_TRUE(heads.front()->WaitClosed(30'000));
    heads.erase(heads.begin());
    ASSERT_TRUE(noneAnswered(heads));
    ASSERT_TRUE(kept.Send(kGetOk));
    ASSERT_THAT(kept.ReadResponse(30'000), StartsWith("HTTP/1.1 200"));
    // Renewed, and the limit full again.
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return server.server().ConnectionCount() == kLimit - 1; }));
    trickler();
  }
}

// New connections that send nothing go before a kept-alive one too, the
// one that has waited longest first.
TEST(ServerTest, SilentNewcomersGiveTheirPlacesBeforeAKeptAliveClient) {
  constexpr int kLimit = 6;
  ServerOptions opts;
  opts.max_connections = kLimit;
  opts.idle_timeout = std::chrono::minutes(10);
  opts.threads = 1;  // taken in, and first read, in the order they come
  TestServer server(basicEngine(), opts);
  RawConn kept(server.port());
  ASSERT_TRUE(kept.Send(kGetOk));
  ASSERT_THAT(kept.ReadResponse(), StartsWith("HTTP/1.1 200"));
  std::vector<std::unique_ptr<RawConn>> silent;
  auto silentOne = [&] {
    const size_t before = server.server().ConnectionCount();
    silent.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return server.server().ConnectionCount() == before + 1; }));
  };
  for (int i = 1; i < kLimit; ++i) silentOne();
  for (int round = 0; round < 2 * kLimit; ++round) {
    SCOPED_TRACE(round);
    EXPECT_THAT(RawExchange(server.port(),
                            "GET /ok HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n",
                            30'000),
                StartsWith("HTTP/1.1 200"));
    EXPECT_TRUE(silent.front()->WaitClosed(30'000));
    silent.erase(silent.begin());
    ASSERT_TRUE(noneAnswered(silent));
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return server.server().ConnectionCount() == kLimit - 1; }));
    silentOne();
  }
  ASSERT_TRUE(kept.Send(kGetOk));
  EXPECT_THAT(kept.ReadResponse(30'000), StartsWith("HTTP/1.1 200"));
}

TEST(ServerShutdownTest, InFlightRequestFinishesIdleConnectionsClose) {
  Engine engine;
  std::latch started(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  engine.GET("/slow", [&started, released](RequestContext& c) {
    started.count_down();
    released.wait();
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
    return RawExchange(server.port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n",
                       30'000);
  });
  started.wait();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  std::chrono::seconds(60));
  auto shut =
      std::async(std::launch::async, [&] { return server.Shutdown(ctx); });
  // The idle connection closes while the request still runs, and the
  // shutdown waits for that request.
  EXPECT_TRUE(idle.WaitClosed(30'000));
  EXPECT_EQ(shut.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(shut.get().has_value());
  std::string answer = slow.get();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_THAT(answer, HasSubstr("done"));
  auto result = served.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kServerClosed));
  EXPECT_EQ(RawExchange(server.port(), kGetOk, 500), "");
}

TEST(ServerShutdownTest, OverrunningRequestIsCancelled) {
  Engine engine;
  std::latch started(1);
  std::atomic<bool> saw_cancel{false}, gave_up{false};
  engine.GET("/stream", [&](RequestContext& c) {
    c.Header("Content-Type", "text/event-stream");
    (void)c.Flush();
    started.count_down();
    // Ends by itself only when nothing cancels it for a minute.
    saw_cancel = c.Ctx().WaitFor(std::chrono::seconds(60));
    gave_up = !saw_cancel;
  });
  auto server = std::make_unique<Server>(engine);
  ASSERT_TRUE(server->Listen("127.0.0.1", 0));
  std::jthread serving([&] { (void)server->Serve(); });
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  started.wait();

  auto [ctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(), std::chrono::milliseconds(200));
  auto st = server->Shutdown(ctx);
  // Its limit ended the shutdown, not the stream running out on its own.
  EXPECT_FALSE(gave_up.load());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded));
  EXPECT_TRUE(conn.WaitClosed(30'000));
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
  for (int i = 0; i < 250; ++i) {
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

namespace halvorn::apis::webservice {
namespace {

int countStatusLines(const std::string& s) {
  int n = 0;
  for (size_t at = s.find("HTTP/1.1 "); at != std::string::npos;
       at = s.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

// A body whose framing we and a proxy in front could read apart is refused
// and its connection closed, so it is never read as the next request.
TEST(ServerTest, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  TestServer server(basicEngine());
  const std::string smuggled = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, headers;
  };
  const Case cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n"},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"two fields",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked and a length",
       "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"two hosts", "Host: y\r\nContent-Length: " +
                        std::to_string(smuggled.size()) + "\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got =
        RawExchange(server.port(), "POST /read-body HTTP/1.1\r\nHost: x\r\n" +
                                       tc.headers + "\r\n" + smuggled);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(got, HasSubstr("Connection: close"));
    EXPECT_EQ(countStatusLines(got), 1) << got;
  }
  // Plain chunked still works.
  EXPECT_THAT(RawExchange(server.port(),
                          "POST /read-body HTTP/1.1\r\nHost: x\r\n"
                          "Transfer-Encoding: Chunked\r\n"
                          "Connection: close\r\n\r\n"
                          "3\r\nabc\r\n0\r\n\r\n"),
              HasSubstr("len=3"));
}

TEST(ServerTest, ChunkedBodyOverTheLimitGets413WhateverTheHandlerSays) {
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  TestServer server(basicEngine(), opts);
  std::string got = RawExchange(server.port(),
                                "POST /read-body-400 HTTP/1.1\r\nHost: x\r\n"
                                "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                                    std::string(3000, 'b') + "\r\n0\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(got, HasSubstr("Connection: close"));
  EXPECT_THAT(got, HasSubstr("http: request body too large"));
}

// A client that closes its sending side after the request still gets its
// answer; one that goes away entirely has its request cancelled (the test
// above).
TEST(ServerTest, HalfCloseAfterTheRequestKeepsIt) {
  Engine engine;
  engine.GET("/wait", [](RequestContext& c) {
    bool cancelled = c.Ctx().WaitFor(std::chrono::milliseconds(300));
    c.String(200, cancelled ? "cancelled" : "done");
  });
  TestServer server(engine);
  std::string got =
      RawExchange(server.port(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n",
                  30'000, /*half_close=*/true);
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\ndone"));
}

// A client that sends its last request and closes at once gets its answer,
// and its connection ends on the server too: a request whole or cut short,
// after one answered on the same connection (the server then waits in a
// read when the bytes and the end come), many at once. Every connection and
// socket goes.
TEST(ServerTest, AnEndRightBehindTheLastRequestEndsTheConnection) {
  TestServer server(basicEngine());
  // A connection on each event loop first, which makes its reactor.
  for (int i = 0; i < 8; ++i)
    ASSERT_THAT(RawExchange(server.port(), "GET /ok HTTP/1.0\r\n\r\n"),
                HasSubstr("\r\n\r\nok"));
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return server.server().ConnectionCount() == 0; }));
  const size_t idle = testing_support::OpenDescriptors().size();
  struct Case {
    const char* name;
    std::string last;  // sent with the end of stream
    int answers;
  } cases[] = {
      {"a whole request", kGetOk, 1},
      {"a request cut short", "GET /ok HTTP/1.1\r\nHo", 0},
  };
  constexpr int kEach = 20;
  std::vector<std::pair<const Case*, std::unique_ptr<RawConn>>> conns;
  for (const Case& k : cases) {
    for (int i = 0; i < kEach; ++i) {
      auto conn = std::make_unique<RawConn>(server.port());
      ASSERT_TRUE(conn->Send(kGetOk));
      ASSERT_THAT(conn->ReadResponse(30'000), HasSubstr("\r\n\r\nok"));
      conns.emplace_back(&k, std::move(conn));
    }
  }
  for (auto& [k, c] : conns) testing_support::SendThenEnd(c->fd(), k->last);
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& [k, c] : conns) {
    SCOPED_TRACE(k->name);
    auto got = testing_support::ReadToEnd(c->fd(), limit);
    EXPECT_TRUE(got.ended);
    int answers = 0;
    for (size_t at = 0;
         (at = got.bytes.find("\r\n\r\nok", at)) != std::string::npos; ++at) {
      ++answers;
    }
    EXPECT_EQ(answers, k->answers) << got.bytes;
  }
  conns.clear();
  EXPECT_TRUE(testing_support::Eventually([&] {
    return server.server().ConnectionCount() == 0;
  })) << server.server().ConnectionCount();
  EXPECT_TRUE(testing_support::Eventually([&] {
    return testing_support::OpenDescriptors().size() == idle;
  })) << testing_support::OpenDescriptors().size()
      << " open, " << idle << " before";
}

// A stream that has begun cannot tell a half-close from a client that left
// without writing to it: the end of input keeps the request, unless the
// handler asked for it to end the request (event streams).
TEST(ServerTest, EndOfInputEndsAStreamOnlyWhenItsHandlerAsks) {
  Engine engine;
  engine.GET("/stream", [](RequestContext& c) {
    const bool ends = c.Query("eof") == "ends";
    if (ends) c.Writer().EndOnClientEOF();
    c.Status(200);
    (void)c.Flush();
    // A request the end of input ends is waited on until it is cancelled;
    // one it keeps is given a moment in which no cancellation may come.
    bool cancelled = c.Ctx().WaitFor(ends ? std::chrono::milliseconds(60'000)
                                          : std::chrono::milliseconds(700));
    (void)c.Write(cancelled ? "cancelled" : "done");
  });
  TestServer server(engine);
  for (auto [query, want] :
       {std::pair{"eof=ends", "cancelled"}, std::pair{"eof=keeps", "done"}}) {
    std::string got = RawExchange(
        server.port(),
        std::string("GET /stream?") + query + " HTTP/1.1\r\nHost: x\r\n\r\n",
        30'000, /*half_close=*/true);
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK")) << query;
    EXPECT_THAT(got, HasSubstr(want)) << query << ": " << got;
  }
}

// The whole head has a deadline: a client that trickles it in byte by byte
// gets 408 and its connection closes, while the server keeps answering
// others.
TEST(ServerTest, SlowRequestHeadIsCutOff) {
  ServerOptions opts;
  opts.header_timeout = std::chrono::milliseconds(300);
  TestServer server(basicEngine(), opts);
  RawConn slow(server.port());
  // A byte every 50 ms or more, for half a minute at least: each read keeps
  // the connection busy, so only the head's own deadline ends it.
  std::string answer;
  const std::string head =
      std::string("GET /ok HTTP/1.1\r\nX-Slow: ") + std::string(600, 'a');
  for (char ch : head) {
    pollfd p{slow.fd(), POLLIN, 0};
    if (!slow.Send(std::string(1, ch)) || ::poll(&p, 1, 50) != 0) {
      answer = slow.ReadResponse();
      break;
    }
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 408"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_TRUE(slow.WaitClosed(10'000));
  EXPECT_EQ(testutil::Get(server.URL("/ok")).body, "ok");
}

// Request bodies trickling in hold no thread: with more slow bodies than
// the pool may have threads, other clients are still answered, and a body
// that takes too long gets 408 and its connection closes.
TEST(ServerTest, SlowRequestBodiesLockNobodyOutAndTimeOut) {
  ServerOptions opts;
  opts.threads = 2;
  opts.max_threads = 6;
  opts.body_timeout = std::chrono::milliseconds(1500);
  TestServer server(basicEngine(), opts);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(
        slow.back()->Send("POST /read-body HTTP/1.1\r\nHost: x\r\n"
                          "Content-Type: application/json\r\n"
                          "Content-Length: 1000\r\n\r\n{"));
  }
  EXPECT_EQ(testutil::Get(server.URL("/ok")).body, "ok");
  for (auto& conn : slow) {
    ASSERT_TRUE(conn->Send("\""));
    EXPECT_THAT(conn->ReadResponse(10'000), StartsWith("HTTP/1.1 408"));
    EXPECT_TRUE(conn->WaitClosed(10'000));
  }
  // A body that arrives whole in time is read, also one sent in parts.
  RawConn steady(server.port());
  ASSERT_TRUE(
      steady.Send("POST /read-body HTTP/1.1\r\nHost: x\r\n"
                  "Content-Length: 10\r\n\r\n01234"));
  ASSERT_TRUE(steady.Send("56789"));
  EXPECT_THAT(steady.ReadResponse(), HasSubstr("len=10"));
}

// Handlers that block do not stop the others: the pool grows past its
// event-loop threads.
TEST(ServerTest, BlockedHandlersDoNotStopOthers) {
  Engine engine;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  engine.GET("/block", [&](RequestContext& c) {
    ++waiting;
    released.wait();
    c.String(200, "released");
  });
  engine.GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  ServerOptions opts;
  opts.threads = 2;
  TestServer server(engine, opts);
  std::vector<std::future<std::string>> blocked;
  for (int i = 0; i < 6; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] {
      return RawExchange(server.port(),
                         "GET /block HTTP/1.1\r\nHost: x\r\n"
                         "Connection: close\r\n\r\n");
    }));
  }
  for (int i = 0; i < 500 && waiting.load() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(waiting.load(), 6);
  EXPECT_EQ(testutil::Get(server.URL("/ok")).body, "ok");
  release.set_value();
  for (auto& f : blocked) EXPECT_THAT(f.get(), HasSubstr("released"));
}

// Idle and slow connections cost no thread: with 2,000 idle ones, 1,100
// sending one header byte per second and 1,100 sending their body one byte
// per second open, a health check is answered again and again while every
// one of them still waits.
TEST(ServerLoadTest, IdleAndSlowConnectionsLockNobodyOut) {
  constexpr int kIdle = 2000;
  constexpr int kSlow = 1100;
  // Each connection at both ends, and a spill file for each slow body,
  // which falls behind the pace at once.
  const uint64_t need = 2 * (kIdle + 2 * kSlow) + kSlow + 512;
  if (testing_support::RaiseDescriptorLimit(need) < need)
    GTEST_SKIP() << "descriptor limit too low";
  ServerOptions opts;
  opts.max_connections = kIdle + 2 * kSlow + 64;
  opts.max_spill_files = kSlow + 64;
  // None of them is answered or cut off within the test, however long a
  // busy machine makes it.
  opts.idle_timeout = opts.header_timeout = opts.body_timeout =
      std::chrono::minutes(10);
  TestServer server(basicEngine(), opts);
  std::vector<std::unique_ptr<RawConn>> waiting, slow, slow_body;
  auto open = [&](std::vector<std::unique_ptr<RawConn>>& into, int n) {
    for (int i = 0; i < n; ++i) {
      into.push_back(std::make_unique<RawConn>(server.port()));
      ASSERT_GE(into.back()->fd(), 0);
    }
  };
  open(waiting, kIdle);
  open(slow, kSlow);
  open(slow_body, kSlow);
  const std::string body_head =
      "POST /read-body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  for (auto& c : slow_body) ASSERT_TRUE(c->Send(body_head));
  // The probe comes once the server has taken every one of them in.
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        return server.server().ConnectionCount() >= size_t{kIdle + 2 * kSlow};
      },
      std::chrono::seconds(60)));
  for (auto* group : {&slow, &slow_body})
    waiting.insert(waiting.end(), std::make_move_iterator(group->begin()),
                   std::make_move_iterator(group->end()));

  const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: aaaa";
  RawConn probe(server.port());
  auto next_byte = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (int i = 0; i < 250; ++i) {
    if (std::chrono::steady_clock::now() >= next_byte && sent < head.size()) {
      for (int k = 0; k < 2 * kSlow; ++k) {
        RawConn& c = *waiting[kIdle + k];
        (void)c.Send(k < kSlow ? head.substr(sent, 1) : "b");
      }
      ++sent;
      next_byte += std::chrono::seconds(1);
    }
    ASSERT_TRUE(probe.Send(kGetOk));
    ASSERT_THAT(probe.ReadResponse(30'000), StartsWith("HTTP/1.1 200")) << i;
    // Answered while every idle and slow client still waits.
    ASSERT_TRUE(noneAnswered(waiting)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A fresh client is let in too.
  EXPECT_EQ(testutil::Get(server.URL("/ok")).body, "ok");
  EXPECT_GE(server.server().ConnectionCount(), size_t{kIdle + 2 * kSlow});
}

}  // namespace
}  // namespace halvorn::apis::webservice

namespace halvorn::apis::webservice {
namespace {

// Reads the body in parts, as a relay does, and tells how much came.
void countParts(RequestContext& c) {
  char buf[16 * 1024];
  size_t total = 0;
  while (true) {
    auto n = c.ReadBodyPart(buf, sizeof buf);
    if (!n) {
      c.String(400, n.error().message());
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  c.String(200, "len=" + std::to_string(total));
}

Engine& bodyEngine() {
  static Engine* engine = [] {
    auto* e = new Engine();
    e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
    e->POST("/read-body", [](RequestContext& c) {
      auto body = c.ReadBody();
      c.String(body ? 200 : 400, body ? "len=" + std::to_string(body->size())
                                      : body.error().message());
    });
    e->Handle("POST", "/relay", countParts, kStreamedBody);
    // Reads past the little it has read ahead: on its thread, if it may.
    e->Handle("POST", "/capped", countParts, BodyUpTo(1024));
    return e;
  }();
  return *engine;
}

std::string slowBodyHead(std::string_view path, size_t declared) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      path, declared);
}

// Bodies over 64 KiB trickling in: those read whole hold no thread while
// the loop reads them; a relay's handler starts once a first part is in and
// then waits for the rest on its thread, as it would for its peer (in the
// program, inside its peer call, whose bounds it counts against). Other
// clients are answered at once all the while.
TEST(ServerTest, SlowLargeBodiesHoldNoThreadsAndLockNobodyOut) {
  constexpr int kWhole = 250;
  constexpr int kRelayed = 50;
  testing_support::RaiseDescriptorLimit(4 * (kWhole + kRelayed) + 512);
  ServerOptions opts;
  opts.threads = 2;
  // Far longer than the test: no slow body is answered before its end.
  opts.body_timeout = std::chrono::minutes(10);
  TestServer server(bodyEngine(), opts);
  const std::string probe =
      "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_THAT(RawExchange(server.port(), probe), StartsWith("HTTP/1.1 200"));
  const int threads_before = testing_support::ThreadCount();

  const std::string first_part(70 * 1024, '1');
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kWhole + kRelayed; ++i) {
    slow.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_GE(slow.back()->fd(), 0);
    ASSERT_TRUE(slow.back()->Send(
        slowBodyHead(i < kWhole ? "/read-body" : "/relay", 200'000) +
        first_part));
  }
  // Once the first parts are taken in, a byte a round keeps them coming.
  ASSERT_THAT(RawExchange(server.port(), probe, 30'000),
              StartsWith("HTTP/1.1 200"));
  std::vector<pollfd> waiting;
  for (auto& conn : slow) waiting.push_back({conn->fd(), POLLIN, 0});
  for (int round = 0; round < 12; ++round) {
    for (auto& conn : slow) ASSERT_TRUE(conn->Send("2"));
    EXPECT_THAT(RawExchange(server.port(), probe, 30'000),
                StartsWith("HTTP/1.1 200"))
        << round;
    // Answered while every slow body still waits for its rest: locked out,
    // the probe would come only after their time limit had answered them.
    EXPECT_EQ(::poll(waiting.data(), waiting.size(), 0), 0) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Beside the loops' own threads: the relays' handlers, and a spare
  // thread per loop while all of its others wait.
  EXPECT_LE(testing_support::ThreadCount(),
            threads_before + kRelayed + 2 * static_cast<int>(opts.threads));

  // A relay whose body comes whole gets all of it.
  for (auto size : {size_t{100}, size_t{3} << 20}) {
    auto resp = testutil::Post(server.URL("/relay"), std::string(size, 'r'),
                               {"Content-Type: application/octet-stream"});
    EXPECT_EQ(resp.body, "len=" + std::to_string(size));
  }
}

// Clients that leave cancel their requests also when every thread the pool
// may have is inside a handler, none left to look at their connections.
TEST(ServerTest, ClientsLeavingAtTheThreadCapCancelTheirRequests) {
  Engine engine;
  std::atomic<int> started{0}, cancelled{0};
  engine.GET("/wait", [&](RequestContext& c) {
    ++started;
    if (c.Ctx().WaitFor(std::chrono::seconds(60))) ++cancelled;
  });
  ServerOptions opts;
  opts.threads = 1;
  opts.max_threads = 3;
  TestServer server(engine, opts);
  std::vector<std::unique_ptr<RawConn>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(callers.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 3000 && started.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(started.load(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  callers.clear();
  // Each handler waits a minute for its cancellation; one that was lost
  // leaves the count short.
  for (int i = 0; i < 3000 && cancelled.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cancelled.load(), 3);
}

}  // namespace
}  // namespace halvorn::apis::webservice

namespace halvorn::apis::webservice {
namespace {

namespace ts = testing_support;
using testutil::StreamUpload;

constexpr uint64_t kMiB = 1 << 20;

// Reads the body whole and tells its length, after a moment of work that
// keeps the body held.
void holdBody(RequestContext& c) {
  auto body = c.ReadBody();
  if (!body) {
    c.String(400, body.error().message());
    return;
  }
  if (auto ms = c.Query("hold"); !ms.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
  c.String(200, "len=" + std::to_string(body->size()));
}

// A multipart upload, read as the upload routes read theirs: the size of
// its first file.
void uploadSize(RequestContext& c) {
  auto form = FormReader::Open(
      c.GetHeader("Content-Type"),
      [&c](char* buf, size_t size) { return c.ReadBodyPart(buf, size); });
  auto part = form ? form->Next() : std::unexpected(form.error());
  if (!part || !*part) {
    c.String(400, "no form");
    return;
  }
  size_t size = 0;
  for (char buf[64 * 1024];;) {
    auto n = form->Read(buf, sizeof buf);
    if (!n) {
      c.String(400, n.error().message());
      return;
    }
    if (*n == 0) break;
    size += *n;
  }
  c.String(200, "size=" + std::to_string(size));
}

// A snapshot: its first 5 MiB + 1 at most, refused when longer.
void snapshotSize(RequestContext& c) {
  constexpr size_t kMax = 5 * kMiB;
  if (auto n = c.ContentLength(); n && *n > kMax) {
    c.String(400, "too large");
    return;
  }
  auto body = c.ReadBodyUpTo(kMax + 1);
  if (!body || body->size() > kMax) {
    c.String(400, "too large");
    return;
  }
  c.String(200, "size=" + std::to_string(body->size()));
}

Engine& limitEngine() {
  static Engine* engine = [] {
    auto* e = new Engine();
    // A check that refuses without the body, as the caller check does.
    e->UseFirst([](RequestContext& c) {
      if (c.GetHeader("X-Refuse").empty()) return;
      c.String(403, "refused");
      c.Abort();
    });
    e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
    e->Handle("POST", "/small", holdBody, BodyLimit(100));
    e->Handle("POST", "/held", holdBody, kWholeBody);
    e->Handle("POST", "/relay", countParts, kStreamedBody);
    e->Handle("POST", "/upload", uploadSize, BodyInParts(101 * kMiB));
    e->Handle("POST", "/snapshot", snapshotSize, BodyUpTo(5 * kMiB + 1));
    return e;
  }();
  return *engine;
}

std::string postHead(std::string_view path, uint64_t declared,
                     std::string_view extra = "") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n", path,
      declared, extra);
}

// A request refused by its route, its limit or a check that needs no body
// is answered before any of its body is read or asked for; a small rest is
// skipped to keep the connection, a larger one closes it.
TEST(ServerTest, RefusedBodiesAreNeitherReadNorAskedFor) {
  TestServer server(limitEngine());
  const std::string ask = "Expect: 100-continue\r\n";
  struct Case {
    std::string name, head, want;
    bool closes;
  } cases[] = {
      {"over the route's limit", postHead("/small", 5000), "HTTP/1.1 413",
       false},
      {"far over it", postHead("/small", 10'000'000), "HTTP/1.1 413", true},
      {"over it, asking first", postHead("/small", 5000, ask), "HTTP/1.1 413",
       true},
      {"no route", postHead("/nothing", 10'000'000, ask), "HTTP/1.1 404", true},
      {"no route, small", postHead("/nothing", 5000), "HTTP/1.1 404", false},
      {"a refusing check", postHead("/held", 10'000'000, "X-Refuse: yes\r\n"),
       "HTTP/1.1 403", true},
      {"over a limit its handler applies", postHead("/snapshot", 6 * kMiB),
       "HTTP/1.1 400", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn conn(server.port());
    ASSERT_TRUE(conn.Send(tc.head));
    // No byte of the body went out, and the answer comes: nothing waited
    // (for a body that never comes, the answer would be a late 408).
    std::string got = conn.ReadResponse(20'000);
    EXPECT_THAT(got, StartsWith(tc.want));
    if (tc.closes) {
      EXPECT_THAT(got, HasSubstr("Connection: close"));
      EXPECT_TRUE(conn.WaitClosed(20'000));
    } else {
      ASSERT_TRUE(conn.Send(std::string(5000, 'b') + kGetOk));
      EXPECT_THAT(conn.ReadResponse(), HasSubstr("\r\n\r\nok"));
    }
  }
}

// Uploads of hundreds of MB that are refused cost nothing to hold: each
// client gets its answer at once and stops sending.
TEST(ServerTest, RefusedUploadsAreNotHeld) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  TestServer server(limitEngine());
  ts::ResetPeakMemory();
  const int64_t before = ts::ResidentKiB();
  constexpr uint64_t kSize = 160 * kMiB;
  auto over = std::async(std::launch::async, [&] {
    return StreamUpload(server.port(), postHead("/small", kSize), kSize);
  });
  auto refused = std::async(std::launch::async, [&] {
    return StreamUpload(server.port(),
                        postHead("/held", kSize, "X-Refuse: yes\r\n"), kSize);
  });
  for (auto* f : {&over, &refused}) {
    auto got = f->get();
    EXPECT_THAT(got.answer,
                StartsWith(f == &over ? "HTTP/1.1 413" : "HTTP/1.1 403"));
    EXPECT_LT(got.sent, kSize / 4);
  }
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{32} << 10);
}

// Bodies held at once stay within the memory budget: the rest go to their
// files and wait for memory to be read back whole, and neither fail nor run
// out of time for it (the body's time limit is shorter than their wait);
// one larger than the whole budget is read back alone.
TEST(ServerTest, BodiesHeldAtOnceStayWithinTheMemoryBudget) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  ServerOptions opts;
  opts.max_body_memory = 64 * kMiB;
  opts.body_timeout = std::chrono::milliseconds(1500);
  opts.body_min_rate = UINT64_MAX / 1000;  // no extension for the bytes
  opts.body_memory_wait = std::chrono::minutes(1);
  TestServer server(limitEngine(), opts);

  auto upload = [&](uint64_t size) {
    return std::async(std::launch::async, [&server, size] {
      return StreamUpload(server.port(), postHead("/held?hold=400", size),
                          size);
    });
  };
  ts::ResetPeakMemory();
  int64_t before = ts::ResidentKiB();
  constexpr uint64_t kSize = 40 * kMiB;
  std::vector<std::future<testutil::Uploaded>> uploads;
  for (int i = 0; i < 6; ++i) uploads.push_back(upload(kSize));
  for (auto& f : uploads) {
    EXPECT_THAT(f.get().answer,
                HasSubstr("\r\n\r\nlen=" + std::to_string(kSize)));
  }
  // One at a time fits: six at once would be 240 MiB.
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{64 + 16} << 10);

  ts::ResetPeakMemory();
  before = ts::ResidentKiB();
  constexpr uint64_t kLarge = 96 * kMiB;
  uploads.clear();
  uploads.push_back(upload(8 * kMiB));
  uploads.push_back(upload(kLarge));
  uploads.push_back(upload(8 * kMiB));
  EXPECT_THAT(uploads[0].get().answer, HasSubstr("len=8388608"));
  EXPECT_THAT(uploads[1].get().answer,
              HasSubstr("len=" + std::to_string(kLarge)));
  EXPECT_THAT(uploads[2].get().answer, HasSubstr("len=8388608"));
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{96 + 24} << 10);
}

// A body that finds no room in memory goes to a file, and its handler
// gets it as from memory: whole, in parts, cut at a limit; chunked too.
TEST(ServerTest, BodiesWithoutRoomInMemoryAreReadAsTheyCome) {
  Engine engine;
  engine.Handle("POST", "/held", holdBody, kWholeBody);
  engine.Handle("POST", "/parts", countParts, kWholeBody);
  engine.Handle("POST", "/snapshot", snapshotSize, BodyUpTo(5 * kMiB + 1));
  ServerOptions opts;
  opts.max_body_memory = 256 * 1024;  // less than a body's first step
  TestServer server(engine, opts);
  auto chunked = [](std::string_view path, uint64_t size) {
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n",
        path);
    for (uint64_t left = size; left > 0;) {
      uint64_t n = std::min<uint64_t>(left, 100'000);
      req += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c'));
      left -= n;
    }
    return req + "0\r\n\r\n";
  };
  auto sized = [](std::string_view path, uint64_t size) {
    return postHead(path, size, "Connection: close\r\n") +
           std::string(size, 'b');
  };
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"whole", sized("/held", 3 * kMiB), "len=3145728"},
      {"whole, chunked", chunked("/held", 3 * kMiB), "len=3145728"},
      {"in parts", sized("/parts", 3 * kMiB), "len=3145728"},
      {"up to a limit", sized("/snapshot", 4 * kMiB), "size=4194304"},
      {"past it, chunked", chunked("/snapshot", 6 * kMiB), "too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_THAT(RawExchange(server.port(), tc.request, 30'000),
                HasSubstr(tc.want));
  }
  EXPECT_EQ(server.server().Bodies(), Server::BodyLoad{});

  // Neither memory nor a file: refused, not held past the budget.
  opts.body_spill_dir = "/nonexistent";
  TestServer no_files(engine, opts);
  EXPECT_THAT(RawExchange(no_files.port(), sized("/held", 3 * kMiB), 30'000),
              StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(RawExchange(no_files.port(), sized("/held", 1000), 30'000),
              HasSubstr("len=1000"));
}

// No client, however slow, keeps another's body waiting: while a chunked
// body on a route that takes more than the whole budget, or one declaring
// all of it, trickles in at a pace it may keep, a small chunked post, a
// 200 KB body and a 4 MiB one are read and answered.
TEST(ServerTest, ASlowBodyKeepsNoOtherBodyWaiting) {
  TestServer server(limitEngine());
  const std::string chunked =
      "POST /held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, head;
    bool chunked;
  } cases[] = {
      {"chunked, of unknown length", chunked, true},
      {"declaring the whole budget", postHead("/held", 256 * kMiB), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn slow(server.port());
    ASSERT_TRUE(slow.Send(tc.head));
    std::atomic<bool> stop{false}, ended{false};
    uint64_t sent = 0;
    std::thread trickle([&] {
      const std::string piece(6 * 1024, 's');
      const std::string chunk =
          fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      for (int i = 0; i < 400 && !stop; ++i) {  // 24 KiB/s, at most 100 s
        if (!slow.Send(tc.chunked ? chunk : piece)) break;
        sent += piece.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string json = R"({"model":"m","messages":[],"stream":false})";
    auto small = std::async(std::launch::async, [&] {
      return RawExchange(
          server.port(),
          chunked.substr(0, chunked.size() - 2) + "Connection: close\r\n\r\n" +
              fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", json.size(), json),
          60'000);
    });
    auto upload = [&](uint64_t size) {
      return std::async(std::launch::async, [&server, size] {
        return StreamUpload(server.port(), postHead("/held", size), size)
            .answer;
      });
    };
    auto medium = upload(200'000);
    auto large = upload(4 * kMiB);
    EXPECT_THAT(small.get(), HasSubstr("len=" + std::to_string(json.size())));
    EXPECT_THAT(medium.get(), HasSubstr("len=200000"));
    EXPECT_THAT(large.get(), HasSubstr("len=" + std::to_string(4 * kMiB)));
    // All the while the slow one was sending, and it is kept.
    EXPECT_FALSE(ended.load());
    stop = true;
    trickle.join();
    if (tc.chunked) {
      ASSERT_TRUE(slow.Send("0\r\n\r\n"));
      EXPECT_THAT(slow.ReadResponse(10'000),
                  HasSubstr("len=" + std::to_string(sent)));
    }
  }
}

// Relays stream whatever else goes on: with more of them waiting for slow
// clients than there ever were places to wait in, large ones pass in a
// bounded buffer each and are never held whole.
TEST(ServerTest, RelaysStreamWhateverElseIsGoingOn) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  testing_support::RaiseDescriptorLimit(1024);
  TestServer server(limitEngine());
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(slow.back()->Send(postHead("/relay", 2'000'000) +
                                  std::string(70 * 1024, 's')));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ts::ResetPeakMemory();
  const int64_t before = ts::ResidentKiB();
  constexpr uint64_t kSize = 32 * kMiB;
  std::vector<std::future<testutil::Uploaded>> relays;
  for (int i = 0; i < 8; ++i) {
    relays.push_back(std::async(std::launch::async, [&] {
      return StreamUpload(server.port(), postHead("/relay", kSize), kSize);
    }));
  }
  for (auto& f : relays) {
    EXPECT_THAT(f.get().answer,
                HasSubstr("\r\n\r\nlen=" + std::to_string(kSize)));
  }
  // Held whole they would be 256 MiB.
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{24} << 10);
}

// Ordinary uploads are never refused for being many: 48 curl uploads of a
// 20 MB file and 24 of a 4 MB snapshot at once all succeed (curl asks with
// "Expect: 100-continue" and sends unasked after a second) while 32 clients
// that asked too trickle bodies over 64 KiB; the server's threads stay few
// and it keeps answering.
TEST(ServerLoadTest, ManyUploadsSucceedWhileSlowBodiesTrickle) {
  testing_support::RaiseDescriptorLimit(2048);
  ServerOptions opts;
  opts.max_body_memory = 128 * kMiB;  // kept small for a shared machine
  TestServer server(limitEngine(), opts);
  const auto dir = ts::MakeTempDir("uploads");
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_dir{dir};
  {
    std::ofstream zip(dir / "skill.zip", std::ios::binary);
    std::string block(kMiB, 'z');
    for (int i = 0; i < 20; ++i) zip << block;
    std::ofstream snapshot(dir / "snapshot.json", std::ios::binary);
    snapshot << '"' << std::string(4'000'000 - 2, 'a') << '"';
  }
  const int threads_before = ts::ThreadCount();

  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(slow.back()->Send(
        postHead("/upload", 100'000, "Expect: 100-continue\r\n")));
  }

  const std::string url = server.URL("");
  std::vector<std::unique_ptr<ts::Process>> curls;
  for (int i = 0; i < 72; ++i) {
    const auto out = dir / ("out" + std::to_string(i));
    std::filesystem::create_directories(out);
    std::vector<std::string> argv = {
        "/usr/bin/curl",         "-sS", "-o",
        (out / "body").string(), "-w",  "%{http_code}"};
    if (i < 48) {
      argv.insert(argv.end(), {"-F", "files=@" + (dir / "skill.zip").string(),
                               url + "/upload"});
    } else {
      argv.insert(argv.end(),
                  {"-H", "Content-Type: application/json", "--data-binary",
                   "@" + (dir / "snapshot.json").string(), url + "/snapshot"});
    }
    curls.push_back(std::make_unique<ts::Process>(argv, dir, out));
  }
  // The trickling goes on, and others are answered, while the uploads run.
  const std::string probe =
      "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 8; ++round) {
    for (auto& conn : slow) (void)conn->Send("x");
    EXPECT_THAT(RawExchange(server.port(), probe, 3000),
                StartsWith("HTTP/1.1 200"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (size_t i = 0; i < curls.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(curls[i]->Wait(std::chrono::seconds(120)), 0)
        << curls[i]->Stderr();
    EXPECT_EQ(curls[i]->Stdout(), "200");
    auto body =
        base::ReadFile((dir / ("out" + std::to_string(i)) / "body").string());
    EXPECT_EQ(body.value_or(""), i < 48 ? "size=20971520" : "size=4000000");
  }
  EXPECT_LT(ts::ThreadCount() - threads_before, 64);
}

// Framing that fails, on any route and past any bound, ends only its own
// request: it is answered and its connection closed, and the server goes
// on. A field longer than the parser's fields hold (a trailer, or a head
// under a larger head limit) is one of them.
TEST(ServerTest, BrokenBodyFramingEndsOnlyItsRequest) {
  TestServer plain(basicEngine());
  ServerOptions wide;
  wide.max_header_bytes = 160 * 1024;
  TestServer large_heads(basicEngine(), wide);
  const std::string chunked =
      "Host: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string long_value(70'000, '0');
  std::string many_trailers;
  for (int i = 0; i < 2000; ++i)
    many_trailers += fmt::format("X-T{}: {}\r\n", i, std::string(60, 't'));
  struct Case {
    std::string name;
    TestServer* server;
    std::string request, want;
  } cases[] = {
      {"a long trailer", &plain,
       "GET /ok HTTP/1.1\r\n" + chunked + "2\r\n{}\r\n0\r\nX-T: " + long_value +
           "\r\n\r\n",
       "HTTP/1.1 431"},
      {"a trailer past what a field holds", &large_heads,
       "POST /read-body HTTP/1.1\r\n" + chunked +
           "2\r\n{}\r\n0\r\nX-T: " + long_value + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"a head field past what a field holds", &large_heads,
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-H: " + long_value + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"many trailers", &plain,
       "POST /read-body HTTP/1.1\r\n" + chunked + "2\r\n{}\r\n0\r\n" +
           many_trailers + "\r\n",
       "HTTP/1.1 431"},
      {"a chunk extension without a line end", &plain,
       "GET /ok HTTP/1.1\r\n" + chunked + "2;a=" + std::string(10'000, 'e'),
       "HTTP/1.1 400"},
      {"a long chunk extension", &plain,
       "POST /read-body HTTP/1.1\r\n" + chunked +
           "2;a=" + std::string(5000, 'e') + "\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"ordinary extensions and trailers", &plain,
       "POST /read-body HTTP/1.1\r\n" + chunked +
           "2;a=" + std::string(100, 'e') + "\r\n{}\r\n0\r\nX-T: 1\r\nX-U: " +
           std::string(1000, 'u') + "\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got = RawExchange(tc.server->port(), tc.request);
    EXPECT_THAT(got, StartsWith(tc.want));
    EXPECT_THAT(got, HasSubstr("Connection: close"));
    EXPECT_EQ(testutil::Get(tc.server->URL("/ok")).body, "ok");
  }
}

// Bytes that frame a body (chunk lines with their extensions, trailers)
// hold no more memory than their bounds, however many a client sends.
TEST(ServerTest, FramingBytesHoldNoMemoryPastTheirBounds) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  TestServer server(limitEngine());
  const std::string chunked = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string extension = "GET /ok HTTP/1.1\r\n" + chunked + "1;a=";
  const std::string trailer =
      "POST /held HTTP/1.1\r\n" + chunked + "2\r\n{}\r\n0\r\nX-T: ";
  ts::ResetPeakMemory();
  const int64_t before = ts::ResidentKiB();
  constexpr uint64_t kSize = 96 * kMiB;
  std::vector<std::future<testutil::Uploaded>> sends;
  for (int i = 0; i < 4; ++i) {
    sends.push_back(std::async(std::launch::async, [&, i] {
      return StreamUpload(server.port(), i % 2 ? trailer : extension, kSize);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto got = sends[i].get();
    EXPECT_THAT(got.answer,
                StartsWith(i % 2 ? "HTTP/1.1 431" : "HTTP/1.1 400"));
    EXPECT_LT(got.sent, kSize / 4);
  }
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{16} << 10);
}

// ---------------------------------------------------------------------------
// No body waits for another's memory or thread.

// Whether `done` comes true within 60 s (long enough for a busy machine),
// looking every 50 ms.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1200 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

// A chunked request of `body` that closes its connection after the answer.
std::string chunkedPost(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      path, body.size(), body);
}

// Work for the server's loops that runs no handler (a head it cannot
// read, answered 400): a thread the pool added leaves when its loop next
// has work, and no handler that the machine is slow to run makes the pool
// add another meanwhile.
void loopWork(TestServer& server) {
  (void)RawExchange(server.port(), "BAD\r\n\r\n");
}

// The process's threads but the log writers and the deadline timer, which
// start on their first use (a logger an earlier test set up may write its
// first line meanwhile) and stay for the process: the server's own.
int serverThreads() { return ts::ThreadCount({"log-writer", "ctx-deadlines"}); }

// The server's threads once `server` serves, idle.
int servingThreads(TestServer& server) {
  loopWork(server);
  return serverThreads();
}

// What the server holds for bodies is back at rest: no memory, nothing
// spilled, nobody waiting; and its threads are back to `threads`.
void expectIdle(TestServer& server, int threads) {
  EXPECT_TRUE(eventually(
      [&] { return server.server().Bodies() == Server::BodyLoad{}; }));
  EXPECT_TRUE(eventually([&] {
    loopWork(server);
    return serverThreads() <= threads;
  })) << serverThreads()
      << " threads, " << threads << " before: " << ts::ThreadNames();
}

// A route whose handler takes its body whole and keeps it, and its
// memory, until released, or until its request ends (the server shuts
// down: a test that fails early never hangs on it).
class Holder {
 public:
  HandlerFunc Handler() {
    return [this](RequestContext& c) {
      auto body = c.ReadBody();
      auto ended = c.Ctx().OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || c.Ctx().Done(); });
      --holding_;
      c.String(200, "len=" + std::to_string(body ? body->size() : 0));
    };
  }
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return holding_ == n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Holds again from now on.
  void Reset() {
    std::lock_guard lock(mu_);
    released_ = false;
  }
  ~Holder() { Release(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

// However a body ends, what it held goes back: its memory in the budget,
// its file, its wait for memory, the places its handler took among the
// calls to peers, and the threads the pool added meanwhile.
TEST(ServerTest, EveryWayABodyEndsGivesItsPlacesBack) {
  base::curl::PeerGate gate({});
  Holder holder, still;
  Engine engine;
  engine.UseFirst([](RequestContext& c) {
    if (c.GetHeader("X-Refuse").empty()) return;
    c.String(403, "refused");
    c.Abort();
  });
  engine.Handle("POST", "/held", holdBody, kWholeBody);
  engine.Handle("POST", "/hold", holder.Handler(), kWholeBody);
  engine.Handle("POST", "/still", still.Handler(), kWholeBody);
  engine.Handle("POST", "/small", holdBody, BodyLimit(100));
  // A relay holds its place among peer calls while it passes the body on.
  engine.Handle(
      "POST", "/relay",
      [&gate](RequestContext& c) {
        auto ticket = gate.Enter("http://peer.test/");
        countParts(c);
      },
      kStreamedBody);
  ServerOptions opts;
  opts.max_body_memory = 4 * kMiB;
  opts.max_body_spill = 8 * kMiB;
  opts.body_timeout = std::chrono::seconds(3);
  opts.body_min_rate = UINT64_MAX / 1000;  // no extension for the bytes
  opts.body_memory_wait = std::chrono::minutes(1);
  TestServer server(engine, opts);
  Server& s = server.server();
  const int threads = servingThreads(server);
  auto reset = [](RawConn& conn) {
    linger hard{1, 0};
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  };
  auto idle = [&] {
    EXPECT_TRUE(eventually([&] {
      return s.Bodies() == Server::BodyLoad{} && gate.Waiting() == 0;
    })) << s.Bodies().memory
        << " " << s.Bodies().spilled << " " << s.Bodies().waiting << " "
        << gate.Waiting();
    expectIdle(server, threads);
  };
  const std::string part(100 * 1024, 'p');
  constexpr uint64_t kBody = kMiB;

  // Complete, in memory and through the file.
  for (uint64_t size : {kBody, 6 * kMiB}) {
    EXPECT_THAT(
        StreamUpload(server.port(), postHead("/held", size), size).answer,
        HasSubstr("len=" + std::to_string(size)));
    idle();
  }
  // Cut with a FIN, and with a reset: while read on the loop in memory, or
  // in its file once its client stalled, and while a relay's handler reads
  // it.
  for (std::string path : {"/held", "/held stalled", "/relay"}) {
    for (bool hard : {false, true}) {
      SCOPED_TRACE(path + (hard ? " reset" : " closed"));
      auto conn = std::make_unique<RawConn>(server.port());
      ASSERT_TRUE(
          conn->Send(postHead(path.substr(0, path.find(' ')), kBody) + part));
      ASSERT_TRUE(eventually([&] {
        if (path == "/relay") return gate.Waiting() == 1;
        if (path == "/held") return s.Bodies().memory > 0;
        return s.Bodies().spilled > 0 && s.Bodies().memory == 0;
      }));
      if (hard) {
        reset(*conn);
      } else {
        ::shutdown(conn->fd(), SHUT_WR);
      }
      conn.reset();
      idle();
    }
  }
  // Late, over the limit, past the files' bound, refused.
  {
    RawConn late(server.port());
    ASSERT_TRUE(late.Send(postHead("/held", kBody) + part));
    EXPECT_THAT(late.ReadResponse(10'000), StartsWith("HTTP/1.1 408"));
    std::string over =
        "POST /small HTTP/1.1\r\nHost: x\r\n"
        "Transfer-Encoding: chunked\r\n\r\n1388\r\n" +
        std::string(5000, 'o') + "\r\n0\r\n\r\n";
    EXPECT_THAT(RawExchange(server.port(), over), StartsWith("HTTP/1.1 413"));
    EXPECT_THAT(
        StreamUpload(server.port(), postHead("/held", 16 * kMiB), 16 * kMiB)
            .answer,
        AllOf(StartsWith("HTTP/1.1 503"), HasSubstr("Retry-After: 1")));
    RawConn refused(server.port());
    ASSERT_TRUE(refused.Send(postHead("/held", kBody, "X-Refuse: yes\r\n")));
    EXPECT_THAT(refused.ReadResponse(), StartsWith("HTTP/1.1 403"));
    idle();
  }
  // Gone while waiting for memory to be read whole, while a handler holds
  // most of it.
  {
    auto held = std::async(std::launch::async, [&] {
      return StreamUpload(server.port(), postHead("/hold", 3 * kMiB), 3 * kMiB)
          .answer;
    });
    ASSERT_TRUE(holder.WaitHolding(1));
    auto waiting = std::make_unique<RawConn>(server.port());
    ASSERT_TRUE(waiting->Send(postHead("/held", 2 * kMiB) +
                              std::string(2 * kMiB, 'w')));
    ASSERT_TRUE(eventually([&] { return s.Bodies().waiting == 1; }));
    reset(*waiting);
    waiting.reset();
    // Gone at once, not at the end of its wait: the holder still holds.
    EXPECT_TRUE(eventually([&] { return s.Bodies().waiting == 0; }));
    holder.Release();
    EXPECT_THAT(held.get(), HasSubstr("len=" + std::to_string(3 * kMiB)));
    idle();
  }
  // Shut down while a body is read on the loop, another by its relay, and
  // a third waits for memory: that one is answered 503.
  auto holding = std::async(std::launch::async, [&] {
    return StreamUpload(server.port(), postHead("/still", 3 * kMiB), 3 * kMiB)
        .answer;
  });
  ASSERT_TRUE(still.WaitHolding(1));
  RawConn waiter(server.port());
  ASSERT_TRUE(
      waiter.Send(postHead("/held", 2 * kMiB) + std::string(2 * kMiB, 'w')));
  ASSERT_TRUE(eventually([&] { return s.Bodies().waiting == 1; }));
  RawConn held(server.port());
  ASSERT_TRUE(held.Send(postHead("/held", kBody) + part));
  RawConn relayed(server.port());
  ASSERT_TRUE(relayed.Send(postHead("/relay", kBody) + part));
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  // The shutdown gives up on the handler that still holds only once the
  // waiting body has its answer, however slow the machine.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::string answer;
  std::thread release([&] {
    answer = waiter.ReadResponse(60'000);
    cancel();
    still.Release();
  });
  (void)s.Shutdown(ctx);
  release.join();
  EXPECT_THAT(answer,
              AllOf(StartsWith("HTTP/1.1 503"), HasSubstr("Retry-After: 1")));
  (void)holding.get();
  EXPECT_TRUE(eventually(
      [&] { return s.Bodies() == Server::BodyLoad{} && gate.Waiting() == 0; }));
}

// Routes whose handlers on /hold and /hold2 keep their bodies, and their
// memory, until `a` and `b` let go; /held and /ok as in limitEngine.
void holdingRoutes(Engine& e, Holder& a, Holder& b) {
  e.GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  e.Handle("POST", "/hold", a.Handler(), kWholeBody);
  e.Handle("POST", "/hold2", b.Handler(), kWholeBody);
  e.Handle("POST", "/held", holdBody, kWholeBody);
}

std::future<std::string> uploadAsync(int port, std::string_view path,
                                     uint64_t size) {
  return std::async(std::launch::async, [port, path, size] {
    return StreamUpload(port, postHead(path, size), size).answer;
  });
}

// A body that fits in the free memory never waits behind one that does
// not. While handlers hold most of the memory and a whole body too large
// for the rest waits for it: a small chunked body and a 100 KB one are
// answered; a 2 MiB body that finds too little memory waits, and gets what
// is given back that fits it while the large one waits on; and a 2 MiB body
// that went to its file when its client paused gets memory that fits it at
// once, beside the waiting one. The large body is answered once the
// handlers let go.
TEST(ServerTest, ABodyThatFitsNeverWaitsBehindOneThatDoesNot) {
  Holder a, b;
  Engine engine;
  holdingRoutes(engine, a, b);
  ServerOptions opts;
  opts.max_body_memory = 32 * kMiB;
  // Longer than the test: the large body waits to its end.
  opts.body_memory_wait = std::chrono::minutes(10);
  TestServer server(engine, opts);
  Server& s = server.server();
  const int threads = servingThreads(server);
  auto held_a = uploadAsync(server.port(), "/hold", 20 * kMiB);
  ASSERT_TRUE(a.WaitHolding(1));
  auto held_b = uploadAsync(server.port(), "/hold2", 11 * kMiB);
  ASSERT_TRUE(b.WaitHolding(1));
  // 1 MiB left.
  auto large = uploadAsync(server.port(), "/held", 24 * kMiB);
  ASSERT_TRUE(eventually([&] { return s.Bodies().waiting == 1; }));

  const std::string json = R"({"model":"m","messages":[],"stream":false})";
  EXPECT_THAT(RawExchange(server.port(), chunkedPost("/held", json), 30'000),
              HasSubstr("len=" + std::to_string(json.size())));
  EXPECT_THAT(
      StreamUpload(server.port(), postHead("/held", 100'000), 100'000).answer,
      HasSubstr("len=100000"));
  // Too large for what is left: it waits beside the large one, and what
  // the second handler gives back goes to it.
  auto behind = uploadAsync(server.port(), "/held", 2 * kMiB);
  ASSERT_TRUE(eventually([&] { return s.Bodies().waiting == 2; }));
  b.Release();
  EXPECT_THAT(behind.get(), HasSubstr("len=" + std::to_string(2 * kMiB)));
  EXPECT_THAT(held_b.get(), HasSubstr("len=" + std::to_string(11 * kMiB)));
  // In its file once its client paused, it then fits in what is free.
  RawConn paused(server.port());
  ASSERT_TRUE(
      paused.Send(postHead("/held", 2 * kMiB) + std::string(kMiB, 'p')));
  ASSERT_TRUE(eventually([&] { return s.Bodies().files == 2; }));
  ASSERT_TRUE(paused.Send(std::string(kMiB, 'p')));
  EXPECT_THAT(paused.ReadResponse(30'000),
              HasSubstr("len=" + std::to_string(2 * kMiB)));
  // All the while the large body waited, and the first handler held.
  EXPECT_EQ(s.Bodies().waiting, 1u);
  a.Release();
  EXPECT_THAT(large.get(), HasSubstr("len=" + std::to_string(24 * kMiB)));
  EXPECT_THAT(held_a.get(), HasSubstr("len=" + std::to_string(20 * kMiB)));
  expectIdle(server, threads);
}

// Many tiny chunked bodies beside a stalled large one and a whole read
// that waits for memory take no handler thread each while they wait, and
// none waits behind the large read: with the memory all held, 300 tiny
// bodies go to their files and wait for memory; a health check is answered
// meanwhile, and once a handler gives memory back every tiny body is
// answered while the large read waits on.
TEST(ServerTest, ManyTinyBodiesBesideAStalledOneLockNobodyOut) {
  testing_support::RaiseDescriptorLimit(2048);
  Holder a, b;
  Engine engine;
  holdingRoutes(engine, a, b);
  ServerOptions opts;
  opts.max_body_memory = 32 * kMiB;
  opts.body_memory_wait = std::chrono::minutes(10);
  opts.threads = 2;
  opts.max_threads = 24;
  TestServer server(engine, opts);
  Server& s = server.server();
  const int threads = servingThreads(server);
  // All the memory: 20 and 12 MiB.
  auto held_a = uploadAsync(server.port(), "/hold", 20 * kMiB);
  ASSERT_TRUE(a.WaitHolding(1));
  auto held_b = uploadAsync(server.port(), "/hold2", 12 * kMiB);
  ASSERT_TRUE(b.WaitHolding(1));
  std::vector<std::unique_ptr<RawConn>> stalled;
  stalled.push_back(std::make_unique<RawConn>(server.port()));
  ASSERT_TRUE(stalled.back()->Send(postHead("/held", 400 * kMiB) +
                                   std::string(16 * kMiB, 't')));
  auto large = uploadAsync(server.port(), "/held", 24 * kMiB);
  ASSERT_TRUE(eventually([&] { return s.Bodies().waiting == 1; }));

  constexpr int kTiny = 300;
  const std::string tiny = chunkedPost("/held", R"({"m":"tiny"})");
  std::vector<std::unique_ptr<RawConn>> tinies;
  for (int i = 0; i < kTiny; ++i) {
    tinies.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(tinies.back()->Send(tiny));
  }
  ASSERT_TRUE(eventually([&] { return s.Bodies().waiting == kTiny + 1; }))
      << s.Bodies().waiting;
  EXPECT_THAT(RawExchange(server.port(),
                          "GET /ok HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n",
                          30'000),
              StartsWith("HTTP/1.1 200"));
  // Waiting holds no thread: beside the loops' own, the two handlers that
  // hold memory may each have brought a loop one more, and each loop may
  // have one to spare; the test's three uploads have one each.
  EXPECT_LE(ts::ThreadCount(),
            threads + 2 + 2 * static_cast<int>(opts.threads) + 3);
  EXPECT_TRUE(noneAnswered(tinies));
  b.Release();
  EXPECT_EQ(testutil::HeadsStartingWith(tinies, "HTTP/1.1 200"), kTiny);
  EXPECT_THAT(held_b.get(), HasSubstr("len=" + std::to_string(12 * kMiB)));
  EXPECT_EQ(s.Bodies().waiting, 1u);
  EXPECT_TRUE(noneAnswered(stalled));
  a.Release();
  EXPECT_THAT(large.get(), HasSubstr("len=" + std::to_string(24 * kMiB)));
  EXPECT_THAT(held_a.get(), HasSubstr("len=" + std::to_string(20 * kMiB)));
  tinies.clear();
  stalled.clear();
  expectIdle(server, threads);
}

// A body takes memory as its bytes arrive, never by what it declares: 200
// clients that each declare 20 MiB and send a byte hold a page each, and a
// small chunked body is answered meanwhile.
TEST(ServerTest, BodiesTakeMemoryAsTheyArriveNotAsTheyDeclare) {
  testing_support::RaiseDescriptorLimit(2048);
  ServerOptions opts;
  opts.max_body_memory = 32 * kMiB;
  TestServer server(limitEngine(), opts);
  const int threads = servingThreads(server);
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<RawConn>> declared;
  for (int i = 0; i < kClients; ++i) {
    declared.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(declared.back()->Send(postHead("/held", 20 * kMiB) + "d"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(server.server().Bodies().memory, uint64_t{kClients} * 4096);
  EXPECT_THAT(RawExchange(server.port(), chunkedPost("/held", "{}"), 20'000),
              HasSubstr("len=2"));
  EXPECT_TRUE(noneAnswered(declared));
  declared.clear();
  expectIdle(server, threads);
}

// Clients that stall hold no memory that others need: 40 uploads that
// each declare 20 MiB, send 1.5 MiB and stop (more than the budget in all)
// give their memory back, and a 5 MiB body read whole is answered while
// they are all still held.
TEST(ServerTest, StalledUploadsHoldNoMemoryOthersNeed) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  testing_support::RaiseDescriptorLimit(1024);
  ServerOptions opts;
  opts.max_body_memory = 32 * kMiB;
  TestServer server(limitEngine(), opts);
  const int threads = servingThreads(server);
  ts::ResetPeakMemory();
  const int64_t before = ts::ResidentKiB();
  std::vector<std::unique_ptr<RawConn>> stalled;
  const std::string part(3 * kMiB / 2, 's');
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(stalled.back()->Send(postHead("/upload", 20 * kMiB) + part));
  }
  EXPECT_TRUE(eventually([&] { return server.server().Bodies().memory == 0; }));
  EXPECT_THAT(
      StreamUpload(server.port(), postHead("/held", 5 * kMiB), 5 * kMiB, 20'000)
          .answer,
      HasSubstr("len=" + std::to_string(5 * kMiB)));
  EXPECT_TRUE(noneAnswered(stalled));
  // 60 MiB sent in all; the budget is 32.
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{32 + 16} << 10);
  stalled.clear();
  expectIdle(server, threads);
}

// A body that comes slower than the pace of its time limit gives its
// memory back as a silent one does: while four clients hold nearly all the
// memory with bodies they then send a byte a tenth of a second (never
// silent for a second), read whole or in parts, a whole body that needs
// their memory is answered, and they are still being read.
TEST(ServerTest, BodiesBehindThePaceGiveTheirMemoryBack) {
  ServerOptions opts;
  opts.max_body_memory = 32 * kMiB;
  // Neither the trickled bodies' time limit nor the waiting body's ends
  // within the test.
  opts.body_timeout = std::chrono::minutes(10);
  opts.body_memory_wait = std::chrono::seconds(20);
  TestServer server(limitEngine(), opts);
  const int threads = servingThreads(server);
  std::vector<std::unique_ptr<RawConn>> tricklers;
  const std::string part(7 * kMiB + kMiB / 2, 't');
  for (int i = 0; i < 4; ++i) {
    tricklers.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(tricklers.back()->Send(
        postHead(i % 2 ? "/upload" : "/held", 8 * kMiB) + part));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& conn : tricklers) (void)conn->Send("t");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(eventually([&] {
    auto load = server.server().Bodies();
    return load.memory + load.spilled >= 4 * part.size();
  }));
  EXPECT_THAT(StreamUpload(server.port(), postHead("/held", 16 * kMiB),
                           16 * kMiB, 60'000)
                  .answer,
              HasSubstr("len=" + std::to_string(16 * kMiB)));
  EXPECT_TRUE(noneAnswered(tricklers));
  stop = true;
  trickle.join();
  tricklers.clear();
  expectIdle(server, threads);
}

// A request refused before its body takes no memory and reads nothing,
// whatever other bodies hold: a caller check's 403 and an unrouted 404
// are answered while 16 clients that hold bodies stay unanswered.
TEST(ServerTest, ARefusalTakesNoPlaceAndReadsNothing) {
  ServerOptions opts;
  opts.max_body_memory = 4 * kMiB;
  TestServer server(limitEngine(), opts);
  // Each holder's byte takes what the first one's took; all of them are in
  // once the memory is that many times as much.
  std::vector<std::unique_ptr<RawConn>> holders;
  uint64_t one = 0;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(holders.back()->Send(postHead("/held", 64 * 1024) + "h"));
    if (i == 0) {
      ASSERT_TRUE(eventually([&] {
        one = server.server().Bodies().memory;
        return one > 0;
      }));
    }
  }
  ASSERT_TRUE(
      eventually([&] { return server.server().Bodies().memory == 16 * one; }));
  const uint64_t held = server.server().Bodies().memory;
  for (auto [head, want] :
       {std::pair{postHead("/held", 1000, "X-Refuse: yes\r\n"), "HTTP/1.1 403"},
        std::pair{postHead("/nothing", 1000), "HTTP/1.1 404"}}) {
    RawConn conn(server.port());
    ASSERT_TRUE(conn.Send(head));
    EXPECT_THAT(conn.ReadResponse(10'000), StartsWith(want));
    EXPECT_LE(server.server().Bodies().memory, held);
  }
  EXPECT_TRUE(noneAnswered(holders));
}

// A body that arrives in chunks is held once: the memory it takes grows
// with its bytes, without a copy as it grows.
TEST(ServerTest, AChunkedBodyIsHeldOnce) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  TestServer server(limitEngine());
  ts::ResetPeakMemory();
  const int64_t before = ts::ResidentKiB();
  constexpr uint64_t kSize = 96 * kMiB;
  const std::string head =
      "POST /held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  RawConn conn(server.port());
  ASSERT_TRUE(conn.Send(head));
  const std::string piece(kMiB, 'c');
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  for (uint64_t sent = 0; sent < kSize; sent += piece.size())
    ASSERT_TRUE(conn.Send(chunk));
  ASSERT_TRUE(conn.Send("0\r\n\r\n"));
  EXPECT_THAT(conn.ReadResponse(30'000),
              HasSubstr("len=" + std::to_string(kSize)));
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{96 + 16} << 10);
}

// A body its handler takes whole but that finds no memory for it waits on
// the loop, holding no thread, for a while at most: one that fits is
// answered meanwhile, and one that gets no memory in time is answered 503
// with Retry-After while the memory is still held.
TEST(ServerTest, AWholeBodyWaitsForMemoryAWhileAtMost) {
  Holder holder;
  Engine engine;
  engine.Handle("POST", "/hold", holder.Handler(), kWholeBody);
  engine.Handle("POST", "/held", holdBody, kWholeBody);
  for (auto wait :
       {std::chrono::milliseconds(60'000), std::chrono::milliseconds(300)}) {
    SCOPED_TRACE(wait.count());
    ServerOptions opts;
    opts.max_body_memory = 8 * kMiB;
    opts.threads = 1;
    opts.max_threads = 3;
    opts.body_memory_wait = wait;
    TestServer server(engine, opts);
    const int threads = servingThreads(server);
    auto upload = [&](std::string_view path, uint64_t size) {
      return std::async(std::launch::async, [&server, path, size] {
        return StreamUpload(server.port(), postHead(path, size), size).answer;
      });
    };
    auto held = upload("/hold", 6 * kMiB);
    ASSERT_TRUE(holder.WaitHolding(1));
    // Does not fit beside it: 2 MiB in memory, then its file.
    auto waiting = upload("/held", 4 * kMiB);
    if (wait.count() == 300) {
      EXPECT_THAT(waiting.get(), AllOf(StartsWith("HTTP/1.1 503"),
                                       HasSubstr("Retry-After: 1")));
    } else {
      ASSERT_TRUE(
          eventually([&] { return server.server().Bodies().waiting == 1; }));
      // Many that fit, more than there are threads, meanwhile.
      for (int i = 0; i < 8; ++i) {
        EXPECT_THAT(upload("/held", kMiB).get(),
                    HasSubstr("len=" + std::to_string(kMiB)));
      }
      EXPECT_EQ(server.server().Bodies().waiting, 1u);
    }
    holder.Release();
    EXPECT_THAT(held.get(), HasSubstr("len=" + std::to_string(6 * kMiB)));
    if (wait.count() != 300) {
      EXPECT_THAT(waiting.get(), HasSubstr("len=" + std::to_string(4 * kMiB)));
    }
    expectIdle(server, threads);
    holder.Reset();
  }
}

// Spilled bytes are bounded in all, and count as memory where their folder
// is in memory (tmpfs): past either bound a body gets 503 with Retry-After.
TEST(ServerTest, SpilledBytesAreBoundedAndCountedWhereTheyCostMemory) {
  auto tmpfs = [](const std::filesystem::path& dir) {
    struct statfs fs;
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  };
  const auto disk = ts::MakeTempDir("spill");
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_disk{disk};
  if (tmpfs(disk) || !tmpfs("/dev/shm"))
    GTEST_SKIP() << "wants a folder on disk and /dev/shm on tmpfs";
  Engine engine;
  engine.Handle("POST", "/parts", countParts, BodyInParts(UINT64_MAX));
  struct Case {
    std::string name, dir;
    uint64_t bound, size;
    std::string want;
  } cases[] = {
      {"within the bound", disk, 32 * kMiB, 16 * kMiB, "len=16777216"},
      {"past the bound", disk, 8 * kMiB, 16 * kMiB, "HTTP/1.1 503"},
      {"in memory, within it", "/dev/shm", 32 * kMiB, 3 * kMiB, "len=3145728"},
      {"in memory, past it", "/dev/shm", 32 * kMiB, 16 * kMiB, "HTTP/1.1 503"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions opts;
    opts.max_body_memory = 4 * kMiB;
    opts.max_body_spill = tc.bound;
    opts.body_spill_dir = tc.dir;
    TestServer server(engine, opts);
    std::string got =
        StreamUpload(server.port(), postHead("/parts", tc.size), tc.size)
            .answer;
    EXPECT_THAT(got, HasSubstr(tc.want));
    if (tc.want.starts_with("HTTP")) {
      EXPECT_THAT(got, HasSubstr("Retry-After: 1"));
    }
    EXPECT_TRUE(eventually(
        [&] { return server.server().Bodies() == Server::BodyLoad{}; }));
  }
}

// Where the system's temporary folder is in memory, bodies spill to a
// folder on disk offered for it, made when needed: there they cost no
// memory, and a body larger than the memory budget is served; without one
// they stay in the temporary folder, counted as memory.
TEST(ServerTest, ATemporaryFolderInMemoryGivesWayToOneOnDisk) {
  auto tmpfs = [](const std::filesystem::path& dir) {
    struct statfs fs;
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  };
  const auto disk = ts::MakeTempDir("spill-disk");
  struct Restore {
    std::filesystem::path dir;
    std::optional<std::string> tmpdir;
    ~Restore() {
      std::filesystem::remove_all(dir);
      if (tmpdir) {
        ::setenv("TMPDIR", tmpdir->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } restore{disk, ::getenv("TMPDIR")
                      ? std::optional<std::string>(::getenv("TMPDIR"))
                      : std::nullopt};
  if (tmpfs(disk) || !tmpfs("/dev/shm"))
    GTEST_SKIP() << "wants a folder on disk and /dev/shm on tmpfs";
  Engine engine;
  engine.Handle("POST", "/parts", countParts, BodyInParts(UINT64_MAX));
  const std::string own = (disk / "bodies").string();
  struct Case {
    std::string name, tmpdir, disk_dir, want_dir;
    std::string want;
  } cases[] = {
      {"temporary folder in memory", "/dev/shm", own, own, "len=16777216"},
      {"and no folder on disk", "/dev/shm", "", "/dev/shm", "HTTP/1.1 503"},
      {"temporary folder on disk", disk.string(), own + "-unused",
       disk.string(), "len=16777216"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::setenv("TMPDIR", tc.tmpdir.c_str(), 1);
    ServerOptions opts;
    opts.max_body_memory = 4 * kMiB;
    opts.body_spill_disk_dir = tc.disk_dir;
    TestServer server(engine, opts);
    EXPECT_EQ(server.server().bounds().spill_dir, tc.want_dir);
    EXPECT_EQ(server.server().bounds().spill_in_memory, tmpfs(tc.want_dir));
    EXPECT_THAT(
        StreamUpload(server.port(), postHead("/parts", 16 * kMiB), 16 * kMiB)
            .answer,
        HasSubstr(tc.want));
  }
  EXPECT_FALSE(std::filesystem::exists(own + "-unused"));
  std::error_code ec;
  EXPECT_EQ(std::filesystem::status(own, ec).permissions(),
            std::filesystem::perms::owner_all);
}

// Small bodies count too: thousands of clients each holding all but the
// last byte of a 64 KiB body hold no more memory than the budget, the
// others' bodies waiting in their files; each is answered once its last
// byte comes.
TEST(ServerLoadTest, ManySmallBodiesStayWithinTheMemoryBudget) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  constexpr int kClients = 1500;
  // Each connection at both ends, and a spill file each once they stall.
  testing_support::RaiseDescriptorLimit(3 * kClients + 512);
  ServerOptions opts;
  opts.max_body_memory = 8 * kMiB;
  opts.body_min_rate = 1024;  // the last bytes may wait a minute
  opts.body_memory_wait = std::chrono::minutes(1);
  TestServer server(limitEngine(), opts);
  ts::ResetPeakMemory();
  const int64_t before = ts::ResidentKiB();
  constexpr size_t kBody = 64 * 1024;
  const std::string held(kBody - 1, 'h');
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(clients.back()->Send(postHead("/held", kBody) + held));
  }
  // Everything sent is taken in, most of it into files.
  EXPECT_TRUE(eventually([&] {
    auto load = server.server().Bodies();
    return load.memory + load.spilled == uint64_t{kClients} * (kBody - 1);
  }));
  // Held all at once they would be 94 MiB.
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{40} << 10);
  for (auto& c : clients) ASSERT_TRUE(c->Send("h"));
  for (auto& c : clients)
    EXPECT_THAT(c->ReadResponse(30'000), HasSubstr("len=65536"));
}

// ---------------------------------------------------------------------------
// Descriptors: connections, long-lived responses and spill files each take
// a share of the limit, and the rest of the process keeps a reserve.

// A server in a process of its own under a descriptor limit (soft and hard,
// as under `prlimit`), which it takes its bounds from; the test's clients,
// in this process, do not count in that limit. The process is this test
// binary started afresh to run the current test alone, which serves once it
// gets here: a fork would carry over what earlier tests of this process left
// (descriptors, and the state of helper threads the child would not have,
// such as a log writer's lock or the deadline timer's).
class LimitedServer {
 public:
  LimitedServer(const Engine& engine, ServerOptions opts, rlim_t limit) {
    if (Started()) serve(engine, opts, limit);
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    const ::testing::TestInfo* test =
        ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {
        "/proc/self/exe", fmt::format("--gtest_filter={}.{}",
                                      test->test_suite_name(), test->name())};
    // Not a shard of the tests: the one test.
    std::vector<std::string> env = {std::string(kChild) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
    }
    auto pointers = [](std::vector<std::string>& v) {
      std::vector<char*> out;
      for (auto& x : v) out.push_back(x.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, up[1], kUp);
    ::posix_spawn_file_actions_adddup2(&actions, down[0], kDown);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kDown + 1);
    // Its own test report would only repeat this one's.
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                       O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(),
                      envp.data()) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(up[1]);
    ::close(down[0]);
    stop_ = down[1];
    size_t told[4] = {};
    if (pid_ > 0 && ::read(up[0], told, sizeof told) == sizeof told) {
      port_ = static_cast<int>(told[0]);
      bounds_ = {
          .connections = told[1], .streams = told[2], .spill_files = told[3]};
    }
    ::close(up[0]);
  }
  ~LimitedServer() {
    ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }  // 0: it did not start
  const Server::Bounds& bounds() const { return bounds_; }
  // Whether this is the started process, running the test up to here.
  static bool Started() { return std::getenv(kChild) != nullptr; }

 private:
  static constexpr char kChild[] = "KESTOV_LIMITED_SERVER";
  // The started process's ends of the two pipes.
  static constexpr int kUp = 3, kDown = 4;

  // In the started process: serves until the test closes its end.
  [[noreturn]] static void serve(const Engine& engine,
                                 const ServerOptions& opts, rlim_t limit) {
    rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
    Server server(engine, opts);
    if (!server.Listen("127.0.0.1", 0)) ::_exit(2);
    const Server::Bounds& b = server.bounds();
    const size_t told[] = {static_cast<size_t>(server.port()), b.connections,
                           b.streams, b.spill_files};
    if (::write(kUp, told, sizeof told) != sizeof told) ::_exit(3);
    std::jthread serving([&server] { (void)server.Serve(); });
    char c;
    while (::read(kDown, &c, 1) > 0) {
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int port_ = 0;
  Server::Bounds bounds_;
};

// The clients in `conns` that have an answer (or were closed) by now.
int answered(const std::vector<std::unique_ptr<RawConn>>& conns) {
  std::vector<pollfd> fds;
  for (auto& c : conns) fds.push_back({c->fd(), POLLIN, 0});
  return ::poll(fds.data(), fds.size(), 0);
}

// Bodies take spill files up to their share: clients that declare large
// bodies, send a little and fall silent are answered 503 with Retry-After
// past the connections' share as they come and past the files' share once
// they stall, so that the descriptors left serve a health check and a
// small POST while the bodies within the share are still held.
TEST(ServerDescriptorTest, BodiesPastTheSpillFilesShareGet503) {
  ServerOptions opts;
  opts.body_timeout = std::chrono::minutes(10);
  LimitedServer server(limitEngine(), opts, 1024);
  ASSERT_NE(server.port(), 0);
  const size_t files = server.bounds().spill_files;
  ASSERT_GT(files, 0u);
  ASSERT_LT(files, server.bounds().connections);
  const int clients = static_cast<int>(server.bounds().connections + 200);
  std::vector<std::unique_ptr<RawConn>> bodies;
  for (int i = 0; i < clients; ++i) {
    bodies.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(bodies.back()->Send(postHead("/held", 20 * kMiB) +
                                    std::string(4096, 'b')));
  }
  const int refused = clients - static_cast<int>(files);
  ASSERT_TRUE(ts::Eventually([&] { return answered(bodies) >= refused; },
                             std::chrono::seconds(60)))
      << answered(bodies) << " of " << refused;
  EXPECT_EQ(answered(bodies), refused);
  testutil::ReadLimit limit;
  int retry = 0;
  std::vector<std::unique_ptr<RawConn>> held;
  for (auto& c : bodies) {
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) {
      held.push_back(std::move(c));
      continue;
    }
    std::string head = c->ReadUntil("\r\n\r\n", limit.Left());
    EXPECT_THAT(head, StartsWith("HTTP/1.1 503"));
    retry += head.find("Retry-After: 1\r\n") != std::string::npos;
    // Its connection closes, giving its place back.
    EXPECT_TRUE(c->WaitClosed(limit.Left()));
  }
  EXPECT_EQ(retry, refused);
  // Asked again after a refusal, as Retry-After says: the refused
  // connections' places come back once they have closed on the server's
  // side too.
  auto served = [&](const std::string& request, std::string_view want) {
    return ts::Eventually([&] {
      std::string got = RawExchange(server.port(), request, 30'000);
      EXPECT_THAT(got, AnyOf(HasSubstr(want), StartsWith("HTTP/1.1 503")));
      return got.find(want) != std::string::npos;
    });
  };
  EXPECT_TRUE(
      served("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "ok"));
  EXPECT_TRUE(served(chunkedPost("/held", "{}"), "len=2"));
  EXPECT_EQ(held.size(), files);
  EXPECT_TRUE(noneAnswered(held));
}

// What this process holds when the server starts, as an earlier test may
// leave it, is none of the server's: here nearly its whole limit's worth of
// descriptors is open (in this process only, as an earlier test's would be).
TEST(ServerDescriptorTest, TheServerTakesNothingOverFromThisProcess) {
  ASSERT_GE(ts::RaiseDescriptorLimit(2048), 2048u);
  std::vector<base::Fd> held;
  for (int i = 0; i < 1000 && !LimitedServer::Started(); ++i) {
    held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.back().valid());
  }
  LimitedServer server(limitEngine(), {}, 1024);
  ASSERT_NE(server.port(), 0);
  // Its connections' share is all there, held at once.
  std::vector<std::unique_ptr<RawConn>> clients;
  for (size_t i = 0; i < server.bounds().connections; ++i) {
    clients.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(clients.back()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  EXPECT_EQ(testutil::HeadsStartingWith(clients, "HTTP/1.1 200"),
            static_cast<int>(clients.size()));
}

// Long-lived responses take at most their share of the connections: past
// it an event stream or a WebSocket is answered 503 with Retry-After and its
// connection closes, short requests are served while every stream of the
// share stays open, and a stream that ends gives its place to the next.
TEST(ServerDescriptorTest, StreamsTakeOnlyTheirShareOfTheConnections) {
  static Engine* engine = [] {
    auto* e = new Engine();
    e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
    e->POST("/read-body", [](RequestContext& c) {
      auto body = c.ReadBody();
      c.String(200, "len=" + std::to_string(body ? body->size() : 0));
    });
    // A stream that nothing is ever sent on, until its client leaves.
    e->GET("/stream", [](RequestContext& c) {
      c.Header("Content-Type", "text/event-stream");
      (void)OpenStream(c, {});
    });
    e->GET("/ws", [](RequestContext& c) { (void)websocket::Upgrade(c, {}); });
    return e;
  }();
  const std::string get_ws =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  LimitedServer server(*engine, {}, 1024);
  ASSERT_NE(server.port(), 0);
  const size_t share = server.bounds().streams;
  ASSERT_GT(share, 0u);
  ASSERT_LT(share, server.bounds().connections);
  const std::string get_stream = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> streams;
  for (size_t i = 0; i < share; ++i) {
    streams.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(streams.back()->Send(get_stream));
  }
  EXPECT_EQ(testutil::HeadsStartingWith(streams, "HTTP/1.1 200"),
            static_cast<int>(share));
  std::vector<std::unique_ptr<RawConn>> more;
  for (int i = 0; i < 20; ++i) {
    more.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(more.back()->Send(i % 2 ? get_stream : get_ws));
  }
  testutil::ReadLimit limit;
  for (auto& c : more) {
    std::string head = c->ReadUntil("\r\n\r\n", limit.Left());
    EXPECT_THAT(
        head, AllOf(StartsWith("HTTP/1.1 503"), HasSubstr("Retry-After: 1\r\n"),
                    HasSubstr("Connection: close\r\n")));
    // Its place goes back with it.
    EXPECT_TRUE(c->WaitClosed(limit.Left()));
  }
  EXPECT_THAT(RawExchange(server.port(),
                          "GET /ok HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n",
                          30'000),
              StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(
      RawExchange(server.port(), chunkedPost("/read-body", "{}"), 30'000),
      HasSubstr("len=2"));
  // All the while, every stream of the share is open.
  EXPECT_TRUE(noneAnswered(streams));
  streams.pop_back();
  std::vector<std::unique_ptr<RawConn>> next;
  EXPECT_TRUE(ts::Eventually([&] {
    next.push_back(std::make_unique<RawConn>(server.port()));
    return next.back()->Send(get_ws) && next.back()
                                            ->ReadUntil("\r\n\r\n", 30'000)
                                            .starts_with("HTTP/1.1 101");
  }));
}

// Without threads for its event loops the server does not serve: Serve says
// why, and the server is destroyed cleanly, instead of the process ending.
TEST(ServerStartTest, WithoutThreadsServeSaysWhy) {
  testing_support::cgroup::PidsGroup group;
  if (!group.ok()) GTEST_SKIP() << group.why();
  for (int spare : {0, 1, 2, 3}) {
    int code = testing_support::cgroup::RunInGroup(
        group, [spare](testing_support::cgroup::PidsGroup& g) {
          Engine engine;
          ServerOptions opts;
          opts.threads = 2;
          auto server = std::make_unique<Server>(engine, opts);
          if (!server->Listen("127.0.0.1", 0)) return 10;
          if (!g.SetMax(g.Current() + spare)) return 11;
          auto st = server->Serve();
          if (st) return 12;
          if (st.error().Is(kServerClosed)) return 13;
          if (st.error().message().find(": start thread: ") ==
              std::string::npos) {
            std::fprintf(stderr, "%s\n", st.error().message().c_str());
            return 14;
          }
          server.reset();
          return 0;
        });
    EXPECT_EQ(code, 0) << spare << " spare threads";
  }
}

}  // namespace
}  // namespace halvorn::apis::webservice
