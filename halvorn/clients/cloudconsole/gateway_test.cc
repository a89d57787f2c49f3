/*
 * Exercises token caching, credential calls and inference against the fixture's fake console. The
 * token tests judge the cache by counting requests to the token path, since a cached answer and a
 * fetched one look alike to the caller. The cache outlives a single test, so the fixture empties
 * it around each one, and tests empty it again wherever a fresh fetch is needed. Canned replies
 * stand until they are replaced or cleared.
 */
#include "halvorn/clients/cloudconsole/gateway.h"

#include <gtest/gtest.h>

#include <thread>

#include "halvorn/clients/cloudconsole/test_fixture.h"

namespace halvorn::clients::cloudconsole {
namespace {

using namespace std::chrono_literals;
namespace fc = testing_support::console;

// The cache is process-wide: without these resets a token stored by one test could be served in
// the next. Teardown undoes the setup in reverse order.
class GatewayTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    ResetGatewayTokenCacheForTest();
  }
  void TearDown() override {
    ResetGatewayTokenCacheForTest();
    ConsoleTest::TearDown();
  }
  // A running total for the test; resetting the token cache does not set it back, which is why the
  // expected numbers grow from 1 to 3 to 4.
  size_t Fetches() { return console().CountFor(fc::kGatewayTokenPath); }
};

TEST_F(GatewayTest, TokenIsCachedUntilItsLastHour) {
  // 61 minutes clears the one-hour margin by a single minute, so the second call must be served
  // from the cache.
  console().SetGatewayToken("tok-61", fc::TimeFromNow(61min));
  auto a = GetGatewayToken(ctx_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Token, "tok-61");
  auto b = GetGatewayToken(ctx_);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Token, "tok-61");
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(console().RequestsFor(fc::kGatewayTokenPath)[0].method, "GET");

  // A token within its last hour is fetched again on every call.
  ResetGatewayTokenCacheForTest();
  // By the time of the check less than 60 minutes remain, so neither call finds a valid token: two
  // fetches on top of the first make 3.
  console().SetGatewayToken("tok-60", fc::TimeFromNow(60min));
  ASSERT_TRUE(GetGatewayToken(ctx_));
  ASSERT_TRUE(GetGatewayToken(ctx_));
  EXPECT_EQ(Fetches(), 3u);

  // A failed fetch leaves the cache as it was; a valid token is served
  // without asking the console, even one it would now refuse.
  ResetGatewayTokenCacheForTest();
  console().SetGatewayToken("tok-2h", fc::TimeFromNow(2h));
  ASSERT_TRUE(GetGatewayToken(ctx_));
  console().Reply(fc::kGatewayTokenPath, 200,
                  R"({"code":401,"message":"expired"})");
  auto cached = GetGatewayToken(ctx_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Token, "tok-2h");
  // The fourth request is the one that brought tok-2h; the call made after Reply added none.
  EXPECT_EQ(Fetches(), 4u);
}

TEST_F(GatewayTest, ConcurrentFirstCallsShareOneFetch) {
  // The delay keeps the first fetch in flight while the other threads arrive, so they really do
  // contend for it.
  console().SetDelay(200ms);
  // Sized before the threads start, so each writes its own element and nothing is reallocated
  // under them.
  std::vector<std::string> tokens(10);
  {
    // The jthreads join when this block ends, so the tokens are complete before they are checked.
    // A failed call leaves its slot empty and fails the comparison.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] {
        auto t = GetGatewayToken(ctx_);
        if (t) tokens[i] = t->Token;
      });
    }
  }
  EXPECT_EQ(Fetches(), 1u);
  for (const auto& t : tokens) EXPECT_EQ(t, "gw-token-1");
}

