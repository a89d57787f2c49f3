/*
 * Tests the directory fingerprint, the zip path cleaning and the scan-service client, the last
 * against a fake service owned by the fixture. The fixture puts the fake's URL in the environment
 * and drops the cached client, so the free functions, which take no client argument, build one
 * that talks to the fake. Tests then hold the returned values against what the fake recorded:
 * targets, headers, upload fields and the request count. The fingerprint tests need no service and
 * work on temporary directories.
 */
#include "halvorn/clients/security/security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/result_matchers.h"
#include "testing/security/fake_scan_service.h"

namespace halvorn::clients::security {
namespace {

namespace fs = std::filesystem;
using base::testing::HasError;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using testing_support::rererora::Reply;
using testing_support::security::FakeScanService;

// Expected fingerprint when SKILL.md and docs/a.txt both hold "abc". It pins the hash format: a
// change in how names or contents enter the hash breaks it.
constexpr char kAbcTwoFiles[] =
    "88be769a7d753b91b5f2e21b04b2a7ee342c6bb5a4402608768fb4bdc2bc9285";
// The same for a directory with SKILL.md alone.
constexpr char kAbcSkillOnly[] =
    "52d7cfd9f47b45f12387f52131475d059f126a84374ea8a873d98b8bed51a389";

// Owns a fresh directory under /tmp and deletes it with all its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/secclient.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& rel, const std::string& content) const {
    // An ofstream does not create missing directories, so the parents come first. The stream is a
    // temporary that closes at the end of its statement, so the content is written out before the
    // caller goes on.
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// One directory is changed step by step, and each check relies on the state the steps before it
// left behind.
TEST(ContentSha256Test, FingerprintFollowsContentAndNamesOnly) {
  TempDir d;
  d.Write("SKILL.md", "abc");
  EXPECT_THAT(ContentSha256(d.path()), IsOkAndHolds(kAbcSkillOnly));
  d.Write("docs/a.txt", "abc");
  EXPECT_THAT(ContentSha256(d.path()), IsOkAndHolds(kAbcTwoFiles));

  // Files the fingerprint leaves out, wherever they may lie.
  d.Write("_meta.json", R"({"version":"1"})");
  d.Write(".clawhub/origin.json", "{}");
  d.Write("__MACOSX/._SKILL.md", "x");
  d.Write("docs/__MACOSX/x", "x");
  d.Write(".DS_Store", "x");
  d.Write("docs/.DS_Store", "x");
  EXPECT_THAT(ContentSha256(d.path()), IsOkAndHolds(kAbcTwoFiles));

  // Times and permissions do not count; names do.
  fs::last_write_time(d.path() / "SKILL.md",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  // 0600 changes the mode but leaves the owner able to read the file, which hashing needs.
  chmod((d.path() / "docs/a.txt").c_str(), 0600);
  EXPECT_THAT(ContentSha256(d.path()), IsOkAndHolds(kAbcTwoFiles));
  // The bytes stay the same, so a new fingerprint can only come from the new name.
  fs::rename(d.path() / "docs/a.txt", d.path() / "docs/b.txt");
  auto renamed = ContentSha256(d.path());
  ASSERT_THAT(renamed, IsOk());
  EXPECT_NE(*renamed, kAbcTwoFiles);

  // A _meta.json below the top level is an ordinary file.
  fs::rename(d.path() / "docs/b.txt", d.path() / "docs/a.txt");
  // The old name was put back just above, so this nested file is the only difference from the
  // two-file tree.
  d.Write("docs/_meta.json", "{}");
  auto nested = ContentSha256(d.path());
  ASSERT_THAT(nested, IsOk());
  EXPECT_NE(*nested, kAbcTwoFiles);
}

TEST(ContentSha256Test, EmptyAndInvalidDirectories) {
  TempDir d;
  d.Write("_meta.json", "{}");
  d.Write(".DS_Store", "x");
  // Both files are left out of the fingerprint, so nothing remains to hash; that is a success with
  // an empty string, not an error.
  EXPECT_THAT(ContentSha256(d.path()), IsOkAndHolds(""));
  // An existing path of the wrong kind and a path that does not exist must give different errors.
  d.Write("file", "x");
  const std::string file = (d.path() / "file").string();
  EXPECT_THAT(ContentSha256(file),
              HasError("path is not a directory: " + file));
  EXPECT_THAT(ContentSha256((d.path() / "missing").string()),
              HasError(::testing::StartsWith("stat skill dir failed: ")));
}

TEST(ContentSha256Test, UnreadableFileNamesItsRelativePath) {
  TempDir d;
  d.Write("SKILL.md", "abc");
  // A dangling link fails to open even for root, whom permission bits would not stop. The error
  // must name "lnk", relative to the skill directory, not the full path.
  fs::create_directory_symlink(d.path() / "missing-target", d.path() / "lnk");
  EXPECT_THAT(ContentSha256(d.path()),
              HasError(::testing::StartsWith("open file lnk failed: ")));
}

TEST(NormalizeZipEntryPathTest, Cases) {
  // The last input is two backslashes and "lead": they turn into "//lead", and then no leading
  // slash may remain.
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"/x/./y//z", "x/y/z"},
      {"a/../b", "b"},
      {"\\\\lead", "lead"},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(NormalizeZipEntryPath(in), want) << in;
}

class SecurityClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to be in place before the next GetSecurityClient, because the environment
    // is read only when the client is made.
    setenv("KESTOV_TREVIK_SECURITY_BASE_URL", scan_.URL().c_str(), 1);
    ResetSecurityClientForTest();
  }
  void TearDown() override {
    unsetenv("KESTOV_TREVIK_SECURITY_BASE_URL");
    // Without this, a later test could get a cached client that still points at this fixture's
    // fake after it is destroyed.
    ResetSecurityClientForTest();
  }
  FakeScanService scan_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SecurityClientTest, BaseURLLosesOneTrailingSlash) {
  // Only one slash is cut: a URL ending in "//" keeps one "/".
  setenv("KESTOV_TREVIK_SECURITY_BASE_URL", (scan_.URL() + "//").c_str(), 1);
  ResetSecurityClientForTest();
  EXPECT_EQ(GetSecurityClient().base_url(), scan_.URL() + "/");
  unsetenv("KESTOV_TREVIK_SECURITY_BASE_URL");
  ResetSecurityClientForTest();
  EXPECT_EQ(GetSecurityClient().base_url(), DefaultBaseURL());
}

