/*
 * Runs machine creation, resume and the image search on real files and checks the files, grants,
 * errors and log lines that come out. The fixture makes a temporary folder and a small GPT disk
 * for each test and points the environment there; a test then fills a bundle folder and creates a
 * machine from it. Tools such as sgdisk, mkfs.ext4, zstd and qemu-img have to be installed, and
 * one test needs the right to mount a tmpfs.
 */
#include "corbith/internal/vm/creation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "corbith/internal/hcs/access.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/manager.h"
#include "testing/process/process.h"

namespace corbith::internal::vm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ASSERT_EQ returns only from this helper, so the caller goes on after a failed command, with the
// failure recorded.
void Shell(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// A 12 MiB GPT disk whose extended-boot partition holds a kernel and initrd.
void MakeGptDisk(const fs::path& work, const fs::path& disk) {
  fs::path root = work / "bootfs";
  fs::create_directories(root);
  std::ofstream(root / "vmlinuz-6.8.0-1") << "kernel";
  std::ofstream(root / "initrd.img-6.8.0-1") << "initrd";
  fs::path ext4 = work / "boot.ext4";
  Shell("truncate -s 8M '" + ext4.string() + "' && mkfs.ext4 -q -F -d '" +
        root.string() + "' '" + ext4.string() + "'");
  // Partition 1 takes 1 MiB from sector 2048. Partition 2 starts at sector 4096, which is 4096 *
  // 512 = 2 MiB, and is 8 MiB long like the ext4 image. It ends at 10 MiB, which leaves room in
  // the 12 MiB file for the backup GPT at its end.
  Shell("truncate -s 12M '" + disk.string() +
        "' && sgdisk -n 1:2048:+1M -t 1:8300 -n 2:4096:+8M -t 2:EA00 '" +
        disk.string() + "'");
  // seek=4096 has to equal the start sector of partition 2. Without conv=notrunc, dd would cut the
  // file off at that point and lose the backup GPT.
  Shell("dd if='" + ext4.string() + "' of='" + disk.string() +
        "' bs=512 seek=4096 conv=notrunc");
}

class CreateVMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testing_support::MakeTempDir("corbith-create-");
    fs::create_directories(work_ / "sim");
    ::setenv("CORBITH_SIM_DIR", (work_ / "sim").c_str(), 1);
    ::setenv("LOCALAPPDATA", (work_ / "appdata").c_str(), 1);
    hcs::SetAccessPlatform(nullptr);
    MakeGptDisk(work_, work_ / "gpt.img");
  }
  void TearDown() override {
    hcs::SetAccessPlatform(nullptr);
    ::unsetenv("CORBITH_SIM_DIR");
    ::unsetenv("LOCALAPPDATA");
    fs::remove_all(work_);
  }
  fs::path Bundle(const std::string& name) {
    fs::path b = work_ / name;
    fs::create_directories(b);
    return b;
  }
  // Asks for one CPU, 512 MiB of memory (512 << 20 = 536870912 bytes) and no port range. The
  // manager is passed in, so a test can repeat the call on the same one.
  base::Result<std::string> Create(VirtualMachineManager& m, const fs::path& b,
                                   const std::string& name = "vm1") {
    return m.CreateVM(1, 512ull << 20, 0, 1000, name, b.string(), std::nullopt);
  }
  fs::path work_;
};

TEST_F(CreateVMTest, RawBundleBecomesAnInstanceAndResumes) {
  fs::path b = Bundle("raw");
  fs::copy_file(work_ / "gpt.img", b / "base-cloud.img");
  std::ofstream(b / "seed.iso") << std::string(4096, 's');
  VirtualMachineManager m;
  auto id = Create(m, b);
  ASSERT_TRUE(id) << id.error().message();
  fs::path dir = b / "vm-instances" / "vm1";
  // The bundle holds only a raw image and a seed, so the kernel files must come out of the disk's
  // second partition, and disk.vhd from converting disk.img.
  for (const char* f : {"disk.vhd", "vmlinuz", "initrd.img", "seed.iso",
                        "seed.iso.hash", "seed.vhd", "config.json"}) {
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  }
  EXPECT_EQ(*base::ReadFile(dir / "vmlinuz"), "kernel");
  // A SHA-256 is 32 bytes, so 64 hex digits, stored without a newline.
  EXPECT_EQ(base::ReadFile(dir / "seed.iso.hash")->size(), 64u);
  std::string grants = *base::ReadFile(work_ / "sim" / "grants.log");
  for (const char* f : {"disk.vhd", "seed.vhd", "vmlinuz", "initrd.img"}) {
    EXPECT_THAT(grants, HasSubstr((dir / f).string() + "\tS-1-5-83-0\t"));
  }
  EXPECT_THAT(grants, HasSubstr((b / "vm-instances").string() +
                                "\tS-1-5-83-0\t0x001F01FF\t3"));
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "created");
  // The same manager still holds vm1, so the id is refused before any file work.
  auto again = Create(m, b);
  ASSERT_FALSE(again);
  EXPECT_EQ(types::AsVMManagerError(again.error())->Kind,
            types::kErrVMAlreadyExists);

  // A second manager starts without instances, like a restarted program, and has to find vm1 by
  // its files.
  VirtualMachineManager later;
  EXPECT_TRUE(later.HasExistingVM("vm1", b.string()));
  EXPECT_FALSE(later.HasExistingVM("vm2", b.string()));
  ASSERT_TRUE(later.ResumeVM("vm1", b.string()));
  EXPECT_EQ(later.GetVMState("vm1").value_or(""), "stopped");
  EXPECT_EQ(*later.ResumeVM("vm1", "/elsewhere"), "vm1");  // already loaded
  // A port change without a running relay fails but is kept.
  EXPECT_FALSE(later.UpdateAllowedPorts("vm1", 3000, 3010));
}

