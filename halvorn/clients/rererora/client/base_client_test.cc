/*
 * Runs BaseClient against a local TestServer and checks both ends: what the server recorded and
 * what the caller got back. A test sets the fixture's `reply` to script the answer, makes a call,
 * then reads LastRequest or the request and connection counts. The URL tests need no server, as
 * they look at built strings only. The last tests hold calls open on the server and use a
 * cancelled context to end them, so the order of waiting, cancelling and joining threads matters
 * there.
 */
#include "halvorn/clients/rererora/client/base_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/curl/peer_gate.h"
#include "halvorn/clients/rererora/client/testserver/test_server.h"
#include "testing/main/eventually.h"

namespace halvorn::clients::rererora::client {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::RecordedRequest;
using testing::TestServer;

// The device id holds a "|", which has to reach the server unescaped: header values lose control
// characters but are not percent-encoded, unlike the directory.
Config TestConfig(const std::string& url, std::string dir = "") {
  Config c;
  c.BaseURL = url;
  c.Directory = std::move(dir);
  c.DeviceID = [] { return base::Result<std::string>("1|linux.dev"); };
  return c;
}

TEST(BaseClientURLTest, BaseURLAndQueryEncoding) {
  EXPECT_EQ(BaseClient().BuildURL("/x"), "http://127.0.0.1:4096/x");
  // Both trailing slashes go, not just one; the case after it shows that a path prefix such as
  // "/api" survives.
  EXPECT_EQ(BaseClient(TestConfig("http://h:1//")).BuildURL("/x"),
            "http://h:1/x");
  EXPECT_EQ(BaseClient(TestConfig("http://h:1/api/")).BuildURL("/x", {}),
            "http://h:1/api/x");

  BaseClient c(TestConfig("http://h:1"));
  // Keys come out sorted, so "a" leads although "b" was given first, while the values of "b" keep
  // their order. The space becomes "+", and the two bytes of the accented letter are escaped one
  // by one.
  EXPECT_EQ(c.BuildURL("/s", {{"b", {"x y", "1"}}, {"a", {"\xC3\xA9/&=~"}}}),
            "http://h:1/s?a=%C3%A9%2F%26%3D~&b=x+y&b=1");
  EXPECT_EQ(c.BuildURL("/s", {{"directory", {"C:\\Users\\A B"}}}),
            "http://h:1/s?directory=C%3A%5CUsers%5CA+B");
  // A key without values adds no pair, but the map is not empty, so the "?" is still written.
  EXPECT_EQ(c.BuildURL("/s", {{"k", {}}}), "http://h:1/s?");
}

// In the third case the value of "a" is itself "{b}". It must come out as "%7Bb%7D" and not be
// filled with "x", which a replacement run once per parameter could do. The last case pins which
// punctuation a path segment keeps: ";" and "," are escaped, "$&+:=@" are not.
TEST(BaseClientURLTest, PathReplaceEscapesValuesAndKeepsUnknownPlaceholders) {
  const struct {
    std::string tmpl;
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {"/session/{id}/message/{messageID}",
       {{"id", "a/b"}},
       "/session/a%2Fb/message/{messageID}"},
      {"/session/{id}/message/{messageID}",
       {{"id", "s1"}, {"messageID", "m 1?"}},
       "/session/s1/message/m%201%3F"},
      {"/p/{a}/{b}", {{"a", "{b}"}, {"b", "x"}}, "/p/%7Bb%7D/x"},
      {"/p/{id}{id}", {{"id", "$&+:=@;,"}}, "/p/$&+:=@%3B%2C$&+:=@%3B%2C"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BaseClient::PathReplace(c.tmpl, c.params), c.want);
}

class BaseClientTest : public ::testing::Test {
 protected:
  // Replies {"ok":true} unless a test sets `reply`.
  std::function<void(const RecordedRequest&, Conn&)> reply =
      [](const RecordedRequest&, Conn& c) { c.Reply(200, R"({"ok":true})"); };
  // Declared after `reply` and so destroyed before it, since the handler reads `reply` through
  // `this`. Looking it up at each request is what lets a test swap the answer after the server has
  // started.
  TestServer server{[this](const RecordedRequest& r, Conn& c) { reply(r, c); }};
};

TEST_F(BaseClientTest, SendsIdentityHeadersBodyAndDirectory) {
  Config config = TestConfig(server.URL(), "  C:\\Users\\A B  ");
  config.AccountID = "acct-1";
  BaseClient c(config);
  base::Json out;
  base::Json body = {{"text", "hi"}};
  ASSERT_TRUE(c.Post(base::Context::Background(), "/session", {}, body, out));
  EXPECT_EQ(out, base::Json({{"ok", true}}));

  RecordedRequest r = server.LastRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/session");
  EXPECT_EQ(r.body, R"({"text":"hi"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Trimmed, then escaped as a path segment: the colon stays, a backslash becomes %5C and the
  // space %20, where the query encoding would give "+".
  EXPECT_EQ(r.Header("x-rererora-directory"), "C:%5CUsers%5CA%20B");
  EXPECT_EQ(r.Header("X-Kestov-Device-Id"), "1|linux.dev");
  EXPECT_EQ(r.Header("X-Kestov-Account-Id"), "acct-1");
  // libcurl can add "Expect: 100-continue" to an upload on its own; none may show up here.
  EXPECT_FALSE(r.HasHeader("Expect"));
}

TEST_F(BaseClientTest, DirectoryResolution) {
  const struct {
    std::string default_dir;
    Query query;
    std::string want;  // "" = no header
  } cases[] = {
      {"/work/default", {{"directory", {"  "}}}, "%2Fwork%2Fdefault"},
      {"/work/default", {{"directory", {" /q/dir ", "/second"}}}, "%2Fq%2Fdir"},
      {"", {}, ""},
      {"   ", {{"workspace", {"w"}}}, ""},
  };
  for (const auto& tc : cases) {
    BaseClient c(TestConfig(server.URL(), tc.default_dir));
    ASSERT_TRUE(c.Get(base::Context::Background(), "/x", tc.query));
    RecordedRequest r = server.LastRequest();
    EXPECT_EQ(r.Header("x-rererora-directory"), tc.want) << tc.default_dir;
    // The comparison above cannot tell a missing header from an empty one, so presence is checked
    // apart.
    EXPECT_EQ(r.HasHeader("x-rererora-directory"), !tc.want.empty());
    EXPECT_FALSE(r.HasHeader("X-Kestov-Account-Id"));
    // A GET carries no body at all, and the type header goes with the body.
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(BaseClientTest, ExtraHeadersReplaceAndControlCharactersAreStripped) {
  Config cfg = TestConfig(server.URL());
  cfg.AccountID = "configured";
  cfg.DeviceID = [] {
    return base::Result<std::string>("dev\r\nX-Injected: 1");
  };
  BaseClient c(cfg);
  // The lower-case name must still hit the header already set from the config, so header names
  // have to compare without regard to case.
  HeaderMap extra = {{"x-kestov-account-id", "override"},
                     {"X-Kestov-Session-Title", "title\nSet-Cookie: a=b\x01"}};
  ASSERT_TRUE(c.PostWithHeaders(base::Context::Background(), "/p", {},
                                JsonText{"{}"}, extra));
  RecordedRequest r = server.LastRequest();
  EXPECT_EQ(r.Header("X-Kestov-Account-Id"), "override");
  // Exactly one value: the extra header replaces the configured one and is not added beside it.
  EXPECT_EQ(r.headers.at("x-kestov-account-id").size(), 1u);
  // Only the CR and LF are dropped; the text behind them joins the value, so it cannot start a
  // header line of its own.
  EXPECT_EQ(r.Header("X-Kestov-Device-Id"), "devX-Injected: 1");
  EXPECT_EQ(r.Header("X-Kestov-Session-Title"), "titleSet-Cookie: a=b");
  EXPECT_FALSE(r.HasHeader("X-Injected"));
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));

  // A failing device id leaves the header out.
  cfg.DeviceID = [] { return base::Result<std::string>(base::Fail("no id")); };
  ASSERT_TRUE(BaseClient(cfg).Get(base::Context::Background(), "/p", {}));
  EXPECT_FALSE(server.LastRequest().HasHeader("X-Kestov-Device-Id"));
}

TEST_F(BaseClientTest, BuildFailuresSendNothing) {
  BaseClient c(TestConfig(server.URL()));
  auto ctx = base::Context::Background();

  // JSON has no form for NaN, so encoding fails before a request is built.
  auto st = c.Post(ctx, "/p", {}, std::nan(""));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("marshal request body: "))
      << st.error().message();

  // Each of the next calls breaks another check in BuildRequest: the method token, then the URL's
  // host, then an extra header's name.
  EXPECT_FALSE(c.NewRequest(ctx, "BAD METHOD", "/p", {}));
  EXPECT_FALSE(BaseClient(TestConfig("http://bad host:1")).Get(ctx, "/p", {}));
  HeaderMap bad = {{"Bad Name", "v"}};
  EXPECT_FALSE(c.NewRequestWithHeaders(ctx, "GET", "/p", {}, &bad));
  // Shows that the failures above came from building and not from a refusal by the server.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(BaseClientTest, StatusMapping) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" = success
    std::string kind;  // "bad", "notfound", "rererora" or "" (plain text)
  };
  // The 400 rows walk through the choice of message: "error" is trimmed and beats "message", which
  // beats nothing at all, where "bad request" stands in. Bodies that do not fit the error type,
  // such as "errors" as a string or a code of 1.5, fall back to the quoted text.
  const Case cases[] = {
      {200, R"({"a":1})", "", ""},
      {204, "", "", ""},
      {200, "", "unexpected end of JSON input", ""},
      {200, R"({"a":)", "*", ""},
      {400, R"({"success":true,"error":"x"})",
       R"(bad request (400): {"success":true,"error":"x"})", ""},
      {400, "not json", "bad request (400): not json", ""},
      {400, R"({"error":"  word  ","message":"m"})", "word", "bad"},
      {400, R"({"message":"  m "})", "m", "bad"},
      {400, R"({"data":{"message":" msg"}})", " msg", "bad"},
      {400, R"({"errors":[]})", "bad request", "bad"},
      {400, "null", "bad request", "bad"},
      {400, R"({"errors":[{"b":"x","a":1},{"c":1000000,"d":[true,null]}]})",
       "bad request: [map[a:1 b:x] map[c:1e+06 d:[true <nil>]]]", "bad"},
      {400, R"({"errors":"oops"})", R"(bad request (400): {"errors":"oops"})",
       ""},
      {404, R"({"name":"NotFoundError","data":{"message":"session s"}})",
       "not found: session s", "notfound"},
      {404, R"({"name":"Other"})", R"(not found (404): {"name":"Other"})", ""},
      {404, "", "not found (404): ", ""},
      {500, R"({"code":5,"error":"boom"})", "boom", "rererora"},
      {409, R"({"error":"conflict"})", "conflict", "rererora"},
      {500, R"({"code":1.5,"error":"x"})",
       R"(unexpected status 500: {"code":1.5,"error":"x"})", ""},
      {502, "", "unexpected status 502: ", ""},
      {302, "", "unexpected status 302: ", ""},
      // A huge reply leaves only its start in the error text.
      {502, std::string(100000, 'x'),
       "unexpected status 502: " + std::string(512, 'x') + "...", ""},
  };
  for (const Case& tc : cases) {
    reply = [&](const RecordedRequest&, Conn& c) {
      std::map<std::string, std::string> h;
      if (tc.status == 302) h["Location"] = server.URL() + "/elsewhere";
      c.Reply(tc.status, tc.body, "application/json", h);
    };
    BaseClient c(TestConfig(server.URL()));
    // A marker value: a 204 must leave the caller's object as it was, while a 200 is decoded into
    // it.
    base::Json out = "untouched";
    auto st = c.Get(base::Context::Background(), "/x", {}, out);
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.body.substr(0, 100));
    if (tc.want.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      if (tc.status == 204) {
        EXPECT_EQ(out, "untouched");
      }
      continue;
    }
    ASSERT_FALSE(st);
    // "*" asks for an error but leaves its text open.
    if (tc.want != "*") {
      EXPECT_EQ(st.error().message(), tc.want);
    }
    // Wrapped once more to show that callers can still find the typed error beneath added context.
    // The three checks together also make sure that no error answers to a second type.
    base::Error wrapped = base::Wrap(st.error(), "outer");
    EXPECT_EQ(wrapped.As<BadRequestError>() != nullptr, tc.kind == "bad");
    EXPECT_EQ(wrapped.As<NotFoundError>() != nullptr, tc.kind == "notfound");
    EXPECT_EQ(wrapped.As<RereroraError>() != nullptr, tc.kind == "rererora");
    // Narrowed to 500 because the 409 row has no code in its body; the one row left carries code
    // 5.
    if (tc.kind == "rererora" && tc.status == 500) {
      EXPECT_EQ(wrapped.As<RereroraError>()->Code, 5);
    }
  }
  // Redirects are reported, never followed.
  EXPECT_EQ(server.LastRequest().target, "/x");
}

