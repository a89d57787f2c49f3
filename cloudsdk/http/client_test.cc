/*
 * Runs Execute end to end against servers on the loopback interface and checks both sides of an
 * exchange: what the caller gets back and what the server recorded. A typical test scripts a
 * handler, builds a Request with Make, executes it and drains the answer with ReadBody. Draining
 * matters, because a connection goes back to its client's pool only once its body is finished, and
 * several tests count connections. SdkStallTest supplies a server that falls silent, so that
 * deadlines, cancellation and the peer gate can be seen to end a call from the client's side. A
 * small TLS listener covers certificate verification, and the last tests cover the shared client,
 * the merging of configurations and the byte hooks.
 */
#include "cloudsdk/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "base/curl/peer_gate.h"
#include "cloudsdk/testutil/loopback_server.h"
#include "testing/main/eventually.h"

namespace cloudsdk::http {
namespace {

using namespace std::chrono_literals;
using testutil::Conn;
using testutil::ForwardProxy;
using testutil::LoopbackServer;
using testutil::ReceivedRequest;

// Compresses the whole input with a single deflate call, which works only because the output
// buffer is sized for the worst case beforehand.
std::string Gzip(std::string_view in) {
  z_stream z{};
  // Window bits of 31 are 15, the largest window, plus 16, which makes zlib write a gzip header
  // and trailer instead of its own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8,
               Z_DEFAULT_STRATEGY);
  // compressBound assumes the shorter zlib wrapper, so 64 spare bytes leave room for the gzip one.
  // With too little room, Z_FINISH would stop before the end of the stream.
  std::string out(compressBound(uLong(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case; total_out is the number of bytes really produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// User plus system time of the calling thread alone. RUSAGE_THREAD leaves out the server's
// threads, which would otherwise blur the check that a waiting reader sleeps.
std::chrono::microseconds ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Reads to the end and then closes, also when the read failed, since whoever reads a body has to
// close it. The response must carry a body: the pointer is dereferenced unchecked.
base::Result<std::string> ReadBody(const Response& r) {
  auto body = r.Body();
  auto all = util::ReadAll(*body);
  (void)util::CloseIfCloser(body.get());
  return all;
}

// Without a client the request gets a new exclusive one, and so an empty pool. Tests that count
// connections or idle slots pass their own client to keep one pool across calls.
Request Make(const std::string& url, std::string uri,
             std::string method = "GET",
             std::shared_ptr<HTTPClient> client = nullptr) {
  Request r;
  r.SetEndpoint(url);
  r.SetUri(std::move(uri));
  r.SetMethod(std::move(method));
  r.SetHTTPClient(client ? client : InitExclusiveHTTPClient({}));
  return r;
}

TEST(SdkExecuteTest, SendsRequestAsGivenAndReadsAnswer) {
  LoopbackServer server([](const ReceivedRequest& req, Conn& c) {
    c.Reply(
        200, "hello",
        {{"x-nimbra-request-id", "rid-1"}, {"X-Multi", "a"}, {"X-Multi", "b"}});
  });
  Request r = Make(server.Url(), "/p q/r!");
  // Covers escaping of both name and value; the next parameter covers an empty value, which goes
  // out as a bare name with no equals sign.
  r.SetParam("a b", "c/d");
  r.SetParam("bare", "");
  r.SetHeader("x-nimbra-date", "2024-01-02T03:04:05Z");
  r.SetHeader("X-Odd-CASE", "v");
  r.SetHeader("Empty-Value", "");
  // The Host sent comes from the endpoint, so this value must not reach the server.
  r.SetHeader("Host", "ignored.example");
  r.SetHeader("User-Agent", "sdk-test");

  auto resp = Execute(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(resp->StatusText(), "200 OK");
  EXPECT_EQ(resp->Protocol(), "HTTP/1.1");
  EXPECT_EQ(resp->GetHeader("X-NIMBRA-REQUEST-ID"), "rid-1");
  EXPECT_EQ(resp->GetHeaders().at("X-Nimbra-Request-Id"), "rid-1");
  // The map holds one value per name, and for a repeated header that is the first to arrive, here
  // a and not b.
  EXPECT_EQ(resp->GetHeaders().at("X-Multi"), "a");
  EXPECT_EQ(resp->ContentLength(), 5);
  EXPECT_EQ(ReadBody(*resp).value(), "hello");

  auto got = server.Requests().at(0);
  EXPECT_EQ(got.method, "GET");
  // Path and query are escaped differently: the slash of the path stays, while the one in the
  // value c/d becomes %2F. The exclamation mark is escaped as well, as %21.
  EXPECT_EQ(got.target, "/p%20q/r%21?a%20b=c%2Fd&bare");
  EXPECT_EQ(got.Header("Host"), server.Endpoint());
  EXPECT_EQ(got.Header("User-Agent"), "sdk-test");
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
  // curl sends an Accept header by default, so its absence shows that the default was suppressed.
  EXPECT_FALSE(got.HasHeader("Accept"));
  EXPECT_FALSE(got.HasHeader("Expect"));
  // curl drops a header given as a name and colon with nothing after it, so an empty value needs
  // special handling to be sent at all.
  EXPECT_TRUE(got.HasHeader("Empty-Value"));
  // Names go out exactly as spelled.
  bool odd = false, date = false;
  for (auto& [k, v] : got.headers) {
    odd |= k == "X-Odd-CASE" && v == "v";
    date |= k == "x-nimbra-date";
  }
  EXPECT_TRUE(odd && date);
}

// The declared length, not the stream, decides the framing. Ten bytes with length 4 send 0123,
// length 0 sends nothing even from a full stream, and -1 means unknown and switches to chunked
// encoding without a Content-Length.
TEST(SdkExecuteTest, BodyFraming) {
  LoopbackServer server(
      [](const ReceivedRequest&, Conn& c) { c.Reply(200, ""); });
  struct Case {
    std::string method;
    std::string data;
    int64_t length;
    std::string want_body;
    std::string want_length;  // "" = absent
    bool want_chunked;
  } cases[] = {
      {"PUT", "0123456789", 10, "0123456789", "10", false},
      {"POST", "0123456789", 4, "0123", "4", false},
      {"POST", "streamed body", -1, "streamed body", "", true},
      {"POST", "ignored", 0, "", "0", false},
      {"PUT", "", 0, "", "0", false},
      {"DELETE", "abc", 3, "abc", "3", false},
  };
  auto client = InitExclusiveHTTPClient({});
  // The cases run one after another with one request each, so case i is entry i of the server's
  // record.
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    Request r = Make(server.Url(), "/b", c.method, client);
    r.SetBody(std::make_shared<util::StringStream>(c.data));
    r.SetLength(c.length);
    // A conflicting value from the caller must not go out beside the computed one: two different
    // lengths would leave the server unsure where the body ends.
    r.SetHeader("Content-Length", "999");  // the declared length decides
    auto resp = Execute(r);
    ASSERT_TRUE(resp) << c.method << " " << resp.error().message();
    ASSERT_TRUE(ReadBody(*resp));
    auto got = server.Requests().at(i);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.want_body) << i;
    EXPECT_EQ(got.Header("Content-Length"), c.want_length) << i;
    EXPECT_EQ(got.chunked, c.want_chunked) << i;
    EXPECT_FALSE(got.HasHeader("Content-Type")) << i;  // curl adds none
  }
}

// The stream ends after 5 of 50 promised bytes. The server would wait for the other 45, so the
// call has to fail on the client's side, with an error that gives both numbers.
TEST(SdkExecuteTest, BodyShorterThanDeclaredLengthFails) {
  LoopbackServer server(
      [](const ReceivedRequest&, Conn& c) { c.Reply(200, ""); });
  Request r = Make(server.Url(), "/b", "PUT");
  r.SetBody(std::make_shared<util::StringStream>("short"));
  r.SetLength(50);
  auto resp = Execute(r);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("ContentLength=50 with Body length 5"),
            std::string::npos)
      << resp.error().message();
  EXPECT_NE(resp.error().As<TransportError>(), nullptr);
}

TEST(SdkExecuteTest, ConnectionsArePooledAndDroppedAfterFailedWrites) {
  LoopbackServer server([](const ReceivedRequest& req, Conn& c) {
    c.Reply(req.target == "/deny" ? 403 : 200, "x");
  });
  auto client = InitExclusiveHTTPClient({});
  for (int i = 0; i < 3; ++i) {
    auto resp = Execute(Make(server.Url(), "/ok", "GET", client));
    ASSERT_TRUE(resp);
    ASSERT_TRUE(ReadBody(*resp));
  }
  // Each body was read to its end before the next call, so all three requests could travel over
  // the same connection.
  EXPECT_EQ(server.Connections(), 1);

  // Two exchanges at once leave two idle connections behind.
  auto a = Execute(Make(server.Url(), "/ok", "GET", client));
  // The first answer is still unread here, so its connection is busy and this call has to open a
  // second one.
  auto b = Execute(Make(server.Url(), "/ok", "GET", client));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(ReadBody(*a) && ReadBody(*b));
  EXPECT_EQ(client->Transport()->IdleConnections(), 2u);

  // A 403 to a GET leaves the other idle connection alone ...
  auto get = Execute(Make(server.Url(), "/deny", "GET", client));
  ASSERT_TRUE(get);
  // Counted while the answer's body is still unread, so its own connection is out of the pool: two
  // idle minus the one in use leaves one.
  EXPECT_EQ(client->Transport()->IdleConnections(), 1u);
  ASSERT_TRUE(ReadBody(*get));
  // ... a 403 to a POST drops it; the answer still comes back.
  auto post = Execute(Make(server.Url(), "/deny", "POST", client));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->StatusCode(), 403);
  // Again counted before the body is read. The connection in use is not in the pool, so zero means
  // that the other idle one was dropped.
  EXPECT_EQ(client->Transport()->IdleConnections(), 0u);
  ASSERT_TRUE(ReadBody(*post));
}

// Eight threads make 25 calls each, 200 in all, and each call must get back its own text. A
// mixed-up connection or buffer would show as a mismatch.
TEST(SdkExecuteTest, ManyThreadsShareOneClient) {
  LoopbackServer server(
      [](const ReceivedRequest& req, Conn& c) { c.Reply(200, req.body); });
  auto client = InitExclusiveHTTPClient({});
  std::atomic<int> ok{0};
  {
    // The inner scope joins the threads when the vector is destroyed, so the totals below are read
    // after the last call has ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          std::string text = fmt::format("t{}-{}", t, i);
          Request r = Make(server.Url(), "/echo", "PUT", client);
          r.SetBody(std::make_shared<util::StringStream>(text));
          r.SetLength(int64_t(text.size()));
          auto resp = Execute(r);
          // A failed body read becomes an empty string, which never equals the text, so it counts
          // as a miss.
          if (resp && ReadBody(*resp).value_or("") == text) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 200);
  // A thread has at most one exchange open at a time and drains it before the next, so eight
  // connections are enough if the pool reuses them.
  EXPECT_LE(server.Connections(), 8);
}

TEST(SdkExecuteTest, KeepAlivesCanBeDisabled) {
  LoopbackServer server(
      [](const ReceivedRequest&, Conn& c) { c.Reply(200, "x"); });
  ClientConfig cfg;
  cfg.DisableKeepAlives = true;
  auto client = InitExclusiveHTTPClient(cfg);
  for (int i = 0; i < 2; ++i) {
    auto resp = Execute(Make(server.Url(), "/", "GET", client));
    ASSERT_TRUE(resp && ReadBody(*resp));
  }
  // The second call had to connect anew although the first answer was fully read.
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(client->Transport()->IdleConnections(), 0u);
}

TEST(SdkExecuteTest, RedirectsFollowedUnlessDisabled) {
  LoopbackServer server([](const ReceivedRequest& req, Conn& c) {
    if (req.target == "/from") {
      c.Reply(302, "moved", {{"Location", "/to"}});
    } else {
      c.Reply(200, "arrived:" + req.method);
    }
  });
  auto follow = Execute(Make(server.Url(), "/from"));
  ASSERT_TRUE(follow) << follow.error().message();
  EXPECT_EQ(follow->StatusCode(), 200);
  EXPECT_EQ(ReadBody(*follow).value(), "arrived:GET");

  ClientConfig cfg;
  cfg.RedirectDisabled = true;
  auto stay =
      Execute(Make(server.Url(), "/from", "GET", InitExclusiveHTTPClient(cfg)));
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->StatusCode(), 302);
  EXPECT_EQ(stay->GetHeader("location"), "/to");
  // With redirects off the 302 is an ordinary answer, so its own body reaches the caller.
  EXPECT_EQ(ReadBody(*stay).value(), "moved");
}

TEST(SdkExecuteTest, GzipAnswersAreDecoded) {
  std::string text(200000, 'z');
  LoopbackServer server([&](const ReceivedRequest& req, Conn& c) {
    // Compresses only when the client offered exactly gzip, so the body that comes back also tells
    // which header was sent.
    if (req.Header("Accept-Encoding") == "gzip") {
      c.Reply(200, Gzip(text), {{"Content-Encoding", "gzip"}});
    } else {
      c.Reply(200, "plain");
    }
  });
  auto resp = Execute(Make(server.Url(), "/"));
  ASSERT_TRUE(resp);
  // The received length counts compressed bytes. The caller reads decoded ones, so the length
  // becomes unknown and the two headers describing the compressed form are removed.
  EXPECT_EQ(resp->ContentLength(), -1);
  EXPECT_EQ(resp->GetHeader("Content-Encoding"), "");
  EXPECT_EQ(resp->GetHeader("Content-Length"), "");
  EXPECT_EQ(ReadBody(*resp).value(), text);

  // A caller's own Accept-Encoding (or a HEAD) means no transparent gzip.
  Request own = Make(server.Url(), "/");
  own.SetHeader("Accept-Encoding", "identity");
  auto plain = Execute(own);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ReadBody(*plain).value(), "plain");
  auto head = Execute(Make(server.Url(), "/", "HEAD"));
  ASSERT_TRUE(head);
  // The last recorded request is the HEAD just sent. Its answer has no body to decode, so gzip is
  // not offered.
  EXPECT_FALSE(server.Requests().back().HasHeader("Accept-Encoding"));
  EXPECT_EQ(ReadBody(*head).value(), "");
}

