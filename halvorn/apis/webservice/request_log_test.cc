/*
 * Drives the access-log middleware through a running server and checks the lines it hands to a
 * sink, then tests the Content-Type filter and the credential masking as plain functions. The
 * fixture's handlers and sink run on server threads and leave what they saw in members guarded by
 * one mutex. A test sends a request, waits until the expected number of lines has arrived, and
 * only then looks at them. The wait is needed because a client can have its whole response before
 * the "request out" line is written.
 */
#include "halvorn/apis/webservice/request_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "halvorn/apis/webservice/stream.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/infra/dlog/dlog.h"
#include "testing/main/eventually.h"

namespace halvorn::apis::webservice {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace dlog = halvorn::infra::dlog;

struct Captured {
  std::string line;
  std::string log_id;  // as the sink's context carries it
};

class AccessLogTest : public ::testing::Test {
 protected:
  // The log middleware is registered first and so wraps the recovery middleware and the handlers:
  // its "out" line is written after both have returned.
  AccessLogTest() {
    engine_.Use(requestLogMiddleware(
        [this](const base::Context& ctx, const std::string& line) {
          // Null when the context carries no id, which is then recorded as "" so that a test fails
          // on the comparison and not on a null pointer.
          auto* id = ctx.ValueAs<std::string>(dlog::kLogIdKey);
          std::lock_guard lock(mu_);
          lines_.push_back({line, id ? *id : ""});
        }));
    engine_.Use(RecoveryMiddleware());
    engine_.POST("/echo", [this](RequestContext& c) {
      auto body = c.ReadBody();
      ASSERT_TRUE(body.has_value());
      {
        std::lock_guard lock(mu_);
        // The middleware stores the id twice, as a per-request value and in the context. Both are
        // recorded so that a test notices when one of them is missing or differs.
        handler_log_id_ = c.GetString(dlog::kLogIdKey);
        auto* id = c.Ctx().ValueAs<std::string>(dlog::kLogIdKey);
        handler_ctx_log_id_ = id ? *id : "";
      }
      c.String(200, std::string(*body));
    });
    engine_.GET("/get", [](RequestContext& c) { c.String(200, "ok"); });
    // A response the event loop goes on with, ended by the test.
    engine_.GET("/held", [this](RequestContext& c) {
      auto stream = OpenStream(c);
      ASSERT_TRUE(stream.has_value());
      std::lock_guard lock(mu_);
      held_ = *stream;
    });
    engine_.GET("/big", [](RequestContext& c) {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(c.Write(std::string(10000, static_cast<char>('a' + i))));
      }
    });
    // Skipped on its path alone: a GET whose path ends in "/event" needs no Accept header to stay
    // out of the log.
    engine_.GET("/rererora/event", [this](RequestContext& c) {
      {
        std::lock_guard lock(mu_);
        handler_ctx_log_id_ =
            c.Ctx().ValueAs<std::string>(dlog::kLogIdKey) ? "set" : "none";
      }
      c.Header("Content-Type", "text/event-stream");
      (void)c.Write("data: {}\n\n");
    });
    server_ = std::make_unique<testutil::TestServer>(engine_);
  }

  // Lines are written by the server thread; wait for the expected count
  // (the bound only ends a failing test).
  std::vector<Captured> waitLines(size_t n) {
    // At most 4000 waits of 5 ms, about 20 seconds. On timeout the lines so far are returned, so
    // callers check the size before they index.
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (lines_.size() >= n) return lines_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu_);
    return lines_;
  }

  Engine engine_;
  std::mutex mu_;
  std::vector<Captured> lines_;
  std::string handler_log_id_;
  // Set by the /held handler; this reference outlives the handler, and the test ends the response
  // through it.
  std::shared_ptr<ResponseStream> held_;
  std::string handler_ctx_log_id_;
  // Last: it goes first, with the handlers that use the members above.
  std::unique_ptr<testutil::TestServer> server_;
};

