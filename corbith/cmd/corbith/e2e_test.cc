// Runs the built corbith program and talks to it over its control pipe with
// socat, as an outside client would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/net/socket.h"
#include "corbith/internal/descriptors/budget.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/echo/echo_server.h"
#include "testing/guest/guest_daemon.h"
#include "testing/main/eventually.h"
#include "testing/ninep_client/ninep_client.h"
#include "testing/pipe_client/pipe_client.h"
#include "testing/process/process.h"
#include "testing/process/two_way.h"

namespace corbith::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::PipeClient;
using testing_support::Process;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

class CorbithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-e2e");
    pipe_ = (dir_ / "vm-manager.sock").string();
    log_ = (dir_ / "logs" / "manager.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The program under a clean logging environment plus `env` ("K=V").
  std::vector<std::string> Command(std::vector<std::string> args,
                                   std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "VM_LOG_DIR",
                                     "-u",
                                     "VM_MANAGER_LOG_FILE",
                                     "-u",
                                     "VM_MANAGER_LOG_LEVEL",
                                     "-u",
                                     "PIPE_PATH"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back((testing_support::BinDir() / "corbith").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::vector<std::string> ServeArgs(const std::string& pipe,
                                     const std::string& log) {
    return {"--serve",
            "--task-path=\\Kestov\\",
            "--task-name=Corbith",
            "--pipe-path",
            pipe,
            "--log-file=" + log,
            "--bootstrap-contract-version=3",
            "--manager-protocol-version=2"};
  }

  std::unique_ptr<Process> StartServe(std::vector<std::string> env = {}) {
    auto p = std::make_unique<Process>(
        Command(ServeArgs(pipe_, log_), env), dir_,
        dir_ / fs::path("out-" + std::to_string(runs_++)));
    EXPECT_TRUE(testing_support::WaitForSocket(pipe_, std::chrono::seconds(20)))
        << p->Stderr();
    return p;
  }

  // Sends `input` through socat in one write and returns what came back.
  std::string Socat(const std::string& input, const std::string& prefix = "") {
    fs::path in = dir_ / "socat.in";
    std::ofstream(in, std::ios::binary) << input;
    std::string cmd = prefix + "socat -t 5 - UNIX-CONNECT:" + pipe_ + " < " +
                      in.string() + " 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      out.append(buf, n);
    ::pclose(f);
    return out;
  }

  // A bundle whose 1 MiB raw disk has just enough of a GPT header to count
  // as whole (signature and backup header LBA); it has no kernel, so the VM
  // boots by UEFI. Also makes the simulation's folder.
  fs::path MakeBundle() {
    fs::path bundle = dir_ / "bundle";
    fs::create_directories(bundle);
    fs::create_directories(dir_ / "sim");
    std::string disk(1 << 20, '\0');
    disk.replace(512, 8, "EFI PART");
    disk[512 + 32] = char(0xFF);  // backup LBA 2047, little-endian
    disk[512 + 33] = char(0x07);
    std::ofstream(bundle / "base-cloud.img", std::ios::binary) << disk;
    std::ofstream(bundle / "seed.iso") << std::string(4096, 's');
    return bundle;
  }

  fs::path dir_;
  std::string pipe_;
  std::string log_;
  int runs_ = 0;
};

TEST_F(CorbithTest, ContractFaultsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  } cases[] = {
      {{},
       "invalid release contract: serve mode requires explicit CLI flags: "
       "[--serve --task-path --task-name --pipe-path --log-file "
       "--bootstrap-contract-version --manager-protocol-version]\n"},
      {{"--helper", "--precheck"},
       "parse contract: exactly one mode may be specified\n"},
      {{"--serve", "false"}, "parse contract: unexpected arguments: [false]\n"},
      {{"--serve", "stray", "two"},
       "parse contract: unexpected arguments: [stray two]\n"},
      {{"--query-task", "--task-path=x", "--task-name=y", "--pipe-path=z",
        "--log-file=", "--bootstrap-contract-version=1",
        "--manager-protocol-version=2"},
       "invalid release contract: query-task mode requires a non-empty "
       "--log-file\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    Process p(Command(c.args), dir_,
              dir_ / ("contract-" + std::to_string(i++)));
    EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 2);
    EXPECT_EQ(p.Stderr(), c.stderr_text);
  }
  EXPECT_FALSE(fs::exists(dir_ / "logs"));

  // Asking for the options is no contract fault.
  Process help(Command({"-h"}), dir_, dir_ / "help");
  EXPECT_EQ(help.Wait(std::chrono::seconds(20)), 0);
  EXPECT_THAT(help.Stderr(), ::testing::StartsWith("Usage of corbith:\n"));
  EXPECT_THAT(help.Stderr(), HasSubstr("  -pipe-path string\n"));
  EXPECT_EQ(help.Stdout(), "");
}

TEST_F(CorbithTest, ServesThePipeUntilTerminated) {
  auto p = StartServe();
  struct stat st {};
  ASSERT_EQ(::stat(pipe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Standard error now writes into the log.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p->pid()) + "/fd/2"),
            fs::path(log_));

  std::string version =
      std::string(
          R"({"jsonrpc":"2.0","result":{"bootstrapContractVersion":3,"isElevated":)") +
      (::geteuid() == 0 ? "true" : "false") + R"(,"logFile":")" + log_ +
      R"(","pipePath":")" + pipe_ + R"(","protocolVersion":2},"id":"1"})";
  // Two requests in one write, a bare carriage return, an id that is not a
  // text, an unknown method and a request without an id.
  std::string out = Socat(
      "{\"jsonrpc\":\"2.0\",\"method\":\"getVersion\",\"id\":\"1\"}\n"
      "{\"method\":\"listVMs\",\"id\":\"2\"}\n"
      "\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"getVersion\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"fooBar\",\"id\":\"3\"}\n"
      "{\"method\":\"getVersion\"}\n");
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], version);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","result":{"vms":[]},"id":"2"})");
  EXPECT_THAT(
      lines[2],
      ::testing::StartsWith(
          R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(R"(},"id":""})"));
  EXPECT_THAT(
      lines[3],
      ::testing::StartsWith(
          R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )"));
  EXPECT_THAT(lines[3], ::testing::EndsWith(R"(},"id":""})"));
  EXPECT_EQ(
      lines[4],
      R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: Method not found: fooBar"},"id":"3"})");
  EXPECT_THAT(lines[5], ::testing::EndsWith(R"(,"id":""})"));
  EXPECT_THAT(lines[5], HasSubstr(R"("result":{"bootstrapContractVersion":3)"));

  // A second manager on the same pipe ends with 1 and leaves this one be.
  std::string log2 = (dir_ / "second.log").string();
  Process second(Command(ServeArgs(pipe_, log2)), dir_, dir_ / "second");
  EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 1);
  EXPECT_THAT(
      Slurp(log2),
      HasSubstr("[ERROR] [Main] Server error: Internal error: failed to "
                "create Named Pipe listener: "));
  // The starter learns the reason without the log.
  EXPECT_THAT(second.Stderr(),
              ::testing::StartsWith("Server error: Internal error: failed to "
                                    "create Named Pipe listener: "));
  EXPECT_EQ(Lines(second.Stderr()).size(), 1u) << second.Stderr();
  EXPECT_EQ(Lines(Socat("{\"method\":\"getVersion\",\"id\":\"1\"}\n")),
            std::vector<std::string>{version});

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 0);
  auto log = Lines(Slurp(log_));
  std::vector<std::string> messages;
  for (const auto& l : log) {
    // "<time> [INFO ] [Main] message"
    ASSERT_GE(l.size(), 28u) << l;
    EXPECT_EQ(l[19], 'Z') << l;
    messages.push_back(l.substr(21));
  }
  ASSERT_GE(messages.size(), 8u);
  EXPECT_EQ(messages[0], "[INFO ] [Main] " + std::string(64, '='));
  EXPECT_THAT(messages[1],
              ::testing::MatchesRegex(
                  R"(\[INFO \] \[Main\]   Corbith starting  PID=[0-9]+)"));
  EXPECT_THAT(
      messages[2],
      ::testing::MatchesRegex(
          R"(\[INFO \] \[Main\]   Time: [0-9-]+T[0-9:]+(Z|[+-][0-9:]+))"));
  EXPECT_EQ(messages[3], "[INFO ] [Main]   Mode: serve");
  EXPECT_EQ(messages[4], "[INFO ] [Main] " + std::string(64, '='));
  EXPECT_EQ(messages[5],
            "[INFO ] [Main] ---- System Info "
            "----------------------------------------------");
  std::string text = Slurp(log_);
  EXPECT_THAT(text, HasSubstr("[INFO ] [Main]   NumCPU      : "));
  EXPECT_THAT(text, HasSubstr("[INFO ] [Main] " + std::string(63, '-') + "\n"));
  EXPECT_THAT(
      text,
      HasSubstr("[INFO ] [JSONRPCServer] JSON-RPC Server started at " + pipe_));
  EXPECT_THAT(text, HasSubstr("[INFO ] [Main] Corbith started on " + pipe_));
  EXPECT_THAT(
      text,
      HasSubstr("[INFO ] [JSONRPCServer] Received request: getVersion\n"));
  EXPECT_THAT(
      text,
      HasSubstr("[INFO ] [JSONRPCServer] dispatch fooBar failed: code=-32603 "
                "data=map[] err=Internal error: Method not found: fooBar\n"));
  EXPECT_THAT(text, HasSubstr("[INFO ] [Main] Shutting down...\n"));
  EXPECT_THAT(text,
              HasSubstr("[INFO ] [JSONRPCServer] JSON-RPC Server stopped\n"));
  EXPECT_FALSE(fs::exists(pipe_));
  EXPECT_FALSE(fs::exists(pipe_ + ".lock"));  // a clean exit leaves neither
}

