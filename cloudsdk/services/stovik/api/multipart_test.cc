/*
 * Runs the multipart upload calls against a fake store and checks both what each call returns and
 * the request the store recorded for it. A test starts an upload, keeps the id it gets back, and
 * passes that id to the part, list, complete or abort calls. Completing or aborting ends the
 * upload, so its id cannot be used for more work after that. Checks that should fail early are
 * proved by comparing the store's request count before and after.
 */
#include "cloudsdk/services/stovik/api/multipart.h"

#include <gtest/gtest.h>

#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/nimbra/json.h"
#include "cloudsdk/services/stovik/api/testutil/double_client.h"
#include "cloudsdk/services/stovik/client.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik::api {
namespace {

using testing_support::storage::FakeStorage;
using testing_support::storage::Fault;

// The test framework builds a new fixture for each test, so uploads, stored objects and the
// request log do not carry over from one test to the next.
class StovikMultipartTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = DoubleClient(store_, 0); }
  // Returns a copy, so a request kept by a test does not change when more are sent. At least one
  // request must have been recorded, since back() on an empty list is undefined.
  testing_support::storage::Request Last() { return store_.Requests().back(); }
  // A failed start is recorded but does not stop the test; the caller then goes on with an empty
  // id. EXPECT is used because ASSERT can only return from a void function.
  std::string Start(const InitiateMultipartUploadArgs* args = nullptr,
                    const std::string& type = "") {
    auto r = InitiateMultipartUpload(*client_, "bkt", "big.bin", type, args,
                                     nullptr, {});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->UploadId : "";
  }
  // Turns the same arguments that are passed to the complete call into its body. Both value()
  // calls rely on the steps before them having succeeded.
  std::shared_ptr<nimbra::Body> Json(const CompleteMultipartUploadArgs& a) {
    return nimbra::NewBodyFromBytes(nimbra::Marshal(ToJson(a)).value()).value();
  }

  // Declared before client_, so it is destroyed after it: the fixture lets go of the client while
  // the store still exists.
  FakeStorage store_;
  std::shared_ptr<Client> client_;
};

TEST_F(StovikMultipartTest, PartsUploadCompleteAndReadBack) {
  std::string id = Start();
  // Start() passed an empty type, so this is the default and not a value from the caller.
  EXPECT_EQ(Last().Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Last().query.at("uploads"), "");

  // The 1048576 bytes are enough to get an Expect header, while the 18 bytes of the second part
  // are not; both sides are checked below.
  std::string one(1048576, 'a');  // asks to continue
  std::string two = "tail of the object";
  auto e1 = UploadPartFromBytes(*client_, "bkt", "big.bin", id, 1, one, nullptr,
                                nullptr, {});
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_EQ(Last().Header("Expect"), "100-continue");
  // The ETag comes back without quotes, so it can go straight into the part list of the complete
  // call.
  EXPECT_EQ(e1->find('"'), std::string::npos);
  auto e2 = UploadPart(*client_, "bkt", "big.bin", id, 2,
                       nimbra::NewBodyFromStringV2(two, false).value(), nullptr,
                       nullptr, {});
  ASSERT_TRUE(e2) << e2.error().message();
  EXPECT_FALSE(Last().HasHeader("Expect"));
  EXPECT_EQ(Last().query.at("partNumber"), "2");
  EXPECT_EQ(Last().query.at("uploadId"), id);

  // With two parts stored and one allowed per page, the first listing must be cut short, and its
  // marker must lead to part 2 on the second.
  ListPartsArgs page;
  page.MaxParts = 1;
  auto parts = ListParts(*client_, "bkt", "big.bin", id, &page, nullptr, {});
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_TRUE(parts->IsTruncated);
  ASSERT_EQ(parts->Parts.size(), 1u);
  EXPECT_EQ(parts->Parts[0].Size, 1048576);
  page.PartNumberMarker = std::to_string(parts->NextPartNumberMarker);
  parts = ListParts(*client_, "bkt", "big.bin", id, &page, nullptr, {});
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->Parts.size(), 1u);
  EXPECT_EQ(parts->Parts[0].PartNumber, 2);
  EXPECT_FALSE(parts->IsTruncated);

  auto uploads = ListMultipartUploads(*client_, "bkt", nullptr, nullptr, {});
  ASSERT_TRUE(uploads);
  // The whole map is compared, so a stray parameter sent for absent arguments would fail here too.
  EXPECT_EQ(Last().query,
            (std::map<std::string, std::string>{{"uploads", ""}}));
  ASSERT_EQ(uploads->Uploads.size(), 1u);
  EXPECT_EQ(uploads->Uploads[0].UploadId, id);

  CompleteMultipartUploadArgs done;
  done.Parts = {{1, *e1}, {2, *e2}};
  done.UserMeta = {{"Origin", "test"}};
  auto out = CompleteMultipartUpload(*client_, "bkt", "big.bin", id, Json(done),
                                     &done, nullptr, {});
  ASSERT_FALSE(out.Error) << out.Error->message();
  // The body holds the parts alone. UserMeta is set in the same arguments but must stay out of the
  // JSON and reach the object another way.
  EXPECT_EQ(Last().body, R"({"parts":[{"partNumber":1,"eTag":")" + *e1 +
                             R"("},{"partNumber":2,"eTag":")" + *e2 +
                             R"("}]})");
  EXPECT_FALSE(Last().HasHeader("x-nimbra-object-expires"));
  EXPECT_EQ(out.Result->Key, "big.bin");
  EXPECT_EQ(out.Result->VersionId, "v-" + id);
  EXPECT_FALSE(out.Result->ContentCrc32.empty());
  auto stored = store_.Object("bkt", "big.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, one + two);
  // The name was given as "Origin" and is looked up in lower case.
  EXPECT_EQ(stored->user_meta.at("origin"), "test");
  EXPECT_EQ(store_.OpenUploads(), 0u);
}