TEST_F(BaseClientTest, NoResultTargetIgnoresTheBody) {
  reply = [](const RecordedRequest&, Conn& c) {
    c.Reply(200, "not json at all");
  };
  BaseClient c(TestConfig(server.URL()));
  EXPECT_TRUE(c.Post(base::Context::Background(), "/p", {}, NoBody{}));
  // A POST without a body still announces a length of zero.
  EXPECT_EQ(server.LastRequest().Header("Content-Length"), "0");
  // The same reply with a real target: now the body is decoded, and text that is not JSON makes
  // the call fail.
  bool flag = true;
  auto st = c.Post(base::Context::Background(), "/p", {}, NoBody{}, flag);
  EXPECT_FALSE(st);
}

TEST_F(BaseClientTest, RawRepliesKeepStatusTypeAndBody) {
  reply = [](const RecordedRequest&, Conn& c) {
    c.Reply(500, "<oops>", "text/html");
  };
  BaseClient c(TestConfig(server.URL()));
  auto raw = c.PostRaw(base::Context::Background(),
                       "/identities/feishu/register", {}, base::Json::object());
  // A 500 counts as success for the raw call, so the status is checked as data below.
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->StatusCode, 500);
  EXPECT_EQ(raw->ContentType, "text/html");
  EXPECT_EQ(raw->Body, "<oops>");
  EXPECT_EQ(server.LastRequest().body, "{}");
}