TEST_F(CorbithTest, ParameterErrorsOfEveryMethod) {
  auto p = StartServe();
  const std::string big(65537, 'v');
  struct Case {
    std::string method;
    std::string params;  // the "params" member's JSON text, or "" for none
    std::string answer;  // the error message, or the result after "result":
    int code = -32602;
  } cases[] = {
      {"createVM", "{}",
       "Invalid configuration: Missing required parameter: bundlePath"},
      {"startVM", "", "Invalid configuration: Missing required parameters"},
      {"startVM", R"({"vmId":"vm1"})",
       "Invalid configuration: Missing required parameter: bundlePath"},
      {"stopVM", R"({"vmId":5})",
       "Invalid configuration: Parameter vmId must be a string"},
      {"stopVM", R"({"vmId":")" + big + R"("})",
       "Invalid configuration: Parameter vmId exceeds maximum length of 65536 "
       "bytes"},
      {"destroyVM", R"({"vmId":"a/b"})",
       "Invalid configuration: Parameter vmId must match "
       "^[a-zA-Z0-9][a-zA-Z0-9_-]{0,62}$"},
      {"resetVM", "{}",
       "Invalid configuration: Missing required parameter: bundlePath"},
      {"spawnProcess", R"({"vmId":"vm1"})",
       "Invalid configuration: Missing required parameter: path"},
      {"spawnProcess", R"({"vmId":"vm1","path":"/bin/sh"})",
       "Invalid configuration: Missing required parameter: sessionId"},
      {"spawnProcess", R"({"vmId":"vm1","path":"/bin/sh","sessionId":"s"})",
       "Invalid configuration: Missing required parameter: homeDir"},
      {"executeInVM", R"({"vmId":"vm1"})",
       "Invalid configuration: Missing required parameter: code"},
      {"killProcess", R"({"vmId":"vm1","pid":0})",
       "Invalid configuration: Missing required parameter: pid or processId"},
      {"mountDirectory", R"({"vmId":"vm1","pid":5,"homeDir":""})",
       "Invalid configuration: Missing required parameter: homeDir"},
      {"mountDirectory", R"({"vmId":"vm1","hostPath":"/h"})",
       "Invalid configuration: Missing required parameter: guestPath"},
      {"unmountDirectory", R"({"vmId":"vm1"})",
       "Invalid configuration: Missing required parameter: guestPath"},
      {"getVMState", "{}",
       "Invalid configuration: Missing required parameter: vmId"},
      {"getVMInfo", R"({"vmId":null})",
       "Invalid configuration: Parameter vmId must be a string"},
      {"listVMs", "", R"({"vms":[]})", 0},
      {"createSnapshot", R"({"vmId":"vm1"})",
       "Invalid configuration: Missing required parameter: name"},
      {"restoreSnapshot", R"({"vmId":"vm1","name":".."})",
       "Invalid configuration: Parameter name must match "
       "^[a-zA-Z0-9][a-zA-Z0-9_-]{0,62}$"},
      {"deleteSnapshot", R"({"vmId":"vm1"})",
       "Invalid configuration: Missing required parameter: name"},
      {"listSnapshots", "{}",
       "Invalid configuration: Missing required parameter: vmId"},
      // Checks passed: the operations answer for themselves.
      {"getVMState", R"({"vmId":"vm1"})", "VM not found: vm1", -32001},
      {"stopVM", R"({"vmId":"vm1"})", "VM not found: vm1", -32001},
      {"createVM", R"({"bundlePath":"/b","executionTimeout":0})",
       "Invalid configuration: Execution timeout must be greater than 0"},
  };
  std::string input;
  std::vector<std::string> want;
  int id = 0;
  for (const auto& c : cases) {
    std::string sid = std::to_string(++id);
    input += R"({"jsonrpc":"2.0","method":")" + c.method + "\"" +
             (c.params.empty() ? "" : R"(,"params":)" + c.params) +
             R"(,"id":")" + sid + "\"}\n";
    want.push_back(c.code == 0
                       ? R"({"jsonrpc":"2.0","result":)" + c.answer +
                             R"(,"id":")" + sid + "\"}"
                       : R"({"jsonrpc":"2.0","error":{"code":)" +
                             std::to_string(c.code) + R"(,"message":")" +
                             c.answer + R"("},"id":")" + sid + "\"}");
  }
  auto got = Lines(Socat(input));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i])
        << cases[i].method << " " << cases[i].params.substr(0, 80);
  }
}

TEST_F(CorbithTest, RefusedPeersOversizedLinesAndBrokenClients) {
  // At warn level a request writes no line.
  auto p = StartServe({"VM_MANAGER_LOG_LEVEL=warn"});
  EXPECT_THAT(Socat("{\"method\":\"getVersion\",\"id\":\"1\"}\n"),
              HasSubstr(R"("id":"1")"));

  // A client that leaves in the middle of a line gets nothing back.
  {
    PipeClient c;
    ASSERT_TRUE(c.Connect(pipe_));
    ASSERT_TRUE(c.Send(R"({"method":"getVer)"));
    c.CloseWrite();
    EXPECT_EQ(c.ReadLine(), std::nullopt);
  }
  // A line over 16 MiB closes that connection only.
  {
    PipeClient c;
    ASSERT_TRUE(c.Connect(pipe_));
    std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 17 && c.Send(chunk); ++i) {
    }
    EXPECT_EQ(c.ReadLine(), std::nullopt);
  }
  if (::geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0) {
    // Even with the socket opened up, a peer of another user is refused.
    ::chmod(dir_.c_str(), 0755);
    ::chmod(pipe_.c_str(), 0666);
    EXPECT_EQ(Socat("{\"method\":\"getVersion\",\"id\":\"1\"}\n",
                    "setpriv --reuid=65534 --regid=65534 --clear-groups "),
              "");
  }
  EXPECT_THAT(Socat("{\"method\":\"getVersion\",\"id\":\"2\"}\n"),
              HasSubstr(R"("id":"2")"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 0);

  std::string text = Slurp(log_);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[INFO ]")));
  EXPECT_THAT(
      text,
      HasSubstr("[WARN ] [JSONRPCServer] Request line exceeds 16777216 bytes, "
                "closing connection\n"));
  if (::geteuid() == 0) {
    EXPECT_THAT(
        text,
        HasSubstr("[WARN ] [JSONRPCServer] Refused client with uid 65534"));
  }
}

// With no thread to spare for one more pipe client (its pids cgroup at the
// limit), that client is refused and the manager serves on; the refusals
// get a log line a while.
TEST_F(CorbithTest, AClientWithoutAThreadIsRefusedAndTheOthersServed) {
  testing_support::cgroup::PidsGroup group;
  if (!group.ok()) GTEST_SKIP() << "no pids cgroup here: " << group.why();
  auto p = StartServe();
  ASSERT_TRUE(group.Add(p->pid()));
  const std::string call = R"({"method":"listVMs","id":"1"})";
  const std::string answer =
      R"({"jsonrpc":"2.0","result":{"vms":[]},"id":"1"})";
  {
    PipeClient warm;  // threads the first request starts are there now
    ASSERT_TRUE(warm.Connect(pipe_));
    ASSERT_EQ(warm.Call(call), answer);
  }
  ASSERT_TRUE(group.SetMax(group.Current() + 10));
  // Each answered client holds a thread of its own. Threads still ending
  // (the warm client's) may free a few more places than the ten.
  std::vector<PipeClient> clients;
  clients.reserve(24);
  int answered = 0, refused = 0;
  for (int i = 0; i < 24; ++i) {
    PipeClient& c = clients.emplace_back();
    ASSERT_TRUE(c.Connect(pipe_)) << i;
    auto got = c.Call(call);
    if (got == answer) {
      ++answered;
    } else {
      EXPECT_EQ(got, std::nullopt) << i;
      ++refused;
    }
  }
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 3);
  ASSERT_EQ(p->Wait(std::chrono::milliseconds(0)), std::nullopt) << Slurp(log_);
  // A line for the episode (one in 10 s), not one for each client: the
  // line is written before the client is closed.
  {
    const std::string text = Slurp(log_);
    int lines = 0;
    for (size_t at = 0;
         (at = text.find("Client refused:", at)) != std::string::npos; ++at)
      ++lines;
    EXPECT_GE(lines, 1);
    EXPECT_LT(lines, refused) << text;
  }
  // Those that were answered still are.
  for (PipeClient& c : clients) {
    if (auto got = c.Call(call)) {
      EXPECT_EQ(*got, answer);
    }
  }
  clients.clear();
  // Threads given back serve new clients again.
  std::optional<std::string> again;
  for (int i = 0; i < 100 && again != answer; ++i) {
    PipeClient c;
    ASSERT_TRUE(c.Connect(pipe_));
    again = c.Call(call);
    if (again != answer)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(again, answer);
  ASSERT_TRUE(group.SetMax(1000));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 0);
  EXPECT_THAT(Slurp(log_),
              HasSubstr("[WARN ] [JSONRPCServer] Client refused: start thread: "
                        "Resource temporarily unavailable\n"));
}