// Sends 6 MiB of a repeating alphabet, far more than one read delivers. Blocks put together in the
// wrong order would show: byte 16384 is an e, as 16384 % 26 is 4, where a block from the start
// begins with an a.
TEST(SdkExecuteTest, LargeBodyStreamsThrough) {
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  LoopbackServer server(
      [&](const ReceivedRequest& req, Conn& c) { c.Reply(200, big); });
  auto resp = Execute(Make(server.Url(), "/big"));
  ASSERT_TRUE(resp);
  auto body = ReadBody(*resp);
  ASSERT_TRUE(body) << body.error().message();
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(*body == big);
}

TEST(SdkExecuteTest, ProxyOnlyWhenTheRequestNamesOne) {
  LoopbackServer origin([](const ReceivedRequest& req, Conn& c) {
    c.Reply(200, "origin:" + req.target);
  });
  ForwardProxy proxy;
  auto client = InitExclusiveHTTPClient({});

  Request via = Make(origin.Url(), "/via", "GET", client);
  via.SetParam("q", "1");
  via.SetProxyUrl(proxy.Url());
  auto resp = Execute(via);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(ReadBody(*resp).value(), "origin:/via?q=1");
  // A request through an HTTP proxy carries the absolute URL in its request line, while the origin
  // still sees only the path and query.
  EXPECT_EQ(proxy.Targets(),
            std::vector<std::string>{origin.Url() + "/via?q=1"});

  // Proxy variables of the environment are never used.
  ::setenv("http_proxy", proxy.Url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  // curl would pick up http_proxy by itself when no proxy is set on the handle, so the client has
  // to turn that off explicitly.
  auto direct = Execute(Make(origin.Url(), "/direct", "GET", client));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(direct);
  EXPECT_EQ(ReadBody(*direct).value(), "origin:/direct");
  EXPECT_EQ(proxy.Targets().size(), 1u);

  // A proxy URL that does not parse fails that request only; its text stays
  // out of the error because it may carry credentials.
  Request bad = Make(origin.Url(), "/bad", "GET", client);
  // The bracket opens an IPv6 address that is never closed, so parsing fails. The password in the
  // URL is there to be searched for in the error.
  bad.SetProxyUrl("http://user:pw@[bad");
  auto failed = Execute(bad);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("parse proxy url"),
            std::string::npos);
  EXPECT_EQ(failed.error().message().find("pw"), std::string::npos);
  // This URL parses, so it gets past the first check and is refused for its scheme; the password
  // must stay out of this error too.
  bad.SetProxyUrl("ftp://user:pw@127.0.0.1:21");
  failed = Execute(bad);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("unsupported proxy scheme"),
            std::string::npos);
  EXPECT_EQ(failed.error().message().find("pw"), std::string::npos);
  auto after = Execute(Make(origin.Url(), "/after", "GET", client));
  ASSERT_TRUE(after);
  EXPECT_EQ(ReadBody(*after).value(), "origin:/after");
  // Only /via, /direct and /after arrived; the two requests with unusable proxies were never sent
  // directly instead.
  EXPECT_EQ(origin.RequestCount(), 3u);
}

