/*
 * Checks the steps behind the log upload one by one, without uploading anything. Selection is
 * tested on made-up candidates that need no files, while the DumpRootsTest cases build real files,
 * links and a pipe in a temporary folder that stands in for the user configuration directory. The
 * last case writes an archive and reads it back with libarchive.
 */
#include "halvorn/apis/service/desk/desk.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/utf8_locale.h"
#include "halvorn/cfg/cfg.h"

namespace halvorn::apis::service::desk {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
constexpr int64_t MiB = 1 << 20;

// Leaves root and rootTarDir empty, which is enough for selection; a test that packs the file has
// to set both.
logCandidate C(std::string path, int root, TimePoint mod, int64_t size) {
  logCandidate c;
  c.path = std::move(path);
  c.rootIndex = root;
  c.modTime = mod;
  c.sourceSize = c.readSize = size;
  return c;
}

std::vector<std::string> Paths(const std::vector<logCandidate>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.path);
  return out;
}

TEST(LogSelection, OrderAndBudget) {
  const TimePoint now = std::chrono::system_clock::now();
  // In the first case old0 is 30 hours old, outside the 24-hour priority window, so it falls
  // behind new2 although it belongs to root 0. In the third, 200 + 150 MiB would pass the 300 MiB
  // budget, but 200 + 50 still fits.
  struct Case {
    std::string name;
    std::vector<logCandidate> in;
    std::vector<std::string> want;
  } cases[] = {
      {"fresh files of root 0 first, then newest first",
       {C("old0", 0, now - hours(30), 1), C("new2", 2, now - hours(1), 1),
        C("fresh0", 0, now - hours(2), 1)},
       {"fresh0", "new2", "old0"}},
      {"equal times: root order, then path order",
       {C("b", 1, now - hours(40), 1), C("z", 0, now - hours(40), 1),
        C("a", 1, now - hours(40), 1)},
       {"z", "a", "b"}},
      {"a file that does not fit is skipped, later ones still taken",
       {C("200", 1, now - hours(1), 200 * MiB),
        C("150", 1, now - hours(2), 150 * MiB),
        C("50", 1, now - hours(3), 50 * MiB)},
       {"200", "50"}},
      {"a full budget stops the walk",
       {C("300", 1, now - hours(1), 300 * MiB), C("1", 1, now - hours(2), 1)},
       {"300"}},
      {"nothing fits", {C("dump", 4, now, 301 * MiB)}, {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Paths(selectLogFiles(c.in, now)), c.want) << c.name;
  }
}

class DumpRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time apart.
    dir_ = fs::temp_directory_path() /
           ("desk-roots-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "orvane-desktop-app");
    // Set before the cfg reset, so that configuration read afterwards finds the temporary folder.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    cfg::ResetAppCfgForTest();
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    // remove_all deletes links themselves and not their targets, so the links made to /etc and to
    // dir_ do no harm here.
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(DumpRootsTest, StayBelowTheApplicationFolder) {
  const fs::path base = dir_ / "orvane-desktop-app";
  // Covers trimming and backslashes, a blank entry that is dropped, and a ".." that stays inside.
  // None of these folders exists on disk.
  auto ok = collectDumpRoots({" crash\\dumps ", "", "a/../b"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::string>{(base / "crash/dumps").string(),
                                           (base / "b").string()}));
  EXPECT_TRUE(collectDumpRoots({}).value().empty());

  // link/ssl looks fine as text, so only the lstat walk in LinkBelow can refuse it.
  fs::create_directory_symlink("/etc", base / "link");
  struct Case {
    std::string dir, want;
  } refused[] = {
      {"/var/tmp", "dump dir must be relative: /var/tmp"},
      {"C:\\dumps", "dump dir must be relative: C:\\dumps"},
      {"..", "dump dir escapes userData: .."},
      {"x/../../other", "dump dir escapes userData: x/../../other"},
      {"link/ssl", "dump dir escapes userData: link/ssl"},
  };
  for (const auto& c : refused) {
    // The valid "fine" comes first to show that one bad entry fails the whole list.
    auto got = collectDumpRoots({"fine", c.dir});
    ASSERT_FALSE(got) << c.dir;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(DumpRootsTest, CollectsRegularFilesOnlyWithoutFollowingLinks) {
  const fs::path root = dir_ / "orvane-desktop-app" / "log";
  fs::create_directories(root / "sub");
  // Each temporary stream closes at the end of its statement, so the sizes are on disk before the
  // collection runs.
  std::ofstream(root / "a.log") << "aaa";
  std::ofstream(root / "sub" / "b.log") << "bb";
  std::ofstream(root / "empty.log");
  std::ofstream(dir_ / "outside.log") << "secret";
  fs::create_symlink(dir_ / "outside.log", root / "link.log");
  // Points to a folder that contains root, so following it would walk in circles.
  fs::create_directory_symlink(dir_, root / "up");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  std::ofstream(root / "old.log") << "old";
  // 100 hours is beyond the 72-hour window used below.
  fs::last_write_time(root / "old.log",
                      fs::file_time_type::clock::now() - hours(100));

  // The second root does not exist and must be skipped without an error.
  auto got = collectRecentLogFiles({root.string(), (dir_ / "none").string()},
                                   std::chrono::system_clock::now(), 72, 0);
  ASSERT_TRUE(got) << got.error().message();
  auto paths = Paths(*got);
  // Directory listing order is unspecified.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(root / "a.log").string(),
                                             (root / "sub/b.log").string()}));
  EXPECT_EQ((*got)[0].rootTarDir, "orvane-desktop-app-log");
}

// Log files named in any language keep their names in the archive, read
// back as the same UTF-8 (the process itself runs in the "C" locale).
TEST_F(DumpRootsTest, ArchiveKeepsUtf8Names) {
  const fs::path root = dir_ / "log";
  fs::create_directories(root);
  const std::vector<std::string> names = {"plain.log", "journal-été.log",
                                          "日志.log"};
  std::vector<logCandidate> files;
  for (const auto& n : names) {
    std::ofstream(root / n) << n;
    // The size has to equal the bytes just written, since it limits what is packed. The empty time
    // is the epoch, which is fine because createTarGz applies no age filter.
    logCandidate c = C((root / n).string(), 0, {}, int64_t(n.size()));
    c.root = root.string();
    c.rootTarDir = "app-log";
    files.push_back(c);
  }
  const std::string tgz = (dir_ / "out.tar.gz").string();
  auto made = createTarGz(tgz, files);
  ASSERT_TRUE(made) << made.error().message();

  // Reading converts names too, so the guard is needed on this side as well.
  const base::Utf8ArchiveNames utf8_names;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                           archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  ASSERT_EQ(archive_read_open_filename(a.get(), tgz.c_str(), 1 << 16),
            ARCHIVE_OK);
  std::vector<std::string> got;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    const char* n = archive_entry_pathname_utf8(e);
    got.push_back(n ? n : "<none>");
  }
  // Compared without sorting: entries must come back in the order they were passed in.
  std::vector<std::string> want;
  for (const auto& n : names) want.push_back("app-log/" + n);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace halvorn::apis::service::desk