// A VM's whole life through the pipe: the simulated compute service runs the
// built guest daemon as its guest.
TEST_F(CorbithTest, AVMLivesThroughThePipe) {
  testing_support::GuestDaemon guest;  // its settings reach the launcher
  guest.MarkInitDone();
  fs::path bundle = MakeBundle();
  auto p = StartServe({"CORBITH_SIM_DIR=" + (dir_ / "sim").string(),
                       "LOCALAPPDATA=" + (dir_ / "appdata").string(),
                       "CORBITH_SIM_GUEST_CMD=" +
                           testing_support::GuestDaemon::LauncherCommand()});
  PipeClient c;
  ASSERT_TRUE(c.Connect(pipe_));
  auto call = [&](const std::string& method, const std::string& params) {
    auto line = c.Call(R"({"jsonrpc":"2.0","method":")" + method +
                       R"(","params":)" + params + R"(,"id":"1"})");
    return line.value_or("<no answer>");
  };
  const std::string vm = R"("vmId":"vm1","name":"vm1")";
  const std::string b = R"("bundlePath":")" + bundle.string() + "\"";
  EXPECT_EQ(
      call("startVM", "{" + vm + "," + b + "}"),
      R"({"jsonrpc":"2.0","result":{"success":true,"vmId":"vm1"},"id":"1"})")
      << Slurp(log_);
  EXPECT_THAT(call("getVMState", "{" + vm + "}"), HasSubstr("\"running\""));
  std::string spawned = call(
      "spawnProcess",
      "{" + vm +
          R"(,"path":"/bin/sleep","args":["30"],"sessionId":"s1","homeDir":"/home/u"})");
  ASSERT_THAT(spawned, HasSubstr(R"("result":{"pid":)")) << Slurp(log_);
  std::string pid = spawned.substr(spawned.find("\"pid\":") + 6);
  pid = pid.substr(0, pid.find('}'));
  EXPECT_THAT(call("killProcess",
                   "{" + vm + R"(,"pid":)" + pid + R"(,"signal":"SIGKILL"})"),
              HasSubstr(R"("result":{"success":true})"));
  EXPECT_THAT(call("executeInVM", "{" + vm + R"(,"code":"1"})"),
              HasSubstr("Execution failed: executeInVM: executeInVM failed: "
                        "daemon error [-32601]"));
  EXPECT_THAT(call("stopVM", "{" + vm + "}"),
              HasSubstr(R"("result":{"success":true})"));
  EXPECT_THAT(
      call(
          "spawnProcess",
          "{" + vm + R"(,"path":"/bin/true","sessionId":"s1","homeDir":"/h"})"),
      HasSubstr("VM not running: vm1"));
  EXPECT_THAT(call("destroyVM", "{" + vm + R"(,"keepDisk":true})"),
              HasSubstr(R"("result":{"success":true})"));
  EXPECT_TRUE(fs::exists(bundle / "vm-instances/vm1/config.json"));
  EXPECT_THAT(call("resetVM", "{" + b + "}"),
              HasSubstr(R"("result":{"success":true})"));
  EXPECT_THAT(Slurp(log_),
              HasSubstr("[ResetVM] Reset complete for VM kestov-vm"));
}

