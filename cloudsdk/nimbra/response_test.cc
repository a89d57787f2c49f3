/*
 * Feeds in-memory HTTP answers to NimbraResponse and checks which become service errors, when the
 * body is closed and how JSON is decoded. Answer() builds each response around a TrackedBody that
 * the test can keep a second pointer to, so closing stays visible after the response has taken the
 * body. Further tests cover the texts of errors, requests and the configuration, and the default
 * retry policy's decisions and delays.
 */
#include <gtest/gtest.h>

#include "base/curl/peer_gate.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/nimbra/request.h"
#include "cloudsdk/nimbra/retry_policy.h"

namespace cloudsdk::nimbra {
namespace {

using std::chrono::milliseconds;

// Lets a test see whether the body was closed; Close() only sets the flag and does not call the
// base class.
class TrackedBody : public util::StringStream {
 public:
  using util::StringStream::StringStream;
  base::Status Close() override {
    closed = true;
    return {};
  }
  bool closed = false;
};

// Wraps status, text and body in a response as if it had arrived over HTTP. `tracked` receives a
// pointer sharing ownership of the body, and an empty `requestId` leaves that header out.
NimbraResponse Answer(int status, std::string statusText, std::string body,
                      std::shared_ptr<TrackedBody>* tracked = nullptr,
                      std::string requestId = "rid-9") {
  auto r = std::make_shared<http::HTTPResponse>();
  r->StatusCode = status;
  r->Status = std::move(statusText);
  r->Proto = "HTTP/1.1";
  if (!requestId.empty())
    r->Header.emplace_back("X-Nimbra-Request-Id", requestId);
  r->Header.emplace_back("X-Nimbra-Debug-Id", "dbg");
  auto b = std::make_shared<TrackedBody>(std::move(body));
  if (tracked) *tracked = b;
  r->Body = b;
  NimbraResponse resp;
  resp.SetHttpResponse(http::Response(r, milliseconds(3)));
  return resp;
}

struct Typed {
  int n = 0;
};
// nlohmann::json finds this by argument-dependent lookup, so it has to stay in the namespace of
// Typed. It throws on a missing key or a wrong type, which ParseJsonBody() must turn into a failed
// status.
void from_json(const nlohmann::json& j, Typed& t) { j.at("n").get_to(t.n); }

TEST(SdkResponseTest, ParsesServiceErrors) {
  // An empty body takes its code from the HTTP status, and 599 gets an empty code. A body of
  // whitespace is not empty and counts as malformed. Key case does not matter, as CODE and Message
  // show, text after the first JSON value is ignored, and a missing message falls back to the
  // status text.
  struct Case {
    int status;
    std::string text;
    std::string body;
    std::string code, message;
    // Can differ from the HTTP status: a body with statusCode 499 wins over the 403 it came with.
    int statusCode;
  } cases[] = {
      {403, "403 Forbidden", "", "AccessDenied", "403 Forbidden", 403},
      {400, "400 Bad Request", "", "InvalidHTTPRequest", "400 Bad Request",
       400},
      {412, "412 Precondition Failed", "", "PreconditionFailed",
       "412 Precondition Failed", 412},
      {500, "500 Internal Server Error", "", "InternalError",
       "500 Internal Server Error", 500},
      {404, "404 Not Found", "", "NotFound", "404 Not Found", 404},
      {502, "502 Bad Gateway", "", "BadGateway", "502 Bad Gateway", 502},
      {599, "599", "", "", "599", 599},
      {403, "403 Forbidden", R"({"code":"X","message":"Y"})", "X", "Y", 403},
      {403, "403 Forbidden",
       R"({"CODE":"c","Message":"m","statusCode":499,"other":[1]})", "c", "m",
       499},
      {409, "409 Conflict", R"({"code":"K"} trailing text)", "K",
       "409 Conflict", 409},
      {409, "409 Conflict", "null", "", "409 Conflict", 409},
      {500, "500 Internal Server Error", "<html>oops</html>", "MalformedJSON",
       "Service json error message decode failed", 500},
      {500, "500 Internal Server Error", " \n\t", "MalformedJSON",
       "Service json error message decode failed", 500},
      {500, "500 Internal Server Error", R"({"code":5})", "MalformedJSON",
       "Service json error message decode failed", 500},
      {500, "500 Internal Server Error", R"(["code"])", "MalformedJSON",
       "Service json error message decode failed", 500},
      {500, "500 Internal Server Error", R"({"code":"trunc)", "MalformedJSON",
       "Service json error message decode failed", 500},
  };
  for (auto& c : cases) {
    std::shared_ptr<TrackedBody> body;
    NimbraResponse resp = Answer(c.status, c.text, c.body, &body);
    resp.ParseResponse();
    ASSERT_TRUE(resp.IsFail());
    ASSERT_TRUE(resp.ServiceError()) << c.body;
    const auto& e = *resp.ServiceError();
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Message, c.message) << c.body;
    EXPECT_EQ(e.RequestId, "rid-9") << c.body;
    EXPECT_EQ(e.StatusCode, c.statusCode) << c.body;
    // ParseResponse() closes the body of a failed answer itself, also when the body is empty or
    // its JSON is broken.
    EXPECT_TRUE(body->closed) << c.body;
    EXPECT_EQ(resp.DebugId(), "dbg");
  }
  // A JSON request id replaces the header's.
  NimbraResponse own =
      Answer(403, "403 Forbidden", R"({"requestId":"from-body"})");
  own.ParseResponse();
  EXPECT_EQ(own.ServiceError()->RequestId, "from-body");
  // Only the error takes the id from the body; the response goes on reporting the header's.
  EXPECT_EQ(own.RequestId(), "rid-9");
}

