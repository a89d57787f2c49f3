/*
 * Checks the client end to end against a fake log service that records each request and can be
 * told to fail in chosen ways. A fixture test sets up faults where it needs them, pushes through a
 * client made with the service's own keys, then compares the outcome with the recorded requests.
 * RequestCount shows the attempts that arrived, while Accepted shows the pushes that were taken,
 * and the retry tests depend on that difference. Construction is tested apart, without a service.
 */
#include "cloudsdk/services/loqwen/loqwen.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cloudsdk/nimbra/errors.h"
#include "testing/logservice/fake_log_service.h"

namespace cloudsdk::services::loqwen {
namespace {

using testing_support::logservice::FakeLogService;
using testing_support::logservice::Fault;
using namespace std::chrono_literals;

constexpr char kAk[] = "AKIDTESTTESTTESTTESTTEST01";
constexpr char kSk[] = "secretsecretsecretsecretsecret32";

class LoqwenClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewTestClient() {
    auto cli = NewClient(kAk, kSk, svc_.Endpoint());
    EXPECT_TRUE(cli.has_value());
    return *cli;
  }

  // Holds the same key pair as the client, which signature checks need. GoogleTest builds a new
  // fixture for each test, so scripted faults and counts do not carry over.
  FakeLogService svc_{kAk, kSk};
};

TEST_F(LoqwenClientTest, PushGoesOutSignedInTheServiceWireFormat) {
  auto cli = NewTestClient();
  // Each record is given as message, timestamp and sequence. The first message mixes angle
  // brackets, an ampersand and quotes to exercise the JSON escaping.
  PushLogRecordRequest req{"KestovApp",
                           "kestov-app-error-report",
                           "kestov-app-autoreport",
                           "JSON",
                           {{"a<b>&c \"q\"", 1700000000123, 0}, {"two", 5, 7}}};
  ASSERT_TRUE(cli->PushLogRecordV2(req).has_value());

  auto got = svc_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.request_line,
            "POST /v1/logstore/kestov-app-error-report/logrecord"
            "?project=KestovApp HTTP/1.1");
  EXPECT_EQ(r.body, R"({"logStreamName":"kestov-app-autoreport","type":"JSON",)"
                    R"("logRecords":[{"message":"a\u003cb\u003e\u0026c \"q\"",)"
                    R"("timestamp":1700000000123,"sequence":0},)"
                    R"({"message":"two","timestamp":5,"sequence":7}]})");
  EXPECT_TRUE(r.signature.ok) << r.signature.problem;
  EXPECT_EQ(r.Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.Header("Content-Md5").empty());
  EXPECT_FALSE(r.Header("x-nimbra-request-id").empty());
  EXPECT_FALSE(r.Header("x-nimbra-date").empty());
  EXPECT_EQ(svc_.Accepted().size(), 1u);
}

TEST_F(LoqwenClientTest, ProjectAlwaysInQueryAndStoreNameUnescaped) {
  auto cli = NewTestClient();
  ASSERT_TRUE(cli->PushLogRecord("store", "s", "JSON", {}).has_value());
  ASSERT_TRUE(cli->PushLogRecordV2({"", "store", "s", "JSON", {}}).has_value());
  auto got = svc_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/v1/logstore/store/logrecord?project=default");
  // An empty project keeps its key but loses the equals sign, and the signature must still match
  // that form.
  EXPECT_EQ(got[1].target, "/v1/logstore/store/logrecord?project");
  EXPECT_TRUE(got[1].HasQuery("project"));
  // An empty list still goes out as an array.
  EXPECT_EQ(got[0].Json()["logRecords"], nlohmann::json::array());
  EXPECT_TRUE(got[1].signature.ok) << got[1].signature.problem;
}