// While the VM runs, the guest reaches the host's 9P server and DNS proxy and
// the serial console is logged; after the stop both servers are gone.
TEST_F(CorbithTest, GuestServicesLiveAndDieWithTheVM) {
  testing_support::GuestDaemon guest;
  guest.MarkInitDone();
  fs::path bundle = MakeBundle();
  fs::path share = dir_ / "share";
  fs::create_directories(share);
  std::ofstream(share / "hello.txt") << "hi from the host";
  fs::create_directories(dir_ / "pipes");
  auto p = StartServe({"CORBITH_SIM_DIR=" + (dir_ / "sim").string(),
                       "LOCALAPPDATA=" + (dir_ / "appdata").string(),
                       "CORBITH_PIPE_DIR=" + (dir_ / "pipes").string(),
                       "CORBITH_SHARES=c=" + share.string(),
                       "CORBITH_SIM_GUEST_CMD=echo guest-boot-line >&2; " +
                           testing_support::GuestDaemon::LauncherCommand()});
  PipeClient c;
  ASSERT_TRUE(c.Connect(pipe_));
  auto call = [&](const std::string& method) {
    return c
        .Call(R"({"jsonrpc":"2.0","method":")" + method +
              R"(","params":{"vmId":"vm1","name":"vm1","bundlePath":")" +
              bundle.string() + R"("},"id":"1"})")
        .value_or("<no answer>");
  };
  ASSERT_THAT(call("startVM"), HasSubstr(R"("result":{"success":true)"))
      << Slurp(log_);

  const uint16_t nine_p = uint16_t(guest.base() + 1564);
  const uint16_t dns = uint16_t(guest.base() + 1034);
  {
    auto fs9 = testing_support::NinePClient::Dial(nine_p);
    ASSERT_TRUE(fs9) << Slurp(log_);
    ASSERT_TRUE((*fs9)->Version(8192));
    ASSERT_TRUE((*fs9)->Attach(1, ""));
    ASSERT_TRUE((*fs9)->Walk(1, 2, {"c", "hello.txt"}));
    ASSERT_TRUE((*fs9)->Lopen(2, 0));
    EXPECT_EQ((*fs9)->Read(2, 0, 100).value_or(""), "hi from the host");
    // With a guest connection and an open file: nothing would reach a
    // program the manager starts.
    EXPECT_EQ(testing_support::InheritableDescriptors(p->pid()),
              std::vector<std::string>{});
  }
  auto dig = [&] {
    Process d({"/usr/bin/dig", "+tcp", "+short", "+tries=1", "+time=3", "-p",
               std::to_string(dns), "@127.0.0.1", "localhost", "A"},
              dir_, dir_ / "dig");
    d.Wait(std::chrono::seconds(20));
    return d.Stdout();
  };
  EXPECT_EQ(dig(), "127.0.0.1\n");

  ASSERT_THAT(call("stopVM"), HasSubstr(R"("result":{"success":true})"));
  EXPECT_FALSE(testing_support::NinePClient::Dial(nine_p));
  EXPECT_FALSE(base::net::DialTcp(base::Context::Background(), "127.0.0.1", dns,
                                  std::chrono::seconds(1)));

  // The serial log sits beside the manager log and ends with the stop.
  fs::path serial = dir_ / "logs" / "vm-serial.log";
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = Slurp(serial);
    if (text.find("=== VM serial log stopped at ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(text, ::testing::StartsWith("\n=== VM serial log started at "));
  EXPECT_THAT(text, HasSubstr("guest-boot-line\n"));
  EXPECT_THAT(text, HasSubstr("\n=== VM serial log stopped at "));
  std::string log = Slurp(log_);
  EXPECT_THAT(log, HasSubstr("[INFO ] [serial] connected to serial pipe, "
                             "logging to " +
                             serial.string()));
  EXPECT_THAT(log, HasSubstr("[INFO ] [9PServer] 9P server ready"));
}

// In SSH debug mode a host SSH client reaches the guest's SSH service (an
// echo server here) through the bridge, which goes with the VM.
TEST_F(CorbithTest, SSHDebugBridgeReachesTheGuestUntilTheStop) {
  testing_support::GuestDaemon guest;
  guest.MarkInitDone();
  fs::path bundle = MakeBundle();
  auto sshd = testing_support::EchoServer::Start(uint16_t(guest.base() + 22));
  ASSERT_TRUE(sshd);
  int first = testing_support::FreePort();
  auto p = StartServe(
      {"CORBITH_SIM_DIR=" + (dir_ / "sim").string(),
       "LOCALAPPDATA=" + (dir_ / "appdata").string(),
       "CORBITH_PIPE_DIR=" + (dir_ / "pipes").string(), "VM_SSH_DEBUG=true",
       "VM_SSH_PORT=" + std::to_string(first), "CORBITH_ROOT_PASSWORD=qwerty",
       "CORBITH_SIM_GUEST_CMD=" +
           testing_support::GuestDaemon::LauncherCommand()});
  PipeClient c;
  ASSERT_TRUE(c.Connect(pipe_));
  auto call = [&](const std::string& method) {
    return c
        .Call(R"({"jsonrpc":"2.0","method":")" + method +
              R"(","params":{"vmId":"vm1","name":"vm1","bundlePath":")" +
              bundle.string() + R"("},"id":"1"})")
        .value_or("<no answer>");
  };
  ASSERT_THAT(call("startVM"), HasSubstr(R"("result":{"success":true)"))
      << Slurp(log_);
  // The bridge comes 5 s after the VM went running.
  std::string block;
  for (int i = 0; i < 150 && block.empty(); ++i) {
    std::string log = Slurp(log_);
    if (auto at = log.find("[SSHProxy]   Command:"); at != std::string::npos) {
      block = log;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_FALSE(block.empty()) << Slurp(log_);
  const std::string port = std::to_string(first);
  EXPECT_THAT(block,
              HasSubstr("[SSHProxy] SSH Debug Connection (VM running)\n"));
  EXPECT_THAT(block, HasSubstr("[SSHProxy]   Host:     localhost\n"));
  EXPECT_THAT(block, HasSubstr("[SSHProxy]   Port:     " + port + "\n"));
  EXPECT_THAT(block, HasSubstr("[SSHProxy]   User:     root\n"));
  EXPECT_THAT(block, HasSubstr("[SSHProxy]   Command:  ssh -p " + port +
                               " root@localhost\n"));
  EXPECT_THAT(block, ::testing::Not(HasSubstr("qwerty")));

  auto conn = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                 uint16_t(first), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  const std::string hello = "SSH-2.0-test\r\n";
  ASSERT_TRUE(base::net::WriteAll(
      base::Context::Background(), *conn,
      std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
      base::Clock::now() + std::chrono::seconds(5)));
  std::string back(hello.size(), '\0');
  ASSERT_TRUE(base::net::ReadFull(
      base::Context::Background(), *conn,
      std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()),
      base::Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(back, hello);

  ASSERT_THAT(call("stopVM"), HasSubstr(R"("result":{"success":true})"));
  // The client's connection and the port go with the VM.
  uint8_t b;
  EXPECT_FALSE(
      base::net::ReadFull(base::Context::Background(), *conn, std::span(&b, 1),
                          base::Clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(sshd.value()->WaitEnded(1, std::chrono::seconds(20)));
  EXPECT_FALSE(base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                  uint16_t(first), std::chrono::seconds(1)));
  EXPECT_THAT(Slurp(log_), HasSubstr("[SSHProxy] SSH proxy stopped (was on "
                                     "port " +
                                     port + ")\n"));
}

// The bootstrap modes against the simulated Windows host in `sim`.
class BootstrapModesTest : public CorbithTest {
 protected:
  void SetUp() override {
    CorbithTest::SetUp();
    sim_ = dir_ / "sim";
    fs::create_directories(sim_);
    // The helper stops every manager run from its executable: a copy of
    // its own keeps the other tests' managers out of reach.
    exe_ = dir_ / "bin" / "corbith";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(testing_support::BinDir() / "corbith", exe_);
  }
  void TearDown() override {
    for (pid_t pid : Managers()) ::kill(pid, SIGKILL);
    CorbithTest::TearDown();
  }
  void Sim(const char* name, const std::string& text) {
    std::ofstream(sim_ / name) << text;
  }
  // Processes running the copied executable.
  std::vector<pid_t> Managers() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == exe_) out.push_back(std::stoi(e.path().filename()));
    }
    return out;
  }
  std::vector<std::string> TaskArgs(const char* mode,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = ServeArgs(pipe_, log_);
    args[0] = mode;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  Run Mode(std::vector<std::string> args, std::vector<std::string> env = {},
           std::vector<std::string> prefix = {}) {
    env.push_back("CORBITH_SIM_DIR=" + sim_.string());
    std::vector<std::string> argv = Command(args, env);
    argv[argv.size() - args.size() - 1] = exe_.string();
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    Process p(argv, dir_, dir_ / ("mode-" + std::to_string(runs_++)));
    auto code = p.Wait(std::chrono::seconds(30));
    return {code.value_or(-1), p.Stdout(), p.Stderr()};
  }
  std::string Result() { return Slurp(dir_ / "result" / "r.json"); }

  fs::path sim_, exe_;
};

TEST_F(BootstrapModesTest, PrecheckReportsUserAndEnvironment) {
  fs::path logs = dir_ / "fallback";
  const std::string pending =
      R"({"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager":
          {"PendingFileRenameOperations": ["\\??\\C:\\Windows\\System32\\vmcompute.dll", ""]}})";
  struct Case {
    const char* name;
    std::string registry;
    std::vector<std::string> env;
    std::string report;
  } cases[] = {
      {"healthy",
       "{}",
       {},
       R"({"supported":true,"currentUserSid":"S-1-5-21-0-0-0-0","environment":{"supported":true}})"},
      {"pending restart, SID with markup",
       pending,
       {"CORBITH_USER_SID=S-1-5-21-<1>&2"},
       R"({"supported":true,"currentUserSid":"S-1-5-21-\u003c1\u003e\u00262","environment":{"supported":false,"reason":"pending-reboot","requiresRestart":true,"detail":"A Windows feature reboot is pending for Hyper-V components"}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim("registry.json", c.registry);
    c.env.push_back("VM_LOG_DIR=" + logs.string());
    Run r = Mode({"--precheck"}, c.env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.report + "\n");
  }
  std::string text = Slurp(logs / "vm-manager.log");
  EXPECT_THAT(text, HasSubstr("[INFO ] [Main]   Mode: precheck\n"));

  // A simulated host whose description cannot be read gets no report (its
  // queries would each see only a missing feature: a healthy host).
  struct Broken {
    const char* file;
    std::string text;
    std::string error;
  } broken[] = {
      {"host.json", "{bad", "host.json: "},
      {"host.json", R"({"libraries": {"vmcompute.dll": 1}})",
       R"(host.json: "vmcompute.dll" of "libraries" must be true or false)"},
      {"registry.json", "[1,", "registry.json: "},
      {"commands.json", "{}", "commands.json: expected an array of rules"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.text);
    Sim(b.file, b.text);
    Run r = Mode({"--precheck"}, {"VM_LOG_DIR=" + logs.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(
        r.err, ::testing::StartsWith("precheck: " + (sim_ / b.error).string()));
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    fs::remove(sim_ / b.file);
  }
  EXPECT_THAT(Slurp(logs / "vm-manager.log"),
              HasSubstr("\nprecheck: " + (sim_ / "host.json").string()));

  // A standard user cannot elevate as the same SID.
  fs::permissions(dir_, fs::perms::all);
  fs::create_directories(dir_ / "nobody");
  fs::permissions(dir_ / "nobody", fs::perms::all);
  Sim("registry.json", "{}");
  std::vector<std::string> setpriv = {"/usr/bin/setpriv", "--reuid=65534",
                                      "--regid=65534", "--clear-groups"};
  Run r = Mode({"--precheck"}, {"VM_LOG_DIR=" + (dir_ / "nobody").string()},
               setpriv);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(
      r.out,
      R"({"supported":false,"reason":"unsupported-user","currentUserSid":"S-1-5-21-0-0-0-65534","environment":{"supported":true}})"
      "\n");
  std::string nobody_log = (dir_ / "nobody" / "helper.log").string();
  std::vector<std::string> helper = ServeArgs(pipe_, nobody_log);
  helper[0] = "--helper";
  r = Mode(helper, {}, setpriv);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(Slurp(nobody_log),
              HasSubstr("\nhelper elevation unavailable: unsupported-user\n"));
  EXPECT_FALSE(fs::exists(sim_ / "tasks.json"));
}

TEST_F(BootstrapModesTest, HelperInstallsReplacesAndProvesTheManager) {
  const std::string result =
      "--result-file=" + (dir_ / "result" / "r.json").string();
  EXPECT_EQ(Mode(TaskArgs("--query-task")).out, "{\"state\":\"missing\"}\n");

  // A missing task is registered, started and proven on the pipe.
  Run r = Mode(TaskArgs("--helper", {result}));
  EXPECT_EQ(r.code, 0) << Slurp(log_);
  EXPECT_EQ(Result(), "{\"status\":\"ok\"}\n");
  auto managers = Managers();
  ASSERT_EQ(managers.size(), 1u);
  PipeClient client;
  ASSERT_TRUE(client.Connect(pipe_));
  EXPECT_THAT(
      *client.Call(R"({"jsonrpc":"2.0","id":"1","method":"getVersion"})"),
      HasSubstr(R"("isElevated":true)"));
  client.Close();
  EXPECT_EQ(Mode(TaskArgs("--query-task")).out, "{\"state\":\"healthy\"}\n");
  // Every Task Scheduler step was one recorded PowerShell run.
  std::vector<std::string> commands = Lines(Slurp(sim_ / "commands.log"));
  ASSERT_EQ(commands.size(), 6u);
  for (const auto& line : commands) {
    EXPECT_THAT(
        line, ::testing::StartsWith("powershell.exe -NoProfile -NonInteractive "
                                    "-EncodedCommand "));
  }

  // Unchanged, no repair: the running manager is left alone.
  EXPECT_EQ(Mode(TaskArgs("--helper", {result})).code, 0);
  EXPECT_EQ(Managers(), managers);

  // A repair replaces it.
  EXPECT_EQ(
      Mode(TaskArgs("--helper", {result, "--transaction-kind=repair"})).code,
      0);
  auto replaced = Managers();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced, managers);

  // Drift: the stored task runs at a limited level.
  std::string tasks = Slurp(sim_ / "tasks.json");
  tasks.replace(tasks.find("\"Highest\""), 9, "\"Limited\"");
  Sim("tasks.json", tasks);
  EXPECT_EQ(Mode(TaskArgs("--query-task")).out, "{\"state\":\"drift\"}\n");
}

// The manager the scheduled task starts gets the descriptor limit the
// helper was given, and raises its own from there.
TEST_F(BootstrapModesTest, TheStartedManagerGetsTheLimitTheHelperWasGiven) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 65536);
  ASSERT_GT(hard, 1024u);
  Run r = Mode(TaskArgs("--helper", {"--result-file=" +
                                     (dir_ / "result" / "r.json").string()}),
               {}, {"/usr/bin/prlimit", fmt::format("--nofile=1024:{}", hard)});
  ASSERT_EQ(r.code, 0) << Slurp(log_);
  ASSERT_EQ(Managers().size(), 1u);
  // Both log here: the helper, then the manager.
  std::string log = Slurp(log_);
  const std::string line = fmt::format(
      "[INFO ] [Main]   OpenFiles   : {0} (raised from 1024; hard limit {0})\n",
      hard);
  size_t lines = 0;
  for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(BootstrapModesTest, FailuresReachTheResultFileAndTheLog) {
  const std::string result =
      "--result-file=" + (dir_ / "result" / "r.json").string();
  Sim("commands.json",
      R"([{"program": "powershell.exe", "contains": "Start-ScheduledTask",
           "exit": 1, "output": "Access is denied."}])");
  EXPECT_EQ(Mode(TaskArgs("--helper", {result})).code, 1);
  EXPECT_EQ(
      Result(),
      "{\"status\":\"error\",\"reason\":\"start-scheduled-task-failed\"}\n");
  EXPECT_THAT(Slurp(log_),
              HasSubstr("\nstart-scheduled-task-failed: powershell failed: "
                        "exit status 1: Access is denied.\n"));
  EXPECT_TRUE(Managers().empty());

  Sim("tasks.json", "{\"tasks\": 7}");
  Run r = Mode(TaskArgs("--query-task"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(Slurp(log_),
              HasSubstr("\nquery scheduled task state: powershell failed: "
                        "exit status 1: " +
                        (sim_ / "tasks.json").string() + ": expected "));
  EXPECT_EQ(Mode(TaskArgs("--helper", {result})).code, 1);
  EXPECT_EQ(Result(),
            "{\"status\":\"error\",\"reason\":\"task-update-failed\"}\n");
}

// Closed standard output: the report cannot be written, and it must not land
// in the log file that took the free descriptor.
TEST_F(BootstrapModesTest, AClosedStandardOutputFailsTheReport) {
  const std::vector<std::string> closed = {"/bin/sh", "-c", "exec \"$@\" >&-",
                                           "sh"};
  fs::path logs = dir_ / "precheck-logs";
  Run r = Mode({"--precheck"}, {"VM_LOG_DIR=" + logs.string()}, closed);
  EXPECT_EQ(r.code, 1);
  std::string text = Slurp(logs / "vm-manager.log");
  EXPECT_THAT(text, HasSubstr("\nwrite precheck result: "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"currentUserSid\"")));

  r = Mode(TaskArgs("--query-task"), {}, closed);
  EXPECT_EQ(r.code, 1);
  text = Slurp(log_);
  EXPECT_THAT(text, HasSubstr("\nwrite query task result: "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("{\"state\":")));
}

