/*
 * Runs the atomic writer, the two sweeps and Scratch on real files in temporary folders named
 * after the process id. Leftovers are staged in two ways: a file written under a temporary's name
 * that nobody holds, and a forked child killed while it holds scratch. Live holders sit in the
 * test process itself, which works because flock conflicts between separate opens even within one
 * process. Sweeps are checked by both their count and what remains.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_lock.h"

namespace base {
namespace {

TEST(FilesTest, AtomicWriteCreatesParentsReplacesAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() /
             ("files_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto path = dir / "nested" / "state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  // Asks for the default 0644, but the existing file's 0600 is kept, which the stat below checks.
  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(ReadFile(path).value(), "second");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at a predictable temporary name is never followed.
  auto outside = dir / "outside";
  std::filesystem::create_symlink(outside, path.string() + ".tmp");
  ASSERT_TRUE(WriteFileAtomic(path, "third"));
  EXPECT_EQ(ReadFile(path).value(), "third");
  EXPECT_FALSE(std::filesystem::exists(outside));
  // The planted link is taken away first, so the count of 1 stands for state.json alone.
  std::filesystem::remove(path.string() + ".tmp");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(path.parent_path()),
                    std::filesystem::directory_iterator()),
      1);

  // Abandoned before Commit: the target is untouched and no temp remains.
  {
    // Leaving this block without Commit runs the destructor, which unlinks the temporary.
    auto f = AtomicFile::Create(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("partial"));
    EXPECT_TRUE(std::filesystem::exists(f->temp_path()));
  }
  EXPECT_EQ(ReadFile(path).value(), "third");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(path.parent_path()),
                    std::filesystem::directory_iterator()),
      1);

  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  std::filesystem::remove_all(dir);
}

// What a writer killed mid-write leaves is removed; a temporary whose writer
// is still at work, and files that only look alike, stay.
TEST(FilesTest, StaleTemporariesGoLiveOnesStay) {
  namespace fs = std::filesystem;
  auto dir =
      fs::temp_directory_path() / ("files_stale_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto path = dir / "state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "kept"));
  auto touch = [](const fs::path& p) { ASSERT_TRUE(WriteFileAtomic(p, "x")); };
  // Sixteen lower-case hex digits, as Create prints them. Written through its own temporary and
  // renamed, the file ends up with no holder, like one whose writer died.
  const fs::path stale = path.string() + ".00112233aabbccdd.tmp";
  // Each fails one part of the name check: no digits, 4 digits in place of 16, upper-case digits,
  // and another file's name.
  const fs::path alike[] = {
      path.string() + ".tmp",
      path.string() + ".0011.tmp",
      path.string() + ".00112233AABBCCDD.tmp",
      dir / "other.json.00112233aabbccdd.tmp",
  };
  touch(stale);
  for (const auto& p : alike) touch(p);

  auto live = AtomicFile::Create(path);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Write("new"));
  // Only `stale` goes: `live` has a fitting name too, but its lock refuses the sweep.
  EXPECT_EQ(RemoveStaleTemporaries(path), 1u);
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& p : alike) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(live->temp_path()));
  ASSERT_TRUE(live->Commit());
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(RemoveStaleTemporaries(dir / "missing" / "x.json"), 0u);
  fs::remove_all(dir);
}

// Scratch that a killed process left behind is removed; what a live holder
// (this process) has, and entries that only look alike, stay.
TEST(FilesTest, StaleScratchGoesLiveScratchStays) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() /
             ("files_scratch_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Forked before scratch is made, so the parent has no copy of the child's descriptors; an
  // inherited one would keep the lock alive after the kill.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto d = Scratch::MakeDir(dir, ".work_");
    auto f = Scratch::MakeFile(dir, ".work_dl_", ".zip");
    // The nested file makes the sweep descend into the folder. Exiting normally marks failed
    // staging, which WIFSIGNALED below tells from the kill.
    if (!d || !f || !WriteFileAtomic(d->path() + "/deep/x", "x")) _exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  auto live_dir = Scratch::MakeDir(dir, ".work_");
  ASSERT_TRUE(live_dir) << live_dir.error().message();
  auto live_file = Scratch::MakeFile(dir, ".work_dl_", ".zip");
  ASSERT_TRUE(live_file) << live_file.error().message();
  EXPECT_TRUE(live_file->path().ends_with(".zip"));
  ASSERT_TRUE(WriteAll(live_file->fd(), "ab", 2, live_file->path()));
  fs::create_directories(dir / "other");
  fs::create_symlink(dir / "other", dir / ".work_link");
  // Two entries from the dead child, two live ones, "other" and the link make 6.
  ASSERT_EQ(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);

  // The prefix ".work_" also fits ".work_dl_" names, so the child's folder and file both go. The
  // live pair is locked, and the link is not opened.
  EXPECT_EQ(RemoveStaleScratch(dir, ".work_"), 2u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir))
    left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{live_dir->path(), live_file->path(),
                                (dir / ".work_link").string(),
                                (dir / "other").string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(ReadFile(live_file->path()).value(), "ab");

  // Gone with their holder.
  const std::string dir_path = live_dir->path();
  // Copied beforehand, because Remove and the move both empty the path inside the Scratch.
  const std::string file_path = live_file->path();
  live_dir->Remove();
  EXPECT_FALSE(fs::exists(dir_path));
  { Scratch moved = std::move(*live_file); }
  EXPECT_FALSE(fs::exists(file_path));
  // The link still has the prefix, yet it is neither removed nor counted.
  EXPECT_EQ(RemoveStaleScratch(dir, ".work_"), 0u);
  EXPECT_EQ(RemoveStaleScratch(dir / "missing", ".work_"), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base
