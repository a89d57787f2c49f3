/*
 * Runs the proxy client against a fake console on loopback that plays both the proxy and the
 * console origin. The fixture installs a process-wide event sink that collects reports, so a test
 * can check what was reported and that nothing else was. Scripted handlers stall, send garbage or
 * close early to reach the failure paths. Stall tests count the handlers that ran to their end,
 * which proves who ended a call without measuring time.
 */
#include "halvorn/clients/proxy/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/console/fake_console.h"
#include "testing/main/eventually.h"

namespace halvorn::clients::proxy {
namespace {

using namespace std::chrono_literals;
using testing_support::console::Conn;
using testing_support::console::FakeConsole;
using testing_support::console::ReceivedRequest;

struct Event {
  std::string tp, sub_type, msg;
};

class ProxyClientTest : public ::testing::Test {
 protected:
  // The sink captures this fixture, so TearDown has to remove it before the fixture is destroyed.
  void SetUp() override {
    SetErrEventSink([this](const base::Context&, const std::string& tp,
                           const std::string& sub, const std::string& msg) {
      // The lock lets the sink and Events() be used from different threads.
      std::lock_guard lock(mu_);
      events_.push_back({tp, sub, msg});
    });
  }
  void TearDown() override { SetErrEventSink(nullptr); }

  ProxyClient Client(std::chrono::milliseconds timeout = 10s) {
    ProxyClientOptions o;
    o.proxy_host = fmt::format("127.0.0.1:{}", console_.Port());
    o.target_domain = console_.Origin();
    o.timeout = timeout;
    // ProxyClient can't be copied or moved; returning the temporary directly builds it in the
    // caller's variable.
    return ProxyClient(o);
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  FakeConsole console_;
  std::mutex mu_;
  std::vector<Event> events_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ProxyClientTest, SendsAbsoluteFormThroughTheProxy) {
  auto client = Client();
  // The escaped space and the query must reach the proxy byte for byte, without being decoded or
  // encoded again.
  const std::string path =
      "/api/vostrel/console/tool/skill/detail?skillCode=a%20b&x=1";
  auto got = client.Get(ctx_, path);
  ASSERT_TRUE(got) << got.error().message();
  auto reqs = console_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, console_.Origin() + path);
  // Host names the proxy, since that is the address dialled; the console origin appears in the
  // request target alone.
  EXPECT_EQ(reqs[0].Header("Host"),
            fmt::format("127.0.0.1:{}", console_.Port()));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_TRUE(Events().empty());

  auto posted = client.Post(ctx_, "/api/vostrel/console/direduz/data/report",
                            R"({"a":1})");
  ASSERT_TRUE(posted);
  reqs = console_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  // The connection to the proxy is reused.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

TEST_F(ProxyClientTest, NonOkAnswerIsReturnedAndReportedMasked) {
  // Longer than the 2048-byte cap, so the report is cut as well as masked.
  std::string long_tail(5000, 'x');
  console_.Reply(
      "/fail", 500,
      R"({"code":1,"message":"boom","result":{"token":"tk-SECRET","accessKeyId":"AKSECRET","tail":")" +
          long_tail + R"("}})");
  auto client = Client();
  auto got = client.Get(ctx_, "/fail?q=1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("tk-SECRET"), std::string::npos);  // caller sees all
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tp, "cloudservice.console");
  // The subtype is the path as the caller gave it, query included.
  EXPECT_EQ(events[0].sub_type, "/fail?q=1");
  // The field order survives masking, so "code" still comes first.
  EXPECT_TRUE(events[0].msg.starts_with("status: 500, body: {\"code\":1"));
  EXPECT_EQ(events[0].msg.find("SECRET"), std::string::npos);
  // The cap applies to the body; the status text in front of it is added afterwards.
  EXPECT_LE(events[0].msg.size(),
            std::string("status: 500, body: ").size() + kTelemetryBodyMax);
}