// Processes of the guest daemon `guest` other than this test and `except`:
// those that carry its settings (the guest's first process, the launcher,
// the daemon and what they started) and those in its session cgroups.
size_t GuestProcesses(const testing_support::GuestDaemon& guest,
                      pid_t except = 0) {
  const std::string marker = "TAMSEN_ROOT=" + guest.root().string();
  size_t n = guest.SessionProcesses();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid() || pid == except) continue;
    std::string env = Slurp(it->path() / "environ");
    for (size_t at = 0; at < env.size();) {
      size_t end_at = env.find('\0', at);
      if (end_at == std::string::npos) end_at = env.size();
      if (env.compare(at, end_at - at, marker) == 0) {
        ++n;
        break;
      }
      at = end_at + 1;
    }
  }
  return n;
}

// Waits a while for the guest's processes to be gone; what is left.
size_t GuestProcessesLeft(const testing_support::GuestDaemon& guest) {
  size_t n = 0;
  for (int i = 0; i < 600 && (n = GuestProcesses(guest)) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return n;
}

// A VM through the pipe with the real guest daemon as its guest.
class GuestRoadTest : public CorbithTest {
 protected:
  void SetUp() override {
    CorbithTest::SetUp();
    bundle_ = MakeBundle();
    share_ = dir_ / "share";
    fs::create_directories(share_);
  }
  std::vector<std::string> Env(const std::string& guest_cmd) {
    return {"CORBITH_SIM_DIR=" + (dir_ / "sim").string(),
            "LOCALAPPDATA=" + (dir_ / "appdata").string(),
            "CORBITH_PIPE_DIR=" + (dir_ / "pipes").string(),
            "CORBITH_SHARES=c=" + share_.string(),
            "CORBITH_SIM_GUEST_CMD=" + guest_cmd};
  }
  // The line of a request on VM `vm`, with `more` parameters.
  std::string Request(const std::string& method, const std::string& vm,
                      const std::string& more = "") {
    std::string params = R"({"vmId":")" + vm + R"(","name":")" + vm +
                         R"(","bundlePath":")" + bundle_.string() + "\"" +
                         more + "}";
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" +
           params + R"(,"id":"1"})" + "\n";
  }
  // One request of `c` on VM `vm`, with `more` parameters; the answer line.
  std::string Call(PipeClient& c, const std::string& method,
                   const std::string& vm, const std::string& more = "") {
    if (!c.Send(Request(method, vm, more))) return "<not sent>";
    return c.ReadLine(std::chrono::seconds(120)).value_or("<no answer>");
  }

  fs::path bundle_, share_;
};

// The whole road: create, start, spawn a program and read what it wrote,
// stop, start again, destroy; then the manager ends with a VM running, and
// nothing of the guest is left.
TEST_F(GuestRoadTest, CreateStartSpawnStopRestartDestroyAndExit) {
  testing_support::GuestDaemon guest;
  guest.MarkInitDone();
  auto p = StartServe(Env(testing_support::GuestDaemon::LauncherCommand()));
  PipeClient c;
  ASSERT_TRUE(c.Connect(pipe_));
  const std::string ok = R"("result":{"success":true)";

  EXPECT_THAT(Call(c, "createVM", "vm1"),
              HasSubstr(R"("result":{"vmId":"vm1"})"));
  ASSERT_THAT(Call(c, "startVM", "vm1"), HasSubstr(ok)) << Slurp(log_);
  std::string spawned =
      Call(c, "spawnProcess", "vm1",
           R"(,"path":"/bin/sh","args":["-c","uname -a > /home/u/uname.txt"],)"
           R"("sessionId":"s1","homeDir":"/home/u")");
  ASSERT_THAT(spawned, HasSubstr(R"("result":{"pid":)")) << Slurp(log_);
  // The session's home folder is where the guest keeps it.
  fs::path out = guest.root() / "var/lib/tamsen/sessions/s1/uname.txt";
  std::string text;
  for (int i = 0; i < 100 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = Slurp(out);
  }
  Process uname({"/bin/uname", "-a"}, dir_, dir_ / "uname");
  uname.Wait(std::chrono::seconds(10));
  EXPECT_EQ(text, uname.Stdout());

  EXPECT_THAT(Call(c, "stopVM", "vm1"), HasSubstr(ok));
  EXPECT_EQ(GuestProcesses(guest, p->pid()), 0u);
  ASSERT_THAT(Call(c, "startVM", "vm1"), HasSubstr(ok)) << Slurp(log_);
  EXPECT_THAT(Call(c, "getVMState", "vm1"), HasSubstr("\"running\""));
  EXPECT_THAT(Call(c, "destroyVM", "vm1"), HasSubstr(ok));
  EXPECT_FALSE(fs::exists(bundle_ / "vm-instances/vm1"));
  EXPECT_EQ(GuestProcesses(guest, p->pid()), 0u);

  ASSERT_THAT(Call(c, "startVM", "vm1"), HasSubstr(ok)) << Slurp(log_);
  EXPECT_GT(GuestProcesses(guest, p->pid()), 0u);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(GuestProcessesLeft(guest), 0u);

  std::string log = Slurp(log_);
  // The manager's own lines go under its category, and one stop of the 9P
  // server is one line.
  EXPECT_THAT(log, HasSubstr("[INFO ] [VirtualMachine] Preparing disk: "));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[VMManager]")));
  size_t stops = 0;
  for (size_t at = 0;
       (at = log.find("9P server stopped", at)) != std::string::npos; ++at) {
    ++stops;
  }
  EXPECT_EQ(stops, 2u);  // the stop and the destroy
}

