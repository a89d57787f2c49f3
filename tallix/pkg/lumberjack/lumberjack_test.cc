/*
 * Exercises a size-limited, rotating log writer against real files on disk. Each test gets its own
 * temporary directory, points a Logger at a name inside it, writes or rotates, and then compares
 * directory listings, file contents and permission bits with exact expectations. The tests that
 * check backup stamps replace the clock, so the names are predictable down to the millisecond.
 * Pruning and compression run apart from the write that triggers them, so tests call
 * WaitMaintenanceIdle before they look at the results.
 */
#include "tallix/pkg/lumberjack/lumberjack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

namespace tallix::pkg::lumberjack {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1024 * 1024;

// 2025-03-09T14:05:07.042 UTC
Logger::Clock::time_point FixedTime() {
  // from_time_t carries whole seconds only, so the milliseconds are added separately; they become
  // the ".042" in the expected backup names.
  return Logger::Clock::from_time_t(1741529107) + std::chrono::milliseconds(42);
}

class LumberjackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("lumberjack_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }

  // A file that cannot be opened reads as an empty string, the same as an empty file.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  // Lists the top level only. Comparing the whole set also catches leftover or unexpected files,
  // which checks for single names would miss.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // gzread gives 0 at the end of the data and a negative value on an error. Both end the loop, so
  // a damaged file yields only what was decoded before the error.
  static std::string Gunzip(const fs::path& p) {
    gzFile f = gzopen(p.c_str(), "rb");
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    gzclose(f);
    return out;
  }

  // MaxSize counts mebibytes, so 1 sets a limit of 1048576 bytes. The clock stands still until a
  // test installs another one.
  void Configure(Logger& l, const std::string& name) {
    l.Filename = Path(name);
    l.MaxSize = 1;
    l.SetNowForTest(FixedTime);
  }

  fs::path dir_;
};

TEST_F(LumberjackTest, SizeBoundaries) {
  Logger l;
  Configure(l, "Main.log");
  auto too_big = l.Write(std::string(kMiB + 1, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "write length 1048577 exceeds maximum file size 1048576");
  // An oversized first write is refused before the log file is created.
  EXPECT_FALSE(fs::exists(Path("Main.log")));

  auto exact = l.Write(std::string(kMiB, 'a'));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, size_t(kMiB));
  EXPECT_EQ(Names(), std::set<std::string>{"Main.log"});

  // The next byte no longer fits: the full file becomes a backup.
  ASSERT_TRUE(l.Write("b"));
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "Main.log", "Main-2025-03-09T14-05-07.042.log"}));
  EXPECT_EQ(Read(Path("Main.log")), "b");
  EXPECT_EQ(fs::file_size(Path("Main-2025-03-09T14-05-07.042.log")),
            uint64_t(kMiB));

  // A rejected write leaves the file as it was.
  ASSERT_FALSE(l.Write(std::string(kMiB + 1, 'x')));
  EXPECT_EQ(Read(Path("Main.log")), "b");
}

