/*
 * Checks the credential cache, the credential decoder and the share calls. The fixture tests
 * script the answers of the fixture's console and then look at the requests it counted or
 * recorded, which is how a cache hit is told from a fetch. The decoder test calls
 * DecodeShareCredential directly and needs no fixture. Since the cache is global to the process,
 * ShareTest empties it before and after each test.
 */
#include "halvorn/clients/cloudconsole/share.h"

#include <gtest/gtest.h>

#include "halvorn/clients/cloudconsole/codec.h"
#include "halvorn/clients/cloudconsole/test_fixture.h"

namespace halvorn::clients::cloudconsole {
namespace {

using testing_support::console::kShareCredentialPath;
using testing_support::console::kShareQueryPath;
using testing_support::console::TimeFromNow;

// A complete credential under camel-case keys, without a createTime. Only the expiry varies,
// because that alone decides whether a complete credential stays cached.
nlohmann::json Credential(std::chrono::seconds expires_in) {
  return {{"accessKeyId", "AK1"},
          {"secretAccessKey", "SECRET-VALUE"},
          {"sessionToken", "TOKEN-VALUE"},
          {"bucket", "share-bucket"},
          {"endpoint", "stovik.example"},
          {"prefix", "u/1/"},
          {"publicBaseUrl", "https://pub.example"},
          {"expiration", TimeFromNow(expires_in)},
          {"sessionUniqId", "sess-1"}};
}

class ShareTest : public ConsoleTest {
 protected:
  // The base fixture is set up first and torn down last, so the cache is reset while the fixture
  // is in place.
  void SetUp() override {
    ConsoleTest::SetUp();
    ResetShareCredentialCache();
  }
  void TearDown() override {
    ResetShareCredentialCache();
    ConsoleTest::TearDown();
  }
};

TEST_F(ShareTest, CachesUntilFiveMinutesBeforeExpiry) {
  // Six minutes leaves about one minute of cache life beyond the five-minute margin, enough for
  // the second call to be a hit.
  console().SetShareCredential(Credential(std::chrono::minutes(6)));
  auto first = GetShareCredential(ctx_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->AccessKeyID, "AK1");
  EXPECT_EQ(first->Bucket, "share-bucket");
  EXPECT_EQ(first->SessionUniqID, "sess-1");
  ASSERT_TRUE(GetShareCredential(ctx_));
  // Two calls but one request: the second was served from the cache.
  EXPECT_EQ(console().CountFor(kShareCredentialPath), 1u);

  // Refreshing the raw answer empties the cache.
  auto raw = GetShareCredentialRaw(ctx_, true);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("share-bucket"), std::string::npos);
  ASSERT_TRUE(GetShareCredential(ctx_));
  // One request from the first fetch, one for the raw answer and one for the fetch after the cache
  // was emptied.
  EXPECT_EQ(console().CountFor(kShareCredentialPath), 3u);