TEST_F(BaseClientTest, ConnectionsAreReusedAndEnvironmentProxiesIgnored) {
  // Nothing listens on this port, so a request that did go by way of the proxy variables would
  // fail.
  uint16_t dead = testing::RefusingPort();
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  for (const char* var :
       {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(var, proxy.c_str(), 1);
  }
  Config cfg = TestConfig(server.URL());
  // Created while the variables are set, so that a client reading them at construction would be
  // caught too.
  cfg.HTTPClient = std::make_shared<HttpClient>();
  // An empty id is treated like a missing one; the last check of the test relies on it.
  cfg.DeviceID = [] { return base::Result<std::string>(""); };
  BaseClient c(cfg);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(c.Get(base::Context::Background(), "/x", {}));
  }
  for (const char* var :
       {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(var);
  }
  EXPECT_EQ(server.RequestCount(), 3u);
  // Three requests over one connection: the second and third must reuse the first one's.
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_FALSE(server.LastRequest().HasHeader("X-Kestov-Device-Id"));
}

TEST_F(BaseClientTest, TransportFailures) {
  auto ctx = base::Context::Background();
  // Refused.
  uint16_t dead = testing::RefusingPort();
  BaseClient refused(TestConfig("http://127.0.0.1:" + std::to_string(dead)));
  auto st = refused.Get(ctx, "/x", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "http request failed: Get \"http://127.0.0.1:" + std::to_string(dead) +
      "/x\": "))
      << st.error().message();
  const NetError* net = st.error().As<NetError>();
  // Ends the test on null, as the next line reads through the pointer.
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->sys_errno, ECONNREFUSED);

  // A body cut short.
  reply = [](const RecordedRequest&, Conn& c) {
    // Promises 100 bytes and sends 5 before closing. The head has arrived by then, so the error
    // must take the "read response body" prefix and not "http request failed".
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
    c.CloseAfter();
  };
  base::Json out;
  st = BaseClient(TestConfig(server.URL())).Get(ctx, "/x", {}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read response body: unexpected EOF");
}

