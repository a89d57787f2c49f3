/*
 * Pins down what pipe clients and stored config files depend on: error messages, codes and hints,
 * the exact JSON text of records, and the rules for reading them back. Most checks compare whole
 * strings, so a changed key, order or omission rule shows up as a failure. The error tests build
 * values through the New... functions and inspect them through AsVMManagerError, while the record
 * tests go through ToJson, Marshal and FromJson. The last test changes the process environment and
 * leaves its variable unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "corbith/internal/format/format.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/types/records.h"

namespace corbith::internal::types {
namespace {

using namespace std::chrono;

// One row for each New... function. A new function is not noticed by the loop, so add its row by
// hand; the hints are written with sorted keys because Data is printed that way.
TEST(VMManagerErrorTest, EveryConstructorHasItsMessageCodeAndData) {
  struct Case {
    base::Error err;
    const char* message;
    int code;
    const char* data;  // sorted JSON, or "" for none
  } cases[] = {
      {NewVMNotFoundError("vm1"), "VM not found: vm1", -32001, ""},
      {NewVMNotRunningError("vm1"), "VM not running: vm1", -32002, ""},
      {NewVMAlreadyExistsError("vm1"), "VM already exists: vm1", -32603, ""},
      {NewInvalidConfigError("x"), "Invalid configuration: x", -32602, ""},
      {NewMemoryInsufficientError("m"), "Invalid configuration: m", -32602,
       R"({"errorKind":"MemoryInsufficient","fallback":true,"fallbackReason":"memory_insufficient"})"},
      {NewImageNotFoundError("i"), "Image not found: i", -32603, ""},
      {NewSnapshotNotFoundError("s"), "Snapshot not found: s", -32603, ""},
      {NewExecutionFailedError("e"), "Execution failed: e", -32004, ""},
      {NewSocketNotReadyError(), "VM communication socket not ready", -32603,
       R"({"fallback":true,"fallbackReason":"daemon_dead"})"},
      // The cause of a failed daemon start never reaches the message.
      {NewDaemonStartFailedError("dial refused"),
       "VM communication socket not ready", -32603,
       R"({"fallback":true,"fallbackReason":"daemon_dead"})"},
      {NewInternalError("boom"), "Internal error: boom", -32603, ""},
      {NewImageCorruptError("c"), "Internal error: c", -32603,
       R"({"fallback":true,"fallbackReason":"image_corrupt"})"},
      {NewVMStateCorruptError("c"), "Internal error: c", -32603,
       R"({"fallback":true,"fallbackReason":"vm_state_corrupt"})"},
      {NewVMStartFatalError("c"), "Internal error: c", -32603,
       R"({"fallback":true,"fallbackReason":"spawn_error"})"},
      {NewInsufficientDiskSpaceError(10842275840, 5242880000, "C:\\vm"),
       "Insufficient disk space: requires 10340.0 MB, but only 5000.0 MB "
       "available at C:\\vm",
       -32005, R"({"fallback":true,"fallbackReason":"disk_full"})"},
      {NewHypervisorMissingError("h"), "Hyper-V is not enabled: h", -32010,
       R"({"action":"enable_hyperv","errorKind":"HypervisorMissing","fallback":true,"fallbackReason":"hyperv_unavailable","requiresRestart":false})"},
      {NewRestartRequiredError("r"), "Windows restart required: r", -32011,
       R"({"action":"restart_windows","errorKind":"RestartRequired","fallback":true,"fallbackReason":"reboot_required","requiresRestart":true})"},
      {NewHCSUnavailableError("h"), "HCS (Host Compute Service) unavailable: h",
       -32012,
       R"({"action":"enable_hyperv","errorKind":"HCSUnavailable","fallback":true,"fallbackReason":"hcs_failure","requiresRestart":false})"},
      {NewHNSUnavailableError("h"), "HNS (Host Network Service) unavailable: h",
       -32013,
       R"({"action":"enable_hns","errorKind":"HNSUnavailable","fallback":true,"fallbackReason":"hcs_failure","requiresRestart":false})"},
      {NewShareMountFailureError("s"), "9P share mount failure: s", -32014,
       R"({"action":"check_host_access","fallback":true,"fallbackReason":"share_mount_failure","requiresRestart":false,"vmErrorCode":"SHARE_MOUNT_FAILURE"})"},
      {NewBIOSVirtDisabledError("b"), "BIOS/UEFI virtualization disabled: b",
       -32015,
       R"({"action":"enable_virt_in_bios","errorKind":"BIOSVirtDisabled","fallback":true,"fallbackReason":"bios_virt_disabled","requiresRestart":false})"},
  };
  for (const auto& c : cases) {
    const VMManagerError* v = AsVMManagerError(c.err);
    // An assertion and not an expectation, since the lines below dereference v.
    ASSERT_NE(v, nullptr) << c.message;
    // The stored message was rendered when the error was made, and Error() renders it again from
    // the copied detail. Comparing both with the same text shows that the copy kept the fields the
    // message needs.
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_EQ(v->Error(), c.message);
    EXPECT_EQ(v->JSONRPCCode(), c.code) << c.message;
    // Null data is mapped to "" to match the table; without that it would print as the text null.
    EXPECT_EQ(v->Data.is_null() ? "" : format::Json(v->Data), c.data)
        << c.message;
    EXPECT_TRUE(c.err.Is(kVMManagerErrorKind));
  }
  // The cause that the message hides must still be there in the detail.
  EXPECT_EQ(AsVMManagerError(NewDaemonStartFailedError("dial refused"))->Detail,
            "dial refused");
}

TEST(VMManagerErrorTest, UnknownKindsAndWrappedErrors) {
  VMManagerError e;
  // This is kErrExecutionTimeout, which no row of the table above covers, so the kind is set by
  // hand.
  e.Kind = 6;
  e.Detail = "t";
  EXPECT_EQ(e.Error(), "Execution timeout: t");
  EXPECT_EQ(e.JSONRPCCode(), -32003);
  // The known kinds run from 0 to 16, so -1 and 17 are the nearest values outside them. Both
  // switches must fall to their defaults, and Detail still appears in the text.
  for (int kind : {-1, 17, 99}) {
    e.Kind = kind;
    EXPECT_EQ(e.Error(), "Unknown error: t");
    EXPECT_EQ(e.JSONRPCCode(), -32603);
  }
  // Only the error itself counts, not one that wraps it.
  base::Error wrapped = base::Wrap(NewVMNotFoundError("a"), "start");
  // Wrapping yields a new error around the old one, and the lookup does not search the chain. Code
  // that adds context with base::Wrap therefore loses the special code and hints for the client.
  EXPECT_EQ(AsVMManagerError(wrapped), nullptr);
  EXPECT_EQ(AsVMManagerError(base::Error("plain")), nullptr);
  // Data maps are fresh values: changing one leaves the next untouched.
  auto first = NewSocketNotReadyError();
  // The const is cast away to write into the hints of the first error. If the builders handed out
  // one shared object, the key "x" would turn up in the second error as well.
  const_cast<VMManagerError*>(AsVMManagerError(first))->Data["x"] = 1;
  EXPECT_FALSE(AsVMManagerError(NewSocketNotReadyError())->Data.contains("x"));
}

// Tests both ends and their outer neighbours, then a range of a single port, where Min equals Max.
TEST(RecordsTest, PortRangeBoundsAreInside) {
  VMPortRange r{8000, 9000};
  EXPECT_TRUE(r.Contains(8000));
  EXPECT_TRUE(r.Contains(9000));
  EXPECT_FALSE(r.Contains(7999));
  EXPECT_FALSE(r.Contains(9001));
  VMPortRange one{22, 22};
  EXPECT_TRUE(one.Contains(22));
  EXPECT_FALSE(one.Contains(23));
}

TEST(RecordsTest, JsonKeysOrderAndOmittedMembers) {
  // The instant is 03:04:05.5 in UTC. With an offset of 3600 seconds it must print as
  // 04:04:05.5+01:00, and with offset 0 further down as 03:04:05.5Z, so the offset changes the
  // display but not the moment.
  auto at = sys_days(2025y / January / 2) + 3h + 4min + 5s + 500ms;
  VMInstanceInfo info{"vm",
                      kVMStateRunning,
                      VMResourceConfig{2, 1024, 2048, 30000, ""},
                      base::ZonedTime{at, 3600},
                      {{"C:\\a", "/a", true}},
                      ""};
  EXPECT_EQ(
      format::Json(info.ToJson()),
      R"({"id":"vm","state":"running","config":{"cpuCount":2,"memorySize":1024,"diskSize":2048,"executionTimeout":30000},"createdAt":"2025-01-02T04:04:05.5+01:00","mounts":[{"hostPath":"C:\\a","guestPath":"/a","readOnly":true}]})");
  // Now the optional name is present and the mounts are gone: "name" has to come last, and the
  // empty list must still be written as [].
  info.Name = "n";
  info.Mounts.clear();
  EXPECT_NE(format::Json(info.ToJson()).find(R"("mounts":[],"name":"n"})"),
            std::string::npos);

  // Empty output and error vanish, whereas success and duration are written whatever their value.
  EXPECT_EQ(format::Json((ExecutionResult{true, "", "", 12}).ToJson()),
            R"({"success":true,"duration":12})");
  EXPECT_EQ(
      format::Json(
          (VMSnapshot{"s1", "snap", base::ZonedTime{at, 0}, ""}).ToJson()),
      R"({"id":"s1","name":"snap","createdAt":"2025-01-02T03:04:05.5Z"})");
  EXPECT_EQ((SSHConnectionInfo{"127.0.0.1", 2222, "root"}).Command(),
            "ssh -p 2222 root@127.0.0.1");

  JSONRPCErrorResponse no_data{"2.0", JSONRPCError{-32603, "a<b", nullptr}, ""};
  EXPECT_EQ(
      no_data.Marshal(),
      R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"a\u003cb"},"id":""})");
  // An empty object must be dropped just like null. The search for "data" works because the
  // message does not contain that word.
  no_data.Error.Data = base::Json::object();
  EXPECT_EQ(no_data.Marshal().find("data"), std::string::npos);
  // The result is given with vmId first but comes out with success first, since its members are
  // sorted; the envelope around it keeps its own order.
  JSONRPCResponse ok{"2.0", {{"vmId", "x"}, {"success", true}}, "7"};
  EXPECT_EQ(
      ok.Marshal(),
      R"({"jsonrpc":"2.0","result":{"success":true,"vmId":"x"},"id":"7"})");
}

TEST(RecordsTest, PersistentConfigRoundTripsThroughItsFile) {
  // The values are picked to expose losses: 1ull << 32 does not fit in 32 bits, the single
  // nanosecond would disappear with coarser time, and the offset of minus five hours must survive
  // along with the instant.
  VMPersistentConfig c{
      VMResourceConfig{4, 1ull << 32, 10ull << 30, 30000, "box"}, "D:\\bundle",
      base::ZonedTime{sys_days(2025y / May / 6) + 7h + 1ns, -5 * 3600},
      VMPortRange{8000, 8100}};
  std::string text = format::Json(c.ToJson(), 2);
  // The first 30 characters are enough to show the two-space indent and that "config" and
  // "cpuCount" lead.
  EXPECT_EQ(text.substr(0, 30), "{\n  \"config\": {\n    \"cpuCount\"");
  auto back = VMPersistentConfig::FromJson(*base::ParseJson(text));
  ASSERT_TRUE(back) << back.error().message();
  // Uses the defaulted comparison, which takes in all members, so a new member that is written but
  // not read back fails here as soon as this test gives it a value other than its default.
  EXPECT_EQ(*back, c);

  c.AllowedPortRange.reset();
  EXPECT_EQ(format::Json(c.ToJson()).find("allowedPortRange"),
            std::string::npos);
  // In turn: a number given as a string, a port above 65535, a time that is not RFC 3339, and a
  // top level that is an array. Each is valid JSON, so the failure has to come from FromJson and
  // not from the parser.
  for (const char* bad : {R"({"config":{"cpuCount":"2"}})",
                          R"({"allowedPortRange":{"min":70000,"max":1}})",
                          R"({"createdAt":"yesterday"})", "[]"}) {
    EXPECT_FALSE(VMPersistentConfig::FromJson(*base::ParseJson(bad))) << bad;
  }
}

TEST(RecordsTest, SSHDebugDefaultsTakeThePasswordSetting) {
  ::setenv("CORBITH_ROOT_PASSWORD", "abcdef", 1);
  SSHDebugConfig c = DefaultSSHDebugConfig();
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.HostPort, 2222);
  EXPECT_EQ(c.Username, "root");
  EXPECT_EQ(c.Password, "abcdef");
  // Too short, too long, a capital letter and a digit. Each breaks one part of the rule of six
  // lower-case letters and must give an empty password, not a shortened or corrected one.
  for (const char* bad : {"abc", "abcdefg", "Abcdef", "abc1ef"}) {
    ::setenv("CORBITH_ROOT_PASSWORD", bad, 1);
    EXPECT_EQ(DefaultSSHDebugConfig().Password, "") << bad;
  }
  ::unsetenv("CORBITH_ROOT_PASSWORD");
  // With the variable removed, getenv returns null, which is a separate path from the malformed
  // values above.
  EXPECT_EQ(DefaultSSHDebugConfig().Password, "");
}

}  // namespace
}  // namespace corbith::internal::types