  // Five minutes or less left: stored, but fetched again on the next call.
  ResetShareCredentialCache();
  // With five minutes left, now is no longer below expiry minus five minutes, so neither call
  // below can use the stored value. They add two requests to the three before.
  console().SetShareCredential(Credential(std::chrono::minutes(5)));
  ASSERT_TRUE(GetShareCredential(ctx_));
  ASSERT_TRUE(GetShareCredential(ctx_));
  EXPECT_EQ(console().CountFor(kShareCredentialPath), 5u);
}

TEST_F(ShareTest, RefusalsAndBadAnswersKeepSecretsOutOfErrors) {
  // The cases are a refusal by code, an empty bucket, an unreadable expiry, a number where a
  // string belongs, and JSON cut short. They reach different checks in the fetch and the decoder.
  struct Case {
    std::string body;
    std::string want_prefix;
  } cases[] = {
      {R"({"code":7,"message":"nope","result":null})",
       "share credential api returned error, code=7, message=nope"},
      {R"({"code":0,"result":{"accessKeyId":"AK1","secretAccessKey":"SECRET-VALUE","sessionToken":"TOKEN-VALUE","bucket":""}})",
       "share credential missing stovik sts fields"},
      {R"({"code":0,"result":{"accessKeyId":"AK1","secretAccessKey":"SECRET-VALUE","expiration":"next tuesday"}})",
       "parse share credential response failed: parse share credential "
       "expiration failed: "},
      {R"({"code":0,"result":{"secretAccessKey":12345678}})",
       "parse share credential response failed: "},
      {R"({"code":0,"result":{"sessionToken":"TOKEN-VALUE"})",
       "parse share credential response failed: "},
  };
  for (const auto& c : cases) {
    console().Reply(kShareCredentialPath, 200, c.body);
    // No reset is needed between cases: a failure stores nothing, so each round really fetches.
    auto r = GetShareCredential(ctx_);
    ASSERT_FALSE(r) << c.body;
    const std::string& msg = r.error().message();
    // rfind with position 0 can match only at the start, so this tests for a prefix; the parser's
    // own wording after it is left open.
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    // The number is the value of the mistyped field, whose error may name the key but not the
    // value.
    for (const char* secret : {"SECRET-VALUE", "TOKEN-VALUE", "12345678"})
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
  // Nothing was cached by the failures.
  console().Clear(kShareCredentialPath);
  // A good answer now has to succeed, which shows that the failed rounds do not block later
  // fetches.
  console().SetShareCredential(Credential(std::chrono::hours(1)));
  ASSERT_TRUE(GetShareCredential(ctx_));
}

TEST(ShareCredentialDecode, KeyFormsAndTimeForms) {
  // Both objects describe the same credential in different spellings: 05:06:07.5+01:00 and
  // 04:06:07.5Z are one instant, and the two zoneless expiries differ only in the separator.
  auto camel = DecodeShareCredential(
      R"({"accessKeyId":"A","secretAccessKey":"S","sessionToken":"T",
          "publicBaseUrl":"P","createTime":"2026-03-04T05:06:07.5+01:00",
          "expiration":"2026-03-04 05:06:07","sessionUniqId":"U"})");
  auto snake = DecodeShareCredential(
      R"({"access_key_id":"A","secret_access_key":"S","session_token":"T",
          "public_base_url":"P","create_time":"2026-03-04T04:06:07.5Z",
          "expiration_time":"2026-03-04T05:06:07","session_uniq_id":"U"})");
  ASSERT_TRUE(camel) << camel.error().message();
  ASSERT_TRUE(snake) << snake.error().message();
  for (const auto* r : {&*camel, &*snake}) {
    EXPECT_EQ(r->AccessKeyID, "A");
    EXPECT_EQ(r->SecretAccessKey, "S");
    EXPECT_EQ(r->SessionToken, "T");
    EXPECT_EQ(r->PublicBaseURL, "P");
    EXPECT_EQ(r->SessionUniqID, "U");
    // Zoneless times are UTC.
    EXPECT_EQ(internal::FormatRFC3339(r->Expiration), "2026-03-04T05:06:07Z");
    // The input carries half a second; the expected text has whole seconds.
    EXPECT_EQ(internal::FormatRFC3339(r->CreateTime), "2026-03-04T04:06:07Z");
  }
  // Covers both sides of the precedence rule: a non-empty camel value wins, and an empty one gives
  // way to the snake value.
  auto both = DecodeShareCredential(
      R"({"accessKeyId":"camel","access_key_id":"snake","session_token":"t2","sessionToken":""})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->AccessKeyID, "camel");
  EXPECT_EQ(both->SessionToken, "t2");

  auto bad_created = DecodeShareCredential(R"({"createTime":"yesterday"})");
  ASSERT_FALSE(bad_created);
  EXPECT_EQ(bad_created.error().message().rfind(
                "parse share credential createTime failed: ", 0),
            0u);
}

TEST_F(ShareTest, CreateAndQueryPassAnswersThrough) {
  auto created = CreateShare(ctx_, R"({"kind":"file","name":"a b"})");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_NE(created->find(R"("code":"s1")"), std::string::npos);

  auto found = QueryShare(ctx_, "s1", "");
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("a b"), std::string::npos);
  // The space, the ampersand and the second parameter test the escaping and the optional type
  // together.
  ASSERT_TRUE(QueryShare(ctx_, "x y&z", "file"));
  auto sent = console().RequestsFor(kShareQueryPath);
  ASSERT_EQ(sent.size(), 2u);
  // An empty share type must leave no "type" parameter behind.
  EXPECT_TRUE(sent[0].target.ends_with("/nologin/share/query?code=s1"))
      << sent[0].target;
  EXPECT_TRUE(sent[1].target.ends_with("?code=x+y%26z&type=file"))
      << sent[1].target;
}

}  // namespace
}  // namespace halvorn::clients::cloudconsole
