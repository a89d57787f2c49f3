/*
 * Exercises the disk helpers on real files in a temporary directory made afresh for each test.
 * Inputs are built byte by byte or with the zstd tool, and the resulting VHDs are measured with
 * qemu-img, so both programs must be installed. The free-space query is a global hook that one
 * test replaces, and the fixture puts it back. Most checks sit on exact boundaries, such as a size
 * one byte over a limit, so a changed constant in the code shows up here.
 */
#include "corbith/internal/disk/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json/json.h"
#include "corbith/internal/types/errors.h"
#include "testing/process/process.h"

namespace corbith::internal::disk {
namespace {

namespace fs = std::filesystem;

// Returns what the command prints to standard output. A nonzero exit status marks the test as
// failed but the text is still returned; if the shell cannot be started, the result is empty.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

// The virtual size qemu-img reads from a fixed VHD, taken from the footer's
// size as the hypervisor does (not from the CHS geometry).
uint64_t QemuVirtualSize(const fs::path& p) {
  auto j = base::ParseJson(
      Sh("qemu-img info --output=json --image-opts "
         "driver=vpc,force_size_calc=current_size,file.filename='" +
         p.string() + "'"));
  EXPECT_TRUE(j);
  // Zero stands for unreadable output, so the caller's size comparison fails too instead of
  // dereferencing an error.
  return j ? (*j)["virtual-size"].get<uint64_t>() : 0;
}

// Owns the temporary directory and keeps the free-space hook from leaking between tests. Write
// creates or overwrites a file in the directory and returns its path.
class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-disk-");
  }
  void TearDown() override {
    // A test may have installed a lambda that refers to its own locals; those are gone by now, so
    // the hook must not outlive the test.
    freeSpaceQuery = saved_;
    fs::remove_all(dir_);
  }
  fs::path Write(const std::string& name, const std::string& data) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  fs::path dir_;
  // Taken when the fixture is constructed, before a test body can replace the hook.
  decltype(freeSpaceQuery) saved_ = freeSpaceQuery;
};

TEST_F(DiskTest, DetectImageFormat) {
  // In 1024 bytes the last 512 begin at offset 512, which is where the footer signature has to sit
  // to be found.
  std::string vhd_tail(1024, 'x');
  vhd_tail.replace(512, 8, "conectix");
  struct Case {
    const char* name;
    std::string data;
    const char* want;  // nullptr: an error
  };
  // "short" has 15 bytes, one below the minimum, while "disk.img" has just the 16 needed. Strings
  // with zero bytes are given explicit lengths, as a plain literal would stop at the first zero.
  const Case cases[] = {
      {"a.vhdx", "vhdxfile" + std::string(8, '\0'), "vhdx"},
      {"short", std::string(15, 'v'), nullptr},
      {"q.qcow2", std::string("QFI\xfb", 4) + std::string(600, '\0'), "qcow2"},
      // The signatures at the start win over a footer at the end.
      {"both", "vhdxfile" + vhd_tail, "vhdx"},
      {"fixed.vhd", vhd_tail, "vhd"},
      {"disk.img", std::string(16, '\0'), "raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = DetectImageFormat(Write(c.name, c.data).string());
    ASSERT_EQ(f.has_value(), c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(*f, c.want);
    }
  }
  EXPECT_FALSE(DetectImageFormat((dir_ / "missing").string()));
}

TEST_F(DiskTest, GeometryAndFooter) {
  struct Case {
    uint64_t size;
    CHS want;
  };
  // One case for each outcome of the geometry choice: 17, 63 and 255 sectors per track, then the
  // upper clamp. 64 GiB is 134217728 sectors, / 255 = 526344 tracks, / 16 = 32896 cylinders. 200
  // GiB exceeds the largest geometry and is cut to it.
  const Case cases[] = {
      {104857600, {1003, 12, 17}},
      {10ull << 30, {20805, 16, 63}},
      {64ull << 30, {32896, 16, 255}},
      {200ull << 30, {65535, 16, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calculateCHS(c.size), c.want) << c.size;
  }
  VHDFooter f = buildVHDFooter(104858112);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data()), 8), "conectix");
  uint32_t sum = 0, stored = 0;
  for (int i = 0; i < 512; ++i) {
    // Bytes 64 to 67 hold the checksum, which was computed while they were zero, so they are
    // collected separately and left out of the sum.
    if (i >= 64 && i < 68) {
      stored = stored << 8 | f[i];
    } else {
      sum += f[i];
    }
  }
  // A number plus its ones' complement has all bits set, which proves the checksum without
  // repeating its computation.
  EXPECT_EQ(sum + stored, 0xFFFFFFFFu);
  uint64_t size = 0;
  for (int i = 48; i < 56; ++i) size = size << 8 | f[i];
  EXPECT_EQ(size, 104858112u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data()) + 28, 4), "Vlrz");
  EXPECT_NE(buildVHDFooter(512), buildVHDFooter(512));  // unique ids differ
}

