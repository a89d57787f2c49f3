/*
 * Runs the storage client against a FakeStorage and checks what arrives there: headers, bodies,
 * stored objects and request counts. The first test sends nothing and looks at how arguments,
 * defaults and an environment variable shape the configuration. The others share a fixture that
 * gives each test a fresh store and a client with keys, make a call, then read the latest request
 * or the stored object back. Where a call has to fail before sending, the request count is taken
 * first and compared afterwards.
 */
#include "cloudsdk/services/stovik/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cloudsdk/util/util.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik {
namespace {

using testing_support::storage::FakeStorage;

// One key without its partner is refused with a message naming the empty one, while two empty keys
// are accepted further down.
TEST(StovikClient, ConstructionAndDefaults) {
  EXPECT_EQ(Client::NewClient("", "sk", "h").error().message(),
            "accessKeyId should not be empty");
  EXPECT_EQ(Client::NewClient("ak", "", "h").error().message(),
            "secretKey should not be empty");

  StovikClientConfiguration c;
  c.HTTPClientTimeout = std::chrono::milliseconds(1500);
  auto client = Client::NewClientWithConfig(c).value();
  EXPECT_EQ(c.ApiVersion, "v1");
  EXPECT_EQ(c.retryPolicy, api::DEFAULT_STOVIK_RETRY_POLICY());
  const auto& cfg = client->GetNimbraClientConfig();
  EXPECT_EQ(cfg.ConnectionTimeoutInMillis, 1500);
  EXPECT_FALSE(cfg.Credentials.has_value());
  EXPECT_EQ(cfg.Endpoint, DefaultEndpoint().value());
  EXPECT_TRUE(cfg.Endpoint.starts_with("https://"));
  EXPECT_EQ(client->MaxParallel, 10);
  // 12582912 is 12 * 1048576, so parts are 12 MiB unless a caller changes the member.
  EXPECT_EQ(client->MultipartSize, 12582912);
  // Without an HTTPClientTimeout the limit is 1200000 ms, which is 20 minutes; the 1500 ms above
  // came from the configuration.
  EXPECT_EQ(Client::NewClient("ak", "sk", "h")
                .value()
                ->GetNimbraClientConfig()
                .ConnectionTimeoutInMillis,
            1200000);

  // The variable supplies the endpoint when the argument is empty. It belongs to the whole
  // process, so it has to be unset at the end or later tests that rely on the default would pick
  // it up.
  setenv("KESTOV_ENDPOINT_STOVIK", "http://127.0.0.1:1", 1);
  EXPECT_EQ(
      Client::NewClient("", "", "").value()->GetNimbraClientConfig().Endpoint,
      "http://127.0.0.1:1");
  // Plain http passed with the loopback address above; with this host name the client is not built
  // at all.
  setenv("KESTOV_ENDPOINT_STOVIK", "http://stovik.example", 1);
  EXPECT_FALSE(Client::NewClient("", "", ""));
  unsetenv("KESTOV_ENDPOINT_STOVIK");
}

// GoogleTest builds a new fixture object for each test, so stored objects and recorded requests do
// not carry over from one test to the next.
class StovikFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.AddAccount("AK", "SK");
    client_ = Client::NewClient("AK", "SK", store_.Endpoint()).value();
  }
  // Copies the newest request into the fixture, so the returned reference does not depend on the
  // store's list. At least one request must have been sent, and the next call overwrites what an
  // earlier reference shows.
  const testing_support::storage::Request& Last() {
    last_ = store_.Requests().back();
    return last_;
  }

  FakeStorage store_;
  std::shared_ptr<Client> client_;
  testing_support::storage::Request last_;
};

TEST_F(StovikFacadeTest, ContentMd5OnlyWhenTheCallAsksForIt) {
  ASSERT_TRUE(client_->PutObjectFromBytes("bkt", "a.bin", "bytes", nullptr));
  EXPECT_FALSE(Last().HasHeader("Content-Md5"));
  // Options are given per call: the same upload as above now carries the digest, and the client
  // keeps no setting from it.
  ASSERT_TRUE(client_->PutObjectFromBytes("bkt", "a.bin", "bytes", nullptr,
                                          {api::EnableCalcMd5Option(true)}));
  EXPECT_EQ(Last().Header("Content-Md5"), util::Md5Base64("bytes"));
  // Pass-through of a string and a stream.
  ASSERT_TRUE(client_->PutObjectFromString("bkt", "s.txt", "text", nullptr));
  util::BytesReader stream("streamed");
  ASSERT_TRUE(client_->PutObjectFromStream("bkt", "st", stream, nullptr));
  // Reading the object back shows that the stream was consumed to its end, not just that the
  // request was accepted.
  EXPECT_EQ(store_.Object("bkt", "st")->data, "streamed");
}