TEST(LoqwenClientConstruct, KeysCheckedInOrderAndEndpointDefaulted) {
  // The first row leaves both keys empty and expects the access key message, which pins the order
  // of the checks.
  struct Case {
    std::string ak, sk, want;
  } cases[] = {{"", "", "accessKeyId should not be empty"},
               {"", "sk", "accessKeyId should not be empty"},
               {"ak", "", "secretKey should not be empty"}};
  for (const auto& c : cases) {
    auto cli = NewClient(c.ak, c.sk, "h:1");
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().message(), c.want);
  }
  // Equality with DEFAULT_ENDPOINT() needs KESTOV_ENDPOINT_LOQWEN to be unset where the test runs,
  // since that setting comes first.
  auto def = NewClientWithConfig({"ak", "sk", ""});
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->GetNimbraClientConfig().Endpoint, DEFAULT_ENDPOINT());
  auto given = NewClient("ak", "sk", "https://logs.example:8443");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ((*given)->GetNimbraClientConfig().Endpoint,
            "https://logs.example:8443");
  // The secret never shows in the configuration's text.
  EXPECT_EQ((*given)->GetNimbraClientConfig().String().find("sk;"),
            std::string::npos);
}

// 5xx answers and broken answers cost retries; every attempt carries the
// same complete body and a valid signature.
TEST_F(LoqwenClientTest, RetriesFailedAndBrokenAnswersWithTheWholeBody) {
  // One fault is used up per attempt, so the first three fail and the fourth succeeds: four
  // requests, one accepted push.
  svc_.Script({Fault::kStatus500, Fault::kCloseMidAnswer, Fault::kGarbage});
  auto cli = NewTestClient();
  ASSERT_TRUE(cli->PushLogRecordV2({"p", "store", "s", "JSON", {{"m", 1, 0}}})
                  .has_value());
  auto got = svc_.Requests();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) {
    EXPECT_EQ(r.body, got[0].body);
    EXPECT_TRUE(r.signature.ok) << r.signature.problem;
  }
  EXPECT_EQ(svc_.Accepted().size(), 1u);
}

TEST_F(LoqwenClientTest, GivesUpAfterThreeRetries) {
  // The default fault meets every attempt, unlike a script that runs out. The first try and three
  // retries make the four requests counted below.
  svc_.SetDefault(Fault::kHangUp);
  auto cli = NewTestClient();
  auto st = cli->PushLogRecordV2({"p", "store", "s", "JSON", {{"m", 1, 0}}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(
      "execute http request failed! Retried 3 times, error: "))
      << st.error().message();
  EXPECT_EQ(st.error().message().find(kSk), std::string::npos);
  EXPECT_EQ(svc_.RequestCount(), 4u);
}

TEST_F(LoqwenClientTest, RefusalIsAServiceErrorWithoutRetry) {
  svc_.Script({Fault::kStatus403});
  auto cli = NewTestClient();
  auto st = cli->PushLogRecordV2({"p", "store", "s", "JSON", {}});
  ASSERT_FALSE(st.has_value());
  // As yields null when the error is of another type, so the pointer is asserted before its fields
  // are read.
  auto* se = st.error().As<nimbra::NimbraServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->StatusCode, 403);
  EXPECT_EQ(se->Code, "AccessDenied");
  EXPECT_EQ(svc_.RequestCount(), 1u);
}

TEST_F(LoqwenClientTest, SuccessHeadCountsEvenWhenTheBodyIsCut) {
  // The success status has already arrived when the body breaks off. A retry here would send the
  // same records again, hence the single request expected.
  svc_.Script({Fault::kShortBody});
  auto cli = NewTestClient();
  EXPECT_TRUE(
      cli->PushLogRecordV2({"p", "store", "s", "JSON", {}}).has_value());
  EXPECT_EQ(svc_.RequestCount(), 1u);
}

TEST_F(LoqwenClientTest, ContextBoundsAStalledService) {
  svc_.SetDefault(Fault::kStall);
  svc_.SetStall(std::chrono::minutes(5));  // past the client's own limits
  auto cli = NewTestClient();
  // The 300 ms limit is far below the five-minute stall, so only the context can end the call this
  // early.
  auto [ctx, cancel] = base::Context::WithTimeout({}, 300ms);
  auto st = cli->PushLogRecordV2(ctx, {"p", "store", "s", "JSON", {}});
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded)) << st.error().message();
  // The context ended the call while the service still held the request.
  ASSERT_TRUE(svc_.WaitForRequests(1));
  // One request still held shows that the service had not answered, and a count of one shows that
  // no retry followed the deadline.
  EXPECT_EQ(svc_.HeldRequests(), 1u);
  EXPECT_EQ(svc_.RequestCount(), 1u);
}

}  // namespace
}  // namespace cloudsdk::services::loqwen