TEST(TelemetryBodyTest, MasksSecretsAndCaps) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The first three inputs parse as JSON and are masked by field name; the others take the text
  // rules. "keyword" stays readable because it neither ends in "key" nor contains a listed word.
  // The truncated access_token gains a closing quote from the replacement.
  const Case cases[] = {
      {R"({"token":"abc","user":"u"})", R"({"token":"***","user":"u"})"},
      {R"({"result":{"secret_access_key":"s","session_token":"t","n":[{"apiKey":"k"}]}})",
       R"({"result":{"secret_access_key":"***","session_token":"***","n":[{"apiKey":"***"}]}})"},
      {R"({"credentials":{"a":"b"},"keyword":"x"})",
       R"({"credentials":"***","keyword":"x"})"},
      {"<html>token=abc&x=1 Authorization: Bearer zzz.yyy</html>",
       "<html>token=***&x=1 Authorization: Bearer ***</html>"},
      {R"({"code":1,"access_token":"abc)", R"({"code":1,"access_token":"***")"},
      {"plain failure", "plain failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(TelemetryBody(c.in), c.want) << c.in;

  // Cut on a character boundary: 2 KiB at most.
  std::string wide;
  // 1000 characters of three bytes make 3000 bytes. After the dots 2045 bytes are left, which is
  // not a multiple of three: at most 681 characters, 2043 bytes, fit whole.
  for (int i = 0; i < 1000; ++i) wide += "\xe4\xb8\xad";  // U+4E2D
  std::string out = TelemetryBody(wide);
  EXPECT_LE(out.size(), kTelemetryBodyMax);
  EXPECT_TRUE(out.ends_with("..."));
  // A remainder would mean that a character was split by the cut.
  EXPECT_EQ((out.size() - 3) % 3, 0u);
}

TEST_F(ProxyClientTest, TransportFailuresAreErrorsWithoutTelemetry) {
  // Stalls past the limit; garbage instead of HTTP; closed mid-body.
  auto stalls_ended = std::make_shared<std::atomic<int>>(0);
  console_.On("/stall", [stalls_ended](const ReceivedRequest&, Conn& conn) {
    conn.WaitStop(300s);  // far past the limit under test
    ++*stalls_ended;
    conn.Close();
  });
  console_.On("/garbage", [](const ReceivedRequest&, Conn& conn) {
    conn.Raw("\x01\x02 not http at all\r\n\r\n");
    conn.Close();
  });
  console_.On("/cut", [](const ReceivedRequest&, Conn& conn) {
    // The head is complete but promises 100 bytes, so the call gets past Start and fails while
    // reading the body.
    conn.Raw("HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{\"code\":");
    conn.Close();
  });
  auto client = Client(300ms);

  auto stalled = client.Get(ctx_, "/stall");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message().starts_with("request failed: "))
      << stalled.error().message();
  // The kind of the error survives the "request failed" wrapping, so callers can test for a
  // time-out without parsing text.
  EXPECT_TRUE(stalled.error().Is(base::kDeadlineExceeded));
  // The client's own limit ended the call: the console still holds it.
  EXPECT_EQ(console_.CountFor("/stall"), 1u);
  EXPECT_EQ(stalls_ended->load(), 0);

  auto garbage = client.Get(ctx_, "/garbage");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("request failed: "));

  // Although the status was 500, nothing is reported: a failed read returns before the status is
  // looked at.
  auto cut = client.Get(ctx_, "/cut");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("read response failed: "))
      << cut.error().message();

  // Nobody listening.
  ProxyClientOptions o;
  {
    // Lends its port and is destroyed at the end of the block, leaving an address where nothing
    // listens.
    FakeConsole gone;
    o.proxy_host = fmt::format("127.0.0.1:{}", gone.Port());
    o.target_domain = gone.Origin();
  }
  ProxyClient none(o);
  auto refused = none.Post(ctx_, "/x", "{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("request failed: "));

  EXPECT_TRUE(Events().empty());
}