// Fixture for calls that the peer leaves hanging. The handler closes a connection only after its
// wait for the server's stop is over, so a call that fails earlier was ended by a limit, a cancel
// or the gate.
class SdkStallTest : public ::testing::Test {
 protected:
  // /stall never answers; /slowbody sends a head and 10 of 100 bytes. Both
  // hold their request until the server stops.
  LoopbackServer server_{[](const ReceivedRequest& req, Conn& c) {
    if (req.target == "/slowbody") {
      c.Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    }
    // Far longer than any limit set in these tests, so the client's side gives up first.
    c.WaitStop(300s);
    c.Close();
  }};

  // A call failed with `text` while the server still held every request it
  // had: the call's own limit ended it, not the peer's giving up.
  template <typename T>
  void ExpectGaveUpFirst(const base::Result<T>& r, std::string_view text) {
    ASSERT_FALSE(r);
    // An empty text is found in any message, so a caller may pass one and check the kind of error
    // itself.
    EXPECT_NE(r.error().message().find(text), std::string::npos)
        << r.error().message();
    EXPECT_EQ(server_.HeldRequests(), server_.RequestCount())
        << "the server let go of a request first";
  }
};

TEST_F(SdkStallTest, ContextDeadlineAndCancel) {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), 300ms);
  Request r = Make(server_.Url(), "/stall");
  r.SetContext(ctx);
  auto resp = Execute(r);
  ExpectGaveUpFirst(resp, "context deadline exceeded");
  EXPECT_TRUE(resp.error().Is(base::kDeadlineExceeded));

  // Cancelled once the server holds the request.
  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  // Waits for the second request, the first being the /stall above, so that the cancel strikes an
  // exchange already waiting for its answer and not one still connecting.
  std::jthread canceller([&, c = cancel2] {
    (void)testing_support::Eventually(
        [&] { return server_.RequestCount() == 2; });
    c();
  });
  Request r2 = Make(server_.Url(), "/stall");
  r2.SetContext(ctx2);
  auto resp2 = Execute(r2);
  ExpectGaveUpFirst(resp2, "context canceled");
  EXPECT_TRUE(resp2.error().Is(base::kCanceled));
  EXPECT_EQ(server_.HeldRequests(), 2u);
}

