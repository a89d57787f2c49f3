/*
 * Checks the double's signature verifier directly on requests filled in by hand, so no server is
 * started. One test compares the whole canonical request text; the other breaks one part of the
 * Authorization header at a time. Both expect a failed check and look at what it reports.
 */
#include "testing/logservice/fake_log_service.h"

#include <gtest/gtest.h>

namespace testing_support::logservice {
namespace {

// The canonical request of the signing rules' worked example, rebuilt by the
// double from a request as it arrives on the wire.
TEST(FakeLogServiceSignature, RebuildsCanonicalRequestFromTheWire) {
  Received r;
  r.method = "POST";
  r.path = "/data/a%20b/c";
  // The Authorization parameter is left out of the canonical query, the rest are sorted by name,
  // and an empty value keeps its "=": the result is limit=&project=demo.
  r.raw_query = "project=demo&limit=&Authorization=anything";
  // Only headers listed inside Authorization are signed, so x-nimbra-request-id and User-Agent are
  // absent from the expected text; the blanks around " ok " are trimmed.
  r.headers = {{"Host", "10.0.0.1:8080"},
               {"Content-Type", "application/json;charset=utf-8"},
               {"Content-Length", "12"},
               {"x-nimbra-date", "2024-01-02T03:04:05Z"},
               {"x-nimbra-request-id", "some-id"},
               {"User-Agent", "any"},
               {"X-Nimbra-Meta-A", " ok "},
               {"Authorization",
                "nimbra-auth-v1/AK/2024-01-02T03:04:05Z/1800/"
                "content-length;content-type;host;x-nimbra-date;"
                "x-nimbra-meta-a/0000"}};
  auto check = VerifyV1(r, "AK", "SK");
  EXPECT_EQ(check.canonical_request,
            "POST\n"
            "/data/a%20b/c\n"
            "limit=&project=demo\n"
            "content-length:12\n"
            "content-type:application%2Fjson%3Bcharset%3Dutf-8\n"
            "host:10.0.0.1%3A8080\n"
            "x-nimbra-date:2024-01-02T03%3A04%3A05Z\n"
            "x-nimbra-meta-a:ok");
  // The signature 0000 does not match, yet canonical_request is still filled in, so a mismatch can
  // be diagnosed from it.
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.problem, "signature mismatch");
}

TEST(FakeLogServiceSignature, RejectsMalformedAuthorization) {
  Received base;
  base.method = "POST";
  base.path = "/v1/logstore/s/logrecord";
  base.headers = {{"Host", "h"}};
  struct Case {
    std::string auth;
    std::string problem_prefix;
  } cases[] = {
      {"", "no Authorization"},
      {"nimbra-auth-v1/AK/2024-01-02T03:04:05Z/1800/host", "Authorization has"},
      {"other-v1/AK/2024-01-02T03:04:05Z/1800/host/00", "auth version"},
      {"nimbra-auth-v1/XX/2024-01-02T03:04:05Z/1800/host/00",
       "unknown access key"},
      {"nimbra-auth-v1/AK/yesterday/1800/host/00", "signing time"},
      {"nimbra-auth-v1/AK/2024-01-02T03:04:05Z/soon/host/00", "expiry"},
      {"nimbra-auth-v1/AK/2024-01-02T03:04:05Z/1800/content-type/00",
       "signed headers"},
  };
  for (const auto& c : cases) {
    Received r = base;
    // The empty case adds no header at all, rather than one with an empty value.
    if (!c.auth.empty()) r.headers.emplace_back("Authorization", c.auth);
    auto check = VerifyV1(r, "AK", "SK");
    EXPECT_FALSE(check.ok) << c.auth;
    EXPECT_TRUE(check.problem.starts_with(c.problem_prefix))
        << c.auth << " -> " << check.problem;
  }
}

}  // namespace
}  // namespace testing_support::logservice
