/*
 * Runs the VM start gate and the environment preflight against a simulated host. The host's state
 * is a set of JSON files in a temporary directory that CORBITH_SIM_DIR points to, and the programs
 * that were started are read back from commands.log there. A test writes its fixtures, makes the
 * call, then compares the refusal's kind and text and often the command log as well. The gate
 * remembers results between calls, so changed fixtures are seen only after the cache time has
 * passed or a reset.
 */
#include "corbith/internal/hcs/deps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json/json.h"
#include "corbith/internal/hcs/preflight.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/winhost/winhost.h"
#include "testing/process/process.h"

namespace corbith::internal::hcs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kVmwp[] = R"(C:\Windows\System32\vmwp.exe)";
// Used as the top-level key of registry.json, so it must match the full key path that the
// pending-reboot check reads.
constexpr char kPendingKey[] =
    R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager)";

class ReadinessTest : public ::testing::Test {
 protected:
  // Runs before a test body and again for each table row. SystemRoot is cleared because the
  // fixtures spell their paths under C:\Windows, and an inherited value could point elsewhere.
  void SetUp() override {
    sim_ = testing_support::MakeTempDir("corbith-deps-");
    ::setenv("CORBITH_SIM_DIR", sim_.c_str(), 1);
    ::unsetenv("SystemRoot");
    winhost::SetHost(nullptr);
    ResetReadinessForTest();
  }
  // Has to leave a state from which SetUp can run again, since the table test calls the pair by
  // hand between rows.
  void TearDown() override {
    ResetReadinessForTest();
    winhost::SetHost(nullptr);
    ::unsetenv("CORBITH_SIM_DIR");
    fs::remove_all(sim_);
  }
  // Replaces the whole fixture file, so settings from an earlier call with the same name are gone.
  // ASSERT_TRUE returns from this helper only; after a failed write the test body still goes on.
  void Sim(const char* name, const std::string& json) {
    ASSERT_TRUE(base::WriteFileAtomic(sim_ / name, json));
  }
  // A missing log reads as an empty string, so a test can compare with "" to show that no program
  // was started.
  std::string Commands() {
    return base::ReadFile(sim_ / "commands.log").value_or("");
  }
  fs::path sim_;
};

// Takes the path with single backslashes, since dump() does the JSON escaping. Fixtures written by
// hand as JSON text must double them.
std::string PendingRename(const std::string& entry) {
  return base::Json{{kPendingKey, {{"PendingFileRenameOperations", {entry}}}}}
      .dump();
}

// Success and plain errors both give the empty record, so a caller can read the fields without a
// null check. The record is static because a reference to it is returned.
const types::VMManagerError& Refusal(const base::Status& st) {
  static const types::VMManagerError none;
  if (st) return none;
  auto* e = types::AsVMManagerError(st.error());
  return e ? *e : none;
}

// One refusal: the fixture files to write, as name and text, and what the gate must answer. The
// kind is a bare number here while later tests use the named constants, so renumbering those
// constants fails in this table.
struct Case {
  const char* name;
  std::vector<std::pair<const char*, std::string>> fixtures;
  int kind;
  const char* errorKind;
  std::string detail_prefix;
};

