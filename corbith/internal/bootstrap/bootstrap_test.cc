/*
 * Checks command-line quoting, the scheduled task's arguments, scripts and drift reasons, and the
 * helper's run from task update to result file. The quoting and task tests call plain functions
 * and compare texts. HelperTest instead replaces the process-wide steps behind HelperSteps() with
 * recorders, runs RunHelper and reads back the calls and the result file. Its pipe test keeps the
 * real steps and points them at a FakeManager, a thread that answers on a Unix socket. Steps and
 * timings are shared by the whole process, so the fixture saves the steps first and restores both
 * after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "corbith/internal/bootstrap/cmdline.h"
#include "corbith/internal/bootstrap/helper.h"
#include "corbith/internal/bootstrap/task.h"
#include "testing/process/process.h"

namespace corbith::internal::bootstrap {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The list holds the hard cases for a round trip: an empty argument, a tab, quotes inside spaces,
// and backslashes before a quote or at the end.
TEST(CommandLineTest, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "with space",
                                         R"(say "hi")",
                                         R"(C:\dir with space\)",
                                         R"(a\\"b)",
                                         "--task-path=\\K\\",
                                         "tab\there"};
  EXPECT_EQ(SplitCommandLine(JoinArgs(args)), args);
  // With no space and no quote, the backslashes stay single and no quotes are put round the
  // argument, even though it ends in a backslash.
  EXPECT_EQ(EscapeArg("--task-path=\\K\\"), "--task-path=\\K\\");
  // The space calls for surrounding quotes, so the last backslash is doubled; a single one would
  // turn the closing quote into a literal character.
  EXPECT_EQ(EscapeArg(R"(C:\a b\)"), R"("C:\a b\\")");
}

TEST(ScheduledTaskTest, ManagerCommandLineAndScripts) {
  TaskRegistration r;
  // Gives "\Foo\Bar\", the form expected in the argument list and the scripts below.
  r.TaskPath = normalizeTaskPath("Foo/Bar");
  r.TaskName = "Corbith";
  r.Execute = R"(C:\Users\O'Brien\corbith.exe)";
  r.UserID = "S-1-5-21-1";
  r.PipePath = R"(\\.\pipe\vm-manager)";
  r.LogFile = R"(C:\logs\m a.log)";
  r.BootstrapContractVersion = 3;
  r.ManagerProtocolVersion = 2;
  // The list holds raw arguments: the log path keeps its space without quotes, and an option's
  // name and value form one element.
  EXPECT_THAT(
      argumentsList(r),
      ElementsAre("--serve", "--task-path=\\Foo\\Bar\\", "--task-name=Corbith",
                  R"(--pipe-path=\\.\pipe\vm-manager)",
                  "--bootstrap-contract-version=3",
                  "--manager-protocol-version=2",
                  R"(--log-file=C:\logs\m a.log)"));
  std::string reg = registerTaskScript(r);
  // The folder is created without the trailing backslash that -TaskPath carries.
  EXPECT_THAT(reg, HasSubstr(R"($root.CreateFolder('\Foo\Bar'))"));
  // In a single-quoted PowerShell string an apostrophe is written twice, so O'Brien becomes
  // O''Brien and does not end the string.
  EXPECT_THAT(reg, HasSubstr(R"(-Execute 'C:\Users\O''Brien\corbith.exe')"));
  EXPECT_THAT(reg, HasSubstr(R"(-TaskPath '\Foo\Bar\' -TaskName 'Corbith')"));
  EXPECT_THAT(reg, HasSubstr("-UserId 'S-1-5-21-1' -LogonType Interactive "
                             "-RunLevel Highest"));
  // The root folder exists already, so the script must not try to create it.
  r.TaskPath = "\\";
  EXPECT_THAT(registerTaskScript(r), ::testing::Not(HasSubstr("CreateFolder")));
  EXPECT_THAT(
      queryTaskScript("Foo/Bar", "it's"),
      HasSubstr(
          R"(Get-ScheduledTask -TaskPath '\Foo\Bar\' -TaskName 'it''s' -ErrorAction SilentlyContinue)"));
  // UTF-16LE with a surrogate pair, then standard Base64.
  EXPECT_EQ(encodePowerShellCommand("a\u20ac\U0001D11E"), "YQCsIDTYHt0=");
}

// Each case changes one good record and lists the drift reasons it must give, in order. The
// unchanged record must give none, which also shows that differences in spelling alone are not
// drift.
TEST(ScheduledTaskTest, DriftOfARegistrationReadBack) {
  ::unsetenv("CORBITH_USER_SID");
  TaskRegistration want;
  want.TaskPath = "\\Kestov\\";
  want.TaskName = "Corbith";
  want.Execute = "/opt/corbith";
  // The expected user ID ends in the effective user number, so for root it is S-1-5-21-0-0-0-0.
  want.UserID = fmt::format("S-1-5-21-0-0-0-{}", ::geteuid());
  want.RunLevel = "highest";
  want.LogonType = "interactive";
  want.PipePath = "/run/p";
  want.LogFile = "/var/log/m.log";
  want.BootstrapContractVersion = 3;
  want.ManagerProtocolVersion = 2;
  want.StartWhenAvailable = true;
  const std::string good_args =
      "--serve --task-path=\\Kestov\\ --task-name=Corbith --pipe-path=/run/p "
      "--bootstrap-contract-version=3 --manager-protocol-version=2 "
      "--log-file=/var/log/m.log";
  auto base = [&] {
    scheduledTaskRecord rec;
    // The folder lacks its backslashes here, yet must match "\Kestov\" in the wanted registration.
    rec.taskPath = "Kestov";
    rec.taskName = "Corbith";
    rec.execute = "/opt/corbith";
    rec.arguments = good_args;
    rec.userId = " root ";  // the account name of the current user (root)
    // Differs from the wanted "highest" in case, and "InteractiveToken" differs from
    // "interactive"; neither may count as drift.
    rec.runLevel = "Highest";
    rec.logonType = "InteractiveToken";
    rec.startWhenAvailable = true;
    return rec;
  };
  struct Case {
    const char* name;
    std::function<void(scheduledTaskRecord&)> change;
    std::vector<std::string> reasons;
  } cases[] = {
      {"as registered", [](auto&) {}, {}},
      {"limited run level",
       [](auto& r) { r.runLevel = "Limited"; },
       {"run-level"}},
      {"executable differs in case",
       [](auto& r) { r.execute = "/opt/Corbith"; },
       {"execute"}},
      {"other principal",
       [](auto& r) { r.userId = "s-1-5-21-0-0-0-077"; },
       {"principal"}},
      {"no pipe path",
       [](auto& r) {
         // Leaving out --pipe-path alone also brings up the log file and both versions as reasons,
         // although those options are still on the line, and marks the action as malformed.
         r.arguments =
             "--serve --task-path=\\Kestov\\ --task-name=Corbith "
             "--bootstrap-contract-version=3 --manager-protocol-version=2 "
             "--log-file=/var/log/m.log";
       },
       {"pipe-path", "log-file", "bootstrap-contract-version",
        "manager-protocol-version", "malformed-action"}},
      {"battery settings",
       [](auto& r) {
         r.stopIfGoingOnBatteries = true;
         r.startWhenAvailable = false;
       },
       {"stop-if-going-on-batteries", "start-when-available"}},
  };
  // The base record names its user as root, which matches the wanted ID only when the test itself
  // runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "the account lookup expects root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that one change does not leak into the next.
    scheduledTaskRecord rec = base();
    c.change(rec);
    auto got = taskRegistrationFromScheduledTaskRecord(rec);
    EXPECT_EQ(classifyScheduledTaskDrift(got, want).QueryReasons(), c.reasons);
  }
  // The prefix is put in upper case and leading zeros are dropped: 021 becomes 21.
  EXPECT_EQ(canonicalizeTaskUserID("s-1-5-021-7"), "S-1-5-21-7");
  // A name that cannot be looked up comes back as it was, not as an error or an empty text.
  EXPECT_EQ(canonicalizeTaskUserID("NOBODY-SUCH\\ghost"), "NOBODY-SUCH\\ghost");
}

// A manager double on a Unix socket that answers every line with `answer`.
class FakeManager {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns: the kernel queues it until accept runs.
  FakeManager(const std::string& path, std::string answer)
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // Serves one connection at a time until accept fails, which is how the destructor ends the
    // loop.
    thread_ = std::jthread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        // One read stands for the whole request, whatever it says; a client that closes without
        // sending gets no answer.
        if (::read(c, buf, sizeof buf) > 0) {
          (void)!::write(c, answer_.data(), answer_.size());
        }
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept, which closing the descriptor alone would not do
  // on Linux. The thread is joined afterwards, when the members are destroyed.
  ~FakeManager() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::string answer_;
  // Declared last and so destroyed first: the join is over before answer_, which the thread reads,
  // goes away.
  std::jthread thread_;
};

// Gives each test its own folder and a filled contract, and puts the process-wide helper state
// back afterwards.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-helper-");
    c_.PipePath = (dir_ / "pipe").string();
    c_.LogFile = "/l/m.log";
    c_.TaskPath = "\\K\\";
    c_.TaskName = "Corbith";
    c_.ManagerPath = "/opt/corbith";
    c_.BootstrapContractVersion = 3;
    c_.ManagerProtocolVersion = 2;
    // The "out" folder does not exist yet, so the helper has to create it before it can write the
    // result.
    c_.ResultFile = (dir_ / "out" / "result.json").string();
    // Set to 400, 50 and 400 milliseconds for these tests; TearDown puts the default values back.
    HelperTimes() = {std::chrono::milliseconds(400),
                     std::chrono::milliseconds(50),
                     std::chrono::milliseconds(400)};
  }
  // The recorders hold a pointer to this fixture, so they must not stay installed once it is gone.
  void TearDown() override {
    HelperSteps() = saved_;
    HelperTimes() = HelperTimings{};
    fs::remove_all(dir_);
  }
  std::string Result() {
    return base::ReadFile(c_.ResultFile).value_or("<none>");
  }
  // Replaces every step with a recorder; `fail` names the failing one.
  void Record(bool changed, const std::string& previous,
              const std::string& fail = "") {
    // The name is recorded before the failure check, so a failing step is the last entry in
    // calls_.
    auto step = [this, fail](const std::string& name) -> base::Status {
      calls_.push_back(name);
      if (name == fail) return base::Fail(name + " broke");
      return base::Ok();
    };
    // `changed` fills the first two fields of the result, and `previous` is the path of the
    // manager registered before.
    HelperSteps().EnsureScheduledTask =
        [=, this](const Contract&) -> base::Result<EnsureTaskResult> {
      TRY_STATUS(step("ensure"));
      return EnsureTaskResult{changed, changed, previous};
    };
    // Keeps the paths as well as the call, since the tests check which managers are to be stopped
    // and in what order.
    HelperSteps().StopResidentManagers =
        [=, this](const std::vector<std::string>& paths, pid_t) {
          stopped_ = paths;
          return step("stop");
        };
    HelperSteps().CleanupBlockingRuntimeState = [=](const Contract&) {
      return step("cleanup");
    };
    HelperSteps().StartScheduledTask =
        [=](const std::string&, const std::string&) { return step("start"); };
    HelperSteps().VerifyHelperPostconditions = [=](const Contract&) {
      return step("verify");
    };
  }

  // Copied when the fixture is constructed, before a test can call Record, so it holds the real
  // steps.
  HelperSlots saved_ = HelperSteps();
  fs::path dir_;
  Contract c_;
  std::vector<std::string> calls_;
  std::vector<std::string> stopped_;
};

// Covers the choice after the task update: an unchanged task ends the run there, while a changed
// one or a repair goes on to replace the running manager.
TEST_F(HelperTest, CutOverOnlyWhenChangedOrRepair) {
  Record(false, "");
  EXPECT_EQ(RunHelper(c_), 0);
  EXPECT_THAT(calls_, ElementsAre("ensure"));
  EXPECT_EQ(Result(), "{\"status\":\"ok\"}\n");

  calls_.clear();
  // A repair goes through the full sequence even though the task is still reported as unchanged.
  c_.TransactionKind = "repair";
  EXPECT_EQ(RunHelper(c_), 0);
  EXPECT_THAT(calls_,
              ElementsAre("ensure", "stop", "cleanup", "start", "verify"));
  EXPECT_THAT(stopped_, ElementsAre("/opt/corbith"));

  c_.TransactionKind = "";
  // After a change the old executable is stopped as well, and is listed ahead of the current one.
  Record(true, "/old/corbith");
  EXPECT_EQ(RunHelper(c_), 0);
  EXPECT_THAT(stopped_, ElementsAre("/old/corbith", "/opt/corbith"));
  // When the old path equals the current one, it is listed once.
  Record(true, "/opt/corbith");
  EXPECT_EQ(RunHelper(c_), 0);
  EXPECT_THAT(stopped_, ElementsAre("/opt/corbith"));
}

TEST_F(HelperTest, EachFailedStepNamesItsReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"ensure", "task-update-failed"},
      {"stop", "stop-resident-manager-failed"},
      {"cleanup", "cleanup-blocking-runtime-state-failed"},
      {"start", "start-scheduled-task-failed"},
      {"verify", "cutover-verification-failed"}};
  for (const auto& [step, reason] : cases) {
    SCOPED_TRACE(step);
    calls_.clear();
    // Reports a change so that the run gets past "ensure" and can reach the later steps.
    Record(true, "", step);
    EXPECT_EQ(RunHelper(c_), 1);
    EXPECT_EQ(Result(), fmt::format(R"({{"status":"error","reason":"{}"}})"
                                    "\n",
                                    reason));
    EXPECT_EQ(calls_.back(), step) << "nothing runs after a failure";
  }
  c_.ResultFile.clear();  // no result file: the exit code alone tells
  // Without the result path the helper must still run and report the failure, not stop on a file
  // it cannot write.
  Record(true, "", "start");
  EXPECT_EQ(RunHelper(c_), 1);
}

// The helper runs as root and the result may go to a shared folder: it
// widens only the folders it makes, and replaces a link at the path instead
// of writing through it.
TEST_F(HelperTest, ResultFileChangesNothingItDidNotCreate) {
  // The unchanged task ends each run after "ensure", leaving the result file as the thing under
  // test.
  Record(false, "");
  // Uses lstat so that a link would show itself and not its target; the mask keeps the sticky bit
  // along with the permissions.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Made under a narrow umask: still readable by the installer.
  const mode_t saved_umask = ::umask(077);
  // Neither folder exists. Under umask 077 they would come out as 0700 and the file as at most
  // 0600, so the modes below show that the helper sets them itself.
  c_.ResultFile = (dir_ / "made" / "deeper" / "r.json").string();
  EXPECT_EQ(RunHelper(c_), 0);
  EXPECT_EQ(mode(dir_ / "made"), 0755u);
  EXPECT_EQ(mode(dir_ / "made" / "deeper"), 0755u);
  EXPECT_EQ(mode(c_.ResultFile), 0644u);
  ::umask(saved_umask);

  // A shared folder keeps its sticky and world-write bits.
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  // Set with chmod because the mode of a new folder is cut by the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  c_.ResultFile = (shared / "r.json").string();
  EXPECT_EQ(RunHelper(c_), 0);
  EXPECT_EQ(mode(shared), 01777u);
  EXPECT_EQ(Result(), "{\"status\":\"ok\"}\n");

  // A link planted at the path: the file it names is left as it was.
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "secret", 0600));
  // The run before left its result here, and a link cannot be created over an existing name.
  fs::remove(c_.ResultFile);
  fs::create_symlink(victim, c_.ResultFile);
  EXPECT_EQ(RunHelper(c_), 0);
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "secret");
  // The mode is checked as well as the text: widening the result to 0644 through the link would
  // expose the target.
  EXPECT_EQ(mode(victim), 0600u);
  EXPECT_FALSE(fs::is_symlink(c_.ResultFile));
  EXPECT_EQ(mode(c_.ResultFile), 0644u);
  EXPECT_EQ(Result(), "{\"status\":\"ok\"}\n");
}

// Record is not called, so these are the real probes. The same answering manager is success for
// VerifyHelperPostconditions but failure for CleanupBlockingRuntimeState, which waits for the pipe
// to fall silent.
TEST_F(HelperTest, PipeProbesJudgeTheManager) {
  // Nothing serves the pipe: it is free at once.
  EXPECT_TRUE(CleanupBlockingRuntimeState(c_));
  {
    // Answers with the very values in c_, so the verification has nothing to object to.
    FakeManager m(
        c_.PipePath,
        R"({"id":"helper-bootstrap","jsonrpc":"2.0","result":{"protocolVersion":2,"bootstrapContractVersion":3,"pipePath":")" +
            c_.PipePath +
            R"(","logFile":"/l/m.log","isElevated":true}})"
            "\n");
    EXPECT_TRUE(VerifyHelperPostconditions(c_));
    auto st = CleanupBlockingRuntimeState(c_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "pipe " + c_.PipePath +
                  " remained reachable during recycle window: "
                  "{ProtocolVersion:2 BootstrapContractVersion:3 PipePath:" +
                  c_.PipePath + " LogFile:/l/m.log IsElevated:true}");
    // The manager still reports /l/m.log, so changing the wanted path makes the log file the one
    // mismatch.
    c_.LogFile = "/other.log";
    EXPECT_EQ(VerifyHelperPostconditions(c_).error().message(),
              "log file mismatch: got /l/m.log want /other.log");
  }
  // The first double leaves its socket file behind, and a second bind to an existing path would
  // fail.
  fs::remove(c_.PipePath);
  FakeManager m(
      c_.PipePath,
      R"({"id":"helper-bootstrap","jsonrpc":"2.0","error":{"code":-32601,"message":"no"}})"
      "\n");
  // An error answer carries no result, so the version reads as 0 and is the first mismatch
  // reported.
  EXPECT_EQ(VerifyHelperPostconditions(c_).error().message(),
            "protocol version mismatch: got 0 want 2");
  // A manager that answers wrongly still occupies the pipe; the message adds why it did not match.
  EXPECT_THAT(CleanupBlockingRuntimeState(c_).error().message(),
              HasSubstr("remained reachable during recycle window "
                        "(stale-reachable): protocol version mismatch"));
}

}  // namespace
}  // namespace corbith::internal::bootstrap
