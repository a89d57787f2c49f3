// Source resolution, downloads against loopback doubles of the source hosts,
// and the unpacking of hostile archives.
#include "halvorn/apis/service/skill/sources.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "halvorn/apis/service/skill/archive.h"
#include "halvorn/apis/service/skill/local_import.h"
#include "halvorn/apis/service/skill/test_import_fixture.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/mods/skill/catalogue.h"

namespace halvorn::apis::service::skill {
namespace {

namespace fs = std::filesystem;
using ss::Entry;
using ss::Reply;

using webservice::testutil::APIErrorCode;

// Text that deflate shrinks only a few times, like real files.
std::string Text(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "word" + std::to_string(rng() % 5000) + " ";
  s.resize(n);
  return s;
}

// "d/" `levels` times, then "x.txt": a name of levels + 1 elements.
// A zip of one deflated entry whose stated CRC-32 (in every header that
// states it) is not its data's; the error libarchive reports for it.
std::pair<std::string, std::string> ZipWithBadCrc(const std::string& data) {
  const uint32_t crc = ::crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                               static_cast<uInt>(data.size()));
  const uint32_t wrong = crc ^ 0x5a5a5a5a;
  std::string zip = ss::MakeZip({{"SKILL.md", data}});
  char from[4], to[4];
  std::memcpy(from, &crc, 4);  // little-endian, as the format is
  std::memcpy(to, &wrong, 4);
  for (size_t at = zip.find(std::string_view(from, 4)); at != std::string::npos;
       at = zip.find(std::string_view(from, 4), at))
    zip.replace(at, 4, to, 4);
  return {zip, fmt::format("archive entry \"SKILL.md\" is damaged: ZIP bad "
                           "CRC: 0x{:x} should be 0x{:x}",
                           crc, wrong)};
}

std::string Deep(size_t levels) {
  std::string name;
  for (size_t i = 0; i < levels; ++i) name += "d/";
  return name + "x.txt";
}

class ResolveTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    setenv("KESTOV_ENDPOINT_GITHUB", "https://gh.test", 1);
    setenv("KESTOV_ENDPOINT_SKILLS_SITE", "https://skills.test", 1);
    setenv("KESTOV_ENDPOINT_CLAWHUB", "https://claw.test", 1);
    setenv("KESTOV_ENDPOINT_STOVIK_SKILLS", "https://stovik.test", 1);
  }
};

TEST_F(ResolveTest, KindsAndFields) {
  auto r = ResolveSource(" https://gh.test/o/r ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, kKindGitHub);
  EXPECT_EQ(r->Owner, "o");
  EXPECT_EQ(r->Repo, "r");
  EXPECT_EQ(r->Ref, "main");
  EXPECT_EQ(r->SkillName, "");
  EXPECT_EQ(r->RepoURL, "https://gh.test/o/r");

  r = ResolveSource("https://www.gh.test/o/r/tree/dev/skills/pdf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Ref, "dev");
  EXPECT_EQ(r->SkillPath, "skills/pdf");
  EXPECT_EQ(r->SkillName, "pdf");

  r = ResolveSource("https://gh.test/o/r/tree/dev/docs/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Ref, "dev");
  EXPECT_EQ(r->SkillName, "");
  r = ResolveSource("https://gh.test/o/r/tree/dev");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Ref, "main");

  r = ResolveSource("https://skills.test/o/r/pdf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, kKindSkillsSite);
  EXPECT_EQ(r->SkillPath, "skills/pdf");
  EXPECT_EQ(r->RepoURL, "https://gh.test/o/r");

  r = ResolveSource("https://claw.test/alice/pdf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, kKindClawHub);
  EXPECT_EQ(r->SkillName, "pdf");

  r = ResolveSource("https://bkt.region.stovik.test/a/b.zip");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, kKindStovik);
}

TEST_F(ResolveTest, Refusals) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"  ", "empty url"},
      {"gh.test/o/r", "parse source url"},
      {"https://gh.test/o", "invalid github url: https://gh.test/o"},
      {"https://claw.test/alice", "invalid clawhub url"},
      {"https://skills.test/o/r", "invalid skills directory url"},
      {"http://bkt.stovik.test/a/b.zip",
       "invalid stovik url: https is required"},
      {"https://bkt.stovik.test/b.zip", "invalid stovik url: https://"},
      {"https://stovik.test.evil.example/a/b.zip",
       "unsupported source host: stovik.test.evil.example"},
      {"https://example.com/o/r", "unsupported source host: example.com"},
  };
  for (const auto& c : cases) {
    auto r = ResolveSource(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message().starts_with(c.error))
        << c.url << ": " << r.error().message();
  }
}

