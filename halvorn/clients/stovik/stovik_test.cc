/*
 * Runs the upload functions against a fake object store and checks both what the caller gets back
 * and what the store received. Anonymous uploads find the store through an environment variable,
 * credential uploads through the endpoint in the credential. A successful upload is judged by the
 * stored object and the latest recorded request. A refusal is judged by its error text and by a
 * request count of zero, so a check that ran after sending would fail the test.
 */
#include "halvorn/clients/stovik/stovik.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloudsdk/services/stovik/api/options.h"
#include "testing/storage/fake_storage.h"

namespace halvorn::clients::stovik {
namespace {

namespace fs = std::filesystem;
using testing_support::storage::FakeStorage;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, so TearDown has to empty it for the next.
    dir_ = fs::temp_directory_path() /
           ("stovik-upload-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    store_.AddTemporaryAccount("STS-AK", "STS-SK", "STS-TOKEN");
    store_.SetPublic("kestov-feedback");
    // Set before the reset below: each test has a store of its own, and the anonymous client made
    // after the reset has to find this one.
    setenv("KESTOV_ENDPOINT_STOVIK", store_.Endpoint().c_str(), 1);
    ResetAnonymousClientForTest();
  }
  void TearDown() override {
    // Reset while store_ still exists; the fixture's members are destroyed only after TearDown.
    ResetAnonymousClientForTest();
    unsetenv("KESTOV_ENDPOINT_STOVIK");
    fs::remove_all(dir_);
  }

  // The three STS strings must equal those SetUp registered, since the tests expect the store to
  // accept the signature. The bucket is not the one made public there.
  Credential Cred() const {
    return {"STS-AK", "STS-SK", "STS-TOKEN", store_.Endpoint(), "share-bkt"};
  }
  // A sparse file of `size` bytes.
  std::string SparseFile(const std::string& name, int64_t size) {
    std::string path = (dir_ / name).string();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_GE(fd, 0);
    // Extending an empty file this way makes it read as zeros without writing them, so files of
    // 100 MB stay cheap.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  FakeStorage store_;
};

TEST_F(UploadTest, AnonymousFileUpload) {
  std::string path = (dir_ / "a.tar.gz").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(path) << "archive bytes";
  ASSERT_TRUE(
      UploadFileToStovik(ctx_, path, "kestov-feedback", "logs/a.tar.gz"));
  auto obj = store_.Object("kestov-feedback", "logs/a.tar.gz");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data, "archive bytes");
  auto req = store_.Requests().back();
  EXPECT_TRUE(req.anonymous);
  EXPECT_EQ(req.Header("Content-Type"),
            cloudsdk::services::stovik::api::getDefaultContentType("a.tar.gz"));

  // The limit is inclusive; one byte more is refused before anything is sent.
  ASSERT_TRUE(UploadFileToStovik(ctx_, SparseFile("max", kMaxUploadSize),
                                 "kestov-feedback", "max"));
  EXPECT_EQ(store_.Object("kestov-feedback", "max")->data.size(),
            size_t(kMaxUploadSize));
  // From here on nothing may be sent: the count at the end covers the oversized file, the
  // directory and the missing path together.
  store_.ClearRequests();
  auto big = UploadFileToStovik(ctx_, SparseFile("big", kMaxUploadSize + 1),
                                "kestov-feedback", "big");
  ASSERT_FALSE(big);
  // 100 * 1024 * 1024 is 104857600, so the file one byte over the limit is reported as 104857601.
  EXPECT_EQ(big.error().message(),
            "file size 104857601 bytes exceeds the 100MB limit");

  auto folder = UploadFileToStovik(ctx_, dir_.string(), "kestov-feedback", "d");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            "filePath must be a file, not a directory: " + dir_.string());
  auto missing = UploadFileToStovik(ctx_, (dir_ / "none").string(),
                                    "kestov-feedback", "n");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to stat file: "));
  EXPECT_EQ(store_.RequestCount(), 0u);
}

