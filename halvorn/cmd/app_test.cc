// Runs the real halvorn binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/mods/skill/types/sectask.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"
#include "testing/rererora_router/fake_router.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;

class HalvornProcessTest : public ::testing::Test {
 protected:
  testing_support::TempHome home_{"halvorn_e2e_"};
  const std::filesystem::path& dir_ = home_.dir();

  std::unique_ptr<Process> Start(std::vector<std::string> args,
                                 const std::string& out = "out") {
    args.insert(args.begin(), (testing_support::BinDir() / "halvorn").string());
    return std::make_unique<Process>(args, dir_, dir_ / out);
  }
  std::string MainLog(const std::string& log_dir = "log") {
    std::ifstream in(dir_ / log_dir / "Main.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The exit code after a stop signal. Each shutdown step has its own bound
  // (the scheduler's running jobs the longest, 30 s); the wait only guards
  // against a hang.
  std::optional<int> WaitForExit(Process& p) { return p.Wait(90s); }
};

TEST_F(HalvornProcessTest, HelpAndBadFlagsAndBadConfig) {
  auto help = Start({"-h"});
  ASSERT_EQ(help->Wait(10s), 0);
  EXPECT_EQ(help->Stdout().rfind("Varnel Orvane Desk, release ", 0), 0u);
  EXPECT_NE(help->Stderr().find("-rererora-base-url string"),
            std::string::npos);

  auto bad = Start({"-no-such-flag"});
  ASSERT_EQ(bad->Wait(10s), 2);
  EXPECT_NE(bad->Stderr().find("flag provided but not defined: -no-such-flag"),
            std::string::npos);

  // The line naming the file on standard output, the reason on standard
  // error.
  std::ofstream(dir_ / "broken.yaml") << "web: [1, 2\n";
  auto cfg = Start({"-c", "broken.yaml"});
  ASSERT_EQ(cfg->Wait(10s), 2);
  EXPECT_NE(cfg->Stdout().find("\nFailed to load config from broken.yaml: "
                               "yaml: yaml-cpp: error at line 2"),
            std::string::npos)
      << cfg->Stdout();
  EXPECT_EQ(cfg->Stderr().rfind("halvorn: yaml: yaml-cpp: error at line 2", 0),
            0u)
      << cfg->Stderr();
  EXPECT_EQ(cfg->Stderr().find("Failed"), std::string::npos);

  for (const char* port : {"70000", "-1", "0"}) {
    auto out_of_range = Start({"-port", port, "-log-stdout=false"});
    ASSERT_EQ(out_of_range->Wait(10s), 2) << port;
    EXPECT_NE(out_of_range->Stderr().find(std::string("invalid port ") + port +
                                          ": must be between 1 and 65535"),
              std::string::npos)
        << out_of_range->Stderr();
  }
}

// A word that is not a flag would drop every flag after it (the port, the
// log folder): the process refuses it and leaves nothing behind.
TEST_F(HalvornProcessTest, StrayArgumentsAreRefused) {
  const std::vector<std::string> cases[] = {
      {"foo", "-port", "5555", "-log-dir", "elsewhere"},
      {"-log-stdout", "false", "-port", "5555"},
  };
  for (const auto& args : cases) {
    auto p = Start(args);
    ASSERT_EQ(p->Wait(10s), 2) << args[0];
    EXPECT_NE(p->Stderr().find("unexpected argument \"" +
                               args[args[0] == "foo" ? 0 : 1] + "\""),
              std::string::npos)
        << p->Stderr();
    EXPECT_NE(p->Stderr().find("Usage of halvorn:"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
  }
}

// A file with one section only, or no file at all, leaves the rest at its
// defaults; a file named on the command line that is not there is said so,
// and so is each key of the file that the configuration does not know.
TEST_F(HalvornProcessTest, PartialOrMissingConfigStarts) {
  std::ofstream(dir_ / "web-only.yaml") << "web:\n  runmode: release\n";
  std::ofstream(dir_ / "unknown.yaml")
      << "web: {prot: 1}\nlog: {logDir: x, logbackup: 4}\nweb2: 1\n";
  const struct {
    const char* file;
    std::string stderr_text;
  } cases[] = {
      {"web-only.yaml", ""},
      {"does-not-exist.yaml",
       "halvorn: config file does-not-exist.yaml does not exist; going on "
       "with the defaults, flags and environment\n"},
      {"unknown.yaml",
       "halvorn: config file unknown.yaml: unknown key \"web2\" is ignored\n"
       "halvorn: config file unknown.yaml: unknown key \"web.prot\" is "
       "ignored\n"
       "halvorn: config file unknown.yaml: unknown key \"log.logDir\" is "
       "ignored\n"},
  };
  for (const auto& c : cases) {
    int port = testing_support::FreePort();
    const std::string log_dir = std::string("log-") + c.file;
    auto p = Start({"-c", c.file, "-port", std::to_string(port), "-log-dir",
                    log_dir, "-log-stdout=false"});
    ASSERT_TRUE(testing_support::WaitForPort(port, 10s))
        << c.file << ": " << p->Stderr();
    p->Signal(SIGTERM);
    EXPECT_EQ(WaitForExit(*p), 0) << c.file;
    EXPECT_EQ(p->Stderr(), c.stderr_text) << c.file;
    if (c.file == std::string("unknown.yaml")) {
      EXPECT_NE(MainLog(log_dir).find(
                    "config file unknown.yaml: unknown key \"web.prot\" is "
                    "ignored"),
                std::string::npos);
      EXPECT_NE(MainLog(log_dir).find("\"LogBackup\":4"), std::string::npos);
    }
  }
}

// Without the two variables both skill roots are the workspace, and with a
// data root whose name begins with the global root's, every skill reads as
// global: said once at start, on standard error and in the log.
TEST_F(HalvornProcessTest, SkillRootsThatCannotTellSkillsApartAreSaid) {
  const std::string ws = std::filesystem::canonical(dir_).string();
  const struct {
    std::optional<std::string> data, glob;
    std::string said;  // empty: nothing
  } cases[] = {
      {std::nullopt, std::nullopt,
       "XDG_DATA_HOME and XDG_GLOBDATA_HOME are not set, so both skill roots "
       "are the default workspace " +
           ws + ": every skill is listed as global and official"},
      {ws + "/g/data", ws + "/g",
       "the skill data root " + ws + "/g/data begins with the global root " +
           ws + "/g: every skill"},
      {ws + "/data", ws + "/global", ""},
  };
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"XDG_DATA_HOME", &c.data},
                               std::pair{"XDG_GLOBDATA_HOME", &c.glob}}) {
      if (*value) {
        ::setenv(name, (*value)->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    int port = testing_support::FreePort();
    auto p = Start({"-port", std::to_string(port), "-log-dir", "log",
                    "-log-stdout=false"});
    ASSERT_TRUE(testing_support::WaitForPort(port, 10s)) << p->Stderr();
    p->Signal(SIGTERM);
    ASSERT_EQ(WaitForExit(*p), 0) << p->Stderr();
    const std::string err = p->Stderr();
    const std::string log = MainLog();
    std::filesystem::remove_all(dir_ / "log");
    if (c.said.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(log.find("skill roots"), std::string::npos);
      continue;
    }
    EXPECT_EQ(err.rfind("halvorn: " + c.said, 0), 0u) << err;
    EXPECT_NE(err.find("set XDG_DATA_HOME and XDG_GLOBDATA_HOME to two "
                       "separate folders"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(log.find("WARN"), std::string::npos);
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
  }
}

// A data folder that cannot be made is named in the reason on standard error.
TEST_F(HalvornProcessTest, DataHomeThatIsAFileIsNamed) {
  const std::string data_home = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path file = dir_ / "not-a-folder";
  std::ofstream(file) << "x";
  ::setenv("XDG_DATA_HOME", file.c_str(), 1);
  auto p = Start({"-port", std::to_string(testing_support::FreePort()),
                  "-log-dir", "log", "-log-stdout=false"});
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  ASSERT_EQ(p->Wait(10s), 1);
  EXPECT_EQ(p->Stderr(), "halvorn: create desktop db dir failed: mkdir " +
                             (file / "halvorn").string() +
                             ": Not a directory\n");
}

// Said once at start, not by every flush of the log writers; the server
// runs on.
TEST_F(HalvornProcessTest, UnusableLogDirIsNamedOnceAndServes) {
  std::ofstream(dir_ / "a-file") << "x";
  int port = testing_support::FreePort();
  auto p = Start({"-port", std::to_string(port), "-log-dir", "a-file/log",
                  "-log-stdout=false"});
  ASSERT_TRUE(testing_support::WaitForPort(port, 10s)) << p->Stderr();
  p->Signal(SIGINT);
  ASSERT_EQ(WaitForExit(*p), 0);
  EXPECT_EQ(p->Stderr(),
            "halvorn: log dir \"a-file/log\" is unusable, no log file is "
            "written: mkdir a-file: not a directory\n");
}

// Started where it may have no thread beside its own, the server names the
// start-up step that could not get one and exits with 1, not with an abort.
TEST_F(HalvornProcessTest, NoThreadToSpareAtStartUpIsNamedAndExitsWithOne) {
  testing_support::cgroup::PidsGroup group;
  if (!group.ok()) GTEST_SKIP() << group.why();
  ASSERT_TRUE(group.SetMax(1));
  // The shell joins the group, then becomes the server.
  Process p({"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
             (group.path() / "cgroup.procs").string(),
             (testing_support::BinDir() / "halvorn").string(), "-port",
             std::to_string(testing_support::FreePort()), "-log-dir", "log",
             "-log-stdout=false"},
            dir_, dir_ / "out");
  ASSERT_EQ(p.Wait(30s), 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("halvorn: start event push: start thread: "),
            std::string::npos)
      << p.Stderr();
  // The log writer works without its own thread: the reason is there too.
  EXPECT_NE(MainLog().find("Start up server abnormal: start event push: "
                           "start thread: "),
            std::string::npos)
      << MainLog();
}

TEST_F(HalvornProcessTest, ServesHealthAndShutsDownOnFirstSignal) {
  int port = testing_support::FreePort();
  auto p = Start(
      {"-port", std::to_string(port), "-log-dir", "log", "-log-stdout=false"});
  ASSERT_TRUE(testing_support::WaitForPort(port, 10s)) << p->Stdout();

  std::string cmd = "curl -s -m 5 http://127.0.0.1:" + std::to_string(port) +
                    "/health > " + (dir_ / "health.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "health.json");
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str().rfind("{\"ok\":true,\"version\":", 0), 0u) << body.str();
  EXPECT_NE(body.str().find("\"uptimeMs\":"), std::string::npos);

  p->Signal(SIGINT);
  std::this_thread::sleep_for(50ms);
  p->Signal(SIGINT);  // ignored: the shutdown is already running
  auto code = WaitForExit(*p);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_NE(p->Stdout().find("is serving at " + std::to_string(port)),
            std::string::npos);
  std::string log = MainLog();
  for (const char* line :
       {"Signal[interrupt] received", "App is shutting down...", "App exit(0)",
        "app cfg: {\"Web\"",
        "notifications disabled: notify bridge not configured (missing "
        "KESTOV_NOTIFY_URL, KESTOV_NOTIFY_TOKEN)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(HalvornProcessTest, PortInUseExitsWithTwo) {
  int port = testing_support::FreePort();
  auto first = Start(
      {"-port", std::to_string(port), "-log-dir", "log1", "-log-stdout=false"});
  ASSERT_TRUE(testing_support::WaitForPort(port, 10s));
  // The second one's usage report waits on a console proxy that accepts and
  // never answers: the failed start must end that call before it exits, not
  // leave it to run into the process's exit.
  int proxy_port = 0;
  const int proxy = testing_support::ListenLoopback(&proxy_port, 64);
  ASSERT_GE(proxy, 0);
  // Folders of its own, so that only the port is shared.
  const std::filesystem::path other = dir_ / "other";
  ::setenv("XDG_CONFIG_HOME", (other / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (other / "data").c_str(), 1);
  auto second = Start({"-port", std::to_string(port), "-proxy-port",
                       std::to_string(proxy_port), "-rererora-workspace-path",
                       other.string(), "-log-dir", "log", "-log-stdout=false"});
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  EXPECT_EQ(second->Wait(30s), 2) << second->Stderr();
  ::close(proxy);
  EXPECT_NE(MainLog().find("Webservice stop with error: port " +
                           std::to_string(port) + " is already in use"),
            std::string::npos);
  // With the console log off the reason still reaches the terminal.
  EXPECT_NE(second->Stderr().find("port " + std::to_string(port) +
                                  " is already in use"),
            std::string::npos)
      << second->Stderr();
  first->Signal(SIGTERM);
  EXPECT_EQ(WaitForExit(*first), 0);
}

// The console origin comes from the flag when given, else from the
// environment, else from the built-in default.
TEST_F(HalvornProcessTest, ConsoleOriginFromTheEnvironmentUnlessFlagGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "https://env-console.test"},
      {{"-proxy-target-domain", "https://flag-console.test"},
       "https://flag-console.test"},
  };
  ::setenv("KESTOV_TREVIK_CONSOLE_API_DOMAIN", "https://env-console.test", 1);
  int n = 0;
  for (const Case& c : cases) {
    const std::string log_dir = "log" + std::to_string(++n);
    int port = testing_support::FreePort();
    std::vector<std::string> args = {"-port", std::to_string(port), "-log-dir",
                                     log_dir, "-log-stdout=false"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = Start(args, "out" + std::to_string(n));
    ASSERT_TRUE(testing_support::WaitForPort(port, 10s)) << p->Stderr();
    p->Signal(SIGTERM);
    ASSERT_EQ(WaitForExit(*p), 0) << MainLog(log_dir);
    EXPECT_NE(MainLog(log_dir).find("\"ProxyTargetDomain\":\"" + c.want + "\""),
              std::string::npos)
        << c.want << "\n"
        << MainLog(log_dir);
  }
  ::unsetenv("KESTOV_TREVIK_CONSOLE_API_DOMAIN");
}

// A stored job whose announce names no router reaches the router of
// -rererora-router-url when triggered.
TEST_F(HalvornProcessTest, AnnounceDeliveryGoesToTheConfiguredRouter) {
  testing_support::rererora::FakeAgent agent;
  testing_support::rererora_router::FakeRouter router;
  const std::filesystem::path ws = dir_ / "ws";
  std::filesystem::create_directories(ws / "scheduler");
  std::ofstream(ws / "scheduler" / "scheduler.json") << R"({"version":2,"jobs":[
      {"id":"job-announce","workspaceId":"ws_1","name":"Announce",
       "enabled":false,"cronExpr":"0 9 * * *","timezone":"UTC",
       "executor":{"message":"hello"},
       "delivery":{"mode":"announce","channel":"telegram",
                   "identityId":"bot-1","peerId":"peer-1"},
       "createdAt":1,"updatedAt":1}]})";
  const char* env = std::getenv("RERERORA_ROUTER_URL");
  const std::string saved = env ? env : "";
  ::unsetenv("RERERORA_ROUTER_URL");
  int port = testing_support::FreePort();
  auto p =
      Start({"-port", std::to_string(port), "-rererora-base-url", agent.URL(),
             "-rererora-router-url", router.URL(), "-rererora-workspace-path",
             ws.string(), "-log-dir", "log", "-log-stdout=false"});
  if (env) ::setenv("RERERORA_ROUTER_URL", saved.c_str(), 1);
  ASSERT_TRUE(testing_support::WaitForPort(port, 10s)) << p->Stderr();

  auto trigger = halvorn::apis::webservice::testutil::Post(
      "http://127.0.0.1:" + std::to_string(port) +
          "/rererora/scheduler/job/trigger",
      R"({"jobId":"job-announce"})", {"Content-Type: application/json"});
  EXPECT_NE(trigger.body.find(R"("success":true)"), std::string::npos)
      << trigger.body;
  nlohmann::json sent;
  testing_support::Eventually([&] {
    sent = router.Sent();
    return !sent.empty();
  });
  p->Signal(SIGTERM);
  EXPECT_EQ(WaitForExit(*p), 0) << MainLog();
  ASSERT_EQ(sent.size(), 1u) << MainLog();
  EXPECT_EQ(sent[0]["channel"], "telegram");
  EXPECT_EQ(sent[0]["identityId"], "bot-1");
  EXPECT_EQ(sent[0]["peerId"], "peer-1");
  EXPECT_NE(sent[0]["text"].get<std::string>().find("Job ID: job-announce"),
            std::string::npos)
      << sent[0];
}

// With its standard output a pipe whose reader is gone, Halvorn keeps
// serving: writes there fail instead of ending the process.
TEST_F(HalvornProcessTest, SurvivesAClosedStandardOutput) {
  int port = testing_support::FreePort();
  std::string bin = (testing_support::BinDir() / "halvorn").string();
  std::string port_arg = std::to_string(port);
  std::string log_dir = (dir_ / "log").string();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::chdir(dir_.c_str());
    ::execl(bin.c_str(), bin.c_str(), "-port", port_arg.c_str(), "-log-dir",
            log_dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  bool up = testing_support::WaitForPort(port, 10s);
  std::string cmd =
      "curl -s -o /dev/null -m 5 http://127.0.0.1:" + port_arg + "/health";
  int curl = up ? std::system(cmd.c_str()) : -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(up);
  EXPECT_EQ(curl, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Scans a previous run left unfinished are failed at start, with the log
// line saying how many; the skill trees and the agent's skill paths exist.
TEST_F(HalvornProcessTest, StartUpResetsStalledScansAndWritesSkillPaths) {
  namespace types = halvorn::mods::skill::types;
  auto ctx = base::Context::Background();
  {
    ASSERT_TRUE(halvorn::infra::appdb::Startup(
        ctx, halvorn::infra::appdb::DatabaseDir(dir_.string())));
    auto store = types::NewSecTaskStore(halvorn::infra::appdb::DB());
    for (const char* status : {"processing", "pending", "done"}) {
      types::SecTask t;
      t.TaskID = std::string("t-") + status;
      t.SkillName = "pdf";
      t.Status = status;
      ASSERT_TRUE(store.CreateTask(ctx, &t));
    }
    halvorn::infra::appdb::ResetForTest();
  }
  int port = testing_support::FreePort();
  auto p = Start(
      {"-port", std::to_string(port), "-log-dir", "log", "-log-stdout=false"});
  ASSERT_TRUE(testing_support::WaitForPort(port, 10s)) << p->Stderr();
  p->Signal(SIGTERM);
  ASSERT_EQ(WaitForExit(*p), 0) << MainLog();
  EXPECT_NE(
      MainLog().find("reset 2 stalled security tasks to failed on startup"),
      std::string::npos)
      << MainLog();
  ASSERT_TRUE(halvorn::infra::appdb::Startup(
      ctx, halvorn::infra::appdb::DatabaseDir(dir_.string())));
  auto store = types::NewSecTaskStore(halvorn::infra::appdb::DB());
  auto row = store.GetTaskByTaskID(ctx, "t-processing");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "failed");
  EXPECT_EQ(row->LastError, "security scan interrupted: app was restarted");
  EXPECT_EQ(store.GetTaskByTaskID(ctx, "t-done")->Status, "done");
  halvorn::infra::appdb::ResetForTest();
  const char* data = std::getenv("XDG_DATA_HOME");
  EXPECT_TRUE(std::filesystem::is_directory(
      std::filesystem::path(data && *data ? data : dir_.string()) / "skills" /
      "user"));
  std::ifstream cfg(dir_ / "rererora.json");
  std::stringstream text;
  text << cfg.rdbuf();
  EXPECT_NE(text.str().find("\"paths\""), std::string::npos) << text.str();
}

// A second halvorn on the same folders finds them in use before any step
// of its start: it exits with 2 saying so, and the running one's scans,
// scheduler and serving are as they were.
TEST_F(HalvornProcessTest, ASecondInstanceOnTheSameFoldersChangesNothing) {
  namespace types = halvorn::mods::skill::types;
  auto ctx = base::Context::Background();
  int port = testing_support::FreePort();
  auto first = Start(
      {"-port", std::to_string(port), "-log-dir", "log", "-log-stdout=false"});
  ASSERT_TRUE(testing_support::WaitForPort(port, 10s)) << first->Stderr();
  // A scan the first one runs.
  ASSERT_TRUE(halvorn::infra::appdb::Startup(
      ctx, halvorn::infra::appdb::DatabaseDir(dir_.string())));
  {
    auto store = types::NewSecTaskStore(halvorn::infra::appdb::DB());
    types::SecTask t;
    t.TaskID = "t-running";
    t.SkillName = "pdf";
    t.Status = "processing";
    ASSERT_TRUE(store.CreateTask(ctx, &t));
  }

  // On a port of its own, so that only the folders are shared.
  auto second = Start({"-port", std::to_string(testing_support::FreePort()),
                       "-log-dir", "log", "-log-stdout=false"},
                      "out2");
  EXPECT_EQ(second->Wait(30s), 2);
  EXPECT_NE(second->Stderr().find("is in use by another process: is another "
                                  "halvorn running on these folders?"),
            std::string::npos)
      << second->Stderr();

  auto store = types::NewSecTaskStore(halvorn::infra::appdb::DB());
  auto row = store.GetTaskByTaskID(ctx, "t-running");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "processing");
  EXPECT_EQ(row->LastError, "");
  halvorn::infra::appdb::ResetForTest();
  EXPECT_NE(halvorn::apis::webservice::testutil::Get(
                "http://127.0.0.1:" + std::to_string(port) +
                "/rererora/scheduler/job")
                .body.find(R"("success":true)"),
            std::string::npos);
  EXPECT_EQ(halvorn::apis::webservice::testutil::Get(
                "http://127.0.0.1:" + std::to_string(port) + "/health")
                .status,
            200);
  first->Signal(SIGTERM);
  EXPECT_EQ(WaitForExit(*first), 0) << MainLog();
}

// Under a small descriptor limit the server keeps a few of each share:
// /health is answered, also with more idle clients than its connections.
// Below the fewest it serves with, the start fails saying why before
// anything starts.
TEST_F(HalvornProcessTest, ASmallDescriptorLimitServesOrTheStartSaysWhy) {
  namespace wt = halvorn::apis::webservice::testutil;
  const std::string health =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int limit : {256, 64, 40, 8}) {
    SCOPED_TRACE(limit);
    int port = testing_support::FreePort();
    const std::string log_dir = "log" + std::to_string(limit);
    auto p = std::make_unique<Process>(
        std::vector<std::string>{
            "/usr/bin/prlimit", fmt::format("--nofile={0}:{0}", limit),
            (testing_support::BinDir() / "halvorn").string(), "-port",
            std::to_string(port), "-log-dir", log_dir, "-log-stdout=false"},
        dir_, dir_ / ("out" + std::to_string(limit)));
    if (limit < 64) {
      EXPECT_EQ(p->Wait(30s), 2) << p->Stderr();
      EXPECT_NE(p->Stderr().find(fmt::format(
                    "halvorn: the descriptor limit (ulimit -n) is {}, too low "
                    "to serve: at least 64 are needed",
                    limit)),
                std::string::npos)
          << p->Stderr();
      // Before anything started.
      EXPECT_FALSE(std::filesystem::exists(dir_ / log_dir));
      continue;
    }
    ASSERT_TRUE(testing_support::WaitForPort(port, 30s)) << p->Stderr();
    EXPECT_EQ(wt::RawExchange(port, health, 30'000).rfind("HTTP/1.1 200", 0),
              0u);
    std::vector<std::unique_ptr<wt::RawConn>> idle;
    for (int i = 0; i < limit / 2; ++i)
      idle.push_back(std::make_unique<wt::RawConn>(port));
    EXPECT_EQ(wt::RawExchange(port, health, 30'000).rfind("HTTP/1.1 200", 0),
              0u);
    p->Signal(SIGTERM);
    EXPECT_EQ(WaitForExit(*p), 0) << p->Stderr();
    // Said once written out.
    EXPECT_NE(MainLog(log_dir).find(
                  fmt::format("HTTP server bounds: {} connections", limit / 4)),
              std::string::npos);
  }
}

}  // namespace