TEST_F(ImportTest, DownloadsFromEachHost) {
  hosts_.AddObject("/bkt/one.zip",
                   ss::MakeZip({{"pdf/SKILL.md", ss::SkillMd("pdf")}}));
  auto src = ResolveSource(hosts_.ObjectURL("/bkt/one.zip"));
  ASSERT_TRUE(src) << src.error().message();
  auto f = fetchSourceRoot(ctx_, DefaultDownloadClient(), *src);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(fileExists(f->Root + "/pdf/SKILL.md"));
  EXPECT_EQ(hosts_.storage.Requests()[0].Header("User-Agent"),
            kDownloadUserAgent);
  f->Clean.Run();

  // A tarball whose first entry is a pax global header.
  hosts_.AddTarball(
      "o", "r", "main",
      ss::MakeTarGz({{"pax_global_header", "x"},
                     {"r-main/skills/pdf/SKILL.md", ss::SkillMd("pdf")},
                     {"r-main/skills/doc/SKILL.md", ss::SkillMd("doc")}}));
  src = ResolveSource(hosts_.SiteURL("/o/r/pdf"));
  ASSERT_TRUE(src);
  f = fetchSourceRoot(ctx_, DefaultDownloadClient(), *src);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->Root.ends_with("/r-main"));
  auto found = DiscoverSkills(f->Root, src->SkillName);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "pdf");
  f->Clean.Run();
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ImportTest, ClawHubFallsBackOnlyAfterRateLimit) {
  const std::string zip = ss::MakeZip({{"SKILL.md", ss::SkillMd("pdf")}});
  hosts_.clawhub.Answer("GET", "/api/v1/download",
                        Reply::Raw(429, "slow down", "text/plain"));
  hosts_.AddClawHub("pdf", zip, /*fallback=*/true);
  hosts_.clawhub.Answer("GET", "/api/v1/download",
                        Reply::Raw(429, "slow down", "text/plain"));
  auto src = ResolveSource(hosts_.ClawHubURL("/alice/pdf"));
  ASSERT_TRUE(src);
  auto f = fetchSourceRoot(ctx_, DefaultDownloadClient(), *src);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(hosts_.clawhub_fallback.Requests().at(0).Query("slug"), "pdf");
  f->Clean.Run();

  hosts_.clawhub.Answer("GET", "/api/v1/download",
                        Reply::Raw(404, " no such skill \n", "text/plain"));
  f = fetchSourceRoot(ctx_, DefaultDownloadClient(), *src);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "download archive failed: 404 Not Found: no such skill");
  EXPECT_EQ(f.error().As<DownloadStatusError>()->StatusCode, 404);
  EXPECT_EQ(hosts_.clawhub_fallback.Requests().size(), 1u);

  hosts_.clawhub_fallback.Answer("GET", "/api/v1/download",
                                 Reply::Raw(429, "", "text/plain"));
  hosts_.clawhub.Answer("GET", "/api/v1/download",
                        Reply::Raw(429, "", "text/plain"));
  f = fetchSourceRoot(ctx_, DefaultDownloadClient(), *src);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "all download URLs rate limited");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ImportTest, RedirectsAreCheckedBeforeTheyAreFollowed) {
  const std::string zip = ss::MakeZip({{"SKILL.md", ss::SkillMd("pdf")}});
  hosts_.AddObject("/bkt/real.zip", zip);
  Reply to_loopback = Reply::Raw(302, "", "text/plain");
  to_loopback.headers["Location"] = "/bkt/real.zip";
  hosts_.storage.Answer("GET", "/bkt/moved.zip", to_loopback);
  auto f = downloadSkillArchive(ctx_, DefaultDownloadClient(),
                                hosts_.ObjectURL("/bkt/moved.zip"));
  ASSERT_TRUE(f) << f.error().message();
  f->Clean.Run();

  Reply away = Reply::Raw(302, "", "text/plain");
  away.headers["Location"] = "http://198.51.100.7/x.zip";
  hosts_.storage.Answer("GET", "/bkt/away.zip", away);
  f = downloadSkillArchive(ctx_, DefaultDownloadClient(),
                           hosts_.ObjectURL("/bkt/away.zip"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "download refused: http://198.51.100.7/x.zip is neither https nor "
            "loopback");

  // Over the download cap: refused from the announced length.
  hosts_.storage.Answer("GET", "/bkt/huge.zip",
                        Reply::Pattern((uint64_t{100} << 20) + 1));
  f = downloadSkillArchive(ctx_, DefaultDownloadClient(),
                           hosts_.ObjectURL("/bkt/huge.zip"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "download too large: more than 104857600 bytes");
  EXPECT_TRUE(Leftovers().empty());
}

// Each hostile archive is refused, writes nothing outside its directory and
// leaves nothing behind in the workspace.
TEST_F(ImportTest, HostileArchivesAreRefused) {
  const std::string skill = ss::SkillMd("pdf");
  std::vector<Entry> many;
  for (int i = 0; i <= 10'000; ++i)
    many.push_back({"f" + std::to_string(i), ""});
  struct Case {
    const char* name;
    std::string zip;
    std::string error;
  } cases[] = {
      {"dot-dot", ss::MakeZip({{"SKILL.md", skill}, {"../escaped", "x"}}),
       "invalid zip entry path: ../escaped"},
      {"dot-dot backslash", ss::MakeZip({{"a\\..\\..\\escaped", "x"}}),
       "invalid zip entry path: a/../../escaped"},
      {"absolute", ss::MakeZip({{"/tmp/escaped", "x"}}),
       "invalid zip entry path: /tmp/escaped"},
      {"link out", ss::MakeZip({{"pdf/up", "", 'l', "../../.."}}),
       "archive entry \"pdf/up\" links outside the skill folder"},
      {"absolute link", ss::MakeZip({{"pdf/etc", "", 'l', "/etc"}}),
       "archive entry \"pdf/etc\" links outside the skill folder"},
      {"too many entries", ss::MakeZip(many),
       "archive has too many entries: more than 10000"},
      {"bomb",
       ss::MakeZip(
           {{"SKILL.md", skill}, {"zeros.bin", std::string(20 << 20, '\0')}}),
       "archive entry \"zeros.bin\" expands more than 100 times its packed "
       "size"},
      {"longer than declared",
       ss::MakeRawZip({{"SKILL.md", Text(4096), false, 16}}),
       "archive entry \"SKILL.md\" is longer than it declares"},
      // Would be padded with zeros to the size it states.
      {"shorter than declared",
       ss::MakeRawZip({{"SKILL.md", "tiny", false, 90u << 20}}),
       "archive entry \"SKILL.md\" is shorter than it declares"},
      {"bad checksum", ss::MakeRawZip({{"SKILL.md", "tiny", false, {}, 1}}),
       "archive entry \"SKILL.md\" is damaged: ZIP bad CRC: 0x50b897c9 should "
       "be "
       "0x1"},
      {"bad checksum, deflated", ZipWithBadCrc(Text(64 << 10)).first,
       ZipWithBadCrc(Text(64 << 10)).second},
      {"name past the path limit", ss::MakeZip({{Deep(20'000), "x"}}),
       "archive entry name too long: more than 4095 bytes"},
      {"nested too deep", ss::MakeZip({{"SKILL.md", skill}, {Deep(64), "x"}}),
       "archive entry \"" + Deep(64) + "\" is nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (root_ / "in.zip").string();
    std::ofstream(path, std::ios::binary) << c.zip;
    auto before = Tree(root_.string());
    auto r = unzipSkillArchive(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(Tree(root_.string()), before);
    EXPECT_FALSE(Exists((root_ / "escaped").string()));
    EXPECT_FALSE(Exists("/tmp/escaped"));
    EXPECT_TRUE(Leftovers().empty());
  }

  // Tarballs: a name or a hard link that leaves the tree, a name too long,
  // a size past the cap.
  Entry sparse("r-main/hole.bin", "x");
  sparse.sparse_size = uint64_t{1} << 30;
  struct TarCase {
    const char* name;
    std::string tar;
    const char* error;
  } tars[] = {
      {"dot-dot", ss::MakeTarGz({{"r-main/../../escaped", "x"}}),
       "unsafe tar path: r-main/../../escaped"},
      {"hard link out",
       ss::MakeTarGz({{"r-main/x", "", 'h', "../../etc/passwd"}}),
       "archive entry \"r-main/x\" links outside the skill folder"},
      {"empty", ss::MakeTarGz({}), "empty tarball"},
      {"name past the path limit",
       ss::MakeTarGz({{"r-main/" + Deep(3'000), "x"}}),
       "archive entry name too long: more than 4095 bytes"},
      // 1 byte of data, then a hole to 1 GiB: the declared size counts.
      {"sparse past the cap", ss::MakeTarGz({sparse}),
       "archive content too large after extraction"},
  };
  for (auto& c : tars) {
    SCOPED_TRACE(c.name);
    hosts_.AddTarball("o", "r", "main", c.tar);
    auto before = Tree(root_.string());
    ResolvedSource src;
    src.Owner = "o";
    src.Repo = "r";
    auto f = downloadGitHubRepoTarball(ctx_, DefaultDownloadClient(), src);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.error);
    EXPECT_EQ(Tree(root_.string()), before);
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(ImportTest, ArchiveLimitsAndHarmlessOddities) {
  // Each entry's declared size counts before any byte of it is written,
  // in zips and tarballs alike, a sparse entry's hole included.
  const std::string path = (root_ / "in.zip").string();
  const std::string dir = (root_ / "out").string();
  Entry hole_a("a.txt", "x"), hole_b("b.txt", "y");
  hole_a.sparse_size = 600 << 10;
  hole_b.sparse_size = 500 << 10;
  const std::vector<Entry> plain = {{"a.txt", Text(600 << 10, 1)},
                                    {"b.txt", Text(500 << 10, 2)}};
  struct Cap {
    const char* name;
    ArchiveFormat format;
    std::string archive;
    const char* error;
  } caps[] = {
      {"zip", ArchiveFormat::kZip, ss::MakeZip(plain),
       "zip content too large after extraction"},
      {"tar", ArchiveFormat::kTarGz, ss::MakeTarGz(plain),
       "archive content too large after extraction"},
      {"sparse tar", ArchiveFormat::kTarGz, ss::MakeTarGz({hole_a, hole_b}),
       "archive content too large after extraction"},
  };
  for (const auto& c : caps) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(path, std::ios::binary) << c.archive;
    auto r = ExtractArchive(path, dir, c.format, {.max_total_bytes = 1 << 20});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(fs::file_size(dir + "/a.txt"), 600u << 10);
    EXPECT_FALSE(Exists(dir + "/b.txt"));
  }
  // Under the cap a sparse entry keeps its size and its data.
  std::ofstream(path, std::ios::binary) << ss::MakeTarGz({hole_a});
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto r = ExtractArchive(path, dir, ArchiveFormat::kTarGz,
                          {.max_total_bytes = 1 << 20});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes, 600u << 10);
  EXPECT_EQ(fs::file_size(dir + "/a.txt"), 600u << 10);
  EXPECT_EQ(Read(dir + "/a.txt").substr(0, 2), std::string("x\0", 2));

  // A large file that compresses normally passes; a link that stays inside
  // becomes a file holding its target; mode-less entries stay readable.
  std::ofstream(path, std::ios::binary)
      << ss::MakeZip({{"SKILL.md", ss::SkillMd("pdf"), 'f', "", 0},
                      {"docs/big.txt", Text(3 << 20)},
                      {"docs/alias", "", 'l', "big.txt"},
                      {Deep(63), "deepest"}});
  fs::remove_all(dir);
  fs::create_directories(dir);
  r = ExtractArchive(path, dir, ArchiveFormat::kZip);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Read(dir + "/docs/alias"), "big.txt");
  EXPECT_FALSE(fs::is_symlink(dir + "/docs/alias"));
  EXPECT_EQ(Read(dir + "/docs/big.txt").size(), size_t{3} << 20);
  EXPECT_EQ(::access((dir + "/SKILL.md").c_str(), R_OK), 0);
  EXPECT_EQ(Read(dir + "/" + Deep(63)), "deepest");
}

// Holes of a sparse tar entry count against the cap, never against the
// expansion ratio, wherever they lie; the data land where they belong.
TEST_F(ImportTest, SparseHolesCountAlikeWhereverTheyLie) {
  const uint64_t size = uint64_t{50} << 20;
  const std::string dir = (root_ / "out").string();
  const std::string path = (root_ / "in.tar.gz").string();
  for (uint64_t at : {uint64_t{0}, size / 2, size - 3}) {
    SCOPED_TRACE(at);
    Entry e("r-main/hole.bin", "abc");
    e.sparse_size = size;
    e.sparse_offset = at;
    std::ofstream(path, std::ios::binary) << ss::MakeTarGz({e});
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto r = ExtractArchive(path, dir, ArchiveFormat::kTarGz);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bytes, size);
    const std::string file = dir + "/r-main/hole.bin";
    EXPECT_EQ(fs::file_size(file), size);
    std::ifstream in(file, std::ios::binary);
    std::string got(3, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(got.data(), 3);
    EXPECT_EQ(got, "abc");
  }

  // The same as GNU tar writes it, fetched the way a repository is.
  const fs::path src = root_ / "src" / "r-main";
  fs::create_directories(src);
  Write((src / "SKILL.md").string(), ss::SkillMd("holes"));
  {
    std::ofstream((src / "mid.bin").string());
    fs::resize_file(src / "mid.bin", size);
    std::fstream f(src / "mid.bin", std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f << "abc";
  }
  const std::string cmd = "tar --sparse -czf " + path + " -C " +
                          (root_ / "src").string() + " r-main";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::remove_all(root_ / "src");
  hosts_.AddTarball("o", "r", "main", Read(path));
  ResolvedSource repo;
  repo.Owner = "o";
  repo.Repo = "r";
  auto f = downloadGitHubRepoTarball(ctx_, DefaultDownloadClient(), repo);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(fs::file_size(f->Root + "/mid.bin"), size);
  f->Clean.Run();
  EXPECT_TRUE(Leftovers().empty());
}

// What imports killed mid-way leave is removed at the next start; the
// scratch of imports at work stays, and so does every file of the user's,
// whatever its name.
TEST_F(ImportTest, ScratchOfAKilledImportIsRemovedLater) {
  const fs::path mine = fs::path(ws_) / ".import_skill_mine";
  Write((mine / "sub" / "notes.txt").string(), "mine");
  Write(ws_ + "/.import_skill_myfile.txt", "mine too");
  const std::string zip = (root_ / "in.zip").string();
  std::ofstream(zip, std::ios::binary)
      << ss::MakeZip({{"pdf/SKILL.md", ss::SkillMd("pdf")}});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto upload = MakeWorkspaceTempDir(kImportScratchPrefix);
    auto unpacked = unzipSkillArchive(zip);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(Leftovers().size(), 2u + 2u);  // the import's and the user's

  auto live = MakeWorkspaceTempDir(kImportScratchPrefix);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(RemoveStaleImportScratch(), 2u);
  std::vector<std::string> want = {fs::path(live->path()).filename().string(),
                                   ".import_skill_mine",
                                   ".import_skill_myfile.txt"};
  auto left = Leftovers();
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  live->Remove();
  EXPECT_EQ(Read((mine / "sub" / "notes.txt").string()), "mine");
  EXPECT_EQ(Read(ws_ + "/.import_skill_myfile.txt"), "mine too");
}

// A scratch folder that is a link (a cloned repository can ship one) is
// neither written through nor swept through: the folder it points to keeps
// exactly what it held, and imports fail saying why.
TEST_F(ImportTest, AScratchFolderThatIsALinkIsNeverFollowed) {
  const fs::path outside = root_ / "outside";
  Write((outside / ".import_skill_tree" / "keep.txt").string(), "keep");
  Write((outside / ".import_skill_file").string(), "keep too");
  fs::create_symlink(outside, fs::path(ws_) / kImportScratchDir);
  const auto before = Tree(outside.string());

  EXPECT_EQ(RemoveStaleImportScratch(), 0u);
  const std::string zip = (root_ / "in.zip").string();
  std::ofstream(zip, std::ios::binary)
      << ss::MakeZip({{"pdf/SKILL.md", ss::SkillMd("pdf")}});
  auto unpacked = unzipSkillArchive(zip);
  ASSERT_FALSE(unpacked);
  EXPECT_NE(unpacked.error().message().find("is a symbolic link"),
            std::string::npos)
      << unpacked.error().message();
  auto dir = MakeWorkspaceTempDir(kImportScratchPrefix);
  EXPECT_FALSE(dir);
  hosts_.AddObject("/bkt/one.zip", ss::MakeZip({{"a/SKILL.md", "x"}}));
  auto src = ResolveSource(hosts_.ObjectURL("/bkt/one.zip"));
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_FALSE(fetchSourceRoot(ctx_, DefaultDownloadClient(), *src));

  EXPECT_EQ(Tree(outside.string()), before);
  EXPECT_EQ(Read((outside / ".import_skill_tree" / "keep.txt").string()),
            "keep");
  EXPECT_TRUE(fs::is_symlink(fs::path(ws_) / kImportScratchDir));
}

// A link swapped in for the scratch folder while imports run (an atomic
// exchange every 0.3 ms) reaches none of their scratch, whichever step the
// exchange falls between: nothing is made, written, read or removed in the
// folder it points to, and an import that meets the link fails saying so.
TEST_F(ImportTest, ScratchIsNeverReachedThroughALinkSwappedIn) {
  const fs::path outside = root_ / "outside";
  Write((outside / ".import_skill_keep").string(), "keep");
  const fs::path scratch = fs::path(ws_) / kImportScratchDir;
  fs::create_directories(scratch);
  const fs::path link = fs::path(ws_) / ".swap";
  fs::create_symlink(outside, link);
  const std::string zip = (root_ / "in.zip").string();
  std::ofstream(zip, std::ios::binary)
      << ss::MakeZip({{"a/SKILL.md", ss::SkillMd("a")}, {"a/b/c.txt", "c"}});
  const std::string md = ss::SkillMd("m");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0}, unpacked{0}, received{0};
  std::jthread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, link.c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  {
    std::vector<std::jthread> imports;
    for (int t = 0; t < 4; ++t) {
      imports.emplace_back([&] {
        // Until each thread has done its work through the swaps a number
        // of times: an import that meets the link fails at once.
        for (int done = 0, i = 0; done < 40 && i < 1'000'000; ++i) {
          if (auto dir = unzipSkillArchive(zip)) {
            auto found = mods::skill::findSkillFiles(dir->fd_path());
            if (found && found->size() == 1) {
              ++unpacked;
              ++done;
            }
          }
          size_t at = 0;
          auto file = ReceiveUpload(
              "m.md", [&](char* buf, size_t size) -> base::Result<size_t> {
                const size_t n = std::min(size, md.size() - at);
                std::memcpy(buf, md.data() + at, n);
                at += n;
                return n;
              });
          if (file && file->Stored &&
              Read(file->Dir->fd_path() + "/m.md") == md) {
            ++received;
          }
          (void)RemoveStaleImportScratch();
        }
      });
    }
  }
  stop = true;
  swapper.join();
  if (fs::is_symlink(scratch)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, link.c_str(),
                          RENAME_EXCHANGE),
              0);
  }

  EXPECT_GT(swaps, 20);
  EXPECT_GT(unpacked, 0);
  EXPECT_GT(received, 0);
  EXPECT_EQ(Tree(outside.string()),
            std::vector<std::string>{".import_skill_keep"});
  EXPECT_EQ(Read((outside / ".import_skill_keep").string()), "keep");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ImportTest, DiscoveryPrefersTheRootSkill) {
  const std::string root = (root_ / "src").string();
  Write(root + "/SKILL.md", ss::SkillMd("top"));
  Write(root + "/skills/inner/SKILL.md", ss::SkillMd("inner"));
  auto found = DiscoverSkills(root, "");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "top");
  auto missing = DiscoverSkills(root, "inner");
  ASSERT_FALSE(missing);
  EXPECT_EQ(APIErrorCode(missing.error()), "SKILL_004");
  EXPECT_EQ(missing.error().message(),
            "SKILL.md \"inner\" not found in local directory");

  // Bad skills are skipped in a walk but fail as the root.
  const std::string walk = (root_ / "walk").string();
  Write(walk + "/a/SKILL.md", ss::SkillMd("My Skill"));
  Write(walk + "/b/SKILL.md", "---\nname: b\n---\nbody\n");
  Write(walk + "/c/SKILL.md", ss::SkillMd("c"));
  found = DiscoverSkills(walk, "");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "c");
  auto bad = DiscoverSkills(walk + "/a", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(APIErrorCode(bad.error()), "SKILL_002");
  bad = DiscoverSkills(walk + "/b", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(APIErrorCode(bad.error()), "SKILL_005");
  EXPECT_EQ(bad.error().message(),
            "missing description in " + walk + "/b/SKILL.md");
  fs::create_directories(root_ / "empty");
  bad = DiscoverSkills((root_ / "empty").string(), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(APIErrorCode(bad.error()), "SKILL_004");
}

}  // namespace
}  // namespace halvorn::apis::service::skill