TEST_F(AccessLogTest, InAndOutLinesWithOneLogId) {
  auto resp =
      testutil::Get(server_->URL("/get?b=2&a=1"),
                    {"X-Custom: v", "X-Forwarded-For: 10.1.2.3, 10.0.0.1"});
  ASSERT_EQ(resp.status, 200);
  auto lines = waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  // The query stays in the order sent while header names are sorted. Host is absent because the
  // parsed headers leave it out, and a GET shows an empty body.
  EXPECT_EQ(
      lines[0].line,
      "request in: method=GET path=/get query=b=2&a=1 header=map[Accept:[*/*] "
      "X-Custom:[v] X-Forwarded-For:[10.1.2.3, 10.0.0.1]] body=");
  EXPECT_THAT(
      lines[1].line,
      MatchesRegex("request out: method=GET path=/get status=200 "
                   "latencyMs=[0-9]+ ip=10\\.1\\.2\\.3 bodyLen=2 errors="));
  EXPECT_THAT(lines[0].log_id, MatchesRegex("[0-9a-z]{8}"));
  EXPECT_EQ(lines[0].log_id, lines[1].log_id);
}

// A response handed to the event loop is out when it ends, not when its
// handler returns.
TEST_F(AccessLogTest, AResponseTheLoopGoesOnWithIsOutWhenItEnds) {
  testutil::RawConn client(server_->port());
  ASSERT_TRUE(client.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(client.ReadUntil("\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200"));
  // The "in" line is written before the chain runs, so it is there while the response is still
  // open.
  ASSERT_EQ(waitLines(1).size(), 1u);
  // The head goes out before the handler keeps the stream.
  std::shared_ptr<ResponseStream> held;
  ASSERT_TRUE(testing_support::Eventually([&] {
    std::lock_guard lock(mu_);
    // Copied so that Send and Close run without mu_, which the sink takes when the "out" line is
    // written.
    held = held_;
    return held != nullptr;
  }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lines_.size(), 1u);
  }
  ASSERT_TRUE(held->Send("data: 1\n\n"));
  ASSERT_FALSE(client.ReadUntil("data: 1\n\n").empty());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lines_.size(), 1u);
  }
  // Ending the response runs the callback given to AfterTakeover, which writes the "out" line with
  // the status saved when the handler returned.
  held->Close();
  auto lines = waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[1].line,
      ::testing::StartsWith("request out: method=GET path=/held status=200"));
  EXPECT_EQ(lines[0].log_id, lines[1].log_id);
}

// The client address comes whole from the headers a proxy sets, however
// long (a full IPv6 address outgrows a string's own buffer).
TEST_F(AccessLogTest, ClientAddressFromProxyHeaders) {
  const std::string v6 = "2001:0db8:85a3:0000:0000:8a2e:0370:7334";
  const std::string long_name(300, 'h');
  // The padded X-Forwarded-For entry must come out trimmed, and an empty leftmost entry falls
  // through to X-Real-IP. Without either header the peer's own address is shown.
  struct Case {
    std::vector<std::string> headers;
    std::string ip;
  } cases[] = {
      {{"X-Real-IP: " + v6}, v6},
      {{"X-Real-IP: " + long_name}, long_name},
      {{"X-Real-IP: 10.0.0.2"}, "10.0.0.2"},
      {{"X-Forwarded-For:  " + v6 + " , 10.0.0.1", "X-Real-IP: 10.0.0.2"}, v6},
      {{"X-Forwarded-For: , 10.0.0.1", "X-Real-IP: " + v6}, v6},
      {{}, "127.0.0.1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(testutil::Get(server_->URL("/get"), cases[i].headers).status,
              200);
    // Lines pile up over the loop, two for each request: the third (i = 2) waits for 6. Only then
    // is the last line surely this request's "out" line.
    auto lines = waitLines(2 * i + 2);
    ASSERT_EQ(lines.size(), 2 * i + 2);
    EXPECT_THAT(lines.back().line,
                HasSubstr(" ip=" + cases[i].ip + " bodyLen="))
        << cases[i].ip;
  }
}