// Configure is not used here because it would set MaxSize. The single byte over 100 * 1048576 gets
// the write refused, so the default limit shows in the message without filling the disk.
TEST_F(LumberjackTest, ZeroMaxSizeMeansHundredMegabytes) {
  Logger l;
  l.Filename = Path("Main.log");
  auto r = l.Write(std::string(100 * kMiB + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "write length 104857601 exceeds maximum file size 104857600");
}

TEST_F(LumberjackTest, ExistingFileIsAppendedOrRotatedFirst) {
  Put(Path("Main.log"), "old\n");
  {
    Logger l;
    Configure(l, "Main.log");
    ASSERT_TRUE(l.Write("new\n"));
    EXPECT_EQ(Read(Path("Main.log")), "old\nnew\n");
    EXPECT_EQ(Names().size(), 1u);
  }
  {
    // Existing size plus the first write reaches the limit exactly.
    Logger l;
    Configure(l, "Main.log");
    // The file already holds "old\nnew\n", 8 bytes, and 8 + (1048576 - 8) is exactly 1048576. For
    // a file found at opening, reaching the limit is enough to rotate, whereas a single write of
    // that size into a new file is accepted without a backup.
    std::string fill(kMiB - 8, 'z');
    ASSERT_TRUE(l.Write(fill));
    EXPECT_EQ(Names().size(), 2u);
    EXPECT_EQ(Read(Path("Main.log")), fill);
    EXPECT_EQ(Read(Path("Main-2025-03-09T14-05-07.042.log")), "old\nnew\n");
  }
}

TEST_F(LumberjackTest, BackupNamesAndForcedRotation) {
  Logger plain;
  Configure(plain, "Main");  // no extension
  ASSERT_TRUE(plain.Write("one"));
  ASSERT_TRUE(plain.Rotate());
  // A second rotation in the same millisecond must not overwrite the first.
  ASSERT_TRUE(plain.Write("two"));
  // The clock has not moved, so the stamp ending in .042 is already taken and this backup gets
  // .043.
  ASSERT_TRUE(plain.Rotate());
  ASSERT_TRUE(plain.Write("three"));
  EXPECT_EQ(Read(Path("Main-2025-03-09T14-05-07.042")), "one");
  EXPECT_EQ(Read(Path("Main-2025-03-09T14-05-07.043")), "two");
  EXPECT_EQ(Read(Path("Main")), "three");

  // The stamp goes before the last extension only: "app.v2.log" splits into "app.v2" and ".log".
  Logger dotted;
  Configure(dotted, "app.v2.log");
  ASSERT_TRUE(dotted.Write("x"));
  ASSERT_TRUE(dotted.Rotate());
  EXPECT_TRUE(fs::exists(Path("app.v2-2025-03-09T14-05-07.042.log")));
}

TEST_F(LumberjackTest, CloseThenWriteReopensAndAppends) {
  Logger l;
  Configure(l, "sub/dir/Main.log");  // directories are created
  EXPECT_TRUE(l.Close());            // nothing open: fine
  EXPECT_TRUE(l.Sync());
  ASSERT_TRUE(l.Write("a"));
  ASSERT_TRUE(l.Sync());
  ASSERT_TRUE(l.Close());
  ASSERT_TRUE(l.Write("b"));
  EXPECT_EQ(Read(Path("sub/dir/Main.log")), "ab");
}

TEST_F(LumberjackTest, FileModes) {
  Logger def;
  Configure(def, "a.log");
  ASSERT_TRUE(def.Write("x"));
  EXPECT_EQ(fs::status(Path("a.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A rotated file's successor keeps its permission bits.
  Put(Path("b.log"), "old");
  // 0640 differs from both the 0600 default and the NewFileMode set below. Under a umask of 022,
  // 0666 would give 0644, so the expected bits point to the old file as their source.
  fs::permissions(Path("b.log"), fs::perms(0640));
  Logger keep;
  Configure(keep, "b.log");
  keep.NewFileMode = 0666;
  ASSERT_TRUE(keep.Rotate());
  EXPECT_EQ(fs::status(Path("b.log")).permissions() & fs::perms::all,
            fs::perms(0640));
}

TEST_F(LumberjackTest, OpenErrors) {
  Put(Path("blocker"), "");
  Logger l;
  Configure(l, "blocker/sub/Main.log");
  auto r = l.Write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error getting log file info: stat " +
                                     Path("blocker/sub/Main.log") +
                                     ": not a directory");

  // Looking up a path through a dangling link reports "no such file", just as for a log not yet
  // created. The failure therefore surfaces at the open step, not at the stat step as with the
  // blocker above.
  fs::create_symlink(Path("gone/away"), Path("dangling"));
  Logger d;
  Configure(d, "dangling/Main.log");
  r = d.Write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't open new logfile: open " +
                                     Path("dangling/Main.log") +
                                     ": no such file or directory");

  // The writers stay usable once the obstacles are gone.
  fs::remove(Path("blocker"));
  EXPECT_TRUE(l.Write("x"));
  // Creating the link's target makes the same path usable, and the write lands in the target
  // directory.
  fs::create_directories(Path("gone/away"));
  EXPECT_TRUE(d.Write("y"));
  EXPECT_EQ(Read(Path("gone/away/Main.log")), "y");
}

TEST_F(LumberjackTest, PrunesByCountCountingGzTwinsOnce) {
  const char* stamps[] = {"2025-03-09T10-00-00.000", "2025-03-08T10-00-00.000",
                          "2025-03-07T10-00-00.000", "2025-03-06T10-00-00.000"};
  for (auto* s : stamps) Put(Path(std::string("Main-") + s + ".log"), s);
  // Shares its stamp with a plain backup, and the pair takes one of the two MaxBackups places.
  // Counted separately, the pair would use both and the 03-08 backup would be deleted.
  Put(Path("Main-2025-03-09T10-00-00.000.log.gz"), "twin");
  // Not backups of Main.log: left alone.
  Put(Path("Main-garbage.log"), "");
  Put(Path("Other-2025-03-01T10-00-00.000.log"), "");
  Put(Path("Main-2025-03-01T10-00-00.000.txt"), "");

  Logger l;
  Configure(l, "Main.log");
  l.MaxBackups = 2;
  // No rotation happens here; the first write alone sets off pruning of backups that were there
  // before.
  ASSERT_TRUE(l.Write("x"));
  l.WaitMaintenanceIdle();
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "Main.log",
                         "Main-2025-03-09T10-00-00.000.log",
                         "Main-2025-03-09T10-00-00.000.log.gz",
                         "Main-2025-03-08T10-00-00.000.log",
                         "Main-garbage.log",
                         "Other-2025-03-01T10-00-00.000.log",
                         "Main-2025-03-01T10-00-00.000.txt",
                     }));
}