// A call counts among those waiting on its peer until its answer's head
// arrives; past the bound another fails at once with kPeerBusy, naming the
// peer, carried through the transport error.
TEST_F(SdkStallTest, ABusyPeerRefusesAtOnce) {
  auto gate = std::make_shared<base::curl::PeerGate>(
      base::curl::PeerGate::Bounds{.per_peer = 1});
  // Assembled by hand because ClientConfig has no field for a gate; without one the calls would
  // count against the process-wide gate. A client timeout of zero sets no overall limit.
  auto client = std::make_shared<HTTPClient>(
      std::make_shared<Transport>(TransportSettings{.peer_gate = gate}), 0s,
      false);
  // An answer whose head came is no longer waited for, its body still is.
  auto slow = Execute(Make(server_.Url(), "/slowbody", "GET", client));
  ASSERT_TRUE(slow) << slow.error().message();

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> stalled_returned = false;
  std::jthread stalled([&, ctx = ctx] {
    Request r = Make(server_.Url(), "/stall", "GET", client);
    r.SetContext(ctx);
    EXPECT_TRUE(Execute(r).error().Is(base::kCanceled));
    stalled_returned = true;
  });
  // A failed assertion below returns early. Being declared after the thread, this guard is
  // destroyed before it and cancels the stalled call; otherwise the join would have to wait for
  // that call's own limits.
  base::ScopedCancel end_stalled(cancel);  // before the thread is joined
  // Two requests means that /slowbody and /stall have both arrived, so the one place is surely
  // taken when the next call is made.
  ASSERT_TRUE(
      testing_support::Eventually([&] { return server_.RequestCount() == 2; }));
  auto busy = Execute(Make(server_.Url(), "/other", "GET", client));
  // Refused while the call ahead of it still waits: not queued behind it.
  EXPECT_FALSE(stalled_returned);
  ExpectGaveUpFirst(busy, "1 calls already wait for an answer of http://" +
                              server_.Endpoint());
  EXPECT_TRUE(busy.error().Is(base::curl::kPeerBusy));
  EXPECT_NE(busy.error().As<TransportError>(), nullptr);
  // Still the same two requests: the refused call never reached the server.
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// A followed redirect's hop counts against the peer it dials: with that
// peer at its bound the call fails at once with kPeerBusy naming it, and
// the redirect's target is never asked.
TEST_F(SdkStallTest, ARedirectToABusyPeerRefusesAtOnce) {
  LoopbackServer first([&](const ReceivedRequest&, Conn& c) {
    c.Reply(302, "", {{"Location", server_.Url() + "/stall"}});
  });
  auto gate = std::make_shared<base::curl::PeerGate>(
      base::curl::PeerGate::Bounds{.per_peer = 1});
  auto client = std::make_shared<HTTPClient>(
      std::make_shared<Transport>(TransportSettings{.peer_gate = gate}), 0s,
      false);
  // Takes the target's only place without sending anything. It must stay alive until Execute
  // returns, or the redirect's hop would be let in.
  auto holder = gate->Enter(server_.Url());
  ASSERT_TRUE(holder);
  // The deadline only ends a call that wrongly waits on the target.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), 10s);
  Request r = Make(first.Url(), "/moved", "GET", client);
  r.SetContext(ctx);
  auto busy = Execute(r);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(base::curl::kPeerBusy)) << busy.error().message();
  EXPECT_NE(
      busy.error().message().find(
          "1 calls already wait for an answer of http://" + server_.Endpoint()),
      std::string::npos)
      << busy.error().message();
  EXPECT_EQ(server_.RequestCount(), 0u);
  // The first hop gave its place back although the call as a whole failed, so its peer admits
  // another call.
  EXPECT_TRUE(gate->Enter(first.Url()));
}