TEST_F(AccessLogTest, RequestBodies) {
  std::string pad;
  while (pad.size() < 1990) pad += "x ";  // not base64, so never abbreviated
  const std::string big_json = "{\"pad\":\"" + pad + "\"}";
  // 8 bytes before the padding, 1990 of padding and 2 after it; the "976 left" expected below
  // rests on this total.
  ASSERT_EQ(big_json.size(), 2000u);
  struct Case {
    std::string name;
    testutil::Request req;
    std::string want_body_text;  // what the "request in" line shows
  };
  std::vector<Case> cases;
  {
    testutil::Request r;
    r.method = "POST";
    r.body = big_json;
    r.headers = {"Content-Type: application/json"};
    cases.push_back(
        {"declared length above 1024", r, "<omitted: body too large>"});
  }
  {
    testutil::Request r;
    r.method = "POST";
    r.body =
        "--b\r\nContent-Disposition: form-data; "
        "name=\"f\"\r\n\r\nx\r\n--b--\r\n";
    r.headers = {"Content-Type: multipart/form-data; boundary=b"};
    cases.push_back({"multipart", r, "<omitted: non-text body>"});
  }
  {
    testutil::Request r;
    r.method = "POST";
    r.body = big_json;  // read whole although larger than 1024: no length given
    r.chunked = true;
    r.headers = {"Content-Type: application/json"};
    // Without a declared length the size check does not apply, so the body is read and masked,
    // then cut for the log: 2000 - 1024 = 976 left.
    cases.push_back(
        {"chunked json", r, big_json.substr(0, 1024) + "... (976 left)"});
  }
  {
    testutil::Request r;
    r.method = "POST";
    // "nested" is no credential name, so the scan goes on inside its object and finds "password".
    // "access_key" matches as the suffix "accesskey". A masked number or object is replaced as a
    // whole by the quoted "***".
    r.body = R"({"name":"n","apiKey":"sk-live-1","nested":{"password":"p w"},)"
             R"("access_key":123,"credentials":{"a":"b"}})";
    r.headers = {"Content-Type: application/json"};
    cases.push_back(
        {"credentials masked", r,
         R"({"name":"n","apiKey":"***","nested":{"password":"***"},)"
         R"("access_key":"***","credentials":"***"})"});
  }
  {
    testutil::Request r;
    r.method = "POST";
    r.body = "user=u&token=abc&x=1";
    r.headers = {"Content-Type: application/x-www-form-urlencoded"};
    cases.push_back({"form masked", r, "user=u&token=***&x=1"});
  }
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu_);
      // Nothing late can land here from the case before, since that one waited for both of its
      // lines.
      lines_.clear();
    }
    tc.req.url = server_->URL("/echo");
    auto resp = testutil::Do(tc.req);
    ASSERT_EQ(resp.error, "");
    ASSERT_EQ(resp.status, 200);
    // The handler always gets the whole body, logged or not.
    EXPECT_EQ(resp.body, tc.req.body);
    auto lines = waitLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0].line, HasSubstr(" body=" + tc.want_body_text));
    // The body is the last field of the line, so matching the end also shows that nothing follows
    // the expected text.
    EXPECT_TRUE(lines[0].line.ends_with(" body=" + tc.want_body_text))
        << lines[0].line;
    std::lock_guard lock(mu_);
    EXPECT_EQ(handler_log_id_, lines[0].log_id);
    EXPECT_EQ(handler_ctx_log_id_, lines[0].log_id);
  }
}

// A client that asks first ("Expect: 100-continue", as curl does for
// uploads) has its body read and logged like any other.
TEST_F(AccessLogTest, BodiesAskedForFirstAreLoggedToo) {
  const std::string body = R"({"asked":"first"})";
  testutil::RawConn conn(server_->port());
  ASSERT_TRUE(conn.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n"));
  // The interim reply is taken off the connection before the body is sent, so the next
  // ReadResponse returns the handler's answer.
  EXPECT_EQ(conn.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send(body));
  EXPECT_THAT(conn.ReadResponse(), HasSubstr("\r\n\r\n" + body));
  auto lines = waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].line.ends_with(" body=" + body)) << lines[0].line;
}