TEST_F(StovikFacadeTest, WithContextMethodsKeepHeaderOptionsOut) {
  auto opt = api::setHeader("x-nimbra-process", "imagine");
  // The same option goes through both variants. Here it leaves no header behind, while the plain
  // method below turns it into one.
  ASSERT_TRUE(client_->PutObjectFromBytesWithContext(std::nullopt, "bkt", "k",
                                                     "x", nullptr, {opt}));
  EXPECT_FALSE(Last().HasHeader("x-nimbra-process"));
  ASSERT_TRUE(client_->PutObjectFromBytes("bkt", "k", "x", nullptr, {opt}));
  EXPECT_EQ(Last().Header("x-nimbra-process"), "imagine");

  // A context option that fails stops the call before anything is sent.
  size_t sent = store_.RequestCount();
  api::Option failing = [](api::OptionMap&) -> base::Status {
    return base::Fail("no");
  };
  auto r = client_->PutObjectFromBytes("bkt", "k", "x", nullptr, {failing});
  ASSERT_FALSE(r);
  // The option's own text "no" comes last, behind the prefixes added on the way up, so callers can
  // still see the cause.
  EXPECT_EQ(r.error().message(),
            "Handle stovik client options failed: StovikContext Options: no");
  EXPECT_EQ(store_.RequestCount(), sent);
}

TEST_F(StovikFacadeTest, FilesPostsAndCredentialKinds) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("stovik-facade-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "upload.log").string();
  {
    // The inner scope drops this handle before the upload opens the same path again.
    auto f = util::File::Create(path).value();
    ASSERT_TRUE(f->Write("file body", 9));
  }
  ASSERT_TRUE(client_->PutObjectFromFile("bkt", "f.log", path, nullptr));
  EXPECT_EQ(store_.Object("bkt", "f.log")->data, "file body");
  // The call names no content type. Both the path and the object key end in .log, and text/plain
  // is derived from that.
  EXPECT_EQ(store_.Object("bkt", "f.log")->content_type, "text/plain");

  size_t sent = store_.RequestCount();
  api::PostObjectArgs args{std::chrono::minutes(5), 0, 1 << 20};
  // The missing file is noticed locally, which the unchanged request count confirms.
  EXPECT_FALSE(
      client_->PostObjectFromFile("bkt", "p", (dir / "none").string(), &args));
  EXPECT_EQ(store_.RequestCount(), sent);
  ASSERT_TRUE(client_->PostObjectFromFile("bkt", "p", path, &args));
  EXPECT_EQ(store_.Object("bkt", "p")->data, "file body");
  std::filesystem::remove_all(dir);

  // Anonymous: unsigned, accepted only by a public bucket.
  auto anonymous = Client::NewClient("", "", store_.Endpoint()).value();
  store_.SetPublic("open");
  ASSERT_TRUE(anonymous->PutObjectFromBytes("open", "a", "x", nullptr));
  EXPECT_FALSE(Last().HasHeader("Authorization"));
  // This configuration has no keys, so its requests are anonymous too. With zero retries the
  // refusal from the non-public bucket comes straight back.
  StovikClientConfiguration fast;
  fast.Endpoint = store_.Endpoint();
  fast.retryPolicy = std::make_shared<api::StovikRetryPolicy>(0, 1, 1);
  auto refused = Client::NewClientWithConfig(fast).value();
  auto denied = refused->PutObjectFromBytes("bkt", "a", "x", nullptr);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("AccessDenied"), std::string::npos);

  // Temporary keys carry their token, which the service checks.
  store_.AddTemporaryAccount("TMP", "TSK", "token-1");
  // NewClient takes two keys and has no place for a token, so the client is built first and its
  // credentials are replaced below.
  auto temp = Client::NewClient("TMP", "TSK", store_.Endpoint()).value();
  // The change is made on a copy and swapped in as a whole. A reference obtained earlier from
  // GetNimbraClientConfig would still name the old object.
  auto cfg = std::make_shared<nimbra::NimbraClientConfiguration>(
      temp->GetNimbraClientConfig());
  cfg->Credentials =
      auth::NewSessionNimbraCredentials("TMP", "TSK", "token-1").value();
  temp->Core()->Config = cfg;
  ASSERT_TRUE(temp->PutObjectFromBytes("bkt", "t", "x", nullptr));
  // Last() refreshes last_ before the message is formed, and the next line can use last_ directly
  // because nothing was sent in between.
  EXPECT_TRUE(Last().signed_ok) << last_.sign_problem;
  EXPECT_EQ(last_.Header("x-nimbra-security-token"), "token-1");
}