TEST_F(SdkStallTest, RequestTimeoutWithoutContext) {
  auto start = base::Clock::now();
  Request r = Make(server_.Url(), "/stall");
  r.SetTimeout(1);
  auto resp = Execute(r);
  ExpectGaveUpFirst(resp, "context deadline exceeded");
  EXPECT_TRUE(resp.error().Is(base::kDeadlineExceeded));
  // The limit counts seconds. A lower bound: load only lengthens the call.
  EXPECT_GE(base::Clock::now() - start, 900ms);
}

TEST_F(SdkStallTest, ResponseHeaderAndReadTimeouts) {
  ClientConfig cfg;
  cfg.ResponseHeaderTimeout = 300ms;
  ExpectGaveUpFirst(Execute(Make(server_.Url(), "/stall", "GET",
                                 InitExclusiveHTTPClient(cfg))),
                    "timeout awaiting response headers");

  ClientConfig rcfg;
  rcfg.ReadTimeout = 300ms;
  // The head arrives at once, so Execute succeeds; the read limit comes into play only in the
  // body, after 10 of its 100 bytes.
  auto resp = Execute(
      Make(server_.Url(), "/slowbody", "GET", InitExclusiveHTTPClient(rcfg)));
  ASSERT_TRUE(resp);
  auto start = base::Clock::now();
  auto cpu_before = ThreadCpu();
  auto body = ReadBody(*resp);
  // Waiting for a silent peer sleeps in poll; it does not spin. A spinning
  // reader burns about as much CPU as the wait lasts; load only makes the
  // wait longer beside the CPU a sleeping reader uses.
  auto waited = base::Clock::now() - start;
  // With a wait of about 300 ms the bound is about 150 ms of CPU time. It grows with the wait, so
  // a slow machine does not fail the check.
  EXPECT_LT(ThreadCpu() - cpu_before, waited / 2);
  ExpectGaveUpFirst(body, "i/o timeout");

  // The client's overall limit covers the body as well.
  ClientConfig ocfg;
  ocfg.HTTPClientTimeout = 400ms;
  auto slow = Execute(
      Make(server_.Url(), "/slowbody", "GET", InitExclusiveHTTPClient(ocfg)));
  ASSERT_TRUE(slow);
  auto partial = ReadBody(*slow);
  // Only the kind of error matters here, so no text is required; the deadline is checked on the
  // next line.
  ExpectGaveUpFirst(partial, "");
  EXPECT_TRUE(partial.error().Is(base::kDeadlineExceeded))
      << partial.error().message();
}

