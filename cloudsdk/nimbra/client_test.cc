/*
 * Drives the client against a loopback server that fails, hangs up or answers on cue, then
 * compares what the server received with what should have been sent. MakeClient builds a client
 * with its own HTTP client, Fast supplies a quick retry policy, and Flaky decides by a shared
 * counter which requests fail. ExpectSameRequestEachTime then checks that attempts were repeated
 * unchanged, and PausesSeen exposes or stretches the waits between them. The remaining tests cover
 * the kinds of error, how a request is completed, the builders and the bandwidth hooks.
 */
#include "cloudsdk/nimbra/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "cloudsdk/testutil/loopback_server.h"
#include "cloudsdk/util/crc64.h"
#include "testing/main/eventually.h"

namespace cloudsdk::nimbra {
namespace {

using namespace std::chrono_literals;
using testutil::Conn;
using testutil::LoopbackServer;
using testutil::ReceivedRequest;

// Uses an exclusive HTTP client because the shared one takes its settings from the first call in
// the process, which would make tests depend on their order. Without credentials the client skips
// signing.
std::shared_ptr<NimbraClient> MakeClient(
    const std::string& endpoint, std::shared_ptr<const RetryPolicy> policy,
    bool credentials = true) {
  auto cfg = std::make_shared<NimbraClientConfiguration>();
  cfg->Endpoint = endpoint;
  cfg->Region = DEFAULT_REGION;
  cfg->UserAgent = DEFAULT_USER_AGENT();
  if (credentials)
    cfg->Credentials = auth::NewNimbraCredentials("AKID", "SECRET").value();
  cfg->SignOption = {auth::DEFAULT_HEADERS_TO_SIGN(), 0,
                     auth::DEFAULT_EXPIRE_SECONDS};
  cfg->Retry = std::move(policy);
  cfg->ConnectionTimeoutInMillis = 30000;
  return NewNimbraClientWithExclusiveHTTPClient(
             cfg, std::make_shared<auth::NimbraV1Signer>())
      .value();
}

// Three retries mean at most four requests, the number GivingUp counts on.
std::shared_ptr<const RetryPolicy> Fast(int retries = 3) {
  return NewBackOffRetryPolicy(retries, 5, 1);
}

// Fails the first `failures` requests (with `status`, or by closing the
// connection without an answer when status is 0), then answers 200 "ok".
testutil::Handler Flaky(int failures, int status, std::atomic<int>* seen) {
  // The lambda copies the pointer, not the counter, so the counter must outlive the server. The
  // tests declare it first for that reason.
  return [=](const ReceivedRequest&, Conn& c) {
    // Compares the value before the increment: with two failures, the requests that see 0 and 1
    // fail and the one that sees 2 succeeds, three attempts in all.
    if ((*seen)++ < failures) {
      if (status == 0) {
        c.Close();
      } else {
        c.Reply(status, "");
      }
      return;
    }
    c.Reply(200, "ok", {{"x-nimbra-request-id", "srv-rid"}});
  };
}

std::string BigText() {
  // Far more than the 32768 bytes that the client drains at a time, so a replay takes several
  // reads. The pattern runs a, h, o, v, c and repeats after 26 letters, so bytes out of place show
  // up in a comparison.
  std::string s(300000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + (i * 7) % 26);
  return s;
}

std::string ReadBody(NimbraResponse& r) {
  auto body = r.Body();
  auto text = util::ReadAll(*body).value();
  (void)util::CloseIfCloser(body.get());
  return text;
}

void ExpectSameRequestEachTime(const std::vector<ReceivedRequest>& got,
                               const std::string& body, size_t attempts) {
  // Guards the use of got[0] below. An ASSERT in a helper leaves only the helper, so the calling
  // test carries on after a failure.
  ASSERT_EQ(got.size(), attempts);
  for (auto& r : got) {
    // Compares inside EXPECT_TRUE so that a mismatch prints the size and not hundreds of kilobytes
    // of text.
    EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes";
    // The request is completed once: same id, date and signature throughout.
    EXPECT_EQ(r.Header("Authorization"), got[0].Header("Authorization"));
    EXPECT_EQ(r.Header("x-nimbra-date"), got[0].Header("x-nimbra-date"));
    EXPECT_EQ(r.Header("x-nimbra-request-id"),
              got[0].Header("x-nimbra-request-id"));
  }
  // Searching backwards from position 0 is a prefix test. It holds only for clients built with
  // credentials.
  EXPECT_EQ(got[0].Header("Authorization").rfind("nimbra-auth-v1/AKID/", 0),
            0u);
}

TEST(SdkSendTest, SendRequestReplaysTheWholeBody) {
  // With 500 the server answers each failed attempt; with 0 it hangs up without an answer, which
  // takes the transport failure path.
  for (int status : {500, 0}) {
    std::atomic<int> seen{0};
    LoopbackServer server(Flaky(2, status, &seen));
    auto client = MakeClient(server.Endpoint(), Fast());
    std::string text = BigText();
    NimbraRequest req;
    req.SetMethod("PUT");
    req.SetUri("/objects/a b");
    req.SetBody(NewBodyFromString(text).value());
    NimbraResponse resp;
    auto st = client->SendRequest(&req, &resp);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(resp.StatusCode(), 200);
    EXPECT_EQ(resp.RequestId(), "srv-rid");
    EXPECT_EQ(ReadBody(resp), "ok");
    ExpectSameRequestEachTime(server.Requests(), text, 3);
  }
}

// A plain body is sent again from its own stream when that can seek (its
// CRC hook restarted, so the digest covers the answered attempt once), and
// from a copy of what was read when it cannot.
TEST(SdkSendTest, SendRequestReplaysPlainBodiesWithoutLosingTheirHook) {
  const std::string text = BigText();
  struct Case {
    const char* what;
    std::shared_ptr<util::Reader> stream;
  } cases[] = {
      {"seekable", std::make_shared<util::BytesReader>(text)},
      {"stream", std::make_shared<util::StringStream>(text)},
  };
  for (auto& c : cases) {
    std::atomic<int> seen{0};
    LoopbackServer server(Flaky(2, 500, &seen));
    auto client = MakeClient(server.Endpoint(), Fast());
    auto body = std::make_shared<Body>(c.stream, int64_t(text.size()), "");
    auto crc = std::make_shared<util::Crc64Writer>();
    body->SetWriter(crc);
    NimbraRequest req;
    req.SetMethod("PUT");
    req.SetUri("/o");
    req.SetBody(body);
    NimbraResponse resp;
    auto st = client->SendRequest(&req, &resp);
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    ExpectSameRequestEachTime(server.Requests(), text, 3);
    // Three attempts, yet the digest is that of one pass. The seekable body restarts its hook on
    // each rewind, while the other is read through the hook once and then replayed from memory.
    EXPECT_EQ(crc->Sum64(), util::Crc64(text)) << c.what;
    // Compares pointers, so true is expected for the first row only.
    EXPECT_EQ(body->Rewindable(), c.stream == cases[0].stream) << c.what;
  }
}

TEST(SdkSendTest, SendRequestV2RewindsToTheMark) {
  std::atomic<int> seen{0};
  LoopbackServer server(Flaky(2, 503, &seen));
  auto client = MakeClient(server.Endpoint(), Fast());
  std::string text = BigText();
  auto body = NewBodyFromStringV2(text, false).value();
  auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(body->Stream());
  char skip[100];
  // SendRequestV2 marks the position it finds, so consuming 100 bytes here makes every attempt
  // start at byte 100.
  ASSERT_TRUE(util::ReadFull(*tee, skip, sizeof skip));
  NimbraRequest req;
  req.SetMethod("PUT");
  req.SetUri("/part");
  req.SetBody(body);
  // Has to follow SetBody, which announces the full 300000 bytes; only 299900 are left to send.
  req.SetLength(int64_t(text.size()) - 100);
  req.SetHeader("Content-Length", std::to_string(text.size() - 100));
  NimbraResponse resp;
  auto st = client->SendRequestV2(&req, &resp);
  ASSERT_TRUE(st) << st.error().message();
  ExpectSameRequestEachTime(server.Requests(), text.substr(100), 3);
}

TEST(SdkSendTest, SendRequestFromBytesSendsFreshBytes) {
  std::atomic<int> seen{0};
  LoopbackServer server(Flaky(2, 0, &seen));
  auto client = MakeClient(server.Endpoint(), Fast());
  std::string text = BigText();
  NimbraRequest req;
  req.SetMethod("POST");
  req.SetUri("/logs");
  // The bytes join the request only after its headers are complete, so the length is stated up
  // front.
  req.SetLength(int64_t(text.size()));
  NimbraResponse resp;
  ASSERT_TRUE(client->SendRequestFromBytes(&req, &resp, text));
  ExpectSameRequestEachTime(server.Requests(), text, 3);
}

// Answers as `inner` does, noting each pause the client asks for; with
// `pause` set, hands out that pause instead.
class PausesSeen : public RetryPolicy {
 public:
  explicit PausesSeen(std::shared_ptr<const RetryPolicy> inner,
                      std::optional<std::chrono::milliseconds> pause = {})
      : inner_(std::move(inner)), pause_(pause) {}
  std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(
      const base::Error* err, int attempts) const override {
    // Notes the inner policy's delay even when a different pause is handed out.
    auto d = inner_->GetDelayBeforeNextRetryInMillis(err, attempts);
    // The test thread may read the list while the sending thread adds to it.
    std::lock_guard lock(mu_);
    asked_.push_back(d);
    return pause_.value_or(d);
  }
  bool ShouldRetry(const base::Error* err, int attempts) const override {
    return inner_->ShouldRetry(err, attempts);
  }
  std::string TypeName() const override { return inner_->TypeName(); }
  std::vector<std::chrono::milliseconds> Asked() const {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so the caller can go through it freely.
    return asked_;
  }