TEST_F(ReadinessTest, RefusalsTellTheUserWhatToDo) {
  // Both signs of an installation are taken away: the DLL does not load and vmwp.exe does not
  // exist. The gate then tries a repair.
  const std::string no_hyperv =
      R"({"libraries": {"vmcompute.dll": false}, "files": {")" +
      std::string(R"(C:\\Windows\\System32\\vmwp.exe)") + R"(": false}})";
  // Some rows differ in one setting to pin which check decides. With feature 39 false, 21 also
  // false gives kind 16, while 21 left alone gives kind 11. The row with nothing installed also
  // has a pending vmwp.exe rename, yet it expects the repair's message and not the one about a
  // file replacement.
  const std::vector<Case> cases = {
      {"firmware off",
       {{"host.json", R"({"processorFeatures": {"39": false, "21": false}})"}},
       16,
       "BIOSVirtDisabled",
       "virtualization is disabled in BIOS/UEFI (Intel VT-x or AMD-V). Enter "
       "firmware settings, enable virtualization, then restart Windows."},
      {"no hypervisor",
       {{"host.json", R"({"processorFeatures": {"39": false}})"}},
       11,
       "HypervisorMissing",
       "HyperVisorPresent=False with VT enabled: Hyper-V is either not "
       "installed or disabled via BCD. Try one of the following, then restart "
       "Windows:\n  - If Hyper-V feature is not installed: "},
      {"pending vmwp replacement",
       {{"registry.json",
         PendingRename(R"(\??\C:\Windows\System32\vmwp.exe)")}},
       12,
       "RestartRequired",
       "Hyper-V binaries appear installed but a pending file replacement is "
       "scheduled"},
      {"pending WinSxS replacement",
       {{"registry.json",
         PendingRename(
             R"(\??\C:\Windows\WinSxS\amd64_microsoft-hyper-v-vmwp_31bf\x.dll)")}},
       12,
       "RestartRequired",
       "Hyper-V binaries appear installed"},
      {"hns missing",
       {{"services.json", R"({"services": {"hns": null}})"}},
       14,
       "HNSUnavailable",
       "HNS service not installed. Run in elevated PowerShell: 'dism.exe "
       "/online /enable-feature /featurename:HostNetworkService /all "
       "/norestart' then restart Windows."},
      {"vmcompute start refused",
       {{"services.json",
         R"({"services": {"vmcompute": {"state": 1, "startError": "Access is denied."}}})"}},
       11,
       "HypervisorMissing",
       "vmcompute service: service is stopped and failed to start: Access is "
       "denied."},
      {"nothing installed, DISM enables both",
       {{"host.json", no_hyperv},
        {"registry.json",
         PendingRename(R"(\??\C:\Windows\System32\vmwp.exe)")}},
       12,
       "RestartRequired",
       "Hyper-V features were enabled; restart Windows to complete "
       "initialization"},
      {"DISM asks for a restart",
       {{"host.json", no_hyperv},
        {"commands.json",
         R"([{"program": "dism.exe", "args": ["/online", "/enable-feature", "/featurename:Containers"], "exit": 3010}])"}},
       12,
       "RestartRequired",
       "Hyper-V features (Containers + VirtualMachinePlatform) were enabled "
       "via DISM; restart Windows to complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already called SetUp once, so the row starts by undoing that. Without a fresh
    // state the firmware refusal of the first row would be remembered and returned for the later
    // ones.
    TearDown();
    SetUp();
    for (const auto& [file, text] : c.fixtures) Sim(file, text);
    auto st = EnsureHCSReady();
    ASSERT_FALSE(st);
    const auto& e = Refusal(st);
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Data.value("errorKind", ""), c.errorKind);
    EXPECT_THAT(e.Detail, StartsWith(c.detail_prefix));
  }
}

// With no fixtures the simulated host counts as healthy. Comparing the whole log pins the order of
// the two queries and shows that no enable command was run.
TEST_F(ReadinessTest, HealthyHostRunsOnlyTheFeatureStateQueries) {
  ASSERT_TRUE(EnsureHCSReady());
  EXPECT_EQ(Commands(),
            "dism.exe /online /Get-FeatureInfo "
            "/FeatureName:VirtualMachinePlatform /English\n"
            "dism.exe /online /Get-FeatureInfo /FeatureName:Containers "
            "/English\n");
}

TEST_F(ReadinessTest, PendingFeatureStateStopsBeforeContainers) {
  // The rule leaves out the trailing /English of the real command and still matches, so a rule
  // need only give the leading arguments.
  Sim("commands.json",
      R"([{"program": "dism.exe", "args": ["/online", "/Get-FeatureInfo",
          "/FeatureName:VirtualMachinePlatform"],
          "output": "Feature Name : VirtualMachinePlatform\r\nState : Enable Pending\r\n"}])");
  const auto& e = Refusal(EnsureHCSReady());
  EXPECT_EQ(e.Kind, types::kErrRestartRequired);
  EXPECT_EQ(e.Detail,
            "Windows feature VirtualMachinePlatform is in 'Enable Pending' "
            "state; restart Windows to apply the change before launching VMs");
  // VirtualMachinePlatform is queried first, so a missing Containers query shows that the gate
  // stopped at the pending state.
  EXPECT_THAT(Commands(), Not(HasSubstr("Containers")));
}