// Covers answers that end early, are not HTTP, have an oversized head or carry false gzip data.
// All use one client, so the idle count near the end shows that no broken connection went back to
// the pool.
TEST(SdkExecuteTest, BrokenAnswersAreErrors) {
  LoopbackServer server([](const ReceivedRequest& req, Conn& c) {
    if (req.target == "/midbody") {
      c.Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    } else if (req.target == "/garbage") {
      c.Raw("this is not http at all\r\n\r\n");
    } else if (req.target == "/truncated") {
      c.Raw("HTTP/1.1 200 OK\r\nContent-Le");
    } else if (req.target == "/hugehead") {
      std::string head = "HTTP/1.1 200 OK\r\n";
      std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
      // A filler line is 10 + 100 + 2 = 112 bytes, so 12000 of them make a head of 1,344,000
      // bytes.
      for (int i = 0; i < 12000; ++i) head += line;
      c.Raw(head + "Content-Length: 0\r\n\r\n");
    } else if (req.target == "/badgzip") {
      c.Reply(200, "not gzip data", {{"Content-Encoding", "gzip"}});
    }
    c.Close();  // "/closed" gets nothing at all
  });
  auto client = InitExclusiveHTTPClient({});
  // The head is complete, so Execute succeeds, and the missing 90 bytes surface as an error when
  // the body is read.
  auto mid = Execute(Make(server.Url(), "/midbody", "GET", client));
  ASSERT_TRUE(mid);
  auto body = ReadBody(*mid);
  ASSERT_FALSE(body);
  EXPECT_FALSE(body.error().message().empty());

  // An endless head is cut off (by curl's own limit or ours), not buffered.
  auto huge = Execute(Make(server.Url(), "/hugehead", "GET", client));
  ASSERT_FALSE(huge);

  for (const char* path : {"/closed", "/garbage", "/truncated"}) {
    auto r = Execute(Make(server.Url(), path, "GET", client));
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().As<TransportError>(), nullptr);
    EXPECT_NE(r.error().message().find(server.Url() + path), std::string::npos)
        << r.error().message();
  }
  auto gz = Execute(Make(server.Url(), "/badgzip", "GET", client));
  // The false data may be noticed while the head is handled or only when the body is read; either
  // is accepted, but the read must not succeed.
  if (gz) {
    EXPECT_FALSE(ReadBody(*gz));
  }
  EXPECT_EQ(client->Transport()->IdleConnections(), 0u);

  // Nothing listening at all.
  int port = server.Port();
  {
    LoopbackServer gone([](const ReceivedRequest&, Conn&) {});
    // Borrows a port that the system just handed out. The server is gone after this scope, so
    // connecting there should be refused.
    port = gone.Port();
  }
  auto refused =
      Execute(Make("127.0.0.1:" + std::to_string(port), "/", "GET", client));
  ASSERT_FALSE(refused);
}

