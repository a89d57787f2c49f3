#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace base {
namespace {

TEST(FilesTest, AtomicWriteCreatesParentsReplacesAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() /
             ("files_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto path = dir / "nested" / "state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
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
  std::filesystem::remove(path.string() + ".tmp");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(path.parent_path()),
                    std::filesystem::directory_iterator()),
      1);

  // Abandoned before Commit: the target is untouched and no temp remains.
  {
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

}  // namespace
}  // namespace base