TEST_F(ReadinessTest, FailedRepairCarriesTheProbeSuffix) {
  // Only loading fails; the file still exists. That is why the suffix has dllPresent=true beside
  // dllLoadable=false.
  Sim("host.json", R"({"libraries": {"vmcompute.dll": false}})");
  Sim("commands.json",
      R"([{"program": "dism.exe", "args": ["/online", "/enable-feature"], "exit": 5},
          {"program": "dism.exe", "args": ["/online", "/Get-Features"],
           "output": "Feature Name | State\n------\nContainers | Disabled\nMicrosoft-Hyper-V-All | Disabled\n"},
          {"program": "dism.exe", "args": ["/online", "/Get-FeatureInfo"], "exit": 87,
           "output": "Feature name Foo is unknown."}])");
  const auto& e = Refusal(EnsureHCSReady());
  EXPECT_EQ(e.Kind, types::kErrHypervisorMissing);
  // featCount=2 comes from the two table rows, and hasVMP is false because neither row names it.
  // The table lists Containers as Disabled, but its state reads NotPresent because the
  // single-feature query exits with 87. The prefix ends at probeMs= since the time varies.
  EXPECT_THAT(
      e.Detail,
      StartsWith("HCS dependencies incomplete and DISM repair failed: "
                 "Containers: dism.exe exited with code 5 [probe "
                 "featAvail=true featCount=2 hasContainers=true hasVMP=false "
                 "hasHyperVAll=true containersState=NotPresent "
                 "vmpState=NotPresent dllPresent=true dllLoadable=false "
                 "vmwpExe=true manifest=true cbsReg=true dismExe=true "
                 "cbsCom=true probeMs="));
  // Exit code 5 for Containers ends the repair before the second feature. The lower-case
  // "featurename" matters: state queries write /FeatureName: and must not count here.
  EXPECT_THAT(Commands(), Not(HasSubstr("featurename:VirtualMachinePlatform")));
}

TEST_F(ReadinessTest, DisabledServiceIsReenabledThenPolled) {
  // The service never gets to Running in this test, so the gate waits out the full limit, which is
  // 30 seconds by default.
  Timings().servicePollLimit = std::chrono::milliseconds(200);
  Timings().servicePollInterval = std::chrono::milliseconds(20);
  Sim("services.json",
      R"({"services": {"vmcompute": {"startType": 4, "state": 1, "stateAfterStart": 2}}})");
  const auto& e = Refusal(EnsureHCSReady());
  EXPECT_EQ(e.Kind, types::kErrHypervisorMissing);
  EXPECT_EQ(e.Detail,
            "vmcompute service: service did not reach Running state within "
            "200ms");
  // The simulated host writes the changed start type back into its fixture, so the change from 4
  // to 3 is read from the file.
  auto services = base::ParseJson(*base::ReadFile(sim_ / "services.json"));
  EXPECT_EQ((*services)["services"]["vmcompute"]["startType"], 3);
}

TEST_F(ReadinessTest, ResultsAreCachedAndInvariantsKept) {
  // Long enough that the second check falls inside it on a busy machine.
  Timings().cacheFor = std::chrono::seconds(2);
  Sim("services.json", R"({"services": {"hns": null}})");
  ASSERT_EQ(Refusal(EnsureHCSReady()).Kind, types::kErrHNSUnavailable);
  std::string once = Commands();
  // The host is healthy from here on, so the same refusal on the next call can only be a
  // remembered one.
  Sim("services.json", R"({})");
  EXPECT_EQ(Refusal(EnsureHCSReady()).Kind, types::kErrHNSUnavailable);
  EXPECT_EQ(Commands(), once);  // nothing ran again
  std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  EXPECT_TRUE(EnsureHCSReady()) << "the check ran again";

  // The gate has already passed its invariant step, so it must forget that result before new
  // processor features can count.
  ResetReadinessForTest();
  Sim("host.json", R"({"processorFeatures": {"39": false, "21": false}})");
  ASSERT_EQ(Refusal(EnsureHCSReady()).Kind, types::kErrBIOSVirtDisabled);
  Sim("host.json", R"({})");
  EXPECT_EQ(Refusal(EnsureHCSReady()).Kind, types::kErrBIOSVirtDisabled);
}