TEST_F(SecurityClientTest, VerdictsNeverTravelInClearOffTheMachine) {
  // The three cases are plain http to a remote host, a scheme other than http even on loopback,
  // and no base at all. The constructor takes any of them; the refusal comes from the first
  // request.
  for (const char* bad : {"http://scan.example.com", "ftp://127.0.0.1", ""}) {
    Client c(bad);
    EXPECT_THAT(c.Get(ctx_, "/v1/skill/security/results?slug=x"),
                HasError(::testing::StartsWith("create request failed: ")))
        << bad;
  }
  EXPECT_EQ(scan_.RequestCount(), 0u);
}

TEST_F(SecurityClientTest, LooksUpStoredResults) {
  // "extra" has no member in SecurityResult, so this also shows that unknown keys do not break
  // parsing.
  scan_.AddResult({{"slug", "pdf"},
                   {"version", "1.0"},
                   {"source", "square"},
                   {"sha256", "ff"},
                   {"jw_confidence", "safe"},
                   {"jw_describe", "fine"},
                   {"scanned_at", 42},
                   {"detail", {{"rules", {1, 2}}}},
                   {"extra", true}});

  // An empty version and source are left out of the query instead of being sent as empty
  // parameters.
  auto by_slug = GetSecurityResultBySlug(ctx_, "pdf", "", "");
  ASSERT_THAT(by_slug, IsOk());
  ASSERT_EQ(by_slug->Data.size(), 1u);
  EXPECT_EQ(by_slug->Code, "0");
  EXPECT_EQ(by_slug->Ts, 1700000000000);
  const auto& r = by_slug->Data[0];
  EXPECT_EQ(r.JwConfidence, "safe");
  EXPECT_EQ(r.JwDescribe, "fine");
  EXPECT_EQ(r.ScannedAt, 42);
  // The detail object is kept as raw JSON, so it must dump back with its nested structure intact.
  EXPECT_EQ(base::DumpJson(r.Detail), R"({"rules":[1,2]})");
  auto req = scan_.LastRequest();
  EXPECT_EQ(req.target, "/v1/skill/security/results?slug=pdf");
  EXPECT_EQ(req.Header("x-caller"), "kestov-client");
  EXPECT_EQ(req.Header("content-type"), "application/json");

  // The query keys come out in alphabetical order (slug, source, version), not in argument order.
  ASSERT_THAT(GetSecurityResultBySlug(ctx_, "pdf", "1.0", "square"), IsOk());
  EXPECT_EQ(scan_.LastRequest().target,
            "/v1/skill/security/results?slug=pdf&source=square&version=1.0");

  auto by_sha = GetSecurityResultBySha256(ctx_, "ff");
  ASSERT_THAT(by_sha, IsOk());
  EXPECT_EQ(by_sha->Data.size(), 1u);
  EXPECT_EQ(scan_.LastRequest().target, "/v1/skill/security/results?sha256=ff");
}

