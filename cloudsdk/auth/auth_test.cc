/*
 * Checks the signer by rebuilding the expected Authorization header from hand-written canonical
 * text and an HMAC taken directly from OpenSSL, so a mistake in the signer's hashing or joining
 * cannot cancel itself out. A fixed time is used wherever the exact value matters. A table covers
 * path, query and header edge cases, and further tests look at session tokens, the current-time
 * path, null arguments and the credential constructors.
 */
#include "cloudsdk/auth/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

namespace cloudsdk::auth {
namespace {

// Independent HMAC-SHA256 hex, straight from OpenSSL.
std::string Hmac(const std::string& key, const std::string& data) {
  // SHA-256 yields 32 bytes, which become 64 hex digits; buf has a third byte for the terminator
  // that snprintf writes.
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &len);
  std::string hex;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

constexpr int64_t kTs = 1704164645;  // 2024-01-02T03:04:05Z

// Repeats the signer's two steps: the secret keys the prefix, and the hex result keys the
// canonical text. The date and expire defaults match kTs and DEFAULT_EXPIRE_SECONDS, so a test
// that changes either must pass its own.
std::string ExpectedAuthorization(
    const std::string& ak, const std::string& sk, const std::string& canonical,
    const std::string& signed_names,
    const std::string& date = "2024-01-02T03:04:05Z", int expire = 1800) {
  std::string prefix =
      "nimbra-auth-v1/" + ak + "/" + date + "/" + std::to_string(expire);
  std::string key = Hmac(sk, prefix);
  return prefix + "/" + signed_names + "/" + Hmac(key, canonical);
}

SignOptions Options(int64_t ts = kTs) {
  return SignOptions{DEFAULT_HEADERS_TO_SIGN(), ts, DEFAULT_EXPIRE_SECONDS};
}

// Mixes signed headers with ones that must be left out: User-Agent is outside the set and
// x-nimbra-request-id is excluded. The empty limit parameter still appears as "limit=", while the
// Authorization parameter vanishes.
TEST(SdkSignerTest, WorkedExample) {
  http::Request r;
  r.SetMethod("POST");
  r.SetUri("/data/a b/c");
  r.SetParam("project", "demo");
  r.SetParam("limit", "");
  r.SetParam("Authorization", "anything");
  r.SetHeader("Host", "10.0.0.1:8080");
  r.SetHeader("Content-Type", "application/json;charset=utf-8");
  r.SetHeader("Content-Length", "12");
  r.SetHeader("x-nimbra-date", "2024-01-02T03:04:05Z");
  r.SetHeader("x-nimbra-request-id", "3f0c");
  r.SetHeader("User-Agent", "agent/1");
  r.SetHeader("X-Nimbra-Meta-A", " ok ");

  auto creds = NewNimbraCredentials("AKID", "SECRET").value();
  auto opts = Options();
  NimbraV1Signer().Sign(&r, &creds, &opts);

  std::string canonical =
      "POST\n/data/a%20b/c\nlimit=&project=demo\n"
      "content-length:12\n"
      "content-type:application%2Fjson%3Bcharset%3Dutf-8\n"
      "host:10.0.0.1%3A8080\n"
      "x-nimbra-date:2024-01-02T03%3A04%3A05Z\n"
      "x-nimbra-meta-a:ok";
  std::string names =
      "content-length;content-type;host;x-nimbra-date;x-nimbra-meta-a";
  EXPECT_EQ(r.Header("Authorization"),
            ExpectedAuthorization("AKID", "SECRET", canonical, names));

  // Fixed signing time: signing again gives the same value.
  std::string first = r.Header("Authorization");
  // The second call meets the Authorization header left by the first; an equal result shows that
  // this header takes no part in the canonical text.
  NimbraV1Signer().Sign(&r, &creds, &opts);
  EXPECT_EQ(r.Header("Authorization"), first);
}

// Each row signs a GET and lists the canonical text after the method line. An empty query still
// takes up its own line, which is why most rows show two newlines in a row before the first
// header.
TEST(SdkSignerTest, CanonicalFormEdgeCases) {
  struct Case {
    const char* what;
    std::string uri;
    http::Params params;
    http::Headers headers;
    // Added to the default set for this row; the names must be lower case because the signer looks
    // up lowered names.
    std::set<std::string> extra_signed;
    std::string canonical_tail;  // after "GET\n"
    std::string names;
  } cases[] = {
      {"empty uri", "", {}, {{"Host", "h"}}, {}, "/\n\nhost:h", "host"},
      {"no leading slash",
       "a/b",
       {},
       {{"Host", "h"}},
       {},
       "/a/b\n\nhost:h",
       "host"},
      {"double slash kept",
       "//x",
       {},
       {{"Host", "h"}},
       {},
       "//x\n\nhost:h",
       "host"},
      {"utf-8 and reserved in path",
       "/\xc3\xa9/$x",
       {},
       {{"Host", "h"}},
       {},
       "/%C3%A9/%24x\n\nhost:h",
       "host"},
      {"params",
       "/",
       {{"b", ""},
        {"A", "x/y"},
        {"AUTHORIZATION", "s"},
        {"auThorization", "t"}},
       {{"Host", "h"}},
       {},
       "/\nA=x%2Fy&b=\nhost:h",
       "host"},
      {"blank value, request id, user agent",
       "/",
       {},
       {{"Host", "h"},
        {"Content-Md5", "  \t "},
        {"x-nimbra-request-id", "r"},
        {"User-Agent", "u"},
        {"x-nimbra-empty", " "}},
       {},
       "/\n\nhost:h",
       "host"},
      {"user agent when asked",
       "/",
       {},
       {{"Host", "h"}, {"User-Agent", "u 1"}},
       {"user-agent"},
       "/\n\nhost:h\nuser-agent:u%201",
       "host;user-agent"},
      {"same name in two cases",
       "/",
       {},
       {{"Host", "h"}, {"X-Nimbra-Meta", "b"}, {"x-nimbra-meta", "a"}},
       {},
       "/\n\nhost:h\nx-nimbra-meta:a\nx-nimbra-meta:b",
       "host;x-nimbra-meta;x-nimbra-meta"},
      {"no signed headers", "/", {}, {{"Accept", "x"}}, {}, "/\n\n", ""},
      {"authorization header ignored",
       "/",
       {},
       {{"authorization", "old"}, {"Host", "h"}},
       {},
       "/\n\nhost:h",
       "host"},
  };
  auto creds = NewNimbraCredentials("ak", "sk").value();
  for (auto& c : cases) {
    http::Request r;
    r.SetMethod("GET");
    r.SetUri(c.uri);
    r.SetParams(c.params);
    r.SetHeaders(c.headers);
    auto opts = Options();
    opts.HeadersToSign.insert(c.extra_signed.begin(), c.extra_signed.end());
    NimbraV1Signer().Sign(&r, &creds, &opts);
    EXPECT_EQ(
        r.Header("Authorization"),
        ExpectedAuthorization("ak", "sk", "GET\n" + c.canonical_tail, c.names))
        << c.what;
  }
}

// Signs once without the token on the request and once with it already in the query. The first
// must gain a signed token header; the second must keep the token in its canonical query and get
// no header, or it would be carried twice.
TEST(SdkSignerTest, SessionTokenHeaderUnlessPresigned) {
  auto creds = NewSessionNimbraCredentials("ak", "sk", "TOKEN").value();
  auto opts = Options();
  http::Request r;
  r.SetMethod("PUT");
  r.SetUri("/o");
  r.SetHeader("Host", "h");
  NimbraV1Signer().Sign(&r, &creds, &opts);
  EXPECT_EQ(r.Header("x-nimbra-security-token"), "TOKEN");
  EXPECT_EQ(r.Header("Authorization"),
            ExpectedAuthorization(
                "ak", "sk", "PUT\n/o\n\nhost:h\nx-nimbra-security-token:TOKEN",
                "host;x-nimbra-security-token"));

  http::Request presigned;
  presigned.SetMethod("GET");
  presigned.SetUri("/o");
  presigned.SetHeader("Host", "h");
  presigned.SetParam("x-nimbra-security-token", "TOKEN");
  NimbraV1Signer().Sign(&presigned, &creds, &opts);
  EXPECT_EQ(presigned.Header("x-nimbra-security-token"), "");
  EXPECT_EQ(presigned.Header("Authorization"),
            ExpectedAuthorization(
                "ak", "sk", "GET\n/o\nx-nimbra-security-token=TOKEN\nhost:h",
                "host"));
}

// The exact signing second is unknown, so each second between the two clock readings is tried and
// one match is enough. With no URI, parameters or headers, the canonical text is "GET", "/" and
// two empty lines.
TEST(SdkSignerTest, CurrentTimeWhenTimestampIsZero) {
  auto creds = NewNimbraCredentials("ak", "sk").value();
  auto opts = Options(0);
  opts.ExpireSeconds = 60;
  http::Request r;
  r.SetMethod("GET");
  int64_t before = ::time(nullptr);
  NimbraV1Signer().Sign(&r, &creds, &opts);
  int64_t after = ::time(nullptr);
  std::string auth = r.Header("Authorization");
  bool matched = false;
  for (int64_t t = before; t <= after; ++t) {
    std::time_t tt = t;
    std::tm tm;
    gmtime_r(&tt, &tm);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
    matched |=
        auth == ExpectedAuthorization("ak", "sk", "GET\n/\n\n", "", date, 60);
  }
  EXPECT_TRUE(matched) << auth;
}

// Each call lacks one required pointer. Sign must leave the request unsigned, and it must return
// normally after logging at the Fatal level.
TEST(SdkSignerTest, MissingInputsLeaveTheRequestUnsigned) {
  auto creds = NewNimbraCredentials("ak", "sk").value();
  auto opts = Options();
  http::Request r;
  NimbraV1Signer().Sign(&r, nullptr, &opts);
  NimbraV1Signer().Sign(nullptr, &creds, &opts);
  EXPECT_EQ(r.Header("Authorization"), "");
}

// The rows pin the order of the checks: the token first for sessions, then the access key id, then
// the secret.
TEST(SdkCredentialsTest, ConstructorsAndTextForms) {
  struct {
    std::string ak, sk, token;
    bool session;
    std::string error;
  } cases[] = {
      {"", "", "", false, "accessKeyId should not be empty"},
      {"ak", "", "", false, "secretKey should not be empty"},
      {"", "", "", true, "sessionToken should not be empty"},
      {"", "sk", "t", true, "accessKeyId should not be empty"},
      {"ak", "", "t", true, "secretKey should not be empty"},
  };
  for (auto& c : cases) {
    auto r = c.session ? NewSessionNimbraCredentials(c.ak, c.sk, c.token)
                       : NewNimbraCredentials(c.ak, c.sk);
    // The next line reads the error, which exists only in a failed result, so the test must stop
    // here otherwise.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto creds =
      NewSessionNimbraCredentials("AKID", "SECRETKEY", "SESSIONTOKEN").value();
  EXPECT_EQ(creds.String(), "ak: AKID");
  EXPECT_EQ(fmt::format("{}", creds), "ak: AKID");

  SignOptions opts = Options();
  // std::set iterates in sorted order, so content-length is listed first and host last.
  EXPECT_EQ(opts.String(),
            "SignOptions [\n        HeadersToSign=[content-length content-md5 "
            "content-type host];\n"
            "        Timestamp=1704164645;\n        ExpireSeconds=1800\n    ]");
}

}  // namespace
}  // namespace cloudsdk::auth