// The guest ends with its manager, whichever way the manager ends, and a
// new manager never takes over a guest it did not start.
TEST_F(GuestRoadTest, AGuestEndsWithItsManagerHoweverItEnds) {
  testing_support::GuestDaemon guest;
  guest.MarkInitDone();
  // A program the guest leaves in the background, outside its daemon.
  const auto env = Env("setsid sleep 987 & " +
                       testing_support::GuestDaemon::LauncherCommand());
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = StartServe(env);
    PipeClient c;
    ASSERT_TRUE(c.Connect(pipe_));
    ASSERT_THAT(Call(c, "startVM", "vm1"), HasSubstr(R"("success":true)"))
        << Slurp(log_);
    EXPECT_GT(GuestProcesses(guest, p->pid()), 1u);
    p->Signal(sig);
    p->Wait(std::chrono::seconds(60));
    EXPECT_EQ(GuestProcessesLeft(guest), 0u);
  }

  // A guest daemon that this manager did not start holds the guest's port,
  // once the last manager's guest has let go of it.
  ASSERT_TRUE(testing_support::WaitForPortRefusing(guest.port(),
                                                   std::chrono::seconds(60)));
  guest.Start();
  ASSERT_TRUE(guest.WaitListening(std::chrono::seconds(60))) << guest.Log();
  auto p = StartServe(env);
  PipeClient c;
  ASSERT_TRUE(c.Connect(pipe_));
  std::string answer = Call(c, "startVM", "vm1");
  EXPECT_THAT(answer, HasSubstr("\"error\""));
  EXPECT_THAT(answer,
              HasSubstr("served by a guest this service did not start"));
  EXPECT_TRUE(
      testing_support::WaitForPort(guest.port(), std::chrono::seconds(60)));
}

// The guest's port counts as free only once a dial there is refused: while
// dials time out (a listener that takes no more connections holds it), the
// start waits, and it goes on once the port refuses.
TEST_F(GuestRoadTest, AGuestStartsOnlyOnceItsPortRefuses) {
  testing_support::GuestDaemon guest;
  guest.MarkInitDone();
  // A listener whose backlog one connection fills: later SYNs are dropped.
  base::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{.sin_family = AF_INET,
                 .sin_port = htons(uint16_t(guest.port()))};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            0);
  ASSERT_EQ(::listen(holder.get(), 0), 0);
  auto filler =
      base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                         uint16_t(guest.port()), std::chrono::seconds(5));
  ASSERT_TRUE(filler) << filler.error().message();

  auto p = StartServe(Env(testing_support::GuestDaemon::LauncherCommand()));
  PipeClient c;
  ASSERT_TRUE(c.Connect(pipe_));
  std::string answer;
  std::thread start([&] { answer = Call(c, "startVM", "vm1"); });
  const std::string waiting = fmt::format(
      "guest port 127.0.0.1:{} not free yet: dial tcp", guest.port());
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return Slurp(log_).find(waiting) != std::string::npos; },
      std::chrono::seconds(60)))
      << Slurp(log_);
  holder.Reset();
  filler->Reset();
  start.join();
  EXPECT_THAT(answer, HasSubstr(R"("success":true)")) << Slurp(log_);
  EXPECT_THAT(Slurp(log_),
              HasSubstr(fmt::format("guest port 127.0.0.1:{} is free: ",
                                    guest.port())));
}

