#include "base/logfile/rotating_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace base::logfile {
namespace {

namespace fs = std::filesystem;

// One file kept at `limit` bytes with two numbered backups (name.1 newest),
// each line flushed to disk; the test can make the next opens fail.
class NumberedBackups : public FileSeries {
 public:
  NumberedBackups(fs::path path, int64_t limit)
      : path_(std::move(path)), limit_(limit) {}

  int fail_opens = 0;  // the next this many opens fail

  Result<LogFile> OpenCurrent(size_t, Clock::time_point) override {
    if (fail_opens > 0) return Failed();
    TRY_STATUS(MakeDirs(path_.parent_path()));
    return LogFile::Open(path_, LogFile::Mode::kAppend);
  }
  bool NeedsRotation(const LogFile& f, size_t n, Clock::time_point) override {
    return f.size() + static_cast<int64_t>(n) > limit_;
  }
  Result<LogFile> OpenNext(size_t, Clock::time_point) override {
    if (fail_opens > 0) return Failed();
    std::error_code ec;
    fs::remove(Backup(2), ec);
    fs::rename(Backup(1), Backup(2), ec);
    fs::rename(path_, Backup(1), ec);
    return LogFile::Open(path_, LogFile::Mode::kAppend);
  }
  fs::path Backup(int n) const {
    return path_.string() + "." + std::to_string(n);
  }

 private:
  std::unexpected<Error> Failed() {
    --fail_opens;
    return Fail("open refused");
  }
  fs::path path_;
  int64_t limit_;
};

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rotating-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A writer over `name` with a 10-byte limit; `series` points into it.
  RotatingFile Make(const std::string& name, NumberedBackups** series,
                    RotatingFile::Options options = {}) {
    auto s = std::make_unique<NumberedBackups>(dir_ / name, 10);
    *series = s.get();
    return RotatingFile(std::move(s), options);
  }
  std::string Read(const fs::path& p) const {
    return ReadFile(p).value_or("<none>");
  }

  fs::path dir_;
};

TEST_F(RotatingFileTest, SyncedLinesRotateAtTheLimitKeepingTwoBackups) {
  NumberedBackups* s;
  RotatingFile f = Make("sub/vm.log", &s, {.sync_each_write = true});
  ASSERT_TRUE(f.Write("12345\n"));
  // 11 bytes would not fit: rotates (parts count as the write they make).
  const std::string_view parts[] = {"67", "89\n"};
  ASSERT_TRUE(f.WriteJoined(parts));
  EXPECT_EQ(Read(dir_ / "sub/vm.log.1"), "12345\n");
  ASSERT_TRUE(f.Write("a\n"));
  ASSERT_TRUE(f.Write("bc\n"));  // exactly 10: same file
  EXPECT_EQ(Read(dir_ / "sub/vm.log"), "6789\na\nbc\n");
  ASSERT_TRUE(f.Write("x\n"));
  ASSERT_TRUE(f.Write("y\n"));
  ASSERT_TRUE(f.Write("0123456789"));  // a third rotation drops the oldest
  EXPECT_EQ(Read(dir_ / "sub/vm.log"), "0123456789");
  EXPECT_EQ(Read(dir_ / "sub/vm.log.1"), "x\ny\n");
  EXPECT_EQ(Read(dir_ / "sub/vm.log.2"), "6789\na\nbc\n");
  EXPECT_FALSE(fs::exists(dir_ / "sub/vm.log.3"));
  EXPECT_EQ(f.size(), 10);
}

TEST_F(RotatingFileTest, AFailedOpenOrRotationIsRetriedAtTheNextWrite) {
  NumberedBackups* s;
  RotatingFile f = Make("vm.log", &s);
  s->fail_opens = 1;
  auto first = f.Write("lost\n");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "open refused");
  ASSERT_TRUE(f.Write("123456789\n"));

  s->fail_opens = 1;
  EXPECT_FALSE(f.Write("gone\n"));  // needed a rotation, which failed
  EXPECT_FALSE(f.is_open());
  auto again = f.Write("kept\n");  // reopens the full file and rotates
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 5u);
  EXPECT_EQ(Read(dir_ / "vm.log"), "kept\n");
  EXPECT_EQ(Read(dir_ / "vm.log.1"), "123456789\n");
}

TEST_F(RotatingFileTest,
       GatheredLinesRotateWhereSingleWritesWouldAndSkipFailures) {
  const std::vector<std::string_view> lines = {"aaaa\n", "bbbb\n", "cc\n",
                                               "dddddddd\n", "e\n"};
  NumberedBackups *one, *many;
  RotatingFile single = Make("single.log", &one);
  for (auto l : lines) ASSERT_TRUE(single.Write(l));
  RotatingFile gathered = Make("gathered.log", &many);
  auto n = gathered.WriteLines(lines);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 24u);
  for (const char* suffix : {"", ".1", ".2"}) {
    EXPECT_EQ(Read(dir_ / (std::string("gathered.log") + suffix)),
              Read(dir_ / (std::string("single.log") + suffix)))
        << suffix;
  }
  EXPECT_EQ(Read(dir_ / "gathered.log.2"), "cc\n");

  // A line whose rotation fails is dropped; the next line tries again.
  many->fail_opens = 1;
  const std::vector<std::string_view> more = {"lost567890", "0123456789",
                                              "gg\n"};
  auto r = gathered.WriteLines(more);
  ASSERT_FALSE(r);
  EXPECT_EQ(Read(dir_ / "gathered.log"), "gg\n");
  EXPECT_EQ(Read(dir_ / "gathered.log.1"), "0123456789");
  EXPECT_EQ(Read(dir_ / "gathered.log.2"), "e\n");
}

}  // namespace
}  // namespace base::logfile