 private:
  std::shared_ptr<const RetryPolicy> inner_;
  std::optional<std::chrono::milliseconds> pause_;
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::milliseconds> asked_;
};

TEST(SdkSendTest, DefaultPolicyBacksOff) {
  std::atomic<int> seen{0};
  // Three failures and a success make four requests with three pauses between them.
  LoopbackServer server(Flaky(3, 500, &seen));
  auto policy = std::make_shared<PausesSeen>(DEFAULT_RETRY_POLICY());
  auto client = MakeClient(server.Endpoint(), policy);
  NimbraRequest req;
  req.SetMethod("POST");
  req.SetBody(NewBodyFromString("payload").value());
  NimbraResponse resp;
  ASSERT_TRUE(client->SendRequest(&req, &resp));
  EXPECT_EQ(policy->Asked(),
            (std::vector<std::chrono::milliseconds>{300ms, 600ms, 1200ms}));
  ExpectSameRequestEachTime(server.Requests(), "payload", 4);
}

// The client waits out the pause before it tries again: with a pause no test
// outlasts, the next attempt comes only once the caller's context ends, and
// then not at all.
TEST(SdkSendTest, TheNextAttemptWaitsForThePause) {
  std::atomic<int> seen{0};
  LoopbackServer server(Flaky(3, 500, &seen));
  auto policy = std::make_shared<PausesSeen>(DEFAULT_RETRY_POLICY(), 1h);
  auto client = MakeClient(server.Endpoint(), policy);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Declared before the thread that uses it, so it is still there when the thread is joined at the
  // end of the scope.
  std::promise<base::Status> sent;
  // Copies the context, so the thread holds its own; the rest is captured by reference and
  // outlives the join.
  std::jthread sender([&, ctx = ctx] {
    NimbraRequest req;
    req.SetMethod("POST");
    req.SetBody(NewBodyFromString("payload").value());
    req.SetContext(ctx);
    NimbraResponse resp;
    sent.set_value(client->SendRequest(&req, &resp));
  });
  // Once the policy has been asked, the first attempt is known to have failed and the client is
  // pausing or about to. The result is only stored: an ASSERT before cancel() could return early
  // and leave the thread's destructor waiting out the hour.
  const bool asked =
      testing_support::Eventually([&] { return !policy->Asked().empty(); });
  // Has to be read before cancel(), which lets the loop move on.
  const size_t sent_while_paused = server.RequestCount();
  cancel();
  // Waits for the send to return, so the counts checked below are final.
  auto st = sent.get_future().get();
  ASSERT_TRUE(asked);
  // The client has not tried again meanwhile.
  EXPECT_EQ(sent_while_paused, 1u);
  ASSERT_FALSE(st);
  // The cancelled attempt fails in the transport, and the cancellation is still found through the
  // cause of the wrapped error.
  EXPECT_TRUE(st.error().Is(base::kCanceled)) << st.error().message();
  // The failure caused by the cancellation was not retried, so no second pause was asked for.
  EXPECT_EQ(policy->Asked().size(), 1u);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(SdkSendTest, GivingUp) {
  std::atomic<int> seen{0};
  // One server serves all three parts, so the failures must outnumber every request made here.
  LoopbackServer closing(Flaky(100, 0, &seen));
  auto client = MakeClient(closing.Endpoint(), Fast());

  // Transport failures outlast the retries.
  NimbraRequest req;
  req.SetBody(NewBodyFromString("x").value());
  NimbraResponse resp;
  auto st = client->SendRequest(&req, &resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind(
                "execute http request failed! Retried 3 times, error: ", 0),
            0u)
      << st.error().message();
  EXPECT_NE(st.error().As<NimbraClientError>(), nullptr);
  // One first attempt and three retries.
  EXPECT_EQ(closing.RequestCount(), 4u);

  // A cancelled context ends it after one attempt.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before sending, so the attempt fails at once and no retry is counted.
  cancel();
  NimbraRequest cancelled;
  cancelled.SetContext(ctx);
  auto c = client->SendRequest(&cancelled, &resp);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind(
                "execute http request failed! Retried 0 times, error: ", 0),
            0u);
  EXPECT_NE(c.error().message().find("context canceled"), std::string::npos);
  EXPECT_TRUE(c.error().Is(base::kCanceled));

  // V2 cannot rewind a body that is not replayable: the transport's own
  // error after one pause.
  size_t before = closing.RequestCount();
  NimbraRequest plain;
  plain.SetMethod("PUT");
  plain.SetBody(NewBodyFromString("abc").value());
  auto v2 = client->SendRequestV2(&plain, &resp);
  ASSERT_FALSE(v2);
  // The error arrives without the client's wrapper, unlike the one from SendRequest above.
  EXPECT_NE(v2.error().As<http::TransportError>(), nullptr);
  EXPECT_EQ(v2.error().As<NimbraClientError>(), nullptr);
  EXPECT_EQ(closing.RequestCount(), before + 1);
}

TEST(SdkSendTest, ServiceErrors) {
  std::atomic<int> http400{0};
  LoopbackServer server([&](const ReceivedRequest& req, Conn& c) {
    if (req.target == "/denied") {
      c.Reply(403, R"({"code":"NoPermission","message":"not yours"})",
              {{"x-nimbra-request-id", "rid-403"}});
    } else if (http400++ == 0) {
      // The policy retries a 400 that carries this code, so the second request to this path gets
      // the 204.
      c.Reply(400, R"({"code":"Http400"})");
    } else {
      c.Reply(204, "");
    }
  });
  auto client = MakeClient(server.Endpoint(), Fast());
  NimbraRequest req;
  req.SetUri("/denied");
  NimbraResponse resp;
  auto st = client->SendRequest(&req, &resp);
  ASSERT_FALSE(st);
  auto* svc = st.error().As<NimbraServiceError>();
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->Code, "NoPermission");
  EXPECT_EQ(svc->Message, "not yours");
  // The id comes from the answer's header; the JSON text has none.
  EXPECT_EQ(svc->RequestId, "rid-403");
  EXPECT_EQ(svc->StatusCode, 403);
  EXPECT_EQ(st.error().message(),
            "[Code: NoPermission; Message: not yours; RequestId: rid-403]");
  // A 403 is final: one request and no retry.
  EXPECT_EQ(server.RequestCount(), 1u);