// Lifecycle calls on one VM take turns: a destroy or reset during a start
// ends it at once, every call is answered, and no compute system is left
// behind to refuse the next creation.
TEST_F(GuestRoadTest, OperationsOnOneVMTakeTurns) {
  testing_support::GuestDaemon guest;
  auto p = StartServe(Env(testing_support::GuestDaemon::LauncherCommand()));
  const std::string vm = "kestov-vm";
  const fs::path done = guest.root() / "var/lib/vm-init/.done";
  for (const char* cut : {"destroyVM", "resetVM"}) {
    SCOPED_TRACE(cut);
    fs::remove(done);  // the guest never finishes its initialisation
    PipeClient starter, other;
    ASSERT_TRUE(starter.Connect(pipe_));
    ASSERT_TRUE(other.Connect(pipe_));
    auto waits = [&] {
      std::string log = Slurp(log_);
      size_t n = 0;
      for (size_t at = 0; (at = log.find("waiting for VM initialization",
                                         at)) != std::string::npos;
           ++at) {
        ++n;
      }
      return n;
    };
    const size_t before = waits();
    std::string started;
    std::thread t([&] { started = Call(starter, "startVM", vm); });
    // The start waits for the guest's initialisation.
    for (int i = 0; i < 400 && waits() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_THAT(Call(other, cut, vm),
                HasSubstr(R"("result":{"success":true})"));
    t.join();
    EXPECT_THAT(started, HasSubstr("\"error\""));
    guest.MarkInitDone();
    EXPECT_THAT(Call(other, "startVM", vm), HasSubstr(R"("success":true)"))
        << Slurp(log_);
    EXPECT_THAT(Call(other, "destroyVM", vm), HasSubstr(R"("success":true)"));
  }

  // Eight clients mix creations, starts, stops and destroys of one VM.
  const char* ops[] = {"startVM", "stopVM", "destroyVM", "createVM"};
  std::vector<std::thread> clients;
  std::mutex mu;
  std::vector<std::string> bad;
  for (int k = 0; k < 8; ++k) {
    clients.emplace_back([&, k] {
      PipeClient c;
      if (!c.Connect(pipe_)) {
        std::lock_guard l(mu);
        bad.push_back("no connection");
        return;
      }
      for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 4; ++i) {
          std::string answer = Call(c, ops[(i + k) % 4], vm);
          if (answer.find("\"jsonrpc\"") == std::string::npos ||
              answer.find("already exists") != std::string::npos ||
              answer.find("enable_hyperv") != std::string::npos) {
            std::lock_guard l(mu);
            bad.push_back(answer);
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_THAT(bad, ::testing::IsEmpty());
  PipeClient c;
  ASSERT_TRUE(c.Connect(pipe_));
  (void)Call(c, "destroyVM", vm);
  EXPECT_THAT(Call(c, "startVM", vm), HasSubstr(R"("success":true)"))
      << Slurp(log_);
  EXPECT_THAT(Call(c, "stopVM", vm), HasSubstr(R"("success":true)"));
  EXPECT_EQ(GuestProcesses(guest, p->pid()), 0u);
  EXPECT_THAT(Slurp(log_), ::testing::Not(HasSubstr("Found orphaned")));
}

// Whether the peer of `fd` has closed it (end of stream or reset); a
// connection still open with nothing to read is not.
bool ClosedByPeer(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// What `dig` over TCP gets for localhost from the DNS proxy at `port`.
std::string DigLocalhost(const fs::path& dir, int port) {
  Process d({"/usr/bin/dig", "+tcp", "+short", "+tries=1", "+time=5", "-p",
             std::to_string(port), "@127.0.0.1", "localhost", "A"},
            dir, dir / "dig");
  d.Wait(std::chrono::seconds(20));
  return d.Stdout();
}

// Connections the guest holds open through the host relay and to the DNS
// proxy each have a share of the manager's descriptor limit: however many it
// opens, those past the share are closed at once with a warning, and
// meanwhile the control pipe, the DNS proxy (while only relayed connections
// are held) and a new 9P connection still answer. Places given back serve
// new connections again.
TEST_F(GuestRoadTest, GuestConnectionsLeaveTheOtherServicesTheirReserve) {
  using internal::descriptors::Budget;
  ASSERT_GE(testing_support::RaiseDescriptorLimit(4096), 4096u);
  struct Case {
    int limit;
    int relay_max;  // CORBITH_RELAY_MAX_CONNECTIONS; 0: unset
  } cases[] = {{64, 0}, {128, 0}, {256, 0}, {256, 60}, {1024, 0}};
  constexpr int kGuestConnections = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} relay max {}", c.limit, c.relay_max));
    const Budget::Bounds share = Budget::BoundsFor(size_t(c.limit));
    auto target = testing_support::EchoServer::Start();
    ASSERT_TRUE(target);
    const std::string port = std::to_string((*target)->port());
    testing_support::GuestDaemon guest;
    guest.MarkInitDone();
    auto env = Env(testing_support::GuestDaemon::LauncherCommand());
    if (c.relay_max != 0)
      env.push_back(
          fmt::format("CORBITH_RELAY_MAX_CONNECTIONS={}", c.relay_max));
    std::vector<std::string> argv = Command(ServeArgs(pipe_, log_), env);
    argv.insert(argv.begin(),
                {"/usr/bin/prlimit", fmt::format("--nofile={0}:{0}", c.limit)});
    Process p(argv, dir_, dir_ / fmt::format("out-{}", runs_++));
    ASSERT_TRUE(testing_support::WaitForSocket(pipe_, std::chrono::seconds(20)))
        << p.Stderr();
    PipeClient pipe;
    ASSERT_TRUE(pipe.Connect(pipe_));
    ASSERT_THAT(Call(pipe, "startVM", "vm1",
                     R"(,"allowedPortRange":{"min":)" + port + R"(,"max":)" +
                         port + "}"),
                HasSubstr(R"("result":{"success":true)"))
        << Slurp(log_);
    // Guest connections to vsock port `vport` that are open or were closed
    // at once; `hello` is sent on each.
    auto open = [&](int vport, int n, const std::string& hello) {
      std::vector<base::Fd> out;
      for (int i = 0; i < n; ++i) {
        auto g = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                    uint16_t(guest.base() + vport),
                                    std::chrono::seconds(5));
        EXPECT_TRUE(g) << i;
        if (!g) break;
        EXPECT_EQ(::write(g->get(), hello.data(), hello.size()),
                  ssize_t(hello.size()));
        out.push_back(std::move(*g));
      }
      return out;
    };
    auto closed = [](const std::vector<base::Fd>& conns) {
      int n = 0;
      for (auto& g : conns) n += ClosedByPeer(g.get());
      return n;
    };
    const std::string to = {127,
                            0,
                            0,
                            1,
                            char((*target)->port() >> 8),
                            char((*target)->port() & 0xff)};

    // Relayed connections: as many as the share (or the VM's setting) allow
    // reach the target, the rest are closed.
    const int relayed = int(
        c.relay_max != 0
            ? std::min<size_t>(c.relay_max, share[Budget::kRelayConnections])
            : share[Budget::kRelayConnections]);
    std::vector<base::Fd> relay = open(1025, kGuestConnections, to);
    EXPECT_TRUE(testing_support::Eventually([&] {
      return (*target)->Accepted() == relayed &&
             closed(relay) == kGuestConnections - relayed;
    })) << (*target)->Accepted()
        << " relayed, " << closed(relay) << " closed\n"
        << Slurp(log_);
    if (share[Budget::kDNSConnections] > 0) {
      EXPECT_EQ(DigLocalhost(dir_, guest.base() + 1034), "127.0.0.1\n");
    }
    // DNS connections, idle.
    const int dns_held = int(share[Budget::kDNSConnections]);
    std::vector<base::Fd> dns = open(1034, kGuestConnections, "");
    EXPECT_TRUE(testing_support::Eventually([&] {
      return closed(dns) == kGuestConnections - dns_held;
    })) << closed(dns)
        << " closed\n"
        << Slurp(log_);

    // While they are held the other services answer.
    EXPECT_THAT(Call(pipe, "getVMState", "vm1"), HasSubstr("\"running\""));
    PipeClient newcomer;
    ASSERT_TRUE(newcomer.Connect(pipe_));
    EXPECT_THAT(Call(newcomer, "getVMState", "vm1"), HasSubstr("\"running\""));
    auto fs9 =
        testing_support::NinePClient::Dial(uint16_t(guest.base() + 1564));
    ASSERT_TRUE(fs9);
    EXPECT_EQ(bool((*fs9)->Version(8192)),
              share[Budget::kNinePConnections] > 0);
    std::string log = Slurp(log_);
    EXPECT_THAT(log, HasSubstr("[WARN ] [VMHostRelay] connection refused: "));
    EXPECT_THAT(log, HasSubstr("[WARN ] [DNSProxy] DNS connection refused: "));

    // Places given back serve again.
    dns.clear();
    relay.clear();
    if (share[Budget::kDNSConnections] > 0) {
      std::string answer;
      for (int i = 0; i < 100 && answer != "127.0.0.1\n"; ++i)
        answer = DigLocalhost(dir_, guest.base() + 1034);
      EXPECT_EQ(answer, "127.0.0.1\n");
    }
    if (relayed > 0) {
      std::string echoed;
      for (int i = 0; i < 100 && echoed != "again"; ++i) {
        std::vector<base::Fd> g = open(1025, 1, to + "again");
        ASSERT_EQ(g.size(), 1u);
        ::shutdown(g[0].get(), SHUT_WR);
        echoed = testing_support::ReadToEnd(g[0].get());
        if (echoed != "again")
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(echoed, "again");
    }
    // The next case makes the VM afresh, with its own range.
    EXPECT_THAT(Call(pipe, "destroyVM", "vm1"),
                HasSubstr(R"("result":{"success":true})"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0);
    fs::remove(log_);
  }
}

// Under the soft limit most sessions give (1024) and a higher hard one, the
// manager raises its own: the guest holds more relayed connections at once
// than a share of 1024 allows (53), each carrying bytes, while the control
// pipe, the DNS proxy and a new 9P connection answer. The guest, a program
// the manager starts, gets the limit the manager was given.
TEST_F(GuestRoadTest, ARaisedLimitCarriesWhatTheGivenOneCouldNot) {
  using internal::descriptors::Budget;
  constexpr int kRelayed = 200;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Raising a hard limit takes a privilege this test may not have.
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 65536);
  if (Budget::BoundsFor(hard)[Budget::kRelayConnections] < kRelayed)
    GTEST_SKIP() << "hard limit " << hard << " too low";
  ASSERT_GE(testing_support::RaiseDescriptorLimit(4096), 4096u);
  ASSERT_GT(kRelayed, Budget::BoundsFor(1024)[Budget::kRelayConnections]);
  auto target = testing_support::EchoServer::Start();
  ASSERT_TRUE(target);
  const uint16_t port = (*target)->port();
  testing_support::GuestDaemon guest;
  guest.MarkInitDone();
  const fs::path guest_limit = dir_ / "guest-limit";
  std::vector<std::string> argv = Command(
      ServeArgs(pipe_, log_),
      Env(fmt::format("ulimit -Sn >{0}; ulimit -Hn >>{0}; {1}",
                      guest_limit.string(),
                      testing_support::GuestDaemon::LauncherCommand())));
  argv.insert(argv.begin(),
              {"/usr/bin/prlimit", fmt::format("--nofile=1024:{}", hard)});
  Process p(argv, dir_, dir_ / "out");
  ASSERT_TRUE(testing_support::WaitForSocket(pipe_, std::chrono::seconds(20)))
      << p.Stderr();
  PipeClient pipe;
  ASSERT_TRUE(pipe.Connect(pipe_));
  ASSERT_THAT(
      Call(pipe, "startVM", "vm1",
           fmt::format(R"(,"allowedPortRange":{{"min":{0},"max":{0}}})", port)),
      HasSubstr(R"("result":{"success":true)"))
      << Slurp(log_);
  EXPECT_EQ(Slurp(guest_limit), fmt::format("1024\n{}\n", hard));
  EXPECT_THAT(Slurp(log_),
              HasSubstr(fmt::format(
                  "[INFO ] [Main]   OpenFiles   : {0} (raised from 1024; "
                  "hard limit {0})\n",
                  hard)));

  const std::string to = {127, 0, 0, 1, char(port >> 8), char(port & 0xff)};
  std::vector<base::Fd> relay;
  for (int i = 0; i < kRelayed; ++i) {
    auto g = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                uint16_t(guest.base() + 1025),
                                std::chrono::seconds(5));
    ASSERT_TRUE(g) << i;
    std::string hello = to + "ping";
    ASSERT_EQ(::write(g->get(), hello.data(), hello.size()),
              ssize_t(hello.size()));
    relay.push_back(std::move(*g));
  }
  EXPECT_TRUE(testing_support::Eventually([&] {
    return (*target)->Accepted() == kRelayed;
  })) << (*target)->Accepted()
      << " relayed\n"
      << Slurp(log_);
  // Every one of them is held and carries its bytes.
  int echoed = 0;
  for (auto& g : relay) {
    timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(g.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char back[4];
    echoed += ::recv(g.get(), back, sizeof back, MSG_WAITALL) == 4 &&
              std::string_view(back, 4) == "ping";
  }
  EXPECT_EQ(echoed, kRelayed);

  EXPECT_THAT(Call(pipe, "getVMState", "vm1"), HasSubstr("\"running\""));
  PipeClient newcomer;
  ASSERT_TRUE(newcomer.Connect(pipe_));
  EXPECT_THAT(Call(newcomer, "getVMState", "vm1"), HasSubstr("\"running\""));
  EXPECT_EQ(DigLocalhost(dir_, guest.base() + 1034), "127.0.0.1\n");
  auto fs9 = testing_support::NinePClient::Dial(uint16_t(guest.base() + 1564));
  ASSERT_TRUE(fs9);
  EXPECT_TRUE((*fs9)->Version(8192));
  EXPECT_THAT(Slurp(log_), ::testing::Not(HasSubstr("connection refused")));

  relay.clear();
  EXPECT_THAT(Call(pipe, "destroyVM", "vm1"),
              HasSubstr(R"("result":{"success":true})"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0);
}

// A peer that resets a relayed connection while the other end still sends
// ends that connection, never the manager, whose every VM would go with it
// (a splice into a reset socket raises SIGPIPE). Which direction of the
// relay meets the reset first is a race, so each end resets in several
// rounds, with a manager of its own.
TEST_F(GuestRoadTest, APeerThatResetsEndsOnlyItsRelayedConnection) {
  using testing_support::TwoWayTraffic;
  using namespace std::chrono_literals;
  constexpr int kRounds = 10;
  int port = 0;
  base::Fd destination(testing_support::ListenLoopback(&port));
  ASSERT_TRUE(destination.valid());
  const std::string to = {127, 0, 0, 1, char(port >> 8), char(port & 0xff)};
  testing_support::GuestDaemon guest;
  guest.MarkInitDone();
  auto rounds = [&](TwoWayTraffic::End end) {
    SCOPED_TRACE(end == TwoWayTraffic::kA ? "the guest resets"
                                          : "the destination resets");
    auto p = StartServe(Env(testing_support::GuestDaemon::LauncherCommand()));
    PipeClient pipe;
    ASSERT_TRUE(pipe.Connect(pipe_));
    ASSERT_THAT(
        Call(pipe, "startVM", "vm1",
             fmt::format(R"(,"allowedPortRange":{{"min":{0},"max":{0}}})",
                         port)),
        HasSubstr(R"("result":{"success":true)"))
        << Slurp(log_);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      auto g = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                  uint16_t(guest.base() + 1025), 20s);
      ASSERT_TRUE(g) << Slurp(log_);
      ASSERT_EQ(::write(g->get(), to.data(), to.size()), ssize_t(to.size()));
      base::Fd d =
          testing_support::AcceptRelayed(destination.get(), g->get(), 60s);
      ASSERT_TRUE(d.valid()) << Slurp(log_);
      TwoWayTraffic t(std::move(*g), std::move(d));
      ASSERT_TRUE(t.FlowBothWays(1 << 20, 60s));
      ASSERT_TRUE(t.ResetAndWaitForTheOther(end, 60s));
    }
    EXPECT_THAT(Call(pipe, "getVMState", "vm1"), HasSubstr("\"running\""));
    EXPECT_EQ(DigLocalhost(dir_, guest.base() + 1034), "127.0.0.1\n");
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(20s), 0) << Slurp(log_);
  };
  rounds(TwoWayTraffic::kA);
  rounds(TwoWayTraffic::kB);
}

// Descriptors and threads of process `pid` now.
size_t DescriptorsOf(pid_t pid) {
  return testing_support::OpenDescriptors(pid).size();
}
size_t ThreadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator
           it(fs::path("/proc") / std::to_string(pid) / "task", ec),
       end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// Whether something accepts on 127.0.0.1:port.
bool Listening(int port) {
  return bool(base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                 uint16_t(port), std::chrono::seconds(2)));
}

// A start short of descriptors, whatever the shortage hits (a listener,
// an event loop's epoll, eventfd or timerfd, a thread's wake descriptor),
// either runs the VM with every guest service answering, or fails with an
// error and leaves nothing of itself: no listener, no thread, no guest, and
// a state from which a stop and a new start work. The limit is lowered on
// the running manager to a few descriptors above what it holds idle, and
// raised again once the start has answered; a start short of a descriptor
// for the guest daemon's link, too, answers rather than wait for one.
TEST_F(GuestRoadTest, AStartShortOfDescriptorsRunsWholeOrLeavesNothing) {
  // The manager is built as this test is.
  if (!testing_support::DescriptorShortage::kStageable)
    GTEST_SKIP() << "the sanitizers need descriptors a shortage takes";
  auto target = testing_support::EchoServer::Start();
  ASSERT_TRUE(target);
  const uint16_t port = (*target)->port();
  testing_support::GuestDaemon guest;
  guest.MarkInitDone();
  auto p = StartServe(Env(testing_support::GuestDaemon::LauncherCommand()));
  PipeClient pipe;
  ASSERT_TRUE(pipe.Connect(pipe_));
  const std::string range =
      fmt::format(R"(,"allowedPortRange":{{"min":{0},"max":{0}}})", port);
  const std::string ok = R"("result":{"success":true)";
  // One start and stop first, so that what the manager makes once and
  // keeps (log files, lazily made helpers) is in its idle count.
  ASSERT_THAT(Call(pipe, "startVM", "vm1", range), HasSubstr(ok))
      << Slurp(log_);
  ASSERT_THAT(Call(pipe, "stopVM", "vm1"), HasSubstr(ok));
  rlimit given{};
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, nullptr, &given), 0);
  const size_t idle_threads = ThreadsOf(p->pid());
  auto services_answer = [&] {
    EXPECT_TRUE(
        testing_support::NinePClient::Dial(uint16_t(guest.base() + 1564)))
        << "9P";
    EXPECT_EQ(DigLocalhost(dir_, guest.base() + 1034), "127.0.0.1\n");
    auto g = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                uint16_t(guest.base() + 1025),
                                std::chrono::seconds(5));
    ASSERT_TRUE(g) << "relay";
    const std::string hello = {
        127, 0, 0, 1, char(port >> 8), char(port & 0xff), 'h', 'i'};
    ASSERT_EQ(::write(g->get(), hello.data(), hello.size()),
              ssize_t(hello.size()));
    ::shutdown(g->get(), SHUT_WR);
    EXPECT_EQ(testing_support::ReadToEnd(g->get()), "hi") << "relay";
  };
  size_t started = 0, failed = 0;
  for (int extra = 0; extra <= 40; extra += 3) {
    SCOPED_TRACE(fmt::format("{} descriptors above the idle count", extra));
    const size_t idle = DescriptorsOf(p->pid());
    rlimit low = given;
    low.rlim_cur = idle + size_t(extra);
    const size_t log_at = Slurp(log_).size();
    ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    ASSERT_TRUE(pipe.Send(Request("startVM", "vm1", range)));
    const std::string answer =
        pipe.ReadLine(std::chrono::seconds(120)).value_or("<no answer>");
    ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, &given, nullptr), 0);
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("panic")));
    // A dial of the guest daemon that finds no descriptor is not taken for
    // a guest that is not ready yet.
    EXPECT_EQ(Slurp(log_).find(
                  fmt::format("daemon not ready, retrying in 1s: dial tcp "
                              "127.0.0.1:{}: Too many open files",
                              guest.port()),
                  log_at),
              std::string::npos)
        << answer;
    const bool ran = answer.find(ok) != std::string::npos;
    if (ran) {
      ++started;
      EXPECT_THAT(Call(pipe, "getVMState", "vm1"), HasSubstr("\"running\""));
      services_answer();
    } else {
      ++failed;
      EXPECT_THAT(answer, HasSubstr("\"error\"")) << answer;
      EXPECT_THAT(answer, HasSubstr("Too many open files")) << answer;
      EXPECT_THAT(Call(pipe, "getVMState", "vm1"), HasSubstr("\"error\""));
      // Nothing the failed start made is left.
      for (int vport : {1025, 1034, 1564})
        EXPECT_FALSE(Listening(guest.base() + vport)) << "vsock " << vport;
      EXPECT_TRUE(testing_support::Eventually([&] {
        return ThreadsOf(p->pid()) <= idle_threads;
      })) << ThreadsOf(p->pid())
          << " threads, " << idle_threads << " idle";
      EXPECT_TRUE(testing_support::Eventually([&] {
        return GuestProcesses(guest, p->pid()) == 0;
      })) << "guest processes left";
    }
    ASSERT_THAT(Call(pipe, "stopVM", "vm1"), HasSubstr(ok)) << answer << "\n"
                                                            << Slurp(log_);
    if (ran) continue;
    // After a failed start, one with descriptors to spare runs whole.
    ASSERT_THAT(Call(pipe, "startVM", "vm1", range), HasSubstr(ok))
        << Slurp(log_);
    services_answer();
    ASSERT_THAT(Call(pipe, "stopVM", "vm1"), HasSubstr(ok));
  }
  // The range held both outcomes.
  EXPECT_GT(started, 0u);
  EXPECT_GT(failed, 0u);
  std::string log = Slurp(log_);
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[PANIC]")));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 0);
}