TEST(SdkExecuteTest, UnsafeRequestsAreRefusedBeforeSending) {
  LoopbackServer server(
      [](const ReceivedRequest&, Conn& c) { c.Reply(200, ""); });
  Request inject = Make(server.Url(), "/");
  inject.SetHeader("X-Evil", "secret-value\r\nX-Injected: 1");
  auto r = Execute(inject);
  ASSERT_FALSE(r);
  // Header values can hold credentials, so the error must not repeat the rejected one.
  EXPECT_EQ(r.error().message().find("secret-value"), std::string::npos);

  // An endpoint may not bring its own path or query. The next ones fail for an unsupported scheme
  // and for a method whose line break would start a new header line.
  Request badhost = Make("127.0.0.1/evil?x", "/");
  EXPECT_FALSE(Execute(badhost));
  Request badscheme = Make("ftp://127.0.0.1", "/");
  EXPECT_FALSE(Execute(badscheme));
  Request badmethod = Make(server.Url(), "/", "GET / HTTP/1.1\r\n");
  EXPECT_FALSE(Execute(badmethod));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// A TLS listener with a self-signed certificate that no client may trust.
class SelfSignedTlsServer {
 public:
  // Builds the key and certificate in memory, listens on a free port and starts the thread last,
  // once the context and socket it uses are ready.
  SelfSignedTlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so a refusal comes from the unknown issuer and not
    // from the dates.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the signature is made with the certificate's own key, which is
    // what makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to both objects, so the local ones can be released.
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket was bound to port 0, which lets the kernel choose; getsockname reported the
    // choice.
    port_ = ntohs(addr.sin_port);
    // Serves one connection and ends, which is enough for the single request of its test.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Also the way out when no client ever connects: the destructor's shutdown makes the blocked
      // accept return an error.
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        handshake_ok_ = true;
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, reply, sizeof reply - 1);
      }
      SSL_free(ssl);
      ::close(c);
    });
  }
  // The order matters: shutdown wakes a blocked accept, the join waits until the thread is done,
  // and only then are the socket and the context it uses released.
  ~SelfSignedTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  bool handshake_ok() const { return handshake_ok_; }

 private:
  SSL_CTX* ctx_;
  int fd_;
  int port_;
  // Atomic because the server thread sets it while the test's thread may read it.
  std::atomic<bool> handshake_ok_{false};
  std::thread thread_;
};

