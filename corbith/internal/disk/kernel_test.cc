/*
 * Runs kernel extraction end to end on small disk images, then checks the VHDX reader's block
 * lookup by itself. The images are built with mkfs.ext4, sgdisk, dd and qemu-img, so these must be
 * installed, but nothing is mounted. Each extraction case starts from an empty output folder and
 * is judged by the files or the error it leaves. The last test fills the reader's fields by hand
 * and does not go through newVHDXReader.
 */
#include "corbith/internal/disk/kernel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "testing/process/process.h"

namespace corbith::internal::disk {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT leaves only this helper, not the calling test, so a missing tool shows up here
// first and again in whatever uses the image.
void Shell(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// Each test gets a temporary folder of its own; the output folder lies inside it, so one removal
// cleans up both.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-kernel-");
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A 12 MiB GPT disk whose partition 2 (type `type`) holds an ext4 file
  // system with `files` in its root folder.
  fs::path MakeDisk(
      const std::string& name,
      const std::vector<std::pair<std::string, std::string>>& files,
      const std::string& type = "EA00") {
    fs::path root = dir_ / (name + ".root");
    fs::create_directories(root);
    // The temporary stream closes at the end of the statement, so the data is on file before
    // mkfs.ext4 copies the folder.
    for (auto& [n, d] : files) std::ofstream(root / n, std::ios::binary) << d;
    fs::path fs_img = dir_ / (name + ".ext4");
    fs::path disk = dir_ / name;
    Shell("truncate -s 8M '" + fs_img.string() +
          "' && mkfs.ext4 -q -F -b 1024 -d '" + root.string() + "' '" +
          fs_img.string() + "'");
    // Partition 1 takes sectors 2048 to 4095 and partition 2 starts at 4096, so a search that
    // takes the first partition fails. Partition 2 ends before sector 20480 of 24576, which leaves
    // room for the backup table.
    Shell("truncate -s 12M '" + disk.string() +
          "' && sgdisk -n 1:2048:+1M -t 1:8300 "
          "-n 2:4096:+8M -t 2:" +
          type + " '" + disk.string() + "'");
    // The seek must match the start of partition 2. Without notrunc, dd would cut the disk to 10
    // MiB and lose the backup table at its end.
    Shell("dd if='" + fs_img.string() + "' of='" + disk.string() +
          "' bs=512 seek=4096 conv=notrunc");
    return disk;
  }

  fs::path dir_, out_;
};

// Contents that are not whole blocks, in a file system of 1 KiB blocks.
const std::string kKernel9(70001, 'k');
// Differs from kKernel9 in letter and length, so copying the wrong kernel cannot pass.
const std::string kKernel10(3000, 'K');
const std::string kInitrd(5555, 'i');

TEST_F(KernelTest, ExtractsFromRawAndVhdxImages) {
  fs::path raw = MakeDisk("disk.img", {{"vmlinuz-6.8.0-9", kKernel9},
                                       {"vmlinuz-6.8.0-10", kKernel10},
                                       {"initrd.img-6.8.0-10", kInitrd},
                                       {"config-6.8.0-9", "c"}});
  fs::path vhdx = dir_ / "disk.vhdx";
  // With 1 MiB blocks the 12 MiB disk spans twelve of them, so the reads go through several table
  // entries.
  Shell("qemu-img convert -f raw -O vhdx -o block_size=1M '" + raw.string() +
        "' '" + vhdx.string() + "'");
  for (const fs::path& image : {raw, vhdx}) {
    SCOPED_TRACE(image.filename().string());
    // Files left by the raw image must not pass for the result of the VHDX one.
    fs::remove_all(out_);
    fs::create_directories(out_);
    auto st = ExtractKernelFromImage(image.string(), out_.string());
    ASSERT_TRUE(st) << st.error().message();
    // Byte order: "-9" sorts after "-10".
    EXPECT_EQ(*base::ReadFile(out_ / "vmlinuz"), kKernel9);
    EXPECT_EQ(*base::ReadFile(out_ / "initrd.img"), kInitrd);
  }
}

TEST_F(KernelTest, RefusedImages) {
  fs::path mbr = dir_ / "mbr.img";
  {
    std::string data(1 << 20, '\0');
    // The boot signature of an MBR, with no "EFI PART" in the next sector.
    data[510] = '\x55';
    data[511] = '\xaa';
    std::ofstream(mbr, std::ios::binary) << data;
  }
  // Both files are there; only the partition type is wrong.
  fs::path no_xboot = MakeDisk(
      "linux.img", {{"vmlinuz-1", "k"}, {"initrd.img-1", "i"}}, "8300");
  fs::path no_initrd = MakeDisk("noinitrd.img", {{"vmlinuz-1", "k"}});
  // An empty initrd counts as found and is copied as an empty file.
  fs::path empty_initrd =
      MakeDisk("empty.img", {{"vmlinuz-1", "k"}, {"initrd.img-1", ""}});
  struct Case {
    fs::path image;
    const char* error;  // nullptr: success
  };
  // Errors are compared by their beginning, since the rest may hold a path or system text.
  const Case cases[] = {
      {mbr, "find boot partition: not a GPT disk"},
      {no_xboot,
       "find boot partition: Linux extended boot partition (BC13C2FF-...) not "
       "found"},
      {no_initrd, "initrd.img-* not found in boot partition"},
      {dir_ / "missing.img", "open image: open "},
      {empty_initrd, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.filename().string());
    fs::remove_all(out_);
    fs::create_directories(out_);
    auto st = ExtractKernelFromImage(c.image.string(), out_.string());
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(fs::file_size(out_ / "initrd.img"), 0u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error))
        << st.error().message();
    // Holds for no_initrd too, though its kernel exists: a refusal leaves no half result.
    EXPECT_TRUE(fs::is_empty(out_));
  }