// Builds one object from two kinds of part: five bytes from the middle of a local file and a whole
// object copied on the server side.
TEST_F(StovikFacadeTest, MultipartMethodsAddTheirPieces) {
  store_.Put("src", "a/b.txt", "0123456789");
  auto started = client_->BasicInitiateMultipartUpload("bkt", "out.txt");
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = started->UploadId;

  // A file section is read by position; MD5 only when an option asks.
  // A file of this test's own, removed when it ends.
  std::string path = ::testing::TempDir() + "/section_XXXXXX";
  // mkstemp replaces the six X characters inside the string itself, so path holds the real name
  // from here on.
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // A failed ASSERT returns from the test at once; the destructor still removes the file then.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove_file{path};
  ASSERT_EQ(::write(fd, "xxHELLOyy", 9), 9);
  ::close(fd);
  auto file = util::File::Open(path).value();
  // Offset 2 and length 5 of "xxHELLOyy" select "HELLO".
  auto e1 = client_->UploadPartFromSectionFile("bkt", "out.txt", id, 1, file, 2,
                                               5, nullptr);
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_FALSE(Last().HasHeader("Content-Md5"));
  EXPECT_EQ(Last().body, "HELLO");
  // The file's own position is still 0, so several parts can be read through one handle without
  // disturbing each other.
  EXPECT_EQ(file->Seek(0, util::Whence::kCurrent).value(), 0);
  // Sends part 1 a second time, which replaces the first: the listing below still counts two
  // parts.
  ASSERT_TRUE(client_->UploadPartFromSectionFile(
      "bkt", "out.txt", id, 1, file, 2, 5, nullptr,
      {api::EnableCalcMd5Option(true)}));
  EXPECT_EQ(Last().Header("Content-Md5"), util::Md5Base64("HELLO"));

  // The destination bucket and key come first, then the source; the header joins the source as
  // "/src/a/b.txt".
  auto copied =
      client_->BasicUploadPartCopy("bkt", "out.txt", "src", "a/b.txt", id, 2);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(Last().Header("x-nimbra-copy-source"), "/src/a/b.txt");

  // A context method called without a context runs with the background one.
  auto parts = client_->ListPartsWithContext(std::nullopt, "bkt", "out.txt", id,
                                             nullptr);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->Parts.size(), 2u);

  size_t sent = store_.RequestCount();
  api::Option broken = [](api::OptionMap&) -> base::Status {
    return base::Fail("boom");
  };
  auto refused = client_->BasicUploadPart(
      "bkt", "out.txt", id, 3, nimbra::NewBodyFromString("x").value(),
      {broken});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "Handle stovik client options failed: "))
      << refused.error().message();
  EXPECT_EQ(store_.RequestCount(), sent);

  CompleteMultipartUploadArgs done;
  // The ETags are taken from the listing, which returns the parts by number.
  done.Parts = {{1, parts->Parts[0].ETag}, {2, parts->Parts[1].ETag}};
  done.UserMeta = {{"k", "v"}};
  auto out =
      client_->CompleteMultipartUploadFromStruct("bkt", "out.txt", id, done);
  ASSERT_FALSE(out.Error) << out.Error->message();
  EXPECT_TRUE(Last().body.starts_with(R"({"parts":[{"partNumber":1,"eTag":)"));
  // No option asked for a digest here, unlike the part uploads: completion sends one by itself.
  EXPECT_FALSE(Last().Header("Content-Md5").empty());
  auto stored = store_.Object("bkt", "out.txt");
  ASSERT_TRUE(stored);
  // Parts are joined by number: 5 bytes of part 1, then 10 of part 2.
  EXPECT_EQ(stored->data, "HELLO0123456789");
  EXPECT_EQ(stored->user_meta.at("k"), "v");
}

