/*
 * Runs the device fact collector and the device id code against small fake /etc, /proc, /sys and
 * /var trees, so the expected values don't depend on the host. A fixture makes a fresh temporary
 * root for a test; the test writes the files it needs and hands that root to LinuxPlatform. A
 * LinuxPlatform is built anew after the tree changes, and the results are compared with values
 * worked out by hand. Rounding to gigabytes is tested without a tree.
 */
#include "halvorn/mods/statistics/device_info/device_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace halvorn::mods::statistics::device_info {
namespace {

namespace fs = std::filesystem;

class FixtureTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests running in parallel out of each other's trees.
    root_ = fs::temp_directory_path() /
            ("devinfo-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover tree under the same name would make facts readable that a test expects to be
    // missing.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Put(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // reader opens it.
    std::ofstream(p) << text;
  }

  // A two-socket-less, 2-core / 4-thread machine.
  void PutTypicalMachine() {
    Put("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    Put("etc/os-release",
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
        "GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nID=debian\n");
    Put("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    Put("proc/stat", "cpu  1 2 3 4\nintr 0\nbtime 1700000000\nprocesses 5\n");
    // The padding is deliberate: the expected manufacturer is "ACME Corp" without the spaces.
    Put("sys/class/dmi/id/sys_vendor", "  ACME Corp \n");
    Put("sys/class/dmi/id/product_name", "Roadrunner 9000\n");
    std::string cpuinfo;
    for (int i = 0; i < 4; ++i) {
      // Processor 0 alone has 2400.125 MHz, so the expected clock shows that the first entry is
      // taken. Core ids i / 2 run 0, 0, 1, 1, giving 2 cores for 4 threads.
      cpuinfo += "processor\t: " + std::to_string(i) +
                 "\nmodel name\t: Example CPU @ 2.40GHz\ncpu MHz\t\t: " +
                 (i == 0 ? "2400.125" : "1200.000") +
                 "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i / 2) +
                 "\ncpu cores\t: 2\n\n";
    }
    Put("proc/cpuinfo", cpuinfo);
    // 16777216 kB * 1024 is 2^34 bytes, which is 16 GB when divided by 2^30.
    Put("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:  1 kB\n");
  }

  fs::path root_;
};

TEST_F(FixtureTree, CollectsEveryFactFromTheTree) {
  PutTypicalMachine();
  types::DeviceInfo d = CollectDeviceInfo(LinuxPlatform(root_));
  EXPECT_EQ(d.OS, "linux");
  EXPECT_EQ(d.Arch, BuildArch());
  EXPECT_EQ(d.OSPlatform, "debian");
  EXPECT_EQ(d.OSVersion, "12");
  EXPECT_EQ(d.KernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(d.BootTime, 1700000000);
  EXPECT_EQ(d.Manufacturer, "ACME Corp");
  EXPECT_EQ(d.HardwareModel, "Roadrunner 9000");
  EXPECT_EQ(d.CPU.ModelName, "Example CPU @ 2.40GHz");
  EXPECT_EQ(d.CPU.Cores, 2);
  EXPECT_EQ(d.CPU.Threads, 4);
  EXPECT_DOUBLE_EQ(d.CPU.Mhz, 2400.125);
  EXPECT_DOUBLE_EQ(d.Memory.TotalGB, 16);
}

TEST_F(FixtureTree, UnreadableFactsStayZero) {
  types::DeviceInfo d = CollectDeviceInfo(LinuxPlatform(root_ / "missing"));
  types::DeviceInfo want;
  // The system name and architecture don't come from the tree, so they are filled even when
  // nothing can be read.
  want.OS = "linux";
  want.Arch = std::string(BuildArch());
  EXPECT_EQ(d, want);
}

TEST_F(FixtureTree, ClockFallsBackToCpufreqOnlyWhenMissing) {
  Put("proc/cpuinfo", "processor\t: 0\nmodel name\t: Board CPU\n\n");
  types::DeviceInfo d = CollectDeviceInfo(LinuxPlatform(root_));
  EXPECT_EQ(d.CPU.ModelName, "Board CPU");
  EXPECT_EQ(d.CPU.Mhz, 0);  // no second source: stays 0

  // The file holds kHz: 3200000 / 1000 gives the 3200 MHz expected below.
  Put("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3200000\n");
  Put("sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  d = CollectDeviceInfo(LinuxPlatform(root_));
  EXPECT_EQ(d.CPU.ModelName, "Board CPU");
  EXPECT_DOUBLE_EQ(d.CPU.Mhz, 3200);
  EXPECT_EQ(d.CPU.Cores, 1);  // from sysfs topology: cpuinfo has no core ids
}

TEST_F(FixtureTree, DeviceIdFromMachineIdIsStableAndFallsBackToDbus) {
  Put("var/lib/dbus/machine-id", "0123456789abcdef0123456789abcdef\n");
  const std::string want =
      "1|linux."
      "275b1d3d2b6a6e296c9d18c8d98649ea6ea97e4f1bea9b8d425cb795c96175ba";
  EXPECT_EQ(DeviceIDV1(LinuxPlatform(root_)), want);
  // Written without the newline the D-Bus copy has; the id must come out the same, so line endings
  // must not reach the hash.
  Put("etc/machine-id", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(DeviceIDV1(LinuxPlatform(root_)), want);
}

TEST_F(FixtureTree, DeviceIdWithoutMachineIdIsRandomEachTime) {
  // A file of nothing but white space has to count as no machine id.
  Put("etc/machine-id", "  \n");
  std::string a = DeviceIDV1(LinuxPlatform(root_));
  std::string b = DeviceIDV1(LinuxPlatform(root_));
  EXPECT_TRUE(a.starts_with("1|linux.ran_")) << a;
  EXPECT_NE(a, b);
  // ran_<ns>_<non-negative int>
  std::string rest = a.substr(std::string("1|linux.ran_").size());
  size_t us = rest.find('_');
  ASSERT_NE(us, std::string::npos);
  // The first non-digit must be the separator itself, and digits must run from there to the end,
  // which rules out a minus sign in the random part.
  EXPECT_EQ(rest.find_first_not_of("0123456789"), us);
  EXPECT_EQ(rest.find_first_not_of("0123456789", us + 1), std::string::npos);
}

// 134217728 bytes are exactly 0.125 GB, so the half goes up to 0.13; rounding half to even would
// give 0.12. 16000000000 bytes are about 14.901, hence 14.9.
TEST(RoundGBTest, RoundsHalfAwayFromZeroToTwoDecimals) {
  const std::map<uint64_t, double> cases = {
      {17179869184ULL, 16},         {16000000000ULL, 14.9}, {0, 0},
      {134217728ULL, 0.13},  // 0.125 GiB
      {1073741824ULL * 3 / 2, 1.5},
  };
  for (auto [bytes, want] : cases)
    EXPECT_DOUBLE_EQ(RoundGB(bytes), want) << bytes;
}

}  // namespace
}  // namespace halvorn::mods::statistics::device_info