  // A hostile GPT header: tiny entries and an entry array far past the end.
  std::string gpt(1 << 16, '\0');
  // The header is sector 1; its fields are little-endian: the first sector of the entry array at
  // byte 72, the entry count at 80, the entry size at 84.
  gpt.replace(512, 8, "EFI PART");
  gpt[512 + 80] = 1;  // one entry
  gpt[512 + 84] = 8;  // of 8 bytes
  fs::path bad = dir_ / "bad.img";
  std::ofstream(bad, std::ios::binary) << gpt;
  EXPECT_FALSE(ExtractKernelFromImage(bad.string(), out_.string()));
  gpt[512 + 84] = 0;
  gpt[512 + 85] = 1;         // 256-byte entries
  gpt[512 + 80 + 3] = 0x7f;  // 2^31-ish entries
  // Byte 5 of the sector number: 0x10 << 40 is sector 2^44, or byte 2^53.
  gpt[512 + 72 + 5] = 0x10;  // starting far beyond the file
  std::ofstream(bad, std::ios::binary | std::ios::trunc) << gpt;
  auto st = ExtractKernelFromImage(bad.string(), out_.string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not found"), std::string::npos);
}

// A VHDX reader over a hand-made BAT: 32 MiB blocks, 512-byte sectors.
TEST_F(KernelTest, VhdxBlockAllocationTable) {
  fs::path p = dir_ / "bat";
  const uint64_t kData = 1 << 20;  // file offset of the one data block
  std::string file(kData + 4, '\0');
  // Stores a table entry as 8 little-endian bytes; batOffset stays 0, so the table starts the
  // file. The low three bits are the block's state (6 fully, 7 partially present) and the offset
  // counts in whole MiB, which is why kData is 1 MiB.
  auto put = [&](size_t index, uint64_t entry) {
    for (int i = 0; i < 8; ++i) file[index * 8 + i] = char(entry >> (8 * i));
  };
  put(0, kData | 6);    // virtual block 0
  put(129, kData | 7);  // virtual block 128: entry 128 is a sector bitmap
  file.replace(kData, 4, "DATA");
  std::ofstream(p, std::ios::binary) << file;
  const uint64_t bs = 32ull << 20;
  fs::resize_file(p, kData + bs);
  {
    // Opened for reading as well, because output mode alone would truncate the file.
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(kData + bs - 4));
    f << "TAIL";
  }
  int fd = ::open(p.c_str(), O_RDONLY);
  vhdxReader r;
  r.f = fd;
  r.blockSize = bs;
  r.logicalSectorSize = 512;
  r.virtualDiskSize = 129 * bs;
  r.dataBlocksPerBitmap = 8388608ull * 512 / bs;
  EXPECT_EQ(r.dataBlocksPerBitmap, 128u);

  struct Case {
    uint64_t offset;
    std::string want;  // asked for 8 bytes
  };
  // Virtual blocks 0 and 128 share the one data block, and the untouched entries between them are
  // zero, meaning absent. A read at the end of the disk gives fewer bytes, not an error.
  const Case cases[] = {
      {128 * bs, "DATA" + std::string(4, '\0')},
      {bs - 4, "TAIL" + std::string(4, '\0')},        // into an absent block
      {128 * bs - 4, std::string(4, '\0') + "DATA"},  // out of one
      {129 * bs - 4, "TAIL"},                         // past the end
      {129 * bs, ""},
  };
  for (const Case& c : cases) {
    char buf[8];
    auto n = r.ReadAt(buf, 8, c.offset);
    ASSERT_TRUE(n) << c.offset;
    EXPECT_EQ(std::string(buf, *n), c.want) << c.offset;
  }
  ::close(fd);
}

}  // namespace
}  // namespace corbith::internal::disk