// A start whose dials of the guest daemon find no descriptor tries them as
// often as a service's start and then fails, naming the shortage, rather
// than wait for the guest as if it were not ready. The guest here never
// listens; once the start waits for it, the manager is left no descriptor.
TEST_F(GuestRoadTest, AStartWhoseDaemonDialsFindNoDescriptorFails) {
  if (!testing_support::DescriptorShortage::kStageable)
    GTEST_SKIP() << "the sanitizers need descriptors a shortage takes";
  testing_support::GuestDaemon guest;  // its port stays closed
  auto p = StartServe(Env("exec sleep 600"));
  PipeClient pipe;
  ASSERT_TRUE(pipe.Connect(pipe_));
  ASSERT_TRUE(pipe.Send(Request("startVM", "vm1")));
  const std::string refused =
      fmt::format("daemon not ready, retrying in 1s: dial tcp 127.0.0.1:{}: ",
                  guest.port());
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return Slurp(log_).find(refused) != std::string::npos; },
      std::chrono::seconds(60)))
      << Slurp(log_);
  // The lowest free descriptor becomes the limit: nothing more opens.
  const std::vector<int> open = testing_support::OpenDescriptors(p->pid());
  rlimit given{};
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, nullptr, &given), 0);
  rlimit none = given;
  none.rlim_cur = 0;
  while (std::binary_search(open.begin(), open.end(), int(none.rlim_cur)))
    ++none.rlim_cur;
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  const std::string answer =
      pipe.ReadLine(std::chrono::seconds(120)).value_or("<no answer>");
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, &given, nullptr), 0);
  EXPECT_THAT(answer,
              HasSubstr(fmt::format("guest daemon not reached: dial tcp "
                                    "127.0.0.1:{}: Too many open files",
                                    guest.port())));
  EXPECT_THAT(Slurp(log_), ::testing::Not(HasSubstr(refused + "Too many")));
  EXPECT_THAT(Call(pipe, "getVMState", "vm1"), HasSubstr("\"error\""));
  EXPECT_THAT(Call(pipe, "stopVM", "vm1"), HasSubstr(R"("success":true)"));
}

// A method name is peer text: it cannot write a line of its own into the
// log.
TEST_F(CorbithTest, PeerTextCannotForgeLogLines) {
  auto p = StartServe();
  PipeClient c;
  ASSERT_TRUE(c.Connect(pipe_));
  ASSERT_TRUE(c.Call(
      R"({"jsonrpc":"2.0","method":"x\n2026-01-01T00:00:00Z [ERROR] [Forged] y","id":"1"})"));
  std::string log = Slurp(log_);
  EXPECT_THAT(log, HasSubstr("x\\n2026-01-01T00:00:00Z [ERROR] [Forged] y"));
  for (const auto& line : Lines(log)) {
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("2026-01-01")));
  }
}

}  // namespace
}  // namespace corbith::cmd