TEST(SdkResponseTest, SuccessLeavesBodyForTheCaller) {
  std::shared_ptr<TrackedBody> body;
  NimbraResponse resp =
      Answer(200, "200 OK", R"({"items":[1,2]} extra)", &body);
  resp.ParseResponse();
  EXPECT_FALSE(resp.IsFail());
  EXPECT_FALSE(resp.ServiceError());
  // On success the body must stay open, since ParseJsonBody() below still has to read it.
  EXPECT_FALSE(body->closed);
  EXPECT_EQ(resp.StatusText(), "200 OK");
  EXPECT_EQ(resp.Header("x-nimbra-debug-id"), "dbg");
  nlohmann::json out;
  ASSERT_TRUE(resp.ParseJsonBody(&out));
  EXPECT_EQ(out["items"].size(), 2u);
  EXPECT_TRUE(body->closed);

  std::shared_ptr<TrackedBody> bad;
  NimbraResponse broken = Answer(200, "200 OK", "{nope", &bad);
  nlohmann::json ignored;
  // Decoding works without a prior ParseResponse() and closes the body even when the JSON is
  // broken.
  EXPECT_FALSE(broken.ParseJsonBody(&ignored));
  EXPECT_TRUE(bad->closed);

  Typed typed;
  NimbraResponse good = Answer(200, "200 OK", R"({"n":7})");
  ASSERT_TRUE(good.ParseJsonBody(&typed));
  EXPECT_EQ(typed.n, 7);
  NimbraResponse wrong = Answer(200, "200 OK", R"({"n":"x"})");
  EXPECT_FALSE(wrong.ParseJsonBody(&typed));
}