TEST_F(SecurityClientTest, UploadSendsZipAndAllFields) {
  TempDir d;
  // The length is given because the data holds a zero byte: without it the string would end after
  // 4 of its 11 bytes.
  d.Write("my skill.zip", std::string("PK\x03\x04\0binary", 11));
  SubmitSecurityTaskReq req;
  // Set only to show that it stays behind: `want` below has no field for it.
  req.SourceUrl = "https://example.invalid/x";
  req.Slug = "pdf";
  auto got =
      SubmitSecurityTaskByFile(ctx_, (d.path() / "my skill.zip").string(), req);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Data.TaskID, "task-1");
  EXPECT_EQ(got->Data.Status, "pending");
  auto ups = scan_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].file_field, "file");
  EXPECT_EQ(ups[0].file_name, "my skill.zip");
  EXPECT_EQ(ups[0].file_content, std::string("PK\x03\x04\0binary", 11));
  EXPECT_EQ(ups[0].caller, "kestov-client");
  // Unlike the lookup query, the upload sends empty fields too. Comparing the whole map also
  // catches any field that should not be there.
  const std::map<std::string, std::string> want = {
      {"slug", "pdf"}, {"version", ""}, {"source", ""}, {"submitter", ""}};
  EXPECT_EQ(ups[0].fields, want);
  EXPECT_THAT(scan_.LastRequest().Header("content-type"),
              ::testing::StartsWith("multipart/form-data; boundary="));

  EXPECT_THAT(
      SubmitSecurityTaskByFile(ctx_, (d.path() / "none.zip").string(), req),
      HasError(::testing::StartsWith("open file failed: ")));
}