TEST_F(StovikMultipartTest, StartArgumentsAndRefusals) {
  InitiateMultipartUploadArgs a;
  a.GrantRead = {"u1", "u2"};
  a.TaggingDirective = "COPY";    // dropped
  a.ObjectTagging = "bad=tag=x";  // refused by the check, dropped
  a.CannedAcl = "private";
  a.StorageClass = "STANDARD";
  Start(&a, "video/mp4");
  auto r = Last();
  EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
  // Each grantee is quoted on its own and the list is joined with commas.
  EXPECT_EQ(r.Header("x-nimbra-grant-read"), R"(id="u1",id="u2")");
  EXPECT_FALSE(r.HasHeader("x-nimbra-tagging-directive"));
  EXPECT_EQ(r.Header("x-nimbra-acl"), "private");
  EXPECT_EQ(r.Header("x-nimbra-storage-class"), "STANDARD");

  // Taken before the bad calls so that an equal count afterwards proves they were refused without
  // sending anything.
  size_t sent = store_.RequestCount();
  struct Case {
    std::string cls, acl, error;
  } cases[] = {
      {"standard", "", "invalid storage class value: standard"},
      {"", "public", "invalid canned acl value: public"},
  };
  // The lower-case "standard" is refused although "STANDARD" passed above, so the match depends on
  // case.
  for (const auto& c : cases) {
    InitiateMultipartUploadArgs bad;
    bad.StorageClass = c.cls;
    bad.CannedAcl = c.acl;
    auto out =
        InitiateMultipartUpload(*client_, "bkt", "k", "", &bad, nullptr, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
  EXPECT_EQ(store_.RequestCount(), sent);
}

TEST_F(StovikMultipartTest, PartChecksAndFailures) {
  std::string id = Start();
  size_t sent = store_.RequestCount();
  EXPECT_EQ(UploadPart(*client_, "bkt", "big.bin", id, 1, nullptr, nullptr,
                       nullptr, {})
                .error()
                .message(),
            "upload part content should not be empty");
  // nullopt means that no content was given at all, which is refused; the empty string used
  // further down is content of length zero.
  EXPECT_EQ(UploadPartFromBytes(*client_, "bkt", "big.bin", id, 1, std::nullopt,
                                nullptr, nullptr, {})
                .error()
                .message(),
            "upload part content should not be empty");
  // One value far below the lower bound and one just past the upper bound of 838860800.
  for (int64_t limit : {int64_t(1), int64_t(838860801)}) {
    UploadPartArgs a;
    a.TrafficLimit = limit;
    auto r = UploadPartFromBytes(*client_, "bkt", "big.bin", id, 1, "x", &a,
                                 nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "TrafficLimit must between 819200 ~ 838860800, current value:" +
                  std::to_string(limit));
  }
  EXPECT_EQ(store_.RequestCount(), sent);

  // An empty byte list is a part of zero bytes; a limit in range is sent.
  UploadPartArgs limited;
  limited.TrafficLimit = 819200;
  ASSERT_TRUE(UploadPartFromBytes(*client_, "bkt", "big.bin", id, 1, "",
                                  &limited, nullptr, {}));
  EXPECT_EQ(Last().body_size, 0u);
  EXPECT_EQ(Last().Header("x-nimbra-traffic-limit"), "819200");

  // A CRC-32 that does not match the part is refused by the service.
  UploadPartArgs wrong;
  wrong.ContentCrc32 = "12345";
  auto refused = UploadPartFromBytes(*client_, "bkt", "big.bin", id, 2,
                                     "payload", &wrong, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("InvalidDigest"), std::string::npos);

  // The service's CRC-64 differing from what was sent is detected.
  store_.CorruptPartCrc64(3);
  // The part number has to be the 3 that the store was told to corrupt, or the upload would
  // succeed.
  auto corrupt = UploadPartFromBytes(*client_, "bkt", "big.bin", id, 3,
                                     "payload", nullptr, nullptr, {});
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().message().find("crc64 is not consistent"),
            std::string::npos);

  ASSERT_TRUE(
      AbortMultipartUpload(*client_, "bkt", "big.bin", id, nullptr, {}));
  EXPECT_EQ(store_.OpenUploads(), 0u);
  // The abort removed the upload, so listing with the same id must now fail.
  auto gone = ListParts(*client_, "bkt", "big.bin", id, nullptr, nullptr, {});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("NoSuchUpload"), std::string::npos);
}