TEST_F(AccessLogTest, SecretHeadersLeftOut) {
  auto resp = testutil::Post(
      server_->URL("/echo"), "",
      {"Authorization: Bearer top-secret", "Cookie: sid=abc", "X-Api-Key: k1",
       "Proxy-Authorization: Basic eA==", "X-Auth-Token: t1", "X-Trace: keep"});
  ASSERT_EQ(resp.status, 200);
  auto lines = waitLines(1);
  ASSERT_FALSE(lines.empty());
  // The two header names are in the list because such fields are dropped whole, not masked.
  // "Authorization" also covers Proxy-Authorization, which matches by suffix.
  for (const char* secret : {"top-secret", "sid=abc", "k1", "eA==", "t1",
                             "Authorization", "Cookie"}) {
    EXPECT_THAT(lines[0].line, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(lines[0].line, HasSubstr("X-Trace:[keep]"));
}

TEST_F(AccessLogTest, LargeResponseWholeButCaptureBounded) {
  auto resp = testutil::Get(server_->URL("/big"));
  ASSERT_EQ(resp.status, 200);
  ASSERT_EQ(resp.body.size(), 100000u);
  EXPECT_EQ(resp.body.substr(99990), std::string(10, 'j'));
  auto lines = waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  // The first write counts 10000 bytes, the second only the 6384 still free, the other eight none.
  // The client still gets all 100000.
  EXPECT_THAT(lines[1].line, HasSubstr(" bodyLen=16384 "));
}

TEST_F(AccessLogTest, EventStreamsAreNotLogged) {
  auto relay = testutil::Get(server_->URL("/rererora/event"));
  EXPECT_EQ(relay.status, 200);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(handler_ctx_log_id_, "none");
  }
  // Here the Accept header alone causes the skip: neither the method nor the path would.
  auto by_accept =
      testutil::Post(server_->URL("/echo"), "x", {"Accept: text/event-stream"});
  EXPECT_EQ(by_accept.status, 200);
  // A normal request afterwards is the only one logged.
  testutil::Get(server_->URL("/get"));
  // Had either earlier request been logged, its lines would come first and the path check below
  // would fail.
  auto lines = waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].line, HasSubstr("path=/get"));
}

TEST(RequestLogUnitTest, ShouldLogBody) {
  // The refused types are tested first, which is why text/event-stream fails although it contains
  // "text/". A type in neither list, such as image/png, is refused, while a missing one counts as
  // text.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/plain", true},
      {"application/x-www-form-urlencoded", true},
      {"application/xml", true},
      {"multipart/form-data; boundary=x", false},
      {"application/octet-stream", false},
      {"text/event-stream", false},
      {"image/png", false},
  };
  for (const auto& [ct, want] : cases) EXPECT_EQ(shouldLogBody(ct), want) << ct;
}

TEST(RequestLogUnitTest, CredentialMaskingToleratesBrokenJSON) {
  // Cut or malformed bodies are masked too.
  EXPECT_EQ(MaskCredentials(
                R"({"token": "abc\"def", "n": 1, "secret": "unterminated)",
                "application/json"),
            R"({"token": "***", "n": 1, "secret": "***")");
  // A string is a key only when a colon follows it; here "token" is followed by a comma and stays.
  EXPECT_EQ(MaskCredentials(R"(["token", "not a key"])", "application/json"),
            R"(["token", "not a key"])");
  EXPECT_TRUE(IsCredentialName("X-Api-Key"));
  EXPECT_TRUE(IsCredentialName("refresh_token"));
  EXPECT_TRUE(IsCredentialName("clientSecret"));
  // Normalized to "maxtokens", which ends in "tokens" and so misses the suffix "token".
  EXPECT_FALSE(IsCredentialName("maxTokens"));
  EXPECT_FALSE(IsCredentialName("Content-Type"));
}

}  // namespace
}  // namespace halvorn::apis::webservice
