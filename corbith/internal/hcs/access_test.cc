/*
 * Tests the granting of VM worker access to files and folders against a simulated host that lives
 * in a temporary folder. Each test steers the simulation with JSON files, calls the grant
 * functions and reads back the simulation's logs, so the checks are on which entries were written
 * and which commands were run. The fixture owns two folders, one for the simulation and one for
 * the files to be granted. The environment variable has to be set before the platform and host are
 * reset, because they are made again from it.
 */
#include "corbith/internal/hcs/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "corbith/internal/winhost/winhost.h"
#include "testing/process/process.h"

namespace corbith::internal::hcs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class VmAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testing_support::MakeTempDir("corbith-acl-sim-");
    dir_ = testing_support::MakeTempDir("corbith-acl-");
    ::setenv("CORBITH_SIM_DIR", sim_.c_str(), 1);
    // Both made again from the environment, with this test's folder.
    SetAccessPlatform(nullptr);
    winhost::SetHost(nullptr);
    fs::create_directories(dir_ / "vm");
    for (const char* f : {"disk.vhdx", "seed.vhd", "vmlinuz"})
      std::ofstream(dir_ / "vm" / f) << f;
  }
  void TearDown() override {
    SetAccessPlatform(nullptr);
    winhost::SetHost(nullptr);
    ::unsetenv("CORBITH_SIM_DIR");
    fs::remove_all(sim_);
    fs::remove_all(dir_);
  }
  // A log that was never written reads as empty text, which lets a test assert that no command was
  // run.
  std::string Log(const char* name) {
    return base::ReadFile(sim_ / name).value_or("");
  }
  // ASSERT_TRUE returns only from this helper: after a failed write the failure is recorded but
  // the calling test runs on.
  void Sim(const char* name, const std::string& json) {
    ASSERT_TRUE(base::WriteFileAtomic(sim_ / name, json));
  }
  std::string File(const char* f) { return (dir_ / "vm" / f).string(); }

  fs::path sim_, dir_;
};

TEST_F(VmAccessTest, ChainThroughTheSecurityAPI) {
  // The empty path in the list is passed over without an error.
  ASSERT_TRUE(GrantVmAccess({"", File("disk.vhdx")}));
  std::string grants = Log("grants.log");
  // Fields are path, group SID, access mask, inheritance flags and the route that made the grant,
  // split by tabs.
  EXPECT_THAT(grants, HasSubstr(File("disk.vhdx") +
                                "\tS-1-5-83-0\t0x001F01FF\t0\tacl\n"));
  // Every folder up to (not including) the root reads and executes.
  EXPECT_THAT(grants, HasSubstr((dir_ / "vm").string() +
                                "\tS-1-5-83-0\t0x001200A9\t0\tacl\n"));
  // The first element of an absolute path iterates as the root, so the next one is the top folder:
  // /tmp/x gives /tmp.
  std::string top = "/" + std::next(dir_.begin())->string();
  EXPECT_THAT(grants, HasSubstr("\n" + top + "\tS-1-5-83-0\t0x001200A9"));
  EXPECT_THAT(grants, Not(HasSubstr("\n/\t")));
  EXPECT_EQ(Log("commands.log"), "");

  // Any entry for the group counts: nothing more is written.
  ASSERT_TRUE(GrantVmAccess({File("disk.vhdx")}));
  EXPECT_EQ(Log("grants.log"), grants);

  // A missing second file of three: the third is never looked at.
  auto st = GrantVmAccess({File("seed.vhd"), File("gone"), File("vmlinuz")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file not found: " + File("gone"));
  // Grants made before the failing path stay in place; there is no rollback.
  EXPECT_TRUE(isVmWorkerGranted(File("seed.vhd")));
  EXPECT_FALSE(isVmWorkerGranted(File("vmlinuz")));
}

TEST_F(VmAccessTest, FallsBackToIcaclsThenTheComputeServiceGrant) {
  // Switching the security API off forces the next route, one icacls command for each path.
  Sim("faults.json", R"({"aclApi": false})");
  ASSERT_TRUE(GrantVmAccess({File("disk.vhdx")}));
  std::string cmds = Log("commands.log");
  EXPECT_THAT(cmds, HasSubstr("icacls " + File("disk.vhdx") +
                              " /grant *S-1-5-83-0:(F)\n"));
  EXPECT_THAT(cmds, HasSubstr("icacls " + (dir_ / "vm").string() +
                              " /grant *S-1-5-83-0:(RX)\n"));

  // icacls refuses the file: the compute service grants it.
  Sim("commands.json", R"([{"program": "icacls", "args": [")" +
                           File("seed.vhd") +
                           R"("], "exit": 5, "output": "Access is denied."}])");
  ASSERT_TRUE(GrantVmAccess({File("seed.vhd")}));
  EXPECT_THAT(Log("grants.log"),
              HasSubstr(File("seed.vhd") + "\tS-1-5-83-0\t0x001F01FF\t0\t"
                                           "HcsGrantVmAccess\n"));

  // Without that grant the chain's error stands.
  Sim("faults.json", R"({"aclApi": false, "hcsGrantVmAccess": "missing"})");
  Sim("commands.json", R"([{"program": "icacls", "exit": 5, "output": "no"}])");
  auto st = GrantVmAccess({File("vmlinuz")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "icacls failed: exit status 5, output: no");
  // JSON has no hexadecimal numbers; 2147942405 is 0x80070005, the form in which the message
  // prints it.
  Sim("faults.json", R"({"aclApi": false, "hcsGrantVmAccess": 2147942405})");
  EXPECT_EQ(GrantVmAccess({File("vmlinuz")}).error().message(),
            "HcsGrantVmAccess failed: 0x80070005");
}

TEST_F(VmAccessTest, InheritableEntryOnTheInstancesFolder) {
  std::string folder = (dir_ / "vm").string();
  // A plain entry for the group does not count.
  ASSERT_TRUE(grantACL(folder, kReadExecute));
  EXPECT_FALSE(isVmWorkerInheritableGranted(folder));
  ASSERT_TRUE(EnsureInheritableVmAccess(folder));
  // The fourth field is 3 here, against 0 for the plain entry above.
  EXPECT_THAT(Log("grants.log"),
              HasSubstr(folder + "\tS-1-5-83-0\t0x001F01FF\t3\tacl\n"));
  std::string before = Log("grants.log");
  ASSERT_TRUE(EnsureInheritableVmAccess(folder));
  EXPECT_EQ(Log("grants.log"), before);

  EXPECT_EQ(
      EnsureInheritableVmAccess((dir_ / "none").string()).error().message(),
      "directory not found: " + (dir_ / "none").string());
  Sim("faults.json", R"({"setEntriesInAcl": 87})");
  EXPECT_EQ(grantACL(File("vmlinuz"), kFullAccess).error().message(),
            "SetEntriesInAcl: error 87");
  // The inheritable grant has no icacls fallback, and the error comes back even though the folder
  // already carries the entry.
  Sim("faults.json", R"({"aclApi": false})");
  EXPECT_EQ(EnsureInheritableVmAccess(folder).error().message(),
            "VM worker SID not initialized");
}

}  // namespace
}  // namespace corbith::internal::hcs
