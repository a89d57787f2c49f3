/*
 * Tests which resource fills the image cache, that decompression keeps the exact length, and how
 * the default paths are formed. Resources and cache both lie in a temporary folder, and most
 * checks compare the cached file's content with what was put into the resources. The compression
 * test needs the zstd command.
 */
#include "corbith/internal/disk/cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "corbith/internal/types/errors.h"
#include "testing/process/process.h"

namespace corbith::internal::disk {
namespace {

namespace fs = std::filesystem;

class ImageCacheTest : public ::testing::Test {
 protected:
  // Only the resource folder is made here; the cache folder is left for PrepareImage to create.
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-cache-");
    res_ = dir_ / "res";
    fs::create_directories(res_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& name, const std::string& data) {
    std::ofstream(res_ / name, std::ios::binary) << data;
  }
  // Takes only the default image name from NewImageManager and puts the cache in the temporary
  // folder, so that filling it does not touch the user's own data.
  ImageManager Manager(const std::string& image = "") {
    ImageManager defaults = NewImageManager("", image, res_.string());
    return ImageManager((dir_ / "cache").string(), res_.string(),
                        defaults.imageName);
  }
  fs::path dir_, res_;
};

TEST_F(ImageCacheTest, ResourceChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* image;
    const char* want;  // content of the cached image
  };
  const Case cases[] = {
      {"plain", {{"linux-vm.img", "plain"}}, "", "plain"},
      {"numbered by byte order",
       {{"linux-vm-1.img", "one"}, {"linux-vm-2.img", "two"}},
       "",
       "two"},
      {"2 beats 10",
       {{"base-cloud-10.img", "ten"}, {"base-cloud-2.img", "two"}},
       "base-cloud",
       "two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(res_);
    // A cached linux-vm.img from the case before would be returned at once and hide which resource
    // this case chooses.
    fs::remove_all(dir_ / "cache");
    fs::create_directories(res_);
    for (auto& [n, d] : c.files) Put(n, d);
    auto p = Manager(c.image).PrepareImage();
    ASSERT_TRUE(p) << p.error().message();
    // The cached file bears the plain image name, even when its source was a numbered one.
    EXPECT_EQ(fs::path(*p).filename(),
              std::string(*c.image ? c.image : "linux-vm") + ".img");
    EXPECT_EQ(*base::ReadFile(*p), c.want);
  }

  fs::remove_all(res_);
  fs::create_directories(res_);
  fs::remove_all(dir_ / "cache");
  auto none = Manager().PrepareImage();
  ASSERT_FALSE(none);
  auto* e = types::AsVMManagerError(none.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, types::kErrImageNotFound);
  EXPECT_EQ(e->Detail, "linux-vm.img or linux-vm.img.zst");
  // The cache folder is made before the resources are searched, so it exists even though no image
  // was found.
  EXPECT_TRUE(fs::is_directory(dir_ / "cache"));
}

TEST_F(ImageCacheTest, CompressedImageIsPreferredAndKeepsTrailingZeros) {
  // Data, then zeros that are only seeked over; 8 MiB in all, exactly the
  // decoder's output piece.
  std::string image =
      std::string(5000, 'x') + std::string((8 << 20) - 5000, '\0');
  // The raw file is only the input for the zstd command; its name is not one that PrepareImage
  // looks for. The plain image beside it shows that the packed one is preferred.
  Put("linux-vm.raw", image);
  Put("linux-vm.img", "the plain one");
  ASSERT_EQ(std::system(("zstd -q '" + (res_ / "linux-vm.raw").string() +
                         "' -o '" + (res_ / "linux-vm.img.zst").string() + "'")
                            .c_str()),
            0);
  auto p = Manager().PrepareImage();
  ASSERT_TRUE(p) << p.error().message();
  // The length needs its own attention because the image ends in a seeked-over run, which does not
  // by itself extend the file.
  EXPECT_EQ(fs::file_size(*p), image.size());
  EXPECT_TRUE(*base::ReadFile(*p) == image);

  // Later calls use the cache without looking at the resources.
  fs::remove_all(res_);
  // With the resource folder gone, only the cached file can give this result.
  auto again = Manager().PrepareImage();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);

  // A damaged archive fails without leaving a cached image.
  fs::create_directories(res_);
  Put("broken.img.zst", "not zstd");
  auto broken = Manager("broken").PrepareImage();
  ASSERT_FALSE(broken);
  EXPECT_EQ(types::AsVMManagerError(broken.error())->Kind, types::kErrInternal);
  // A file left here would be taken for a good image by the next call.
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "broken.img"));
}

TEST_F(ImageCacheTest, CacheFolderFollowsTheUserDataFolder) {
  ::setenv("LOCALAPPDATA", "/data/u", 1);
  // Only the paths are formed and compared; nothing is created, so the folders named here need not
  // exist.
  EXPECT_EQ(NewImageManager("", "", "/r").cacheDirectory,
            "/data/u/orvane-desk/vm-images");
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(NewImageManager("app", "", "/r").cacheDirectory,
            "/xdg/app/vm-images");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(NewImageManager("", "", "/r").imageName, "linux-vm");
  // An empty resource folder falls back to that of the running program, here the test itself.
  EXPECT_FALSE(NewImageManager("", "", "").resourceDirectory.empty());
}

}  // namespace
}  // namespace corbith::internal::disk
