/*
 * Checks how large transfers are cut into parts and how they behave from end to end. The plan
 * functions are tested alone with exact numbers. The rest runs real files in a temporary directory
 * through a client and a FakeStorage, then compares contents and looks through the recorded
 * requests to see how many parts, ranges and aborts were sent. Faults are scripted into the store
 * before a call, and clearing the recorded requests between steps keeps the counts apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloudsdk/services/stovik/client.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik {
namespace {

using testing_support::storage::FakeStorage;
using testing_support::storage::Fault;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1048576;

TEST(StovikPartPlan, SizesAndCountsFollowEachRule) {
  const int64_t m12 = 12 * kMiB;
  // The sizes sit on the edges of the rules: one byte more than a part, exactly 10000 parts of 12
  // MiB, one byte beyond that, exactly 10000 parts of 13 MiB, and a size well past the limit. The
  // fourth row is where the two upload plans differ: 13 MiB for one, 14 MiB for the other.
  struct Case {
    int64_t size;
    PartPlan upload, parallel, copy;
  } cases[] = {
      {12582913, {m12, 2}, {m12, 2}, {m12, 2}},
      {125829120000, {m12, 10000}, {m12, 10000}, {m12, 10000}},
      {125829120001, {13 * kMiB, 9231}, {13 * kMiB, 9231}, {24 * kMiB, 5001}},
      {136314880000, {13 * kMiB, 10000}, {14 * kMiB, 9286}, {24 * kMiB, 5417}},
      {214748364800, {21 * kMiB, 9753}, {21 * kMiB, 9753}, {24 * kMiB, 8534}},
  };
  for (const auto& c : cases) {
    auto u = SuperFileUploadPlan(c.size, m12);
    auto p = ParallelUploadPlan(c.size, m12);
    auto k = ParallelCopyPlan(c.size);
    EXPECT_EQ(u.PartSize, c.upload.PartSize) << c.size;
    EXPECT_EQ(u.Parts, c.upload.Parts) << c.size;
    EXPECT_EQ(p.PartSize, c.parallel.PartSize) << c.size;
    EXPECT_EQ(p.Parts, c.parallel.Parts) << c.size;
    EXPECT_EQ(k.PartSize, c.copy.PartSize) << c.size;
    EXPECT_EQ(k.Parts, c.copy.Parts) << c.size;
  }
  EXPECT_EQ(ParallelUploadPlan(0, m12).Parts, 0);  // sent as one empty part
  EXPECT_EQ(DownloadPlan(0, m12).Parts, 0);
  // 1500000 bytes is not a whole number of MiB and is rounded up.
  EXPECT_EQ(SuperFileUploadPlan(kMiB, 1500000).PartSize, 2 * kMiB);
}

class StovikTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.AddAccount("AK", "SK");
    // Process id and test name together keep tests apart, both within one process and between
    // processes running in parallel.
    dir_ = fs::temp_directory_path() /
           ("stovik-transfer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    client_ = MakeClient(3);
    // Parts of 1 MiB, the smallest size UploadSuperFile accepts, let a few MiB of data exercise
    // several parts.
    client_->MultipartSize = kMiB;
    client_->MaxParallel = 3;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The first argument of the policy is the number of retries. Tests that need a scripted fault to
  // reach the caller pass 0.
  std::shared_ptr<Client> MakeClient(int retries) {
    StovikClientConfiguration c;
    c.Ak = "AK";
    c.Sk = "SK";
    c.Endpoint = store_.Endpoint();
    c.ExclusiveHTTPClient = true;
    c.retryPolicy = std::make_shared<api::StovikRetryPolicy>(retries, 5, 1);
    return Client::NewClientWithConfig(c).value();
  }
  // Bytes that differ in every part, so that a misplaced part shows.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7919 + i / 4096) & 0xff);
    return s;
  }
  std::string WriteFile(const std::string& name, const std::string& data) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a transfer.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces stand for the end-of-stream iterator, so the whole file is read.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Counts by method and by the presence of a query key, whatever its value. A POST with "uploads"
  // starts an upload, one with "uploadId" completes it, and a DELETE with "uploadId" aborts it.
  size_t Count(const std::string& method, const char* query) {
    size_t n = 0;
    for (const auto& r : store_.Requests())
      if (r.method == method && r.query.contains(query)) ++n;
    return n;
  }

  FakeStorage store_;
  fs::path dir_;
  std::shared_ptr<Client> client_;
};

TEST_F(StovikTransferTest, SuperFileGoesUpInPartsAndComesBackByteForByte) {
  // Three full parts of 1 MiB and a last one of 12345 bytes, hence the 4 expected below for both
  // directions.
  const std::string data = Pattern(3 * kMiB + 12345);
  std::string src = WriteFile("src.bin", data);
  // A caller's reference to the configuration outlives both transfers,
  // which lift the time limit on that same object and put it back.
  const nimbra::NimbraClientConfiguration& config =
      client_->GetNimbraClientConfig();
  const int timeout = config.ConnectionTimeoutInMillis;

  ASSERT_TRUE(client_->UploadSuperFile("bkt", "big.bin", src, "STANDARD"));
  // Comparing addresses shows that the configuration was changed in place and not replaced.
  EXPECT_EQ(&client_->GetNimbraClientConfig(), &config);
  EXPECT_EQ(config.ConnectionTimeoutInMillis, timeout);
  auto stored = store_.Object("bkt", "big.bin");
  ASSERT_TRUE(stored);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(stored->data == data);
  EXPECT_EQ(Count("PUT", "partNumber"), 4u);
  for (const auto& r : store_.Requests()) {
    if (r.method == "PUT") {
      EXPECT_FALSE(r.Header("x-nimbra-content-crc32").empty());
    }
    // The double checks the whole object's CRC-32 against this header.
    if (r.method == "POST" && r.query.contains("uploadId")) {
      EXPECT_FALSE(r.Header("x-nimbra-content-crc32").empty());
      EXPECT_TRUE(r.body.starts_with(R"({"parts":[{"partNumber":1,)"));
    }
    if (r.method == "POST" && r.query.contains("uploads")) {
      EXPECT_EQ(r.Header("x-nimbra-storage-class"), "STANDARD");
    }
  }

  std::string back = (dir_ / "back.bin").string();
  // Drops the upload's requests so that the counting below sees the download alone.
  store_.ClearRequests();
  ASSERT_TRUE(client_->DownloadSuperFile("bkt", "big.bin", back));
  EXPECT_TRUE(ReadFile(back) == data);
  // The file is created with mode 0644, and the process umask can take bits away; this holds with
  // a umask such as 022.
  EXPECT_EQ(fs::status(back).permissions() & fs::perms::all, fs::perms(0644));
  size_t ranged = 0;
  for (const auto& r : store_.Requests())
    if (r.method == "GET" && r.HasHeader("Range")) ++ranged;
  EXPECT_EQ(ranged, 4u);
  EXPECT_EQ(&client_->GetNimbraClientConfig(), &config);
  EXPECT_EQ(config.ConnectionTimeoutInMillis, timeout);
}

TEST_F(StovikTransferTest, SmallFilesAndPartSizesAreRefusedBeforeSending) {
  // One byte short of the minimum; the next file has exactly the minimum, so there the part size
  // alone is to blame.
  std::string small = WriteFile("small.bin", std::string(kMiB - 1, 'x'));
  auto r = client_->UploadSuperFile("bkt", "k", small, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "multipart size should not be less than 1MB");
  std::string ok = WriteFile("ok.bin", std::string(kMiB, 'x'));
  client_->MultipartSize = kMiB - 1;
  EXPECT_FALSE(client_->UploadSuperFile("bkt", "k", ok, ""));
  EXPECT_EQ(store_.RequestCount(), 0u);
  EXPECT_FALSE(
      client_->UploadSuperFile("bkt", "k", (dir_ / "none").string(), ""));
  // A part size of 0 would make no progress; it is refused before anything
  // is sent or truncated.
  client_->MultipartSize = 0;
  EXPECT_FALSE(client_->ParallelUpload("bkt", "k", ok, "", nullptr));
  // The target is an existing file on purpose: its unchanged size below shows that the refusal
  // came before the truncating open.
  EXPECT_FALSE(client_->DownloadSuperFile("bkt", "k", ok));
  EXPECT_EQ(fs::file_size(ok), uint64_t(kMiB));
  EXPECT_EQ(store_.RequestCount(), 0u);
}

TEST_F(StovikTransferTest, FailingPartsAreRetriedThenTheUploadIsAborted) {
  // Makes three parts, so part 2 has a neighbour on each side.
  const std::string data = Pattern(2 * kMiB + 7);
  std::string src = WriteFile("src.bin", data);

  // One failure of part 2 is absorbed by the retry policy.
  store_.FailPart(2, 1);
  ASSERT_TRUE(client_->UploadSuperFile("bkt", "retried", src, ""));
  EXPECT_TRUE(store_.Object("bkt", "retried")->data == data);

  // A part that keeps failing ends the transfer with exactly one abort.
  store_.ClearRequests();
  // Far more failures than the 3 retries of this client can use up.
  store_.FailPart(2, 100);
  auto r = client_->UploadSuperFile("bkt", "failed", src, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("scripted part failure"),
            std::string::npos);
  // Three workers run at once, yet the abort is sent by the calling function after they have all
  // ended, so there is one.
  EXPECT_EQ(Count("DELETE", "uploadId"), 1u);
  EXPECT_EQ(store_.OpenUploads(), 0u);
  EXPECT_FALSE(store_.Object("bkt", "failed"));

  // So does ParallelUpload.
  store_.ClearRequests();
  // The scripted failures of part 2 are not used up and apply to this call too.
  auto p = client_->ParallelUpload("bkt", "failed", src, "", nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(Count("DELETE", "uploadId"), 1u);
  EXPECT_EQ(store_.OpenUploads(), 0u);
}

TEST_F(StovikTransferTest, ChecksumMismatchOfAPartAbortsTheUpload) {
  // Part 3 holds a single byte; its wrong checksum is enough to fail the whole transfer.
  std::string src = WriteFile("src.bin", Pattern(2 * kMiB + 1));
  store_.CorruptPartCrc64(3);
  auto r = client_->UploadSuperFile("bkt", "bad", src, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("crc64 is not consistent"),
            std::string::npos);
  EXPECT_EQ(Count("DELETE", "uploadId"), 1u);
  EXPECT_FALSE(store_.Object("bkt", "bad"));
}

TEST_F(StovikTransferTest, ParallelUploadOfEmptyAndMissingFiles) {
  std::string empty = WriteFile("empty.bin", "");
  auto r =
      client_->ParallelUpload("bkt", "empty", empty, "text/plain", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Key, "empty");
  // No bytes to send still means one part request.
  EXPECT_EQ(Count("PUT", "partNumber"), 1u);
  auto stored = store_.Object("bkt", "empty");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "");
  EXPECT_EQ(stored->content_type, "text/plain");

  store_.ClearRequests();
  auto missing = client_->ParallelUpload("bkt", "m", (dir_ / "none").string(),
                                         "", nullptr);
  ASSERT_FALSE(missing);
  // The upload is started before the file is opened, so the failure leaves a start and a matching
  // abort.
  EXPECT_EQ(Count("POST", "uploads"), 1u);
  EXPECT_EQ(Count("DELETE", "uploadId"), 1u);

  const std::string data = Pattern(3 * kMiB);
  std::string src = WriteFile("src.bin", data);
  api::InitiateMultipartUploadArgs args;
  args.ObjectExpires = 3;
  store_.ClearRequests();
  auto full = client_->ParallelUpload("bkt", "full", src, "", &args);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(store_.Object("bkt", "full")->data == data);
  // The completion is the last request sent. It repeats the expiry given at the start and carries
  // the flag, which UploadSuperFile leaves off.
  EXPECT_EQ(store_.Requests().back().Header("x-nimbra-object-expires"), "3");
  EXPECT_EQ(store_.Requests().back().Header("x-nimbra-content-crc32c-flag"),
            "true");
}

TEST_F(StovikTransferTest, FailedDownloadLeavesNoFile) {
  store_.Put("bkt", "obj", Pattern(3 * kMiB));
  store_.Put("bkt", "empty", "");
  // With no retries, one scripted fault is enough to fail the download.
  auto strict = MakeClient(0);
  strict->MultipartSize = kMiB;
  strict->MaxParallel = 1;  // parts in order: the second one fails

  std::string path = WriteFile("out.bin", "old content");
  // The script is used up in request order: the metadata lookup and the first range succeed, the
  // second range gets the 500.
  store_.Script({Fault::kNone, Fault::kNone, Fault::kStatus500});
  auto r = strict->DownloadSuperFile("bkt", "obj", path);
  ASSERT_FALSE(r);
  // The old content is not brought back; a failed download removes the file it had opened.
  EXPECT_FALSE(fs::exists(path));

  // A part whose body stops early is a failure, not a hole in the file.
  store_.Script({Fault::kNone, Fault::kShortBody});
  EXPECT_FALSE(strict->DownloadSuperFile("bkt", "obj", path));
  EXPECT_FALSE(fs::exists(path));

  // The lookup fails after the file has been created, so this covers the clean-up before the first
  // range.
  EXPECT_FALSE(strict->DownloadSuperFile("bkt", "missing", path));
  EXPECT_FALSE(fs::exists(path));

  store_.ClearRequests();
  ASSERT_TRUE(strict->DownloadSuperFile("bkt", "empty", path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(store_.RequestCount(), 1u);  // the metadata only
}

TEST_F(StovikTransferTest, ParallelCopyCopiesTwelveMiBRangesOfTheSource) {
  // Two full parts of 12 MiB and one of a single byte. The fixture's part size of 1 MiB plays no
  // role in a copy.
  const std::string data = Pattern(2 * 12 * kMiB + 1);
  store_.Put("src", "a/b.bin", data);
  MultiCopyObjectArgs args;
  args.UserMeta = std::map<std::string, std::string>{{"copied", "yes"}};
  auto r = client_->ParallelCopy("src", "a/b.bin", "dst", "copy.bin", &args,
                                 nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto stored = store_.Object("dst", "copy.bin");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->data == data);
  EXPECT_EQ(stored->user_meta.at("copied"), "yes");
  // A set, because the parts are copied in parallel and their requests can arrive in different
  // orders.
  std::set<std::string> ranges;
  for (const auto& req : store_.Requests()) {
    if (req.method == "PUT" && req.query.contains("partNumber")) {
      ranges.insert(req.Header("x-nimbra-copy-source-range"));
      EXPECT_EQ(req.Header("x-nimbra-copy-source"), "/src/a/b.bin");
      // The ETag condition has to be on each part, since each is a separate read of the source.
      EXPECT_FALSE(req.Header("x-nimbra-copy-source-if-match").empty());
    }
  }
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-12582911",
                                           "bytes=12582912-25165823",
                                           "bytes=25165824-25165824"}));
}

}  // namespace
}  // namespace cloudsdk::services::stovik