TEST_F(ProxyClientTest, CancelledContextEndsTheCallAtOnce) {
  auto stalls_ended = std::make_shared<std::atomic<int>>(0);
  console_.On("/stall", [stalls_ended](const ReceivedRequest&, Conn& conn) {
    conn.WaitStop(300s);  // far past the client's limit
    ++*stalls_ended;
    conn.Close();
  });
  // Keeps the default limit of 10 seconds, so an early end with kCanceled comes from the context
  // and not from the deadline.
  auto client = Client();
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  // Cancelled once the console holds the call.
  std::jthread canceller([this, cancel] {
    (void)testing_support::Eventually(
        [&] { return console_.CountFor("/stall") == 1; });
    // Waiting for the console first makes sure that a call in progress is cancelled, not one that
    // has yet to connect.
    cancel();
  });
  auto got = client.Get(ctx, "/stall");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().message();
  // Ended by the cancel while the console still holds the call.
  EXPECT_EQ(console_.CountFor("/stall"), 1u);
  EXPECT_EQ(stalls_ended->load(), 0);
}

TEST_F(ProxyClientTest, PostStreamHasNoTimeLimitAndStreamsPieces) {
  console_.On("/slow", [](const ReceivedRequest&, Conn& conn) {
    // Three times the client's 200ms limit passes before the head is sent, so a limit applied by
    // mistake would fail PostStream itself.
    conn.WaitStop(600ms);
    conn.Raw(
        "HTTP/1.1 429 Too Many\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    conn.WaitStop(200ms);
    // The chunk size 6 counts the leading space; the zero-sized chunk ends the body.
    conn.Raw("6\r\n world\r\n0\r\n\r\n");
  });
  auto client = Client(200ms);  // ProxyRequest's limit does not apply
  auto resp = client.PostStream(ctx_, "/slow", R"({"m":1})");
  ASSERT_TRUE(resp) << resp.error().message();
  // A 429 still yields a stream, as judging the status is left to the caller.
  EXPECT_EQ((*resp)->StatusCode(), 429);
  EXPECT_EQ((*resp)->GetHeader("content-type"), "text/event-stream");
  std::string all;
  for (;;) {
    auto piece = (*resp)->Read();
    ASSERT_TRUE(piece) << piece.error().message();
    // An empty piece marks the end of the body, so the loop must stop here and not treat it as
    // data.
    if (piece->empty()) break;
    all += *piece;
  }
  EXPECT_EQ(all, "hello world");
  EXPECT_TRUE(Events().empty());  // streams are never reported

  // A stream closed mid-body is an error on read, not a crash.
  console_.On("/cut", [](const ReceivedRequest&, Conn& conn) {
    // Three of the promised 50 bytes arrive before the close.
    conn.Raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc");
    conn.Close();
  });
  auto cut = client.PostStream(ctx_, "/cut", "{}");
  // Succeeds because the head arrived whole; the broken body shows up in Read.
  ASSERT_TRUE(cut);
  std::string got;
  base::Status st;
  for (;;) {
    auto piece = (*cut)->Read();
    if (!piece) {
      st = base::Fail(piece.error());
      break;
    }
    if (piece->empty()) break;
    got += *piece;
  }
  EXPECT_FALSE(st);
  // The bytes received before the failure are handed out first and the error follows on a later
  // read.
  EXPECT_EQ(got, "abc");
}

TEST_F(ProxyClientTest, ProcessClientIsMadeOnceFromItsOptions) {
  SetProxyClientOptions(
      {.proxy_host = fmt::format("127.0.0.1:{}", console_.Port()),
       .target_domain = console_.Origin()});
  auto client = GetProxyClient();
  EXPECT_EQ(client->ProxyURL(),
            fmt::format("http://127.0.0.1:{}", console_.Port()));
  EXPECT_EQ(GetProxyClient(), client);
  EXPECT_TRUE(
      GetProxyClient()->Get(ctx_, "/api/kestov/connector/app_cli/auth/list"));
  // Also drops the process-wide client that points at this test's console.
  SetProxyClientOptions({});
  // `client` still holds the old object, so the new one can't reuse its address and the comparison
  // is reliable.
  EXPECT_NE(GetProxyClient(), client);
}

}  // namespace
}  // namespace halvorn::clients::proxy