TEST_F(BaseClientTest, CancellingTheContextInterruptsAWaitingRequest) {
  // The server answers nothing until the client leaves: only the caller's
  // cancel or deadline ends the call (else the server gives up after a
  // minute, and the call fails otherwise). The counts are shared with the
  // server's thread, which may outlive this body.
  auto left = std::make_shared<std::atomic<int>>(0);
  // Counts handlers that waited the whole minute, which would mean that the client had not left in
  // time.
  auto gave_up = std::make_shared<std::atomic<int>>(0);
  reply = [left, gave_up](const RecordedRequest&, Conn& c) {
    if (c.WaitPeerClosed(60s)) {
      ++*left;
    } else {
      ++*gave_up;
      c.CloseAfter();
    }
  };
  BaseClient c(TestConfig(server.URL()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Waits for the request to arrive, so that the cancel strikes a call under way and not one still
  // being built. It cancels even if that wait runs out, so the call below cannot hang on it.
  std::jthread canceller([&, cancel = cancel] {
    (void)testing_support::Eventually(
        [&] { return server.RequestCount() == 1; });
    cancel();
  });
  auto st = c.Get(ctx, "/slow", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_EQ(st.error().message(), "http request failed: Get \"" + server.URL() +
                                      "/slow\": context canceled");
  // Returned while the server still held the call, which then saw the
  // client go.
  EXPECT_EQ(gave_up->load(), 0);
  EXPECT_TRUE(testing_support::Eventually([&] { return *left == 1; }));

  auto [dctx, dcancel] =
      base::Context::WithTimeout(base::Context::Background(), 50ms);
  st = c.Get(dctx, "/slow", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded));
  EXPECT_EQ(gave_up->load(), 0);
  // (The deadline may pass before the request is even sent.)
  EXPECT_TRUE(testing_support::Eventually([&] {
    // Compared with the request count and not with 2: if the 50 ms pass before sending, both stay
    // at 1, otherwise both reach 2.
    return static_cast<size_t>(left->load()) == server.RequestCount();
  }));
}

// A peer that stops answering gathers a bounded number of waiting calls:
// further ones fail at once, other peers are not affected, and a call whose
// answer has begun (an event stream) no longer counts.
TEST_F(BaseClientTest, CallsWaitingOnOnePeerAreBounded) {
  auto hanging = std::make_shared<std::atomic<int>>(0);
  reply = [hanging](const RecordedRequest& r, Conn& c) {
    if (r.target == "/stream") {
      c.StartStream();
      c.WaitPeerClosed(300s);
    } else if (r.target == "/hang") {
      // Up while a handler holds its call and down once the client has left, so the value is the
      // number of calls hanging now.
      ++*hanging;
      c.WaitPeerClosed(300s);
      --*hanging;
    } else {
      c.Reply(200, R"({"ok":true})");
    }
  };
  Config cfg = TestConfig(server.URL());
  // A gate of its own with two places, so two hanging calls are enough to fill it.
  cfg.HTTPClient = std::make_shared<HttpClient>(
      HttpClient::Options{.peer_gate = std::make_shared<base::curl::PeerGate>(
                              base::curl::PeerGate::Bounds{.per_peer = 2})});
  BaseClient c(cfg);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::jthread> calls;
  // Declared after `calls` and so destroyed first: it cancels before the jthreads are joined.
  // Without it, a failed ASSERT would return into joins on calls that the server may hold for 300
  // seconds.
  struct CancelAtEnd {
    base::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{cancel};

  // Two streams under way take no place.
  struct Sink : ResponseHandler {
    // A pointer to a shared counter, because each thread has its own Sink while the test waits for
    // both.
    std::atomic<int>* heads;
    bool OnResponse(int, const Header&) override {
      ++*heads;
      return true;
    }
    bool OnBody(std::string_view) override { return true; }
  };
  std::atomic<int> heads{0};
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&, ctx = ctx] {
      auto req = c.NewRequest(ctx, "GET", "/stream", {});
      Sink sink;
      sink.heads = &heads;
      if (req) (void)c.HTTPClient()->Stream(*req, sink);
    });
  }
  (void)testing_support::Eventually([&] { return heads.load() >= 2; });
  // Both heads must be in before the hanging calls start; a stream still waiting for its head
  // would take one of the two places.
  ASSERT_EQ(heads.load(), 2);
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&, ctx = ctx] { (void)c.Get(ctx, "/hang", {}); });
  }
  (void)testing_support::Eventually([&] { return server.RequestCount() >= 4; });
  // Two streams and two hanging calls; had the streams kept their places, the latter two would
  // have been refused unsent.
  ASSERT_EQ(server.RequestCount(), 4u);

  // A request may be counted before its handler has run, so this waits for the handlers
  // themselves.
  ASSERT_TRUE(testing_support::Eventually([&] { return *hanging == 2; }));
  // Uses the background context, so the refusal cannot be put down to the cancel.
  auto st = c.Get(base::Context::Background(), "/fast", {});
  ASSERT_FALSE(st);
  // Refused while both hung calls still wait: not queued behind them.
  EXPECT_EQ(hanging->load(), 2);
  EXPECT_TRUE(st.error().Is(base::curl::kPeerBusy));
  EXPECT_EQ(st.error().message(),
            "http request failed: Get \"" + server.URL() +
                "/fast\": 2 calls already wait for an answer of " +
                server.URL());
  // Still 4: the refused call did not reach the server.
  EXPECT_EQ(server.RequestCount(), 4u);

  // Another peer is called as ever.
  TestServer other(
      [](const RecordedRequest&, Conn& c) { c.Reply(200, R"({"ok":true})"); });
  // Same HttpClient and same gate, only another address, which shows that places are counted per
  // peer.
  cfg.BaseURL = other.URL();
  EXPECT_TRUE(BaseClient(cfg).Get(base::Context::Background(), "/x", {}));

  // Calls that end give their places back.
  cancel();
  // Joins the threads, so the cancelled calls have returned before the next one asks for a place.
  calls.clear();
  EXPECT_TRUE(c.Get(base::Context::Background(), "/fast", {}));
}

}  // namespace
}  // namespace halvorn::clients::rererora::client