TEST(SdkExecuteTest, CertificatesAreVerifiedEvenWhenAskedNotTo) {
  SelfSignedTlsServer tls;
  ClientConfig cfg;
  cfg.NoVerifySSL = true;
  auto client = InitExclusiveHTTPClient(cfg);
  auto r = Execute(Make("https://127.0.0.1:" + std::to_string(tls.port()), "/",
                        "GET", client));
  ASSERT_FALSE(r);
  // The text ties the failure to verification, so a refused connection or a timeout would not pass
  // for it.
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos)
      << r.error().message();
}

// The shared client lives as long as the process, so an earlier Init with redirects disabled would
// break this test. The other tests here use exclusive clients.
TEST(SdkClientSetupTest, SharedClientIsBuiltOnce) {
  InitClient(ClientConfig{});
  auto first = SharedHTTPClient();
  ASSERT_NE(first, nullptr);
  ClientConfig other;
  other.RedirectDisabled = true;
  InitClientWithTimeout(other);
  InitClient(other);
  EXPECT_EQ(SharedHTTPClient(), first);
  EXPECT_FALSE(SharedHTTPClient()->RedirectDisabled());

  EXPECT_EQ(InitWithSpecifiedClient(nullptr).error().message(),
            "custom HTTP Client is nil");
  // Only an absent client is refused. One without a transport is accepted, as it sends through the
  // fallback client's transport.
  EXPECT_TRUE(InitWithSpecifiedClient(
      std::make_shared<HTTPClient>(nullptr, 0s, false)));

  ClientConfig src;
  src.NoVerifySSL = true;
  src.ReadTimeout = 5s;
  src.PostRead.push_back([](int64_t, const base::Error*) {});
  ClientConfig merged = MergeWithDefaultConfig({&src});
  EXPECT_FALSE(merged.NoVerifySSL);
  EXPECT_EQ(merged.ReadTimeout, Duration(5s));
  EXPECT_EQ(merged.DialTimeout, Duration(30s));
  EXPECT_EQ(merged.HTTPClientTimeout, Duration(1200s));
  // No configuration sets a write limit, so it stays absent, and the transport then bounds each
  // write at 600 s.
  EXPECT_FALSE(merged.WriteTimeout);
  EXPECT_EQ(merged.PostRead.size(), 1u);
}

TEST(SdkClientSetupTest, HooksSeeTheBytesMoved) {
  LoopbackServer server(
      [](const ReceivedRequest& req, Conn& c) { c.Reply(200, "0123456789"); });
  // The hooks hold references to these counters, so they are declared before the request that owns
  // the client and outlive it.
  std::atomic<int64_t> read{0}, written{0};
  ClientConfig cfg;
  cfg.PostRead.push_back([&](int64_t n, const base::Error*) { read += n; });
  cfg.PostWrite.push_back([&](int64_t n, const base::Error*) { written += n; });
  Request r = Make(server.Url(), "/", "PUT", InitExclusiveHTTPClient(cfg));
  r.SetBody(std::make_shared<util::StringStream>("abcde"));
  r.SetLength(5);
  auto resp = Execute(r);
  ASSERT_TRUE(resp && ReadBody(*resp));
  // Exactly the five body bytes: the request's head is not reported to the write hook.
  EXPECT_EQ(written.load(), 5);
  EXPECT_GT(read.load(), 10);  // head lines and body
}

}  // namespace
}  // namespace cloudsdk::http
