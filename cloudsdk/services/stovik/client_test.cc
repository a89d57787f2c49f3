#include "cloudsdk/services/stovik/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cloudsdk/util/util.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik {
namespace {

using testing_support::storage::FakeStorage;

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
  EXPECT_EQ(client->MultipartSize, 12582912);
  EXPECT_EQ(Client::NewClient("ak", "sk", "h")
                .value()
                ->GetNimbraClientConfig()
                .ConnectionTimeoutInMillis,
            1200000);

  setenv("KESTOV_ENDPOINT_STOVIK", "http://127.0.0.1:1", 1);
  EXPECT_EQ(
      Client::NewClient("", "", "").value()->GetNimbraClientConfig().Endpoint,
      "http://127.0.0.1:1");
  setenv("KESTOV_ENDPOINT_STOVIK", "http://stovik.example", 1);
  EXPECT_FALSE(Client::NewClient("", "", ""));
  unsetenv("KESTOV_ENDPOINT_STOVIK");
}

class StovikFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.AddAccount("AK", "SK");
    client_ = Client::NewClient("AK", "SK", store_.Endpoint()).value();
  }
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
  ASSERT_TRUE(client_->PutObjectFromBytes("bkt", "a.bin", "bytes", nullptr,
                                          {api::EnableCalcMd5Option(true)}));
  EXPECT_EQ(Last().Header("Content-Md5"), util::Md5Base64("bytes"));
  // Pass-through of a string and a stream.
  ASSERT_TRUE(client_->PutObjectFromString("bkt", "s.txt", "text", nullptr));
  util::BytesReader stream("streamed");
  ASSERT_TRUE(client_->PutObjectFromStream("bkt", "st", stream, nullptr));
  EXPECT_EQ(store_.Object("bkt", "st")->data, "streamed");
}

TEST_F(StovikFacadeTest, WithContextMethodsKeepHeaderOptionsOut) {
  auto opt = api::setHeader("x-nimbra-process", "imagine");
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
  EXPECT_EQ(r.error().message(),
            "Handle stovik client options failed: StovikContext Options: no");
  EXPECT_EQ(store_.RequestCount(), sent);
}

TEST_F(StovikFacadeTest, FilesPostsAndCredentialKinds) {
  auto dir = std::filesystem::temp_directory_path() /
             ("stovik-facade-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "upload.log").string();
  {
    auto f = util::File::Create(path).value();
    ASSERT_TRUE(f->Write("file body", 9));
  }
  ASSERT_TRUE(client_->PutObjectFromFile("bkt", "f.log", path, nullptr));
  EXPECT_EQ(store_.Object("bkt", "f.log")->data, "file body");
  EXPECT_EQ(store_.Object("bkt", "f.log")->content_type, "text/plain");

  size_t sent = store_.RequestCount();
  api::PostObjectArgs args{std::chrono::minutes(5), 0, 1 << 20};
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
  StovikClientConfiguration fast;
  fast.Endpoint = store_.Endpoint();
  fast.retryPolicy = std::make_shared<api::StovikRetryPolicy>(0, 1, 1);
  auto refused = Client::NewClientWithConfig(fast).value();
  auto denied = refused->PutObjectFromBytes("bkt", "a", "x", nullptr);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("AccessDenied"), std::string::npos);

  // Temporary keys carry their token, which the service checks.
  store_.AddTemporaryAccount("TMP", "TSK", "token-1");
  auto temp = Client::NewClient("TMP", "TSK", store_.Endpoint()).value();
  auto cfg = std::make_shared<nimbra::NimbraClientConfiguration>(
      temp->GetNimbraClientConfig());
  cfg->Credentials =
      auth::NewSessionNimbraCredentials("TMP", "TSK", "token-1").value();
  temp->Core()->Config = cfg;
  ASSERT_TRUE(temp->PutObjectFromBytes("bkt", "t", "x", nullptr));
  EXPECT_TRUE(Last().signed_ok) << last_.sign_problem;
  EXPECT_EQ(last_.Header("x-nimbra-security-token"), "token-1");
}

}  // namespace
}  // namespace cloudsdk::services::stovik
