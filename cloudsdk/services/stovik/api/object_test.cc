/*
 * Exercises uploads, appends, form posts, copies, fetches and symlinks against a fake store. Put()
 * wraps a string as a request body and sends it to the bucket "bkt"; the tests then compare the
 * stored object, the recorded request and the returned result. Tests that count requests clear the
 * record first, so a count of zero shows that an argument was refused locally. Faults queued with
 * Script() stand in for a misbehaving service, and the checksum test drives the request and
 * response hooks by hand without the store.
 */
#include "cloudsdk/services/stovik/api/object.h"

#include <gtest/gtest.h>

#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/api/testutil/double_client.h"
#include "cloudsdk/services/stovik/client.h"
#include "cloudsdk/util/crc64.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik::api {
namespace {

using testing_support::storage::FakeStorage;
using testing_support::storage::Fault;

class StovikObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = DoubleClient(store_, 3); }

  // The options are the caller's extras and reach PutObject unchanged. The context argument stays
  // null, so the default context applies.
  base::Result<PutObjectOutput> Put(const std::string& key, std::string data,
                                    const PutObjectArgs* args = nullptr,
                                    std::vector<Option> opts = {}) {
    return PutObject(*client_, "bkt", key,
                     nimbra::NewBodyFromStringV2(std::move(data), true).value(),
                     args, nullptr, opts);
  }
  std::string LastHeader(const std::string& name) {
    return store_.Requests().back().Header(name);
  }

  // Members are destroyed in reverse order, so the store outlives the client that talks to it.
  FakeStorage store_;
  std::shared_ptr<Client> client_;
};

