/*
 * Drives the bucket, listing, quota and share-link calls through a client wired to a fake store,
 * then checks both the decoded answer and the request that reached the store. The fixture builds a
 * fresh store and client for each test, so stored keys and recorded requests do not carry over. A
 * test makes a call, tests the result before reading it, and uses the last recorded request to
 * check query, headers and body. Failures are covered from three sides: service answers, scripted
 * faults, and arguments or options refused on the client.
 */
#include "cloudsdk/services/stovik/api/bucket.h"

#include <gtest/gtest.h>

#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/api/testutil/double_client.h"
#include "cloudsdk/services/stovik/client.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik::api {
namespace {

using testing_support::storage::FakeStorage;
using testing_support::storage::Fault;

class StovikBucketTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = DoubleClient(store_, 0); }
  // Needs at least one recorded request, since back() on an empty list is undefined. The reference
  // points at the fixture's copy, which the next call to this method overwrites.
  const testing_support::storage::Request& Last() {
    last_ = store_.Requests().back();
    return last_;
  }

  // Declared before the client built on it, so it is destroyed after the fixture lets go of that
  // client.
  FakeStorage store_;
  std::shared_ptr<Client> client_;
  testing_support::storage::Request last_;
};

TEST_F(StovikBucketTest, ListObjectsPagesWithMarkers) {
  for (const char* k : {"a/1", "a/2", "a/3", "b/1", "c"})
    store_.Put("bkt", k, std::string("data-") + k);

  // No arguments: maxKeys 1000 and nothing else.
  auto all = ListObjects(*client_, "bkt", nullptr, nullptr, {});
  ASSERT_TRUE(all) << all.error().message();
  // Comparing the whole map makes an unexpected extra parameter fail too.
  EXPECT_EQ(Last().query,
            (std::map<std::string, std::string>{{"maxKeys", "1000"}}));
  ASSERT_EQ(all->Contents.size(), 5u);
  EXPECT_EQ(all->Contents[0].Key, "a/1");
  // "data-" is 5 bytes and "a/1" is 3, hence 8.
  EXPECT_EQ(all->Contents[0].Size, 8);
  EXPECT_EQ(all->Contents[0].Owner.Id, "owner-1");
  EXPECT_FALSE(all->IsTruncated);

  // Pages of two, each starting after the previous page's marker.
  ListObjectsArgs args;
  args.MaxKeys = 2;
  std::vector<std::string> keys;
  // Five keys at two a page take three rounds: a/1 a/2, then a/3 b/1, then c. The limit of five
  // rounds ends the loop even if the listing stays truncated, and the key comparison below then
  // fails.
  for (int page = 0; page < 5; ++page) {
    auto r = ListObjects(*client_, "bkt", &args, nullptr, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Last().query.at("maxKeys"), "2");
    for (const auto& c : r->Contents) keys.push_back(c.Key);
    if (!r->IsTruncated) break;
    args.Marker = r->NextMarker;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "a/3", "b/1", "c"}));

  ListObjectsArgs grouped;
  // The three a/ keys fold into one prefix and b/1 into another, so only c, which has no slash,
  // stays in Contents.
  grouped.Delimiter = "/";
  auto g = ListObjects(*client_, "bkt", &grouped, nullptr, {});
  ASSERT_TRUE(g);
  ASSERT_EQ(g->CommonPrefixes.size(), 2u);
  EXPECT_EQ(g->CommonPrefixes[1].Prefix, "b/");
  ASSERT_EQ(g->Contents.size(), 1u);
  EXPECT_EQ(g->Contents[0].Key, "c");

  auto v = ListObjectsVersions(*client_, "bkt", nullptr, nullptr, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(Last().query.contains("versions"));
  EXPECT_EQ(Last().query.at("versions"), "");
  EXPECT_EQ(Last().query.at("maxKeys"), "1000");
  EXPECT_TRUE(v->Contents[0].IsLatest);
}