TEST_F(SecurityClientTest, ReadsTaskStateAndReportsFailures) {
  // Seeds a finished task directly in the fake, so no upload is needed first.
  scan_.FinishTask("t1", "done",
                   {{{"slug", "pdf"}, {"jw_confidence", "dangerous"}}});
  auto got = GetSecurityTaskResult(ctx_, "t1");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Data.Status, "done");
  ASSERT_EQ(got->Data.Results.size(), 1u);
  EXPECT_EQ(got->Data.Results[0].JwConfidence, "dangerous");

  // The error carries both the status and the raw reply body, so the service's own message reaches
  // the caller.
  EXPECT_THAT(
      GetSecurityTaskResult(ctx_, "nope"),
      HasError(
          R"(unexpected status 404: {"code":"404","message":"task not found"})"));

  scan_.Answer("GET", "/v1/skill/security/scan/{id}",
               Reply::Raw(200, "not json"));
  EXPECT_THAT(GetSecurityTaskResult(ctx_, "t1"),
              HasError(::testing::StartsWith("parse response failed: ")));
  // Valid JSON of the wrong shape, a string where a list belongs, must fail like broken JSON and
  // not pass as an empty result list.
  scan_.Answer("GET", "/v1/skill/security/scan/{id}",
               Reply::Raw(200, R"({"data":{"results":"x"}})"));
  EXPECT_THAT(GetSecurityTaskResult(ctx_, "t1"),
              HasError(::testing::StartsWith("parse response failed: ")));
  scan_.Answer("GET", "/v1/skill/security/scan/{id}", Reply::HangUp());
  EXPECT_THAT(GetSecurityTaskResult(ctx_, "t1"),
              HasError(::testing::StartsWith("request failed: ")));
}

// A task id is one path segment, whatever it holds: it never cuts the path
// short nor climbs out of the scan route.
TEST_F(SecurityClientTest, TaskIdIsOnePathSegment) {
  // The first id is 13 bytes with a zero byte in the middle. Dots stay as they are inside a longer
  // segment whose slashes are escaped, but an id of just ".." needs its dots escaped, since a bare
  // ".." segment means the parent directory.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("rt\0other-task", 13), "rt%00other-task"},
      {"../../../../admin/wipe?all=1#",
       "..%2F..%2F..%2F..%2Fadmin%2Fwipe%3Fall=1%23"},
      {"..", "%2E%2E"},
      {"a b", "a%20b"},
  };
  for (const auto& [id, sent] : cases) {
    SCOPED_TRACE(sent);
    (void)GetSecurityTaskResult(ctx_, id);
    auto r = scan_.LastRequest();
    EXPECT_EQ(r.target, "/v1/skill/security/scan/" + sent);
    // The fake must also have matched the id as a single segment of the scan route.
    EXPECT_EQ(r.pattern, "/v1/skill/security/scan/{id}");
  }
}

// A file is hashed as it is read, never held whole.
TEST(ContentSha256Test, LargeFileIsHashedAsAStream) {
  TempDir d;
  d.Write("SKILL.md", "abc");
  constexpr off_t kSize = off_t{128} << 20;
  // Growing the file with truncate adds zeros without writing them, so the 128 MiB file is quick
  // to make.
  ASSERT_EQ(::truncate((d.path() / "SKILL.md").c_str(), kSize), 0);
  // In a child, whose peak resident size shows what the hashing took.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rusage before {
    }, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto sha = ContentSha256(d.path());
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a peak that does not fall, counted in KiB on Linux, so the difference is how
    // far hashing raised it. The limit of 32 * 1024 KiB is 32 MiB, a quarter of the file.
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
    // _exit ends the child without running exit handlers or the rest of the parent's test run.
    _exit(!sha ? 2 : grown_kib > 32 * 1024 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: failed, 3: held the file";
}

TEST_F(SecurityClientTest, EmptyArgumentsAreRefusedUnsent) {
  EXPECT_THAT(GetSecurityResultBySlug(ctx_, "", "1", "x"),
              HasError("slug is required"));
  EXPECT_THAT(GetSecurityResultBySha256(ctx_, ""),
              HasError("sha256 is required"));
  EXPECT_THAT(SubmitSecurityTaskByFile(ctx_, "", {}),
              HasError("zipPath is required"));
  EXPECT_THAT(GetSecurityTaskResult(ctx_, ""), HasError("taskID is required"));
  // The empty field name is allowed and falls back to "file"; the empty file path is what gets
  // refused.
  EXPECT_THAT(GetSecurityClient().Multipart(ctx_, "/x", "", "", {}),
              HasError("file is required"));
  // Covers all the calls above: each check runs before anything is sent.
  EXPECT_EQ(scan_.RequestCount(), 0u);
}

}  // namespace
}  // namespace halvorn::clients::security