TEST_F(StovikMultipartTest, PartCopyAndCompletionChecks) {
  store_.Put("src", "obj", "0123456789");
  std::string id = Start();
  UploadPartCopyArgs range;
  // Both ends of the range count: bytes 2 to 5 of "0123456789" are "2345", which is what the
  // finished object holds below.
  range.SourceRange = "bytes=2-5";
  auto part = UploadPartCopy(*client_, "bkt", "big.bin", "/src/obj", 1, id,
                             &range, nullptr, {});
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(Last().Header("x-nimbra-copy-source-range"), "bytes=2-5");

  EXPECT_EQ(UploadPartCopy(*client_, "bkt", "big.bin", "", 1, id, nullptr,
                           nullptr, {})
                .error()
                .message(),
            "upload part copy source should not be empty");

  EXPECT_EQ(CompleteMultipartUpload(*client_, "bkt", "big.bin", id, nullptr,
                                    nullptr, nullptr, {})
                .Error->message(),
            "upload body info should not be emtpy");

  // A caller's CRC-32C that the service does not echo: result and error.
  CompleteMultipartUploadArgs done;
  done.Parts = {{1, part->ETag}};
  done.ContentCrc32c = "777";
  done.IfMatch = "";
  auto out = CompleteMultipartUpload(*client_, "bkt", "big.bin", id, Json(done),
                                     &done, nullptr, {IfMatch("\"caller\"")});
  // The checksum is compared after the service has completed the upload, so an error here does not
  // mean that nothing was stored: the result is filled and the object exists.
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->message(),
            "crc32 is inconsistence, client: 777, server: ");
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(store_.Object("bkt", "big.bin")->data, "2345");

  // A part list naming a part that was never sent is refused.
  std::string id2 = Start();
  // A new upload is needed because the first id was used up by its completion.
  CompleteMultipartUploadArgs bogus;
  bogus.Parts = {{1, "nope"}};
  auto bad = CompleteMultipartUpload(*client_, "bkt", "big.bin", id2,
                                     Json(bogus), &bogus, nullptr, {});
  ASSERT_TRUE(bad.Error);
  EXPECT_NE(bad.Error->message().find("InvalidPart"), std::string::npos);

  // A broken JSON answer to the start is an error, not an empty upload id.
  store_.Script({Fault::kTruncatedJson});
  auto cut =
      InitiateMultipartUpload(*client_, "bkt", "k", "", nullptr, nullptr, {});
  ASSERT_FALSE(cut);
}

}  // namespace
}  // namespace cloudsdk::services::stovik::api