TEST_F(LumberjackTest, PrunesByAgeAndCompresses) {
  // FixedTime is 2025-03-09T14:05:07 UTC; MaxAge 3 keeps 03-06T14:05:07 on.
  Put(Path("Main-2025-03-09T10-00-00.000.log"), "recent");
  // The content is not real gzip data, so reading it back unchanged shows that a name ending in
  // .gz is not compressed again.
  Put(Path("Main-2025-03-07T10-00-00.000.log.gz"), "already");
  // About four hours before the cutoff, so it goes. The file itself was created just now, which
  // means age is taken from the stamp in the name, not from the modification time.
  Put(Path("Main-2025-03-06T10-00-00.000.log"), "old");
  Put(Path("Main-2025-02-01T10-00-00.000.log.gz"), "older");
  fs::permissions(Path("Main-2025-03-09T10-00-00.000.log"), fs::perms(0640));

  Logger l;
  Configure(l, "Main.log");
  l.MaxAge = 3;
  l.Compress = true;
  ASSERT_TRUE(l.Write("x"));
  l.WaitMaintenanceIdle();
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "Main.log",
                         "Main-2025-03-09T10-00-00.000.log.gz",
                         "Main-2025-03-07T10-00-00.000.log.gz",
                     }));
  EXPECT_EQ(Gunzip(Path("Main-2025-03-09T10-00-00.000.log.gz")), "recent");
  EXPECT_EQ(Read(Path("Main-2025-03-07T10-00-00.000.log.gz")), "already");
  // The compressed copy takes over the 0640 set on the plain backup.
  EXPECT_EQ(
      fs::status(Path("Main-2025-03-09T10-00-00.000.log.gz")).permissions() &
          fs::perms::all,
      fs::perms(0640));
}

TEST_F(LumberjackTest, RotationWakesMaintenance) {
  Logger l;
  Configure(l, "Main.log");
  l.MaxBackups = 1;
  l.Compress = true;
  // Atomic because the clock may be read outside the test's thread while the loop advances it.
  std::atomic<int64_t> ms = 0;
  l.SetNowForTest(
      [&ms] { return FixedTime() + std::chrono::milliseconds(ms.load()); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(l.Write("line " + std::to_string(i) + "\n"));
    ms += 1000;
    ASSERT_TRUE(l.Rotate());
    // Waiting in every round lets maintenance go idle, so the next rotation has to wake it again.
    l.WaitMaintenanceIdle();
  }
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "Main.log", "Main-2025-03-09T14-05-10.042.log.gz"}));
  EXPECT_EQ(Gunzip(Path("Main-2025-03-09T14-05-10.042.log.gz")), "line 2\n");
}

TEST_F(LumberjackTest, DefaultFilenameAndJsonKeys) {
  // With Filename unset, the logger falls back to a name in the system's temporary directory.
  Logger l;
  std::string name = l.ResolvedFilename();
  EXPECT_TRUE(name.ends_with("-lumberjack.log")) << name;
  EXPECT_EQ(fs::path(name).parent_path(), fs::temp_directory_path());

  auto j = nlohmann::json::parse(R"({"filename":"/x/y.log","maxsize":5,
      "maxage":2,"maxbackups":4,"localtime":true,"compress":true,
      "newfilemode":420})");
  j.get_to(l);
  EXPECT_EQ(l.Filename, "/x/y.log");
  EXPECT_EQ(l.MaxSize, 5);
  EXPECT_EQ(l.MaxAge, 2);
  EXPECT_EQ(l.MaxBackups, 4);
  EXPECT_TRUE(l.LocalTime);
  EXPECT_TRUE(l.Compress);
  // JSON has no octal numbers, so the mode is given in decimal: 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(l.NewFileMode, 0644u);
  // Serializing must give back exactly the seven keys parsed above; an extra, missing or renamed
  // key breaks the equality.
  EXPECT_EQ(nlohmann::json(l), j);
}

}  // namespace
}  // namespace tallix::pkg::lumberjack