TEST_F(UploadTest, CredentialUploadsSignWithTheToken) {
  ASSERT_TRUE(UploadBytesWithCredential(ctx_, R"({"a":1})", Cred(), "r/x.png"));
  auto req = store_.Requests().back();
  EXPECT_TRUE(req.signed_ok) << req.sign_problem;
  EXPECT_EQ(req.Header("x-nimbra-security-token"), "STS-TOKEN");
  // Bytes always go as JSON, whatever the key says.
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(store_.Object("share-bkt", "r/x.png")->data, R"({"a":1})");

  // The reader variant takes exactly `size` bytes and types by extension.
  cloudsdk::util::BytesReader reader("hello world");
  ASSERT_TRUE(UploadReaderWithCredential(ctx_, reader, 5, Cred(), "r/y.txt"));
  req = store_.Requests().back();
  EXPECT_TRUE(req.signed_ok) << req.sign_problem;
  EXPECT_EQ(req.Header("Content-Type"),
            cloudsdk::services::stovik::api::getDefaultContentType("y.txt"));
  // Of the 11 bytes in the reader, the first 5 are stored.
  EXPECT_EQ(store_.Object("share-bkt", "r/y.txt")->data, "hello");

  // A reader that ends early sends nothing.
  store_.ClearRequests();
  // Holds 3 bytes where 10 are announced, so the upload fails while its body is being made.
  cloudsdk::util::BytesReader short_reader("abc");
  auto cut = UploadReaderWithCredential(ctx_, short_reader, 10, Cred(), "r/z");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(
      cut.error().message().starts_with("failed to create stovik body: "))
      << cut.error().message();
  EXPECT_EQ(store_.RequestCount(), 0u);
}

// Each row is an upload that must be refused. The oversized row also has an empty credential, so
// two errors are possible and the expected text shows which check wins.
TEST_F(UploadTest, CredentialChecksInOrder) {
  Credential no_token = Cred();
  no_token.SessionToken.clear();
  Credential no_bucket = Cred();
  no_bucket.Bucket.clear();
  Credential insecure = Cred();
  insecure.Endpoint = "http://stovik.example";
  struct Case {
    Credential cred;
    std::string data;
    std::string want;
  } cases[] = {
      {no_token, "{}", "missing stovik sts credential"},
      {no_bucket, "{}", "missing stovik bucket"},
      // The size is checked before the credential.
      {Credential{}, std::string(kMaxUploadSize + 1, 'x'),
       "file size 104857601 bytes exceeds the 100MB limit"},
      {insecure, "{}",
       "create stovik client failed: invalid endpoint "
       "\"http://stovik.example\": "
       "plain http is allowed for loopback addresses only"},
  };
  for (const auto& c : cases) {
    auto st = UploadBytesWithCredential(ctx_, c.data, c.cred, "k");
    // Stops the test if an upload succeeds, because there would be no error to read below.
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // Error texts may be logged or shown, so the secret key must not appear in them.
    EXPECT_EQ(st.error().message().find("STS-SK"), std::string::npos);
  }
  EXPECT_EQ(store_.RequestCount(), 0u);
}

// An empty endpoint falls back to the default, a bare host gains https, and a full URL keeps its
// scheme and port.
TEST_F(UploadTest, CredentialEndpoints) {
  struct Case {
    std::string given, want;
  } cases[] = {
      {"", store_.Endpoint()},  // the default, here moved to the double
      {"stovik.example", "https://stovik.example"},
      {"https://other.example:8443", "https://other.example:8443"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    auto got = CredentialEndpoint(c.given);
    ASSERT_TRUE(got) << c.given << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.given;
  }
  EXPECT_FALSE(CredentialEndpoint("http://10.0.0.1"));
}

}  // namespace
}  // namespace halvorn::clients::stovik
