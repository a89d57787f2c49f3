/*
 * Feeds single JSON-RPC messages to a Server and compares the replies with the expected text,
 * mostly character for character. Behind the server stands a fake VM manager that writes down
 * calls as strings and answers from fields the test sets, so a test can check both the reply and
 * which operations ran, in order. A message is decoded, dispatched to a handler and its parameters
 * parsed before it reaches the fake; the recorded calls pile up until a test clears them. The last
 * two tests skip the server and call the parameter readers directly on parsed JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "corbith/internal/jsonrpc/params.h"
#include "corbith/internal/jsonrpc/server.h"
#include "corbith/internal/types/errors.h"

namespace corbith::internal::jsonrpc {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono;

// Records the calls that reach it and answers what the test set up.
class FakeManager : public vm::VirtualMachineManager {
 public:
  std::vector<std::string> calls;
  // Plays the manager's table of VMs: ListVMs and GetVMInfo answer from it, and startVM takes the
  // VM's state from it.
  std::vector<types::VMInstanceInfo> vms;
  bool existing_on_disk = false;
  // When set, CreateVM fails with this error after noting the call.
  std::optional<base::Error> create_error;
  // A call whose text starts with this string throws instead of being recorded; an empty string
  // turns this off.
  std::string throw_on;

  // rfind with position 0 can match only at the start, so it serves as a prefix test: "StartVM"
  // catches "StartVM vm1". The throw comes before the push, so a crashed call leaves no entry in
  // calls.
  void Note(std::string call) {
    if (!throw_on.empty() && call.rfind(throw_on, 0) == 0) {
      throw std::runtime_error("boom");
    }
    calls.push_back(std::move(call));
  }

  base::Result<std::string> CreateVM(
      int64_t cpu, uint64_t mem, uint64_t disk, int64_t timeout,
      std::string name, std::string bundle,
      std::optional<types::VMPortRange> ports) override {
    Note(fmt::format(
        "CreateVM {} {} {} {} {} {} {}", cpu, mem, disk, timeout, name, bundle,
        ports ? fmt::format("{}-{}", ports->Min, ports->Max) : "none"));
    if (create_error) return base::Fail(*create_error);
    // Mirrors the default name that the startVM handler assumes for a VM created without one.
    return name.empty() ? "kestov-vm" : name;
  }
  base::Result<std::string> ResumeVM(std::string id,
                                     std::string bundle) override {
    Note("ResumeVM " + id + " " + bundle);
    return id;
  }
  bool HasExistingVM(const std::string& id, const std::string&) override {
    Note("HasExistingVM " + id);
    return existing_on_disk;
  }
  base::Status UpdateAllowedPorts(const std::string& id, uint16_t min,
                                  uint16_t max) override {
    Note(fmt::format("UpdateAllowedPorts {} {} {}", id, min, max));
    // Fails on purpose: startVM must still answer success for a running VM, which shows that it
    // ignores this result.
    return base::Fail("ignored failure");
  }
  base::Status StartVM(const std::string& id) override {
    Note("StartVM " + id);
    return base::Ok();
  }
  base::Status StopVM(const std::string& id) override {
    Note("StopVM " + id);
    // The wrapping hides the VMManagerError inside another error, which is what the error mapping
    // test needs. The message also shows that a request got past the parameter checks and reached
    // the manager.
    return base::Fail(base::Wrap(types::NewVMNotRunningError(id), "stop"));
  }
  // Not recorded, so the state look-ups made by startVM do not appear among the expected calls.
  std::vector<types::VMInstanceInfo> ListVMs() override { return vms; }
  base::Result<types::VMInstanceInfo> GetVMInfo(
      const std::string& id) override {
    for (const auto& v : vms) {
      if (v.ID == id) return v;
    }
    return base::Fail(types::NewVMNotFoundError(id));
  }
  base::Status KillProcess(const std::string& id, uint32_t pid,
                           const std::string& sig) override {
    Note(fmt::format("KillProcess {} {} {}", id, pid, sig));
    return base::Ok();
  }
  base::Status KillProcessLegacy(const std::string& id, const std::string& pid,
                                 const std::string& sig) override {
    Note(fmt::format("KillProcessLegacy {} {} {}", id, pid, sig));
    return base::Ok();
  }
  base::Status MountDirectory(
      const std::string& id, uint32_t pid, const std::string& home,
      const std::vector<types::MountPathItem>& items) override {
    Note(
        fmt::format("MountDirectory {} {} {} {}", id, pid, home, items.size()));
    return base::Ok();
  }
  base::Status MountDirectoryLegacy(const std::string& id,
                                    const std::string& host,
                                    const std::string& guest,
                                    bool ro) override {
    Note(fmt::format("MountDirectoryLegacy {} {} {} {}", id, host, guest, ro));
    return base::Ok();
  }
  base::Result<types::ExecutionResult> ExecuteInVM(
      const std::string& id, const std::string& code, const std::string& lang,
      const std::string& cwd,
      const std::optional<std::map<std::string, std::string>>& env,
      const std::vector<std::string>& args) override {
    // 99 stands for an absent environment, so it can be told apart from an empty map, which would
    // show as 0.
    Note(fmt::format("ExecuteInVM {} {} [{}] [{}] env={} args={}", id, code,
                     lang, cwd, env ? env->size() : 99, args.size()));
    return types::ExecutionResult{true, "", "", 7};
  }
};

class MethodsTest : public ::testing::Test {
 protected:
  // The test keeps its own reference to the manager it hands to the server, so it can change the
  // fake's answers and read its calls between requests.
  MethodsTest() : manager_(std::make_shared<FakeManager>()) {
    server_ = NewServer("/tmp/unused", {WithVMManager(manager_),
                                        WithLogFile("/var/log/m.log")});
  }
  std::string Call(std::string_view line) {
    return server_->processMessage(line);
  }

  std::shared_ptr<FakeManager> manager_;
  std::unique_ptr<Server> server_;
};

// Builds the expected error reply. Doubled braces are fmt's escape for a literal brace. The
// message goes in without JSON escaping, so it must not contain quotes or backslashes, and data is
// inserted as raw JSON inside the error object.
std::string Err(int code, std::string_view message, std::string_view id = "1",
                std::string_view data = "") {
  std::string out = fmt::format(
      R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}")", code, message);
  if (!data.empty()) out += fmt::format(R"(,"data":{})", data);
  return out + fmt::format(R"(}},"id":"{}"}})", id);
}

TEST_F(MethodsTest, EnvelopeDecoding) {
  // Member names match without regard to case; the later of two wins.
  EXPECT_EQ(
      Call(
          R"({"JSONRPC":"2.0","Method":"nope","method":"getVersion","ID":"a"})"),
      R"({"jsonrpc":"2.0","result":{"bootstrapContractVersion":1,"isElevated":)" +
          std::string(::geteuid() == 0 ? "true" : "false") +
          R"(,"logFile":"/var/log/m.log","pipePath":"/tmp/unused","protocolVersion":2},"id":"a"})");
  // An unknown method is answered with -32603, the same code as other internal errors.
  EXPECT_EQ(Call(R"({"method":"fooBar","id":"9"})"),
            Err(-32603, "Internal error: Method not found: fooBar", "9"));
  // The version "1.0" and null params are both let through; the request fails only because it
  // names no method. A missing id is echoed as an empty string.
  EXPECT_EQ(Call(R"({"jsonrpc":"1.0","params":null})"),
            Err(-32603, "Internal error: Method not found: ", ""));
  // The inputs cover a numeric id, a top level or params that is not an object, a method that is
  // not a string, trailing data after the object, and cut-off input. The reply carries an empty id
  // even for {"id":"1"} {}, where an id could have been read.
  for (const char* bad : {"\r", R"({"id":7,"method":"getVersion"})", "[1]",
                          R"({"method":"getVersion","params":[1]})",
                          R"({"method":5})", "null", R"({"id":"1"} {})", "{"}) {
    std::string got = Call(bad);
    EXPECT_THAT(
        got,
        ::testing::StartsWith(
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )"))
        << bad;
    EXPECT_THAT(got, ::testing::EndsWith(R"("id":""})")) << bad;
  }
}

TEST_F(MethodsTest, ErrorMapping) {
  // A plain error, and one that only wraps a VMManagerError, are -32000.
  EXPECT_EQ(Call(R"({"method":"stopVM","params":{"vmId":"vm1"},"id":"1"})"),
            Err(-32000, "stop: VM not running: vm1"));
  // The VM is listed as stopped, so startVM goes straight to StartVM, where the fake throws. The
  // exception has to come back as an error reply instead of ending the process.
  manager_->throw_on = "StartVM";
  manager_->vms = {{"vm1", types::kVMStateStopped, {}, {}, {}, ""}};
  EXPECT_EQ(
      Call(
          R"({"method":"startVM","params":{"vmId":"vm1","bundlePath":"/b"},"id":"1"})"),
      Err(-32000, "internal panic: boom"));
  // The server goes on after a handler crash.
  EXPECT_THAT(Call(R"({"method":"listVMs","id":"2"})"),
              ::testing::HasSubstr(R"("result":{"vms":[)"));
}

TEST_F(MethodsTest, CreateVMReturnsTheExistingId) {
  // The error's detail, "box", is what the reply returns as vmId.
  manager_->create_error = types::NewVMAlreadyExistsError("box");
  EXPECT_EQ(
      Call(R"({"method":"createVM","params":{"name":"box","bundlePath":"/b",
      "cpuCount":0,"memorySize":0,"allowedPortRange":{"min":9000,"max":8000}},"id":"1"})"),
      R"({"jsonrpc":"2.0","result":{"vmId":"box"},"id":"1"})");
  // cpuCount 0 reaches the manager; memorySize 0 means the default; a
  // reversed range is dropped.
  EXPECT_THAT(
      manager_->calls,
      ElementsAre("CreateVM 0 1073741824 10737418240 30000 box /b none"));
  // Another kind of manager error is not turned into a success and keeps its own code and message.
  manager_->create_error = types::NewInternalError("disk");
  EXPECT_EQ(
      Call(R"({"method":"createVM","params":{"bundlePath":"/b"},"id":"1"})"),
      Err(-32603, "Internal error: disk"));
}

// Runs one request against different starting states. The replies are identical, so the recorded
// calls are what tells the paths apart. In the creation case the double space before /b is the
// empty name, and 2 CPUs, 1073741824 bytes of memory (2^30), 10737418240 bytes of disk (10 * 2^30)
// and 30000 are the defaults for values the request leaves out.
TEST_F(MethodsTest, StartVMFollowsTheVMState) {
  const std::string req =
      R"({"method":"startVM","params":{"vmId":"vm1","bundlePath":"/b","allowedPortRange":{"min":8000,"max":8100}},"id":"1"})";
  const std::string ok =
      R"({"jsonrpc":"2.0","result":{"success":true,"vmId":"vm1"},"id":"1"})";
  struct Case {
    std::string state;  // "" for no such VM in the table
    bool on_disk;
    std::vector<std::string> calls;
  } cases[] = {
      {"running", false, {"UpdateAllowedPorts vm1 8000 8100"}},
      {"stopped", false, {"StartVM vm1"}},
      {"error", false, {"StartVM vm1"}},
      {"", true, {"HasExistingVM vm1", "ResumeVM vm1 /b", "StartVM vm1"}},
      {"",
       false,
       {"HasExistingVM vm1",
        "CreateVM 2 1073741824 10737418240 30000  /b 8000-8100",
        "StartVM vm1"}},
  };
  for (const auto& c : cases) {
    // The fixture is shared by the cases, so the calls and VMs of the previous one are cleared
    // first.
    manager_->calls.clear();
    manager_->vms.clear();
    if (!c.state.empty()) manager_->vms = {{"vm1", c.state, {}, {}, {}, ""}};
    manager_->existing_on_disk = c.on_disk;
    EXPECT_EQ(Call(req), ok) << c.state;
    EXPECT_EQ(manager_->calls, c.calls) << c.state;
  }
  // "stopping" is neither startable nor running, so the request is refused. The error data tells
  // the client that it may fall back, and why.
  manager_->vms = {{"vm1", "stopping", {}, {}, {}, ""}};
  EXPECT_EQ(
      Call(req),
      Err(-32603, "Internal error: VM is in stopping state, cannot start", "1",
          R"({"fallback":true,"fallbackReason":"vm_state_corrupt"})"));
  // bundlePath is required whatever the state.
  manager_->vms = {{"vm1", "running", {}, {}, {}, ""}};
  EXPECT_EQ(
      Call(R"({"method":"startVM","params":{"vmId":"vm1"},"id":"1"})"),
      Err(-32602,
          "Invalid configuration: Missing required parameter: bundlePath"));
}

TEST_F(MethodsTest, ProcessAndMountVariants) {
  // The pid is read as a number or not at all. 0 and "12" do not count as a pid, so without
  // processId the request fails, and with it the legacy call is made. 5.9 is cut to 5, and an
  // empty signal is passed on empty, not replaced by SIGTERM.
  struct Case {
    std::string params;
    std::string answer;  // "" for success
    std::string call;    // "" for none
  } cases[] = {
      {R"("pid":0)", "Missing required parameter: pid or processId", ""},
      {R"("pid":"12")", "Missing required parameter: pid or processId", ""},
      {R"("pid":"12","processId":"12")", "",
       "KillProcessLegacy vm1 12 SIGTERM"},
      {R"("pid":5.9,"signal":"")", "", "KillProcess vm1 5 "},
  };
  for (const auto& c : cases) {
    manager_->calls.clear();
    std::string got =
        Call(R"({"method":"killProcess","params":{"vmId":"vm1",)" + c.params +
             R"(},"id":"1"})");
    if (c.answer.empty()) {
      EXPECT_EQ(got, R"({"jsonrpc":"2.0","result":{"success":true},"id":"1"})");
      // ElementsAre with one entry also proves that the other kill variant was not called as well.
      EXPECT_THAT(manager_->calls, ElementsAre(c.call));
    } else {
      EXPECT_EQ(got, Err(-32602, "Invalid configuration: " + c.answer))
          << c.params;
      // A refused request must not have touched the manager.
      EXPECT_TRUE(manager_->calls.empty());
    }
  }
  // With a positive pid the homeDir form applies, and an empty homeDir counts as missing.
  EXPECT_EQ(
      Call(
          R"({"method":"mountDirectory","params":{"vmId":"vm1","pid":5,"homeDir":""},"id":"1"})"),
      Err(-32602,
          "Invalid configuration: Missing required parameter: homeDir"));
  // pid 0 selects the other form, so the error names hostPath.
  EXPECT_EQ(
      Call(
          R"({"method":"mountDirectory","params":{"vmId":"vm1","pid":0},"id":"1"})"),
      Err(-32602,
          "Invalid configuration: Missing required parameter: hostPath"));
  manager_->calls.clear();
  Call(
      R"({"method":"mountDirectory","params":{"vmId":"vm1","pid":5,"homeDir":"/h","mountPaths":["/a"]},"id":"1"})");
  // "yes" is not a boolean, so readOnly falls back to false. The doubled backslash is JSON's
  // escape for a single one, which is also what the C++ literal in the expected call holds.
  Call(
      R"({"method":"mountDirectory","params":{"vmId":"vm1","hostPath":"C:\\x","guestPath":"/x","readOnly":"yes"},"id":"1"})");
  Call(
      R"({"method":"unmountDirectory","params":{"vmId":"vm1","sessionId":"s","workingDir":""},"id":"1"})");
  Call(
      R"({"method":"executeInVM","params":{"vmId":"vm1","code":"1","language":"","env":{"A":"1","B":2}},"id":"1"})");
  // The only variable has a number as its value and is dropped, leaving no environment at all,
  // hence env=99 below. The number in args is dropped too, leaving one argument. The missing
  // language becomes javascript, while the empty one in the request before stays empty.
  EXPECT_EQ(
      Call(
          R"({"method":"executeInVM","params":{"vmId":"vm1","code":"x","env":{"B":2},"args":["a",1]},"id":"1"})"),
      R"({"jsonrpc":"2.0","result":{"duration":7,"error":"","output":"","success":true},"id":"1"})");
  EXPECT_THAT(manager_->calls,
              ElementsAre("MountDirectory vm1 5 /h 1",
                          "MountDirectoryLegacy vm1 C:\\x /x false",
                          "ExecuteInVM vm1 1 [] [] env=1 args=0",
                          "ExecuteInVM vm1 x [javascript] [] env=99 args=1"));
}

TEST_F(MethodsTest, IdsAreCheckedBeforeAnyOperation) {
  // One leading letter or digit plus up to 62 further characters allows ids of 1 to 63 characters.
  const std::string rule = "must match ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,62}$";
  // The bad values are a path with dots and a slash, a leading dash, a space and a backslash. They
  // are spread over vmId, the snapshot name and the VM name, so that each of these parameters is
  // shown to be checked.
  for (
      const char* req :
      {R"({"method":"stopVM","params":{"vmId":"../etc"},"id":"1"})",
       R"({"method":"getVMState","params":{"vmId":"-x"},"id":"1"})",
       R"({"method":"createSnapshot","params":{"vmId":"vm1","name":"a b"},"id":"1"})",
       R"({"method":"createVM","params":{"name":"a\\b","bundlePath":"/b"},"id":"1"})"}) {
    EXPECT_THAT(
        Call(req),
        ::testing::HasSubstr(
            R"("code":-32602,"message":"Invalid configuration: Parameter )"))
        << req;
    EXPECT_THAT(Call(req), ::testing::HasSubstr(rule)) << req;
  }
  // The requests were sent twice each, and still none of them reached a recorded operation.
  EXPECT_TRUE(manager_->calls.empty());
  // 63 characters is the longest valid id: the error comes from the fake's StopVM, so the check
  // let it through. One more "a" makes 64 and is refused by the rule.
  std::string long_id(63, 'a');
  EXPECT_EQ(Call(R"({"method":"stopVM","params":{"vmId":")" + long_id +
                 R"("},"id":"1"})"),
            Err(-32000, "stop: VM not running: " + long_id));
  EXPECT_THAT(Call(R"({"method":"stopVM","params":{"vmId":"a)" + long_id +
                   R"("},"id":"1"})"),
              ::testing::HasSubstr(rule));
}

TEST_F(MethodsTest, ResultObjects) {
  // 08:30:15.250 UTC. With an offset of 2 * 3600 seconds it prints as 10:30:15+02:00, and with
  // offset 0 as 08:30:15Z; the 250 ms are dropped in both.
  auto at = sys_days(2025y / June / 1) + 8h + 30min + 15s + 250ms;
  manager_->vms = {{"vm1",
                    "running",
                    {2, 1024, 2048, 30000, ""},
                    base::ZonedTime{at, 2 * 3600},
                    {},
                    ""}};
  EXPECT_EQ(
      Call(R"({"method":"getVMInfo","params":{"vmId":"vm1"},"id":"1"})"),
      R"({"jsonrpc":"2.0","result":{"config":{"cpuCount":2,"diskSize":2048,"executionTimeout":30000,"memorySize":1024,"name":""},"createdAt":"2025-06-01T10:30:15+02:00","id":"vm1","mounts":[],"state":"running"},"id":"1"})");
  // The snapshot is formatted directly, without a request, because the fake has no snapshots to
  // return.
  EXPECT_EQ(
      makeSnapshotDict({"s1", "snap", base::ZonedTime{at, 0}, ""}).dump(),
      R"({"createdAt":"2025-06-01T08:30:15Z","description":"","id":"s1","name":"snap"})");
  // With no VMs the reply must hold an empty array, not null or a missing member.
  manager_->vms.clear();
  EXPECT_EQ(Call(R"({"method":"listVMs","id":"1"})"),
            R"({"jsonrpc":"2.0","result":{"vms":[]},"id":"1"})");

  // An empty pipe path selects the default pipe name, and an empty log file name leaves logFile
  // out of the reply. The backslashes of the pipe name appear doubled because JSON escapes them.
  auto bare = NewServer("", {WithVMManager(manager_), WithLogFile("")});
  EXPECT_EQ(bare->processMessage(R"({"method":"getVersion","id":"1"})")
                .find("logFile"),
            std::string::npos);
  EXPECT_THAT(bare->processMessage(R"({"method":"getVersion","id":"1"})"),
              ::testing::HasSubstr(R"("pipePath":"\\\\.\\pipe\\vm-manager")"));
}

TEST(ParamsTest, Readers) {
  // "big" and "max" sit on either side of the length limit: 65536 bytes is accepted and 65537 is
  // refused. The mountPaths list mixes valid entries with ones that must be skipped.
  auto p = *base::ParseOrderedJson(R"({
    "s": "x", "n": 5, "empty": "", "nul": null,
    "big": ")" + std::string(65537, 'a') +
                                   R"(",
    "max": ")" + std::string(65536, 'a') +
                                   R"(",
    "mountPaths": ["/a", {"path": "/b", "perm": "rwd", "share_path": "/s"},
                   {"path": ""}, 7, {"path": "/c", "perm": "", "sharePath": "/t",
                   "share_path": "/u"}]})");
  EXPECT_EQ(*parseString(&p, "s"), "x");
  // A present but empty string is a valid value for parseString; only a missing key or a wrong
  // type is an error.
  EXPECT_EQ(*parseString(&p, "empty"), "");
  EXPECT_EQ(parseString(&p, "max")->size(), 65536u);
  struct Case {
    // Null stands for a request without a params object, which has its own message, distinct from
    // that for a single missing key.
    const Params* params;
    const char* key;
    const char* error;
  } cases[] = {
      {nullptr, "s", "Invalid configuration: Missing required parameters"},
      {&p, "gone", "Invalid configuration: Missing required parameter: gone"},
      {&p, "n", "Invalid configuration: Parameter n must be a string"},
      {&p, "nul", "Invalid configuration: Parameter nul must be a string"},
      {&p, "big",
       "Invalid configuration: Parameter big exceeds maximum length of 65536 "
       "bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseString(c.params, c.key).error().message(), c.error) << c.key;
  }
  // The optional reader treats a value of the wrong type like a missing one, where parseString
  // reports an error.
  EXPECT_EQ(parseOptionalString(&p, "n"), std::nullopt);
  EXPECT_EQ(parseOptionalString(nullptr, "s"), std::nullopt);

  // Five entries give three items. A plain string gets the permission "rw", as does an empty perm.
  // The object with an empty path and the number 7 are skipped without an error. Where both
  // spellings are present, sharePath wins over share_path, so the last item has /t.
  std::vector<types::MountPathItem> want = {
      {"/a", "rw", ""}, {"/b", "rwd", "/s"}, {"/c", "rw", "/t"}};
  EXPECT_EQ(parseMountPathItems(&p, "mountPaths"), want);
  // A value that is not a list gives no items and no error.
  EXPECT_TRUE(parseMountPathItems(&p, "s").empty());
}

// A range that cannot be used is dropped silently, as if the request had not given one: reversed
// ends, a number in quotes, a missing end, or a list in place of the object.
TEST(ParamsTest, PortRanges) {
  struct Case {
    const char* json;
    // The ends are cut to whole numbers before they are compared, so 8000.7 to 8000.2 is accepted
    // as 8000 to 8000. Keeping 16 bits turns 65537 into 65537 - 65536 = 1 and -1 into 65535.
    std::optional<types::VMPortRange> want;
  } cases[] = {
      {R"({"allowedPortRange":{"min":8000,"max":9000}})",
       types::VMPortRange{8000, 9000}},
      {R"({"allowedPortRange":{"min":8000.7,"max":8000.2}})",
       types::VMPortRange{8000, 8000}},
      {R"({"allowedPortRange":{"min":9000,"max":8000}})", std::nullopt},
      {R"({"allowedPortRange":{"min":"8000","max":9000}})", std::nullopt},
      {R"({"allowedPortRange":{"min":8000}})", std::nullopt},
      {R"({"allowedPortRange":[8000,9000]})", std::nullopt},
      // Only the low 16 bits are kept.
      {R"({"allowedPortRange":{"min":65537,"max":65538}})",
       types::VMPortRange{1, 2}},
      {R"({"allowedPortRange":{"min":-1,"max":-1}})",
       types::VMPortRange{65535, 65535}},
  };
  for (const auto& c : cases) {
    auto p = *base::ParseOrderedJson(c.json);
    EXPECT_EQ(parsePortRange(&p), c.want) << c.json;
  }
}

}  // namespace
}  // namespace corbith::internal::jsonrpc