// Failing to read the host's state is not a refusal. Callers of the gate must therefore expect
// errors that carry no kind or user data.
TEST_F(ReadinessTest, BadFixtureIsAPlainErrorNamingTheFile) {
  Sim("host.json", "{not json");
  auto st = EnsureHCSReady();
  ASSERT_FALSE(st);
  EXPECT_EQ(types::AsVMManagerError(st.error()), nullptr);
  EXPECT_THAT(st.error().message(), HasSubstr("read processor features: " +
                                              (sim_ / "host.json").string()));
}

// Unlike a broken host.json, broken command rules surface only when DISM is run, so the error ends
// up inside the repair refusal. The unloadable DLL is there to make the gate attempt that repair.
TEST_F(ReadinessTest, BadCommandRulesReachTheRepairError) {
  Sim("host.json", R"({"libraries": {"vmcompute.dll": false}})");
  Sim("commands.json", R"({"program": "dism.exe"})");
  const auto& e = Refusal(EnsureHCSReady());
  EXPECT_EQ(e.Kind, types::kErrHypervisorMissing);
  EXPECT_THAT(
      e.Detail,
      StartsWith("HCS dependencies incomplete and DISM repair failed: "
                 "Containers: dism.exe execution failed: " +
                 (sim_ / "commands.json").string() +
                 ": expected an array of rules [probe featAvail=false"));
  // The command was still recorded before the rules were read.
  EXPECT_THAT(Commands(), StartsWith("dism.exe /online /enable-feature "
                                     "/featurename:Containers /all /norestart "
                                     "/quiet\n"));
}

TEST_F(ReadinessTest, PreflightJudgesWithoutSideEffects) {
  // Comparing the whole dump also pins which fields are left out, such as requiresRestart when no
  // restart is needed.
  auto json = [](const EnvironmentPreflightResult& r) {
    return r.ToJson().dump();
  };
  // Nothing of Hyper-V installed: the registry is not even read.
  Sim("host.json",
      R"({"libraries": {"vmcompute.dll": false}, "files": {"C:\\Windows\\System32\\vmwp.exe": false}})");
  Sim("registry.json", "{broken");
  EXPECT_EQ(json(EnvironmentPreflight()), R"({"supported":true})");

  // vmwp.exe is present again, which is enough for the pending rename to count although the DLL
  // does not load.
  Sim("host.json", R"({"libraries": {"vmcompute.dll": false}})");
  Sim("registry.json", PendingRename(R"(\??\C:\Windows\System32\vmwp.exe)"));
  EXPECT_EQ(
      json(EnvironmentPreflight()),
      R"({"supported":false,"reason":"pending-reboot","requiresRestart":true,"detail":"A Windows feature reboot is pending for Hyper-V components"})");

  Sim("registry.json", "{}");
  // host.json still has the unloadable DLL, so a missing vmcompute service is not held against the
  // host. Once the DLL loads, the same missing service makes it unsupported.
  Sim("services.json", R"({"services": {"vmcompute": null}})");
  EXPECT_EQ(json(EnvironmentPreflight()), R"({"supported":true})");
  Sim("host.json", "{}");
  EXPECT_EQ(
      json(EnvironmentPreflight()),
      R"({"supported":false,"reason":"vmcompute-unavailable","detail":"vmcompute service is not installed: The specified service does not exist as an installed service."})");

  // Being denied access to the service manager or the service does not prove that it is missing,
  // so the preflight still answers supported.
  for (const char* services :
       {R"({"connectError": "Access is denied."})",
        R"({"services": {"vmcompute": {"openError": "Access is denied."}}})"}) {
    Sim("services.json", services);
    EXPECT_EQ(json(EnvironmentPreflight()), R"({"supported":true})");
  }
  // The log covers every preflight call above, including the unsupported ones.
  EXPECT_EQ(Commands(), "");
}

}  // namespace
}  // namespace corbith::internal::hcs
