/*
 * Checks the document that the builder produces, both as whole text against golden files and piece
 * by piece after parsing it again. The Marshal helper runs Build and the JSON step together, so a
 * test covers the path from setter calls to final text. The cases cover the three boot modes,
 * their precedence, relative paths, repeated setters and the socket service ids.
 */
#include "corbith/internal/hcs/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/json/json.h"

namespace corbith::internal::hcs {
namespace {

namespace fs = std::filesystem;

// The golden files are found beside this source file through __FILE__, so the source tree must be
// reachable when the test runs. A missing file fails here and then compares as empty text.
std::string Golden(const char* name) {
  auto text =
      base::ReadFile(fs::path(__FILE__).parent_path() / "testdata" / name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// The message after EXPECT_TRUE is evaluated only on failure, so error() is not called on a good
// result.
std::string Marshal(const ConfigBuilder& b) {
  auto c = b.Build();
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return "";
  auto bytes = c->ToJSONBytes();
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

TEST(ConfigBuilderTest, DocumentsMatchGoldenFiles) {
  // Kernel boot with every device; shares never reach the document.
  auto kernel = NewConfigBuilder("vm1");
  kernel.WithCPU(4)
      .WithMemory(4096)
      .WithDiskImage("/vm/disk.vhdx")
      .WithSeedISO("/vm/seed.iso")
      .WithSerialConsole(R"(\\.\pipe\vm-serial)")
      .WithLinuxKernelDirect("/vm/vmlinuz", "/vm/initrd.img",
                             "console=ttyS0 root=/dev/sda1 quiet")
      .WithNetworkAdapter("3f2d9c1e-0000-4000-8000-000000000001",
                          "00-15-5D-12-34-56")
      .WithVirtiofsShare("c", "/host/c", false)
      .WithVirtiofsShare("d", "/host/d", true);
  EXPECT_EQ(Marshal(kernel), Golden("kernel_direct.json"));
  ASSERT_EQ(kernel.VirtiofsShares().size(), 2u);
  EXPECT_EQ(kernel.VirtiofsShares()[1].Name, "d");
  EXPECT_TRUE(kernel.VirtiofsShares()[1].ReadOnly);

  // UEFI disk boot with the defaults: no seed, serial port or network.
  auto uefi = NewConfigBuilder("vm2");
  // WithHvSocket repeats a default here and adds nothing to the document.
  uefi.WithDiskImage("/vm/disk.vhd").WithUefiDiskBoot().WithHvSocket();
  EXPECT_EQ(Marshal(uefi), Golden("uefi_disk.json"));
}

TEST(ConfigBuilderTest, BootModesAndPaths) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* name;
    ConfigBuilder builder;
    // Compared as text, so the order of members matters as well as their values.
    const char* chipset;  // the Chipset member, compact
  };
  std::vector<Case> cases = {
      {"kernel without initrd or command line",
       NewConfigBuilder("a").WithDiskImage("/d").WithLinuxKernelDirect("/k", "",
                                                                       ""),
       R"({"UseUtc":true,"LinuxKernelDirect":{"KernelFilePath":"/k"}})"},
      {"kernel wins over UEFI",
       NewConfigBuilder("a").WithUefiDiskBoot().WithLinuxKernelDirect(
           "/k", "/i", "c"),
       R"({"UseUtc":true,"LinuxKernelDirect":{"KernelFilePath":"/k","InitRdPath":"/i","KernelCmdLine":"c"}})"},
      {"neither", NewConfigBuilder("a").WithDiskImage("/d"),
       R"({"UseUtc":true,"Uefi":{"BootThis":{"DevicePath":"\\kernel","DeviceType":"VmbFs"}}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ordered parser keeps the document's member order for the text comparison; the plain
    // parser further down serves for lookups by key.
    auto doc = base::ParseOrderedJson(Marshal(c.builder));
    ASSERT_TRUE(doc);
    EXPECT_EQ(base::DumpJson((*doc)["VirtualMachine"]["Chipset"]), c.chipset);
    // Later calls replace earlier ones; a relative disk is made absolute.
  }
  // The test creates no folder named sub: the ".." is resolved in the path text alone.
  auto rel = NewConfigBuilder("r")
                 .WithDiskImage("sub/../disk.vhdx")
                 .WithCPU(1)
                 .WithCPU(3)
                 .WithLinuxKernelDirect("k", "i", "");
  auto doc = base::ParseJson(Marshal(rel));
  ASSERT_TRUE(doc);
  const auto& vm = (*doc)["VirtualMachine"];
  EXPECT_EQ(vm["Devices"]["Scsi"]["0"]["Attachments"]["0"]["Path"],
            std::string(cwd) + "/disk.vhdx");
  EXPECT_EQ(vm["Chipset"]["LinuxKernelDirect"]["InitRdPath"],
            std::string(cwd) + "/i");
  // The second WithCPU call wins over the first.
  EXPECT_EQ(vm["ComputeTopology"]["Processor"]["Count"], 3);
  EXPECT_FALSE(vm["Devices"].contains("Plan9"));
}

TEST(ConfigBuilderTest, ServiceIds) {
  EXPECT_EQ(HvSocketServiceID(1024), "00000400-facb-11e6-bd58-64006a7986d3");
  // 1034 is 0x40a, which also pins the lowercase hex digits.
  EXPECT_EQ(HvSocketServiceID(1034), "0000040a-facb-11e6-bd58-64006a7986d3");
}

}  // namespace
}  // namespace corbith::internal::hcs