TEST_F(StovikObjectTest, PutStoresSignedBodyWithDefaultTypeAndChecksums) {
  auto out = Put("docs/report.json", "{\"a\":1}");
  ASSERT_TRUE(out) << out.error().message();
  auto stored = store_.Object("bkt", "docs/report.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "{\"a\":1}");
  EXPECT_EQ(stored->content_type, "text/json");
  EXPECT_EQ(out->ETag, stored->etag);  // quotes trimmed
  // The service reports the sum as decimal text, hence the conversion before comparing.
  EXPECT_EQ(out->Result.ContentCrc64ECMA,
            std::to_string(util::Crc64("{\"a\":1}")));
  const auto req = store_.Requests().back();
  EXPECT_TRUE(req.signed_ok) << req.sign_problem;
  EXPECT_FALSE(req.HasHeader("Expect"));

  // The extension lookup is case-sensitive: ".JSON" is unknown and falls back to the generic type.
  ASSERT_TRUE(Put("notes.JSON", "x"));
  EXPECT_EQ(store_.Object("bkt", "notes.JSON")->content_type,
            "application/octet-stream");
}

TEST_F(StovikObjectTest, LargeBodiesAskToContinue) {
  // One byte below the 1048576 limit sends no Expect header; the body below sits exactly on the
  // limit and does, so the limit is inclusive.
  ASSERT_TRUE(Put("a", std::string(1048575, 'a')));
  EXPECT_FALSE(store_.Requests().back().HasHeader("Expect"));
  ASSERT_TRUE(Put("b", std::string(1048576, 'b')));
  EXPECT_EQ(LastHeader("Expect"), "100-continue");
  EXPECT_EQ(store_.Object("bkt", "b")->data.size(), 1048576u);
}

TEST_F(StovikObjectTest, PutArgumentsAndTheirChecks) {
  PutObjectArgs cut;
  // A length below the body size cuts the upload: nine of the ten bytes are sent and stored. A
  // length equal to the size, tried next, changes nothing.
  cut.ContentLength = 9;
  ASSERT_TRUE(Put("cut", "0123456789", &cut));
  EXPECT_EQ(store_.Object("bkt", "cut")->data, "012345678");
  EXPECT_EQ(LastHeader("Content-Length"), "9");
  cut.ContentLength = 10;
  ASSERT_TRUE(Put("whole", "0123456789", &cut));
  EXPECT_EQ(store_.Object("bkt", "whole")->data, "0123456789");

  // Starts the count afresh, so that the zero after the loop proves each bad argument was refused
  // before sending.
  store_.ClearRequests();
  struct Case {
    PutObjectArgs args;
    std::string error;
    bool client_error;
  };
  // The elements are value-initialized, so client_error is false in the two rows that do not set
  // it.
  std::vector<Case> cases(4);
  cases[0].args.ContentLength = 11;
  cases[0].error = "ContentLength 11 is bigger than body size 10";
  cases[0].client_error = true;
  // One below the smallest accepted limit.
  cases[1].args.TrafficLimit = 819199;
  cases[1].error =
      "TrafficLimit must between 819200 ~ 838860800, current value:819199";
  cases[2].args.StorageClass = "standard";
  cases[2].error = "invalid storage class value: standard";
  // Key and value count together: 1 + 32768 is 32769, one more than allowed.
  cases[3].args.UserMeta = {{"k", std::string(32768, 'v')}};
  cases[3].error = "MetadataTooLarge";
  cases[3].client_error = true;
  for (const auto& c : cases) {
    auto r = Put("refused", "0123456789", &c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    // As<> gives null when the error is of another type. Length and metadata failures are client
    // errors here; the limit and storage class failures are not.
    EXPECT_EQ(r.error().As<nimbra::NimbraClientError>() != nullptr,
              c.client_error)
        << c.error;
  }
  EXPECT_EQ(store_.RequestCount(), 0u);

  // Mixes values that are dropped without an error with values that must arrive. Sending succeeds,
  // and the loop below checks that the dropped ones left no header.
  PutObjectArgs quiet;
  quiet.CannedAcl = "authenticated-read";
  // The second pair has no "=", which discards the whole tagging, including the valid a=1.
  quiet.ObjectTagging = "a=1&b";
  quiet.ContentCrc32cFlag = false;
  quiet.ForbidOverwrite = false;
  // The text "false" counts as not set for optional headers, even for one that is not a flag.
  quiet.CacheControl = "false";
  quiet.StorageClass = "STANDARD_IA";
  // The upper limit itself is still accepted.
  quiet.TrafficLimit = 838860800;
  quiet.UserMeta = {{"Owner", "Me"}};
  quiet.Process = "callbac-not";
  ASSERT_TRUE(Put("quiet", "x", &quiet));
  auto sent = store_.Requests().back();
  for (const char* h :
       {"x-nimbra-acl", "x-nimbra-tagging", "x-nimbra-content-crc32c-flag",
        "x-nimbra-forbid-overwrite", "Cache-Control"})
    EXPECT_FALSE(sent.HasHeader(h)) << h;
  EXPECT_EQ(sent.Header("x-nimbra-storage-class"), "STANDARD_IA");
  EXPECT_EQ(sent.Header("x-nimbra-traffic-limit"), "838860800");
  // Metadata keys are lower-cased on the way out, so "Owner" is stored as "owner".
  EXPECT_EQ(store_.Object("bkt", "quiet")->user_meta.at("owner"), "Me");

  PutObjectArgs callback;
  callback.Process = "callback=abc";
  auto called = Put("cb", "x", &callback);
  ASSERT_TRUE(called) << called.error().message();
  EXPECT_EQ(called->Result.Callback.Result, "called back");

  // A caller's Content-Type option wins over the extension's type.
  ASSERT_TRUE(Put("typed.txt", "x", nullptr,
                  {setHeader("Content-Type", "application/x-mine")}));
  EXPECT_EQ(store_.Object("bkt", "typed.txt")->content_type,
            "application/x-mine");
}

TEST_F(StovikObjectTest, Crc64MismatchFailsAfterTheUpload) {
  // A service that stored other bytes than were sent answers another sum.
  StovikRequest req;
  StovikResponse resp;
  AddCrc64Check(req, resp);
  req.SetBody(nimbra::NewBodyFromStringV2("abc", false).value());
  // Must follow SetBody, because the tracker hooks the checksum onto the body the request holds at
  // that moment.
  ASSERT_TRUE(RunTrackers(req));
  char buf[8];
  // Reading is what feeds the checksum. The buffer has room for all three bytes.
  ASSERT_TRUE(req.Body()->Read(buf, sizeof buf));
  auto answer = std::make_shared<http::HTTPResponse>();
  answer->Header = {{"X-Nimbra-Content-Crc64ecma", "1"}};
  resp.SetHttpResponse(http::Response(answer, {}));
  // The request and response are new, so index 0 is the handler that AddCrc64Check appended.
  auto st = resp.Handler[0](resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "crc64 is not consistent, client: " +
                                      std::to_string(util::Crc64("abc")) +
                                      ", server: 1");
  // Without a sum from the server there is nothing to compare, and the same handler passes.
  answer->Header.clear();
  EXPECT_TRUE(resp.Handler[0](resp));
}

TEST_F(StovikObjectTest, AppendPostCopyFetchSymlink) {
  auto first = AppendObject(*client_, "bkt", "log",
                            nimbra::NewBodyFromString("ab").value(), nullptr,
                            nullptr, {});
  ASSERT_TRUE(first) << first.error().message();
  // Without arguments no offset is sent. The answer's next offset, 2, is the length so far and is
  // what the second append has to pass.
  EXPECT_FALSE(store_.Requests().back().query.contains("offset"));
  EXPECT_EQ(first->NextAppendOffset, 2);
  AppendObjectArgs at;
  at.Offset = 2;
  auto second =
      AppendObject(*client_, "bkt", "log",
                   nimbra::NewBodyFromString("cd").value(), &at, nullptr, {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->NextAppendOffset, 4);
  EXPECT_EQ(store_.Object("bkt", "log")->data, "abcd");
  at.Offset = -1;
  EXPECT_EQ(
      AppendObject(*client_, "bkt", "log",
                   nimbra::NewBodyFromString("x").value(), &at, nullptr, {})
          .error()
          .message(),
      "invalid append offset value: -1");

  PostObjectArgs post{std::chrono::minutes(10), 0, 100};
  util::BytesReader form_file("form bytes");
  auto posted =
      PostObject(*client_, "bkt", "posted", form_file, &post, nullptr, {});
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(store_.Object("bkt", "posted")->data, "form bytes");
  // One byte more than the 100 in the arguments, so the post is refused.
  util::BytesReader big(std::string(101, 'x'));
  EXPECT_FALSE(PostObject(*client_, "bkt", "big", big, &post, nullptr, {}));
  util::BytesReader none("x");
  EXPECT_EQ(PostObject(*client_, "bkt", "k", none, nullptr, nullptr, {})
                .error()
                .message(),
            "post object argument is nil.");

  // The version is joined to the source as "?versionId=x7" and then escaped, giving %3F and %3D,
  // while the slashes of the path stay.
  CopyObjectArgs version;
  version.SrcVersionId = "x7";
  auto copied =
      CopyObject(*client_, "bkt", "copy", "/bkt/log", &version, nullptr, {});
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(store_.Requests().back().Header("x-nimbra-copy-source"),
            "/bkt/log%3FversionId%3Dx7");
  EXPECT_EQ(store_.Object("bkt", "copy")->data, "abcd");
  EXPECT_FALSE(copied->VersionId.empty());
  auto missing =
      CopyObject(*client_, "bkt", "copy2", "/bkt/none", nullptr, nullptr, {});
  ASSERT_FALSE(missing);
  // A missing source surfaces as a service error, so the cast to that type is expected to be
  // non-null.
  EXPECT_EQ(missing.error().As<nimbra::NimbraServiceError>()->StatusCode, 500);
  CopyObjectArgs directive;
  directive.MetadataDirective = "keep";
  EXPECT_EQ(
      CopyObject(*client_, "bkt", "c", "/bkt/log", &directive, nullptr, {})
          .error()
          .message(),
      "invalid metadata directive value: keep");

  // Mode names are case-sensitive; the same arguments pass once the mode is lower case.
  FetchObjectArgs sync{"SYNC", "", "", 0, ""};
  EXPECT_EQ(FetchObject(*client_, "bkt", "f", "http://src", &sync, nullptr, {})
                .error()
                .message(),
            "invalid fetch mode value: SYNC");
  sync.FetchMode = "sync";
  auto fetched =
      FetchObject(*client_, "bkt", "f", "http://src", &sync, nullptr, {});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_FALSE(fetched->JobId.empty());

  PutSymlinkArgs link;
  // Unlike the put arguments, where false is dropped, a symlink sends the text "false" to the
  // service.
  link.ForbidOverwrite = "false";
  ASSERT_TRUE(
      PutObjectSymlink(*client_, "bkt", "log", "link", &link, nullptr, {}));
  EXPECT_EQ(LastHeader("x-nimbra-forbid-overwrite"), "false");
  EXPECT_EQ(store_.Object("bkt", "link")->symlink_target, "log");
  // ARCHIVE is in the storage class table, but symlinks refuse it.
  link.StorageClass = "ARCHIVE";
  EXPECT_EQ(PutObjectSymlink(*client_, "bkt", "log", "l2", &link, nullptr, {})
                .error()
                .message(),
            "archive storage class not support");
}

TEST_F(StovikObjectTest, MisbehavingServiceGivesErrorsWithinTheRetryCounts) {
  // Each fault answers one request. The first row succeeds on the fourth attempt, which requires
  // that the 403 is retried as well; four faults in a row use up the attempts.
  struct Case {
    std::vector<Fault> faults;
    bool ok;
  } cases[] = {
      {{Fault::kStatus500, Fault::kStatus503, Fault::kStatus403}, true},
      {{Fault::kStatus500, Fault::kStatus500, Fault::kStatus500,
        Fault::kStatus500},
       false},
      {{Fault::kGarbage, Fault::kHangUp, Fault::kGarbage, Fault::kHangUp},
       false},
  };
  for (const auto& c : cases) {
    store_.ClearRequests();
    store_.Script(c.faults);
    auto r = Put("storm", "body");
    EXPECT_EQ(bool(r), c.ok);
    // One attempt and at most three retries.
    EXPECT_LE(store_.RequestCount(), 4u);
  }
  // Drops faults left over from the loop, so that the copy meets the truncated answer alone. The
  // source exists, so the failure can come only from the cut-off JSON.
  store_.Script({});
  store_.Put("bkt", "src", "s");
  store_.Script({Fault::kTruncatedJson});
  auto truncated =
      CopyObject(*client_, "bkt", "dst", "/bkt/src", nullptr, nullptr, {});
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace cloudsdk::services::stovik::api