TEST_F(GatewayTest, AnswersThatFail) {
  struct Case {
    std::string body;
    std::string want;  // prefix
  };
  // An empty `want` marks the one body that must succeed, which also covers the "expiredAt"
  // spelling, a fraction and an offset. The two code 7 bodies differ only in a null result: with
  // it the missing expiry is reported, without it the refusal is.
  const Case cases[] = {
      {R"({"code":0,"result":{"token":"s3cr3t","expiredAt":"2099-01-01T00:00:00.5+08:00"}})",
       ""},
      {R"({"code":0,"result":{"token":"s3cr3t"}})",
       "parse response failed: missing expired_at in gateway token response"},
      {R"({"code":0,"result":{"token":"s3cr3t","expired_at":"tomorrow"}})",
       "parse response failed: parse gateway token expired_at failed: "},
      {R"({"code":0,"result":{"token":"s3cr3t","expired_at":12}})",
       "parse response failed: gateway token field expired_at is not a string"},
      {R"({"code":7,"message":"no quota","result":null})",
       "parse response failed: missing expired_at"},
      {R"({"code":7,"message":"no quota"})",
       "api returned error, code=7, message=no quota"},
      {R"(s3cr3t garbage)", "parse response failed: "},
      {R"({"code":0,"result":{"token":"s3cr3t)", "parse response failed: "},
  };
  for (const auto& c : cases) {
    // The first case caches a token that expires in 2099; without the reset the later bodies would
    // never be asked for.
    ResetGatewayTokenCacheForTest();
    console().Reply(fc::kGatewayTokenPath, 200, c.body);
    auto got = GetGatewayToken(ctx_);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Token, "s3cr3t");
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().message().starts_with(c.want))
        << got.error().message();
    // The bodies carry this token text, and no error may repeat it.
    EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos);
  }

  // code 0 without result: an empty token, stored but never valid.
  ResetGatewayTokenCacheForTest();
  console().Reply(fc::kGatewayTokenPath, 200, R"({"code":0})");
  // The cases above made requests too, so the check below counts from here.
  size_t before = Fetches();
  auto empty = GetGatewayToken(ctx_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Token, "");
  ASSERT_TRUE(GetGatewayToken(ctx_));  // never valid: fetched again
  EXPECT_EQ(Fetches(), before + 2);
  console().Clear(fc::kGatewayTokenPath);

  // No proxy at all.
  {
    // This console exists only to obtain a port number. It is gone when the block ends, so the
    // proxy address then points at a port it no longer serves.
    fc::FakeConsole gone;
    proxy::SetProxyClientOptions(
        {.proxy_host = "127.0.0.1:" + std::to_string(gone.Port()),
         .target_domain = console().Origin()});
  }
  // The cache holds only the empty token, which is never valid, so this call has to go out and
  // meet the missing proxy.
  auto down = GetGatewayToken(ctx_);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with(
      "proxy request failed: request failed: "));
  EXPECT_TRUE(down.error().message().ends_with(". "));
}

TEST_F(GatewayTest, CLICredentials) {
  auto up = UploadCLIAuth(ctx_, {"gh", "hosts.yml", "oauth_token: abc"});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->AppName, "gh");
  EXPECT_EQ(up->FileName, "hosts.yml");
  auto sent = console().RequestsFor(fc::kCLIUploadPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"appName":"gh","fileName":"hosts.yml","fileContent":"oauth_token: abc"})");

  // The fake console keeps what was uploaded, so the list shows the item from the call above and
  // the deletion below empties it.
  auto list = GetCLIAuthList(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].StovikURL, "stovik://cli/gh");

  EXPECT_TRUE(DeleteCLIAuth(ctx_, "gh"));
  EXPECT_TRUE(console().CLIAuths().empty());
  // Refused deletion: logged only.
  EXPECT_TRUE(DeleteCLIAuth(ctx_, "gh"));

  console().Reply(fc::kCLIListPath, 200, R"({"code":3,"message":"down"})");
  list = GetCLIAuthList(ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "cli auth list api error: code=3, message=down");
  // Valid JSON with code 0, but an object where the list belongs: it must fail as a parse error,
  // not read as empty.
  console().Reply(fc::kCLIListPath, 200,
                  R"({"code":0,"result":{"not":"a list"}})");
  list = GetCLIAuthList(ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with(
      "parse cli auth list response failed: "));
  console().Reply(fc::kCLIUploadPath, 200, R"({"code":9,"message":"too big"})");
  auto refused = UploadCLIAuth(ctx_, {"gh", "f", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "upload cli auth api error: code=9, message=too big");
}

TEST_F(GatewayTest, FreeLLMInferKeepsKeyOrderAndStreams) {
  // extra_parameters keeps its place between messages and stream, while its old content {"x":1} is
  // replaced, not merged.
  auto body = BuildInferenceBody(
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"extra_parameters":{"x":1},"stream":true})");
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"inference_params":{"model":"m","messages":[{"role":"user","content":"hi"}],"extra_parameters":{"request_source":"orvane-desk"},"stream":true}})");
  body = BuildInferenceBody(R"({"model":"m"})");
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"inference_params":{"model":"m","extra_parameters":{"request_source":"orvane-desk"}}})");
  // "[1,2]" parses and is refused for not being an object; the other two fail in the parser.
  // Callers see the same prefix for all three.
  for (const char* bad : {"[1,2]", "not json", ""}) {
    auto got = BuildInferenceBody(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(
        got.error().message().starts_with("unmarshal request body failed: "));
  }

  auto resp = FreeLLMInfer(ctx_, R"({"model":"m","stream":true})");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  std::string all;
  // An empty piece marks the end of the stream, so an error is ruled out before the piece is
  // tested for emptiness.
  for (;;) {
    auto piece = (*resp)->Read();
    ASSERT_TRUE(piece) << piece.error().message();
    if (piece->empty()) break;
    all += *piece;
  }
  EXPECT_NE(all.find("part2"), std::string::npos);
  EXPECT_TRUE(all.ends_with("data: [DONE]\n\n"));
  auto sent = console().RequestsFor(fc::kInferencePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The request target is the full URL, the form in which a forward proxy is asked for a plain
  // HTTP resource.
  EXPECT_EQ(sent[0].target, console().Origin() + fc::kInferencePath);

  // A refusal arrives as the answer itself.
  console().Reply(fc::kInferencePath, 429,
                  R"({"error":{"code":"quota_limit_exceeded"}})");
  auto refused = FreeLLMInfer(ctx_, R"({"model":"m"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)->StatusCode(), 429);
}

}  // namespace
}  // namespace halvorn::clients::cloudconsole