TEST_F(StovikBucketTest, BucketLifecycleAndServiceLevelCalls) {
  auto loc = PutBucket(*client_, "new-bkt", nullptr, nullptr, {});
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(*loc, "/new-bkt");
  EXPECT_FALSE(Last().HasHeader("x-nimbra-tag-list"));
  EXPECT_EQ(Last().body_size, 0u);

  PutBucketArgs args;
  args.TagList = "k=v";
  args.EnableDedicated = true;
  ASSERT_TRUE(PutBucket(*client_, "tagged", &args, nullptr, {}));
  EXPECT_EQ(Last().Header("x-nimbra-tag-list"), "k=v");
  // Once arguments are given, both flags are written, even the one left at its default. The tag
  // list travels as a header and stays out of the JSON.
  EXPECT_EQ(Last().body, R"({"enableMultiAz":false,"enableDedicated":true})");

  auto head = HeadBucket(*client_, "new-bkt", nullptr, {});
  EXPECT_FALSE(head.Error);
  ASSERT_TRUE(head.Response);
  EXPECT_EQ(head.Response->StatusCode(), 200);

  auto buckets = ListBuckets(*client_, nullptr, {});
  ASSERT_TRUE(buckets) << buckets.error().message();
  EXPECT_TRUE(Last().signed_ok) << Last().sign_problem;
  EXPECT_EQ(Last().target, "/");
  // The two are new-bkt and tagged, both created above.
  ASSERT_EQ(buckets->Buckets.size(), 2u);
  EXPECT_EQ(buckets->Buckets[0].Name, "new-bkt");
  EXPECT_EQ(buckets->Owner.Id, "owner-1");

  auto region = GetBucketLocation(*client_, "new-bkt", nullptr, {});
  ASSERT_TRUE(region);
  EXPECT_EQ(*region, "bj");

  ASSERT_TRUE(DeleteBucket(*client_, "new-bkt", nullptr, {}));
  auto gone = HeadBucket(*client_, "new-bkt", nullptr, {});
  // A 404 fills both fields: the error, and the response that carries the status.
  ASSERT_TRUE(gone.Error);
  ASSERT_TRUE(gone.Response);
  EXPECT_EQ(gone.Response->StatusCode(), 404);

  // A bucket that holds objects cannot be deleted.
  store_.Put("full", "x", "1");
  auto refused = DeleteBucket(*client_, "full", nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("BucketNotEmpty"),
            std::string::npos);

  UserQuotaArgs quota{5, 1024};
  ASSERT_TRUE(PutUserQuota(*client_, &quota, nullptr, {}));
  EXPECT_EQ(Last().body, R"({"maxBucketCount":5,"maxCapacityMegaBytes":1024})");
  auto read = GetUserQuota(*client_, nullptr, {});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->MaxBucketCount, 5);
  EXPECT_EQ(read->MaxCapacityMegaBytes, 1024);
  ASSERT_TRUE(DeleteUserQuota(*client_, nullptr, {}));
  // A null quota is still sent, as the JSON literal null.
  ASSERT_TRUE(PutUserQuota(*client_, nullptr, nullptr, {}));
  EXPECT_EQ(Last().body, "null");
}

TEST_F(StovikBucketTest, BadAnswersAndOptionFailuresAreClearErrors) {
  store_.Put("bkt", "a", "1");
  // The answer breaks off inside its JSON, so the call has to report an error instead of a partial
  // listing.
  store_.Script({Fault::kTruncatedJson});
  auto cut = ListObjects(*client_, "bkt", nullptr, nullptr, {});
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().message().empty());

  Option broken = [](OptionMap&) -> base::Status { return base::Fail("boom"); };
  auto opt = ListBuckets(*client_, nullptr, {broken});
  ASSERT_FALSE(opt);
  EXPECT_EQ(opt.error().message(), "Handle options occur error: boom");
  auto head = HeadBucket(*client_, "bkt", nullptr, {broken});
  EXPECT_TRUE(head.Error);
  // With a failing option there is no response to hand back, unlike the 404 case, where error and
  // response come together.
  EXPECT_FALSE(head.Response);
}

TEST_F(StovikBucketTest, ShareLinkArgumentsAreCheckedBeforeSending) {
  // The durations sit one second outside the limits: 59 is below 60, and 64801 is above 18 * 3600
  // = 64800. The last case breaks both rules and expects the shareCode error, which fixes the
  // order of the two checks.
  struct Case {
    std::string code;
    int64_t duration;
    std::string error;
  } cases[] = {
      {"12345", 600, "shareCode length must be 0 or 6"},
      {"", 59, "duration must between 1 minute and 18 hours"},
      {"123456", 64801, "duration must between 1 minute and 18 hours"},
      {"1234567", 1, "shareCode length must be 0 or 6"},
  };
  for (const auto& c : cases) {
    auto r = GetStovikShareLink(*client_, "bkt", "p/", c.code, c.duration,
                                nullptr, {});
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Shows that the refusals came from the client, with no request reaching the store.
  EXPECT_EQ(store_.RequestCount(), 0u);
}

}  // namespace
}  // namespace cloudsdk::services::stovik::api