TEST_F(CreateVMTest, BundleKinds) {
  fs::path raw = work_ / "gpt.img";
  Shell("zstd -q -f '" + raw.string() + "' -o '" +
        (work_ / "gpt.zst").string() + "'");
  Shell("qemu-img convert -f raw -O vhdx '" + raw.string() + "' '" +
        (work_ / "gpt.vhdx").string() + "'");
  struct Case {
    const char* name;
    const char* source;  // copied into the bundle as base-cloud<ending>
    const char* ending;
    bool seed;
    const char* disk;   // the disk made, or
    const char* error;  // the detail of the failure
  };
  // base-cloud-1.img.zst has the suffixed form of the name, base-cloud.vhdx the plain one. The
  // case without a seed fails after its disk has been made, as CreateVM turns to the seed later.
  const Case cases[] = {
      {"zst", "gpt.zst", "-1.img.zst", true, "disk.vhd", nullptr},
      {"vhdx", "gpt.vhdx", ".vhdx", true, "disk.vhdx", nullptr},
      {"noseed", "gpt.img", ".img", false, nullptr,
       "ensureSeedISO failed: seed.iso(.zst) not found in bundle at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path b = Bundle(c.name);
    fs::copy_file(work_ / c.source, b / (std::string("base-cloud") + c.ending));
    if (c.seed) std::ofstream(b / "seed.iso") << std::string(4096, 's');
    VirtualMachineManager m;
    auto id = Create(m, b);
    fs::path dir = b / "vm-instances" / "vm1";
    if (c.disk) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_TRUE(fs::exists(dir / c.disk));
      EXPECT_EQ(*base::ReadFile(dir / "initrd.img"), "initrd");
    } else {
      ASSERT_FALSE(id);
      EXPECT_THAT(types::AsVMManagerError(id.error())->Detail,
                  HasSubstr(std::string(c.error) + b.string()));
      // Nothing a later creation would take for a finished instance.
      EXPECT_FALSE(fs::exists(dir / "config.json"));
      EXPECT_FALSE(m.HasExistingVM("vm1", b.string()));
    }
  }
}

// base-cloud.vhd is chosen because .vhd comes before .img, but its 4096 filler bytes do not make a
// complete disk. The image cache then has to supply one, with base-cloud-7.img as the good image
// in the bundle.
TEST_F(CreateVMTest, CorruptDiskFallsBackToTheImageCache) {
  fs::path b = Bundle("corrupt");
  std::ofstream(b / "base-cloud.vhd") << std::string(4096, 'x');
  fs::copy_file(work_ / "gpt.img", b / "base-cloud-7.img");
  std::ofstream(b / "seed.iso") << std::string(4096, 's');
  VirtualMachineManager m;
  auto id = Create(m, b);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(fs::exists(work_ / "appdata" / "orvane-desk" / "vm-images" /
                         "base-cloud.img"));
  EXPECT_TRUE(fs::exists(b / "vm-instances" / "vm1" / "disk.vhd"));

  fs::path none = Bundle("none");
  // The image cached by the first half could otherwise let this bundle succeed without an image of
  // its own.
  fs::remove_all(work_ / "appdata");
  std::ofstream(none / "seed.iso") << std::string(4096, 's');
  auto failed = Create(m, none, "vm2");
  ASSERT_FALSE(failed);
  const std::string detail = types::AsVMManagerError(failed.error())->Detail;
  EXPECT_THAT(detail, HasSubstr("no usable base image: primary="));
  EXPECT_THAT(detail, HasSubstr("no base-cloud image found in bundle: " +
                                none.string()));
  EXPECT_THAT(detail, HasSubstr(", fallback="));
}