TEST_F(DiskTest, EnsureVHDCopiesSmallAndConvertsLargeInPlace) {
  struct Case {
    const char* name;
    uint64_t size;
    bool copied;
    uint64_t data;  // the footer's size
  };
  // The last two sizes straddle the copy limit: 104857600 is still copied, one byte more is
  // converted in place. That one has a remainder of 1, so 511 zeros bring the data to 104858112.
  const Case cases[] = {
      {"small.img", 1000, true, 1024},
      {"aligned.raw", 4096, true, 4096},
      {"limit.img", 104857600, true, 104857600},
      {"big.img", 104857601, false, 104858112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path raw = dir_ / c.name;
    // truncate extends the four-byte file with zeros to the wanted size, so no 100 MiB have to be
    // written by the test.
    ASSERT_EQ(::truncate(Write(c.name, "MBR!").c_str(), off_t(c.size)), 0);
    auto vhd = EnsureVHD(raw.string());
    ASSERT_TRUE(vhd) << vhd.error().message();
    EXPECT_EQ(*vhd, vhdTargetName(raw.string()));
    // A copy leaves the raw image where it was, while the in-place conversion renames it away.
    EXPECT_EQ(fs::exists(raw), c.copied);
    EXPECT_EQ(fs::file_size(*vhd), c.data + 512);
    EXPECT_EQ(QemuVirtualSize(*vhd), c.data);
    // A second call finds the VHD and writes nothing.
    auto before = fs::last_write_time(*vhd);
    // Only a copied image can be asked for again, because after an in-place conversion the raw
    // name no longer exists.
    if (c.copied) {
      auto again = EnsureVHD(raw.string());
      ASSERT_TRUE(again);
      EXPECT_EQ(fs::last_write_time(*again), before);
    }
    fs::remove(*vhd);
    fs::remove(raw);
  }
  // A raw image already named .vhd is never truncated by copying onto itself.
  fs::path self = Write("self.vhd", std::string(1000, 'r'));
  auto vhd = EnsureVHD(self.string());
  ASSERT_TRUE(vhd);
  EXPECT_EQ(*vhd, self.string());
  // 1000 data bytes, 24 bytes of padding and the footer.
  EXPECT_EQ(fs::file_size(self), 1024u + 512u);
  EXPECT_EQ(base::ReadFile(self)->substr(0, 1000), std::string(1000, 'r'));

  // Four signature bytes and twelve zeros make up the 16 bytes detection needs; with fewer, the
  // error would be about the end of the file.
  auto qcow = EnsureVHD(
      Write("q.qcow2", std::string("QFI\xfb", 4) + std::string(12, '\0'))
          .string());
  ASSERT_FALSE(qcow);
  EXPECT_EQ(qcow.error().message(),
            "qcow2 format not supported, please convert to raw or vhdx first");
  auto missing = EnsureVHD((dir_ / "none.img").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("failed to detect image format: "));
  // The dot belongs to a directory in both names, so the extension is appended. The first name
  // also checks that a backslash counts as a separator.
  EXPECT_EQ(vhdTargetName(R"(C:\images.d\disk)"), R"(C:\images.d\disk.vhd)");
  EXPECT_EQ(vhdTargetName("/a.b/c"), "/a.b/c.vhd");
}

TEST_F(DiskTest, FrameContentSize) {
  // Rewrites the same file for each probe and opens it anew, so reading starts at offset 0 each
  // time.
  auto probe = [&](std::string bytes) {
    fs::path p = Write("frame", bytes);
    int fd = ::open(p.c_str(), O_RDONLY);
    uint64_t v = readZstdFrameContentSize(fd);
    ::close(fd);
    return v;
  };
  const std::string magic("\x28\xb5\x2f\xfd", 4);
  // The byte after the magic says which fields follow. With 0x20 the size is the single byte 0xc8,
  // or 200. With 0x40 a window byte comes first, then two size bytes to which the format adds 256:
  // 16 + 256 = 272. With 0x00 no size is stored.
  EXPECT_EQ(probe(magic + std::string("\x20\xc8", 2)), 200u);
  EXPECT_EQ(probe(magic + std::string("\x40\x00\x10\x00", 4)), 272u);
  EXPECT_EQ(probe(magic + std::string("\x00\x00\x00", 3)), kDefaultContentSize);
  EXPECT_EQ(probe(magic), kDefaultContentSize);
  // The two-byte size is cut after its first byte, which has to give the default and not a
  // half-read number.
  EXPECT_EQ(probe(magic + std::string("\x40\x00\x10", 3)), kDefaultContentSize);
  EXPECT_EQ(probe("not zstd at all"), kDefaultContentSize);
  // The real tool's frames: with and without a declared size.
  Write("data", std::string(5000, 'z'));
  // Compressing a named file lets zstd record the size in the frame; from a pipe the length is
  // unknown when the header is written.
  Sh("cd '" + dir_.string() +
     "' && zstd -q -f data -o sized.zst && "
     "cat data | zstd -q > streamed.zst");
  EXPECT_EQ(probe(*base::ReadFile(dir_ / "sized.zst")), 5000u);
  EXPECT_EQ(probe(*base::ReadFile(dir_ / "streamed.zst")), kDefaultContentSize);
}

TEST_F(DiskTest, Decompression) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  Write("d", data);
  // Makes three inputs: a frame with a declared size, one without, and a frame cut off after 20
  // bytes.
  Sh("cd '" + dir_.string() +
     "' && zstd -q -f d -o d.zst && "
     "cat d | zstd -q > s.zst && head -c 20 d.zst > cut.zst");

  auto vhd_st = DecompressZstToVHD((dir_ / "d.zst").string(),
                                   (dir_ / "out.vhd").string());
  ASSERT_TRUE(vhd_st) << vhd_st.error().message();
  std::string vhd = *base::ReadFile(dir_ / "out.vhd");
  ASSERT_EQ(vhd.size(), 1024u + 512u);
  EXPECT_EQ(vhd.substr(0, 1000), data);
  EXPECT_EQ(vhd.substr(1000, 24), std::string(24, '\0'));
  EXPECT_EQ(QemuVirtualSize(dir_ / "out.vhd"), 1024u);

  ASSERT_TRUE(
      DecompressZstFile((dir_ / "s.zst").string(), (dir_ / "s").string()));
  // A frame whose output exactly fills the copy buffer (12 MiB, 4 MiB
  // pieces) ends cleanly.
  std::string exact(12 << 20, '\0');
  exact[7] = 'x';
  Write("exact", exact);
  Sh("cd '" + dir_.string() + "' && zstd -q -f exact -o exact.zst");
  auto exact_st = DecompressZstToVHD((dir_ / "exact.zst").string(),
                                     (dir_ / "exact.vhd").string());
  ASSERT_TRUE(exact_st) << exact_st.error().message();
  EXPECT_EQ(fs::file_size(dir_ / "exact.vhd"), exact.size() + 512);
  EXPECT_EQ(*base::ReadFile(dir_ / "s"), data);
  ASSERT_TRUE(DecompressZst((dir_ / "d.zst").string(), (dir_ / "d2").string()));
  EXPECT_EQ(*base::ReadFile(dir_ / "d2"), data);

  // Failures are kind 9 and leave no target; an older target stays as it was.
  Write("kept", "old");
  struct Case {
    const char* src;
    const char* prefix;
  };
  const Case cases[] = {
      {"missing.zst", "failed to open compressed file: "},
      {"d", "zstd decompression error: "},
      {"cut.zst", "zstd decompression error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // Both functions must treat failures alike, so each bad input is run through both against the
    // same existing target.
    for (auto* fn : {&DecompressZstFile, &DecompressZstToVHD}) {
      auto st = fn((dir_ / c.src).string(), (dir_ / "kept").string());
      ASSERT_FALSE(st);
      auto* e = types::AsVMManagerError(st.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Kind, types::kErrInternal);
      EXPECT_TRUE(e->Detail.starts_with(c.prefix)) << e->Detail;
      EXPECT_EQ(*base::ReadFile(dir_ / "kept"), "old");
    }
  }
  // Neither the successful nor the failed runs above may leave a temporary file behind.
  for (auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

// Zero blocks are left as holes: the same bytes, on less disk. The image
// has data, zeros across piece boundaries, data again and trailing zeros,
// with a length that is no multiple of a block.
TEST_F(DiskTest, DecompressionLeavesZeroBlocksAsHoles) {
  std::string img(20 << 20, '\0');
  for (size_t i = 0; i < 300000; ++i) img[i] = char(i * 31 + 1);
  for (size_t i = 9 << 20; i < (9 << 20) + 5000; ++i) img[i] = 'z';
  img[(4 << 20) + 4095] = 'q';  // one data byte in a block of zeros
  // Now the padding must supply exactly these 100 bytes, since 20 MiB is a multiple of 512; the
  // footer therefore begins at 20 MiB.
  img.resize(img.size() - 100);
  Write("img", img);
  Sh("cd '" + dir_.string() + "' && zstd -q -f img -o img.zst");
  ASSERT_TRUE(
      DecompressZst((dir_ / "img.zst").string(), (dir_ / "plain").string()));
  ASSERT_TRUE(DecompressZstToVHD((dir_ / "img.zst").string(),
                                 (dir_ / "disk.vhd").string()));
  // Compared inside EXPECT_TRUE, so a mismatch does not print 20 MiB of image data.
  EXPECT_TRUE(*base::ReadFile(dir_ / "plain") == img);
  std::string vhd = *base::ReadFile(dir_ / "disk.vhd");
  ASSERT_EQ(vhd.size(), (20u << 20) + 512);
  EXPECT_TRUE(vhd.substr(0, img.size()) == img);
  EXPECT_EQ(vhd.substr(img.size(), 100), std::string(100, '\0'));
  EXPECT_EQ(vhd.substr(20 << 20, 8), "conectix");
  for (const char* name : {"plain", "disk.vhd"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    // st_blocks counts 512-byte units really allocated. The data comes to little more than 300000
    // bytes, so 1 MiB leaves room for whole blocks and metadata but not for written zeros. This
    // needs a file system that supports holes.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20) << name;
  }
}

TEST_F(DiskTest, DiskSpaceCheck) {
  uint64_t free = 0;
  // Captures `free` by reference, so later assignments change what the hook reports.
  freeSpaceQuery = [&](const std::string&) { return free; };
  free = 5000 + kDiskSpaceMargin;
  EXPECT_TRUE(CheckDiskSpace("/x", 5000));
  // Exactly the needed bytes plus the margin passed; one byte less has to fail.
  free -= 1;
  auto st = CheckDiskSpace("/x", 5000);
  ASSERT_FALSE(st);
  auto* e = types::AsVMManagerError(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, types::kErrInsufficientDiskSpace);
  EXPECT_EQ(e->Required, 5000 + kDiskSpaceMargin);
  EXPECT_EQ(e->Available, free);
  EXPECT_EQ(e->Path, "/x");
  EXPECT_EQ(e->Data, base::Json::parse(
                         R"({"fallback":true,"fallbackReason":"disk_full"})"));
  // A frame without a declared size asks for the default.
  Write("d", "abc");
  Sh("cd '" + dir_.string() + "' && cat d | zstd -q > s.zst");
  // One byte short of the default plus the margin, although the real content is three bytes: the
  // check goes by the frame's declared size, or the default when there is none.
  free = kDefaultContentSize + kDiskSpaceMargin - 1;
  auto big =
      DecompressZstFile((dir_ / "s.zst").string(), (dir_ / "o").string());
  ASSERT_FALSE(big);
  EXPECT_EQ(types::AsVMManagerError(big.error())->Required,
            kDefaultContentSize + kDiskSpaceMargin);
  EXPECT_FALSE(fs::exists(dir_ / "o"));
  freeSpaceQuery = [](const std::string&) { return std::nullopt; };
  // A quarter of the 64-bit range, large enough to fail on a real volume, yet adding the margin to
  // it cannot overflow.
  EXPECT_TRUE(CheckDiskSpace("/x", ~uint64_t(0) >> 2));
}

TEST_F(DiskTest, IsDiskComplete) {
  // A GPT header at 512 whose backup header sits at LBA 7 (8 sectors).
  std::string gpt(4096, '\0');
  gpt.replace(512, 8, "EFI PART");
  // Offset 544 is byte 32 of the header at 512. The value 7 names the eighth sector, so the image
  // is complete from 8 * 512 = 4096 bytes on.
  gpt[544] = 7;
  std::string vhd = gpt;
  vhd.replace(4096 - 512, 8, "conectix");
  std::string vhdx = "vhdxfile" + std::string(4194304 - 8, '\0');
  struct Case {
    const char* name;
    std::string data;
    bool want;
  };
  // Pairs of cases differ in one respect: a VHDX of 4 MiB against one byte less, a GPT image of
  // 4096 bytes against 4095, a VHD with and without its footer. The upper-case names show that the
  // extension's case does not matter.
  const Case cases[] = {
      {"d.VHDX", vhdx, true},
      {"short.vhdx", vhdx.substr(0, 4194303), false},
      {"gpt.vhdx", gpt, false},
      {"d.img", gpt, true},
      {"cut.img", gpt.substr(0, 4095), false},
      {"d.vhd", vhd, true},
      {"nofooter.VHD", gpt, false},
      {"mbr.img", std::string(4096, '\0'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDiskComplete(Write(c.name, c.data).string()), c.want) << c.name;
  }
  EXPECT_FALSE(IsDiskComplete((dir_ / "missing.img").string()));
}

TEST_F(DiskTest, SparseWritesDigestAndCopy) {
  fs::path p = dir_ / "sparse";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // Two full 4096-byte blocks of zeros and a short piece of 100.
  std::string data(8192 + 100, '\0');
  ASSERT_TRUE(writeSparse(fd, data));
  // The position must advance over skipped blocks too, or the caller's next write would land
  // inside the hole.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 8292);
  EXPECT_EQ(fs::file_size(p), 8292u);  // only the short last block was written
  ::close(fd);

  Write("abc", "abc");
  EXPECT_EQ(*SHA256File((dir_ / "abc").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(SHA256File((dir_ / "missing").string()));
  ASSERT_TRUE(copyFile((dir_ / "abc").string(), (dir_ / "copy").string()));
  EXPECT_EQ(*base::ReadFile(dir_ / "copy"), "abc");
}

}  // namespace
}  // namespace corbith::internal::disk