  NimbraRequest retried;
  retried.SetUri("/other");
  ASSERT_TRUE(client->SendRequest(&retried, &resp));
  EXPECT_EQ(resp.StatusCode(), 204);
  // One request for /denied plus two for /other.
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(SdkSendTest, RequestCompletion) {
  LoopbackServer server(
      [](const ReceivedRequest&, Conn& c) { c.Reply(200, ""); });
  auto unsigned_client = MakeClient(server.Endpoint(), Fast(), false);

  NimbraRequest never;
  // An error stored on the request makes all three send operations refuse before anything reaches
  // the server.
  never.SetClientError(NewNimbraClientError("invalid bucket"));
  NimbraResponse resp;
  auto st = unsigned_client->SendRequest(&never, &resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid bucket");
  EXPECT_FALSE(unsigned_client->SendRequestV2(&never, &resp));
  EXPECT_FALSE(unsigned_client->SendRequestFromBytes(&never, &resp, "x"));
  EXPECT_EQ(server.RequestCount(), 0u);
  // Still empty, which shows that completing the request never began.
  EXPECT_EQ(never.RequestId(), "");

  NimbraRequest plain;
  plain.SetHeader("x-nimbra-date", "stale");
  plain.SetHeader("content-type", "text/lower");
  ASSERT_TRUE(unsigned_client->SendRequest(&plain, &resp));
  auto got = server.Requests().back();
  EXPECT_FALSE(got.HasHeader("Authorization"));
  EXPECT_NE(got.Header("x-nimbra-date"), "stale");
  // Twenty characters is the length of the form yyyy-mm-ddThh:mm:ssZ.
  EXPECT_EQ(got.Header("x-nimbra-date").size(), 20u);
  EXPECT_EQ(got.Header("Host"), server.Endpoint());
  EXPECT_EQ(got.Header("User-Agent"), DEFAULT_USER_AGENT());
  EXPECT_EQ(got.Header("x-nimbra-request-id"), plain.RequestId());
  // Counts without regard to case, so the caller's field and the default one added beside it both
  // show up.
  int content_types = 0;
  for (auto& [k, v] : got.headers)
    content_types += base::EqualFold(k, "Content-Type");
  EXPECT_EQ(content_types, 2);  // the lower-case key is not looked at

  auto signed_client = MakeClient(server.Endpoint(), Fast());
  NimbraRequest typed;
  typed.SetMethod("POST");
  typed.SetHeader("Content-Type", "text/plain");
  typed.SetBody(NewBodyFromString("body").value());
  ASSERT_TRUE(signed_client->SendRequest(&typed, &resp));
  got = server.Requests().back();
  EXPECT_EQ(got.Header("Content-Type"), "text/plain");
  std::string auth = got.Header("Authorization");
  // 1800 is the default expiry in seconds, followed by the names of the signed headers.
  // Content-Md5 is among them because NewBodyFromString computes the digest unasked.
  EXPECT_NE(
      auth.find(
          "/1800/content-length;content-md5;content-type;host;x-nimbra-date/"),
      std::string::npos)
      << auth;
}

TEST(SdkClientTest, Constructors) {
  // The access key is checked first, so with both empty its message is the one returned.
  EXPECT_EQ(NewNimbraClientWithAkSk("", "", "h").error().message(),
            "accessKeyId should not be empty");
  EXPECT_EQ(NewNimbraClientWithAkSk("ak", "", "h").error().message(),
            "secretKey should not be empty");
  auto client =
      NewNimbraClientWithAkSk("ak", "sk", "https://log.example").value();
  const auto& cfg = client->GetNimbraClientConfig();
  EXPECT_EQ(cfg.Endpoint, "https://log.example");
  EXPECT_EQ(cfg.Region, "bj");
  EXPECT_EQ(cfg.ConnectionTimeoutInMillis, 1200000);
  EXPECT_EQ(cfg.SignOption.ExpireSeconds, 1800);
  EXPECT_EQ(cfg.SignOption.HeadersToSign, auth::DEFAULT_HEADERS_TO_SIGN());
  // Compares pointers: the default policy is one shared object, not a new one per call.
  EXPECT_EQ(cfg.Retry, DEFAULT_RETRY_POLICY());
  EXPECT_EQ(cfg.UserAgent.rfind("nimbra-sdk/0.9.266/", 0), 0u);
  // Null means that requests go through the shared client, which building this one has made
  // available.
  EXPECT_EQ(client->HTTPClient, nullptr);
  EXPECT_NE(http::SharedHTTPClient(), nullptr);

  // Works on a copy so that the first client's configuration stays as it was.
  auto limited = std::make_shared<NimbraClientConfiguration>(cfg);
  limited->UploadRatelimit = 100;
  auto throttled =
      NewNimbraClientWithExclusiveHTTPClient(limited, client->Signer).value();
  ASSERT_NE(throttled->RateLimiters[RateLimiterSlotTx], nullptr);
  // The rate is given in units of 1024 bytes per second: 100 becomes 102400. The burst checked
  // next is 4 MiB, far above one second's worth at this rate.
  EXPECT_EQ(throttled->RateLimiters[RateLimiterSlotTx]->Bandwidth, 102400);
  EXPECT_EQ(throttled->RateLimiters[RateLimiterSlotTx]->Limiter->Burst(),
            4194304);
  EXPECT_EQ(throttled->RateLimiters[RateLimiterSlotRx], nullptr);

  auto own = std::make_shared<NimbraClientConfiguration>(cfg);
  own->HTTPClient = http::InitExclusiveHTTPClient({});
  auto adopted =
      NewNimbraClientWithExclusiveHTTPClient(own, client->Signer).value();
  // A supplied client is adopted itself, not copied.
  EXPECT_EQ(adopted->HTTPClient, own->HTTPClient);
}

TEST(SdkClientTest, BandwidthLimitersHangOnEveryConnection) {
  LoopbackServer server([](const ReceivedRequest&, Conn& c) {
    c.Reply(200, std::string(5000, 'd'));
  });
  auto base = MakeClient(server.Url(), Fast());
  auto cfg = std::make_shared<NimbraClientConfiguration>(
      base->GetNimbraClientConfig());
  // 1 GiB/s: the empty bucket makes the first bytes wait a few microseconds.
  cfg->UploadRatelimit = 1 << 20;
  cfg->DownloadRatelimit = 1 << 20;
  auto client =
      NewNimbraClientWithExclusiveHTTPClient(cfg, base->Signer).value();
  const auto& rx = client->RateLimiters[RateLimiterSlotRx]->Limiter;
  const auto& tx = client->RateLimiters[RateLimiterSlotTx]->Limiter;
  // Taken before any traffic, so a later time can only come from tokens drawn by this request.
  auto rx_before = rx->LastEvent();
  auto tx_before = tx->LastEvent();

  NimbraRequest req;
  req.SetMethod("PUT");
  req.SetUri("/object");
  req.SetBody(NewBodyFromString(std::string(3000, 'u')).value());
  NimbraResponse resp;
  ASSERT_TRUE(client->SendRequest(&req, &resp).has_value());
  EXPECT_EQ(util::ReadAll(*resp.Body()).value().size(), 5000u);
  (void)util::CloseIfCloser(resp.Body().get());
  // Each direction took its tokens through its own hook.
  EXPECT_GT(tx->LastEvent(), tx_before);
  // Checked apart from the upload side, so a hook attached to the wrong direction would be
  // noticed.
  EXPECT_GT(rx->LastEvent(), rx_before);
}

}  // namespace
}  // namespace cloudsdk::nimbra