TEST_F(CreateVMTest, SmallVolumeGivesTheDiskSpaceError) {
  // A 16 MiB tmpfs in a mount namespace of this test process alone.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Private propagation keeps the tmpfs mount from spreading to the parent namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  fs::path b = Bundle("small");
  ASSERT_EQ(::mount("tmpfs", b.c_str(), "tmpfs", 0, "size=16m"), 0);
  fs::copy_file(work_ / "gpt.img", b / "base-cloud.img");
  std::ofstream(b / "seed.iso") << std::string(4096, 's');
  VirtualMachineManager m;
  auto id = Create(m, b);
  ::umount2(b.c_str(), MNT_DETACH);
  // Checked only after the unmount, because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(id);
  const auto* e = types::AsVMManagerError(id.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, types::kErrInsufficientDiskSpace);
  // A raw image asks for its own 12 MiB, without the factor of 8 for archives, and the space check
  // adds 104857600 bytes: 12582912 + 104857600 = 117440512, far above the 16 MiB volume.
  EXPECT_EQ(e->Required, (12ull << 20) + 104857600);
  EXPECT_LT(e->Available, 16ull << 20);
  EXPECT_EQ(e->Path, (b / "vm-instances" / "vm1").string());
}

TEST_F(CreateVMTest, SSHDebugSeedKeepsThePasswordOutOfTheLog) {
  ::setenv("VM_MANAGER_LOG_LEVEL", "debug", 1);
  auto log_file = std::make_unique<logger::ScopedLogFile>(
      (work_ / "vm-manager.log").string());
  ::setenv("VM_SSH_DEBUG", "true", 1);
  ::unsetenv("CORBITH_ROOT_PASSWORD");
  // No seed.iso is put into this bundle, since CreateVM generates one in this mode.
  fs::path b = Bundle("ssh");
  fs::copy_file(work_ / "gpt.img", b / "base-cloud.img");
  fs::create_directories(b / "vm-tools");
  std::ofstream(b / "vm-tools" / "tamsen") << "daemon";
  VirtualMachineManager m;
  auto id = Create(m, b);
  ::unsetenv("VM_SSH_DEBUG");
  ASSERT_TRUE(id) << id.error().message();
  fs::path dir = b / "vm-instances" / "vm1";
  std::string pw = *base::ReadFile(dir / "root-password");
  ASSERT_EQ(pw.size(), 6u);
  fs::path x = work_ / "iso";
  fs::create_directories(x);
  Shell("cd '" + x.string() + "' && bsdtar -xf '" +
        (dir / "seed.iso").string() + "'");
  EXPECT_THAT(*base::ReadFile(x / "user-data"), HasSubstr("password: " + pw));
  EXPECT_EQ(*base::ReadFile(x / "vm-tools" / "tamsen"), "daemon");
  // ensureSeedISO, which writes the hash, is not called in this mode.
  EXPECT_FALSE(fs::exists(dir / "seed.iso.hash"));
  log_file.reset();
  std::string log = *base::ReadFile(work_ / "vm-manager.log");
  // Finding these lines shows that the log was captured, so the absence of the password below
  // means something.
  EXPECT_THAT(log, HasSubstr("Found vm-tools directory"));
  // Support reads the manager's lines by their category.
  EXPECT_THAT(log, HasSubstr("[INFO ] [VirtualMachine] Preparing disk: "));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(pw)));
}

TEST(FindBaseCloudImageTest, Order) {
  fs::path b = testing_support::MakeTempDir("corbith-find-");
  auto touch = [&](const char* n) { std::ofstream(b / n) << "x"; };
  touch("base-cloud.img");
  // The ending ranks above the form of the name: .vhdx.zst is tried before .img.
  touch("base-cloud-a.vhdx.zst");
  EXPECT_EQ(fs::path(findBaseCloudImage(b.string())).filename(),
            "base-cloud-a.vhdx.zst");
  fs::remove(b / "base-cloud-a.vhdx.zst");
  touch("base-cloud-a.vhdx");
  touch("base-cloud-b.vhdx");
  EXPECT_EQ(fs::path(findBaseCloudImage(b.string())).filename(),
            "base-cloud-b.vhdx");
  // A missing folder gives an empty result, not an exception.
  fs::remove_all(b);
  EXPECT_EQ(findBaseCloudImage(b.string()), "");
}

}  // namespace
}  // namespace corbith::internal::vm