TEST(SdkResponseTest, ErrorTexts) {
  // The status is not part of the text; it is read from the typed error, as with 418 below.
  EXPECT_EQ(NewNimbraServiceError("", "", "", 0).message(),
            "[Code: ; Message: ; RequestId: ]");
  auto svc = NewNimbraServiceError("C", "M", "R", 418);
  EXPECT_EQ(svc.message(), "[Code: C; Message: M; RequestId: R]");
  ASSERT_NE(svc.As<NimbraServiceError>(), nullptr);
  EXPECT_EQ(svc.As<NimbraServiceError>()->StatusCode, 418);
  EXPECT_EQ(svc.As<NimbraClientError>(), nullptr);
  auto client = NewNimbraClientError("bad option");
  EXPECT_EQ(client.message(), "bad option");
  EXPECT_EQ(client.As<NimbraClientError>()->Error(), "bad option");

  NimbraRequest req;
  req.SetRequestId("rid");
  req.SetHeader("Authorization", "nimbra-auth-v1/ak/sig");
  // rfind() with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(req.String().rfind("requestId=rid\n\t", 0), 0u);
  EXPECT_EQ(req.String().find("sig"), std::string::npos);
  req.SetClientError(NewNimbraClientError("bucket name invalid"));
  // Once a client error is set, the text shrinks to the id and that error.
  EXPECT_EQ(req.String(), "requestId=rid, client error: bucket name invalid");

  NimbraClientConfiguration cfg;
  cfg.Endpoint = "h:1";
  cfg.ProxyUrl = "http://user:proxy-pass@p:3128";
  cfg.Credentials =
      auth::NewSessionNimbraCredentials("AKID", "SECRETKEY", "TOKENVALUE")
          .value();
  cfg.Retry = DEFAULT_RETRY_POLICY();
  cfg.ConnectionTimeoutInMillis = 1200000;
  std::string text = cfg.String();
  EXPECT_EQ(
      text.rfind("NimbraClientConfiguration [\n        Endpoint=h:1;\n", 0), 0u)
      << text;
  // None of the three may show anywhere in the text, while the access key does, as the check below
  // expects.
  for (const char* secret : {"SECRETKEY", "TOKENVALUE", "proxy-pass"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("        Credentials=ak: AKID;\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("        RetryPolicy=BackOffRetryPolicy;\n"),
            std::string::npos);
  EXPECT_NE(text.find("\t\tRedirectDisabled=false\n    ]"), std::string::npos)
      << text;
}

TEST(SdkRetryPolicyTest, Decisions) {
  const auto& policy = *DEFAULT_RETRY_POLICY();
  // Attaches a TransportError, which ShouldRetry() looks for by type; `kind` adds a mark such as a
  // deadline or a busy peer.
  auto transport = [](std::string text, const base::ErrorKind* kind = nullptr) {
    return base::Error(text, kind, std::make_shared<http::TransportError>());
  };
  auto svc = [](int status, std::string code) {
    return NewNimbraServiceError(code, "m", "r", status);
  };
  // The canceled case is recognised by its text alone and the deadline case by its kind alone.
  // With status 400 only the code Http400 is retried, so RequestExpired counts at 408 but not at
  // 400.
  struct {
    const char* what;
    std::optional<base::Error> err;
    int attempts;
    bool retry;
  } cases[] = {
      {"no error", std::nullopt, 0, true},
      {"no error, exhausted", std::nullopt, 3, false},
      {"transport", transport("connection refused"), 2, true},
      {"transport exhausted", transport("connection refused"), 3, false},
      {"canceled", transport("GET \"u\": context canceled"), 0, false},
      {"deadline", transport("x", &base::kDeadlineExceeded), 0, false},
      {"500", svc(500, ""), 0, true},
      {"502", svc(502, ""), 0, true},
      {"503", svc(503, ""), 0, true},
      {"400 Http400", svc(400, "Http400"), 0, true},
      {"400 RequestExpired", svc(400, "RequestExpired"), 0, false},
      {"408 RequestExpired", svc(408, "RequestExpired"), 0, true},
      {"429", svc(429, "TooMany"), 0, false},
      {"403", svc(403, "AccessDenied"), 0, false},
      {"busy peer", transport("1 calls already wait", &base::curl::kPeerBusy),
       0, false},
      {"client error", NewNimbraClientError("x"), 0, false},
      {"plain error", base::Error("x"), 0, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(policy.ShouldRetry(c.err ? &*c.err : nullptr, c.attempts),
              c.retry)
        << c.what;
  }
  // Each delay is 300 ms times 2^attempts, held at 20000: 6 gives 64 x 300 = 19200, while 7 would
  // give 38400. For 63 and 200 the policy skips the shift and uses the cap, and a negative count
  // waits 0.
  struct {
    int attempts;
    int64_t ms;
  } delays[] = {{-1, 0},    {0, 300},   {1, 600},    {2, 1200},
                {6, 19200}, {7, 20000}, {63, 20000}, {200, 20000}};
  for (auto& d : delays) {
    EXPECT_EQ(policy.GetDelayBeforeNextRetryInMillis(nullptr, d.attempts),
              milliseconds(d.ms))
        << d.attempts;
  }
}

}  // namespace
}  // namespace cloudsdk::nimbra