TEST_F(StovikFacadeTest, BucketProbesListingsAndShareLink) {
  StovikClientConfiguration c;
  c.Ak = "AK";
  c.Sk = "SK";
  c.Endpoint = store_.Endpoint();
  // With retries a scripted 500 would be absorbed by the next attempt and the failing case below
  // would not fail.
  c.retryPolicy = std::make_shared<api::StovikRetryPolicy>(0, 5, 1);
  auto client = Client::NewClientWithConfig(c).value();
  store_.AddBucket("ns-bkt");
  store_.AddBucket("plain");

  using testing_support::storage::Fault;
  // Each case scripts the reply to one probe. A 403 still proves that the bucket is there, a
  // missing bucket is a plain false, and a 500 leaves the question open and is returned as an
  // error.
  struct Case {
    std::vector<Fault> script;
    std::string bucket;
    bool exists;
    bool fails;
  } cases[] = {
      {{}, "plain", true, false},
      {{}, "missing", false, false},
      {{Fault::kStatus403}, "plain", true, false},
      {{Fault::kStatus500}, "plain", false, true},
  };
  for (const auto& k : cases) {
    store_.Script(k.script);
    auto r = client->DoesBucketExist(k.bucket);
    EXPECT_EQ(!r, k.fails) << k.bucket;
    // The value may be read only when the probe succeeded.
    if (r) {
      EXPECT_EQ(*r, k.exists) << k.bucket;
    }
  }
  EXPECT_TRUE(client->IsNsBucket("ns-bkt"));
  EXPECT_FALSE(client->IsNsBucket("plain"));
  // The name alone does not decide: a bucket that does not exist is no match either.
  EXPECT_FALSE(client->IsNsBucket("ns-missing"));

  store_.Put("plain", "a", "1");
  auto listed = client->SimpleListObjects("plain", "", 0, "", "");
  ASSERT_TRUE(listed) << listed.error().message();
  // The limit of 0 passed above goes out as 1000.
  EXPECT_EQ(Last().query.at("maxKeys"), "1000");
  EXPECT_EQ(listed->Contents.size(), 1u);

  ::setenv("KESTOV_ENDPOINT_STOVIK_SHARE", store_.Endpoint().c_str(), 1);
  // The share service has its own endpoint variable. It is unset right after the call and before
  // the ASSERT, so a failure cannot leave it set for other tests.
  auto link = client->StovikShareLinkGet("plain", "docs/", "", 600);
  ::unsetenv("KESTOV_ENDPOINT_STOVIK_SHARE");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(*link, R"({"shareUrl":"https://share.invalid/s/abc123",)"
                   R"("linkExpireTime":1767225600,"shareCode":"abc123"})");
  EXPECT_EQ(Last().target, "/?action");
  // The body names the storage endpoint of the client, not the share endpoint, though both are the
  // same address here.
  EXPECT_EQ(Last().body, R"({"bucket":"plain","endpoint":")" +
                             store_.Endpoint() +
                             R"(","prefix":"docs/","shareCode":"",)"
                             R"("durationSeconds":600})");
}

TEST_F(StovikFacadeTest, AppendWithTheCrc32cFlagHashesWhatIsSent) {
  auto body = nimbra::NewBodyFromString("123456789").value();
  api::AppendObjectArgs args;
  args.ContentCrc32cFlag = true;
  auto r = client_->AppendObject("bkt", "log.txt", body, &args);
  ASSERT_TRUE(r) << r.error().message();
  // The digest stays attached to the body after the call. The cast yields null if another kind of
  // writer, or none, is there.
  auto digest = std::dynamic_pointer_cast<util::Crc32cWriter>(body->Writer());
  ASSERT_TRUE(digest);
  // This is the standard check value of CRC-32C for the text "123456789".
  EXPECT_EQ(digest->Sum32(), 0xE3069283u);

  // The Simple variants never set the flag.
  auto more = nimbra::NewBodyFromString("0").value();
  // The 9 is the offset to append at, equal to the length of what the first call stored.
  ASSERT_TRUE(client_->SimpleAppendObject("bkt", "log.txt", more, 9));
  EXPECT_FALSE(std::dynamic_pointer_cast<util::Crc32cWriter>(more->Writer()));
  EXPECT_EQ(store_.Object("bkt", "log.txt")->data, "1234567890");
}

}  // namespace
}  // namespace cloudsdk::services::stovik
