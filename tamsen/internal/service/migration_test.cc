/*
 * Runs the dependency migration pass of a real Service against a throwaway root folder and checks
 * what it leaves behind: version markers, retry counts, the staging folder and log lines. The
 * fixture builds that folder, sends the logger to a temporary file and answers the network probe
 * from a loopback server. Tests put shell scripts into the staging folder, run a pass and read the
 * results back from disk. Scripts append to one shared file, so its text shows which of them ran
 * and in what order. The last test drives the health snapshot through the same fixture.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/net/socket.h"
#include "tamsen/internal/logger/logger.h"
#include "tamsen/internal/service/service.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"

namespace tamsen::service {
namespace {

using namespace std::chrono_literals;

// Answers every HTTP request on loopback with 200 and closes.
class OkServer {
 public:
  // Port 0 lets the kernel pick a free port, which url() reads back from the listener.
  OkServer() {
    listener_ = std::move(*base::net::Listener::Tcp("127.0.0.1", 0));
    thread_ = std::jthread([this] {
      // The loop has no stop flag: it ends only when Accept yields nothing, so closing the
      // listener is the way to finish the thread.
      while (auto fd = listener_->Accept()) {
        char buf[4096];
        (void)::recv(fd->get(), buf, sizeof buf, 0);
        // The zero Content-Length tells the client that the reply is complete without a body.
        std::string_view ok = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)::send(fd->get(), ok.data(), ok.size(), MSG_NOSIGNAL);
      }
    });
  }
  // Close must come before the members are destroyed: the jthread joins in its destructor, and
  // that join would wait on a thread still blocked in Accept.
  ~OkServer() { listener_->Close(); }
  std::string url() const {
    return fmt::format("http://127.0.0.1:{}/", listener_->port());
  }

 private:
  // Declared before thread_ so that it is destroyed after the join; the thread uses it until its
  // loop ends.
  std::unique_ptr<base::net::Listener> listener_;
  std::jthread thread_;
};

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest()
      : root_(testing_support::MakeTempDir("tamsen-migration")),
        log_(std::tmpfile()) {
    settings_.paths.root = root_;
    settings_.cgroup_root = root_ / "cgroup";
    // mirror_ is a member, so it is already listening when the constructor body runs.
    settings_.mirror_url = mirror_.url();
    // Waits that succeed in these tests are bounded generously; a test of
    // a wait that runs out sets its own.
    options_.timings = {.init_wait = 20s,
                        .init_poll = 20ms,
                        .network_wait = 20s,
                        .network_retry = 50ms,
                        .probe_wait = 20s,
                        .probe_poll = 20ms,
                        .script_limit = 10s,
                        .script_poll = 50ms,
                        .snapshot_delay = 10ms,
                        .snapshot_limit = 20s};
    // The staging folder and the .done marker let a pass get beyond its early exits;
    // PassesThatEndEarly takes them away again.
    fs::create_directories(Staging());
    fs::create_directories(root_ / "var/lib/vm-init");
    std::ofstream(root_ / "var/lib/vm-init/.done");
    logger::SetOutputFd(fileno(log_));
  }
  ~MigrationTest() override {
    // The logger goes back to stderr before the file is closed, or it would hold a descriptor
    // number that a later open could reuse.
    logger::SetOutputFd(2);
    std::fclose(log_);
    fs::remove_all(root_);
  }

  fs::path Staging() const { return root_ / "var/lib/kestov/deps-migration"; }
  fs::path Versions() const { return root_ / "etc/kestov-deps-versions"; }
  // A script that records that it ran in `ran`.
  void Script(const std::string& name, const std::string& body = "") {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a pass can read it. The echo comes ahead of the body, so a script that then fails or hangs
    // is still recorded.
    std::ofstream(Staging() / name)
        << "echo ran " << name << " >>" << (root_ / "ran").string() << "\n"
        << body;
  }
  // A missing file reads as empty text, which is how the tests see that nothing ran.
  std::string Ran() const { return base::ReadFile(root_ / "ran").value_or(""); }
  std::string Log() const {
    // The temporary file has no name, so it is reached through /proc. Opening it there gives a
    // separate read position and leaves the logger's write position alone.
    return base::ReadFile("/proc/self/fd/" + std::to_string(fileno(log_)))
        .value_or("");
  }
  // The log is not emptied between passes, so a match may come from an earlier Run in the same
  // test.
  bool Logged(std::string_view text) const {
    return Log().find(text) != std::string::npos;
  }
  void Run() {
    // Each call builds a new Service, so retry counts seen across calls have to come from the
    // files under root_.
    Service svc(settings_, options_);
    svc.RunDepsMigration(base::Context::Background());
  }

  fs::path root_;
  FILE* log_;
  OkServer mirror_;
  config::Settings settings_;
  Options options_;
};

// With baseline 002, scripts 001 and 002 get their markers without running and only 003 runs,
// hence succeeded=1 and skipped=2. A pass without failures then stores the new baseline and
// removes the staging folder.
TEST_F(MigrationTest, VersionsAtOrBelowTheBaselineAreMarkedWithoutRunning) {
  Script("001.sh");
  Script("002.sh");
  Script("003.sh", "echo hello from 003\necho to stderr >&2\n");
  // The stray space must not survive: the baseline is expected as "004" and one line feed.
  std::ofstream(Staging() / "current") << " 004\n";
  fs::create_directories(Versions());
  std::ofstream(Versions() / ".baseline") << "002\n";
  Run();
  EXPECT_EQ(Ran(), "ran 003.sh\n");
  for (const char* v : {"001", "002", "003"})
    EXPECT_TRUE(fs::exists(Versions() / v)) << v;
  EXPECT_EQ(base::ReadFile(Versions() / ".baseline").value_or(""), "004\n");
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_FALSE(fs::exists(Versions() / "003.result"));
  EXPECT_TRUE(Logged("line=\"hello from 003\""));
  EXPECT_TRUE(Logged("line=\"to stderr\""));
  EXPECT_TRUE(
      Logged("msg=\"deps-migration: finished\" succeeded=1 skipped=2 "
             "failed=0"))
      << Log();
}

// One failure holds back the baseline and keeps the staging folder, while 002, which succeeded,
// still gets its marker.
TEST_F(MigrationTest, AFailedScriptCountsARetryAndKeepsEverything) {
  Script("001.sh", "exit 3\n");
  Script("002.sh");  // later scripts still run in the same pass
  std::ofstream(Staging() / "current") << "002";
  Run();
  EXPECT_EQ(Ran(), "ran 001.sh\nran 002.sh\n");
  EXPECT_EQ(base::ReadFile(Versions() / "001.retry_count").value_or(""), "1");
  EXPECT_FALSE(fs::exists(Versions() / "001"));
  EXPECT_TRUE(fs::exists(Versions() / "002"));
  EXPECT_FALSE(fs::exists(Versions() / ".baseline"));
  EXPECT_TRUE(fs::exists(Staging()));
  EXPECT_TRUE(
      Logged("msg=\"deps-migration: script failed\" version=001 "
             "err=\"script exited with code 3\""))
      << Log();
  EXPECT_TRUE(Logged("keeping staging dir for retry\" failed=1 blocked=false"));

  // Two more failing starts make it permanent: not run, and blocking.
  Run();
  // These two passes raise the count for 001 from 1 to 3, the value at which the next pass no
  // longer runs it.
  Run();
  EXPECT_EQ(base::ReadFile(Versions() / "001.retry_count").value_or(""), "3");
  // Removing the record makes the empty result below prove that the fourth pass ran nothing.
  std::filesystem::remove(root_ / "ran");
  Run();
  EXPECT_EQ(Ran(), "");
  EXPECT_TRUE(
      Logged("deps-migration: skipping permanently failed script\" "
             "version=001"));
  // A script that is skipped for good does not count as a failure of this pass, but it still
  // blocks the baseline and the clean-up.
  EXPECT_TRUE(Logged("keeping staging dir for retry\" failed=0 blocked=true"));
  EXPECT_TRUE(fs::exists(Staging()));
  EXPECT_FALSE(fs::exists(Versions() / ".baseline"));
}

TEST_F(MigrationTest, ScriptsRunAsFilesWithNormalisedLineEnds) {
  // A name that would run a command if it were pasted into a shell line.
  std::string name = "001 $(touch pwned) 'q'.sh";
  // With the carriage return left in, the shell would take it as part of the redirect's file name,
  // and the record would stay empty.
  std::ofstream(Staging() / name)
      << "echo crlf >>" << (root_ / "ran").string() << "\r\nexit 0\r\n";
  ::chmod((Staging() / name).c_str(), 0750);
  Service svc(settings_, options_);
  // Called directly first, because the content and mode have to be checked before a successful
  // pass removes the folder.
  ASSERT_TRUE(NormalizeScriptLineEndings(Staging() / name));
  EXPECT_EQ(base::ReadFile(Staging() / name).value_or(""),
            "echo crlf >>" + (root_ / "ran").string() + "\nexit 0\n");
  struct stat st;
  ASSERT_EQ(::stat((Staging() / name).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions, which the rewrite must keep.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  svc.RunDepsMigration(base::Context::Background());
  EXPECT_EQ(Ran(), "crlf\n");
  // A command substitution would create the file in the shell's working folder, so both likely
  // places are checked.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(Staging() / "pwned"));
}

// As text "10" sorts before "9", so version 10 counts as below the baseline and is marked without
// running. Names padded to equal width, such as 001, keep text and number order the same.
TEST_F(MigrationTest, VersionsCompareAsText) {
  Script("10.sh");
  fs::create_directories(Versions());
  std::ofstream(Versions() / ".baseline") << "9\n";
  Run();
  EXPECT_EQ(Ran(), "");
  EXPECT_TRUE(fs::exists(Versions() / "10"));
}

TEST_F(MigrationTest, PassesThatEndEarly) {
  // Only the version file: nothing to run, the folder stays.
  std::ofstream(Staging() / "current") << "1";
  Run();
  EXPECT_TRUE(
      Logged("deps-migration: directory exists but no .sh scripts "
             "found"));
  EXPECT_TRUE(fs::exists(Staging()));
  // No staging folder at all.
  fs::remove_all(Staging());
  Run();
  EXPECT_TRUE(
      Logged("deps-migration: no migration scripts directory, "
             "skipping"));
  // No first-boot marker: nothing is looked at.
  Script("001.sh");
  fs::remove(root_ / "var/lib/vm-init/.done");
  // The marker is gone for good here, so the wait runs out; a short limit keeps the test quick and
  // shows up in the message as 100ms.
  options_.timings.init_wait = 100ms;
  Run();
  EXPECT_EQ(Ran(), "");
  EXPECT_TRUE(
      Logged("deps-migration: init not ready, skipping\" "
             "err=\"timed out waiting for " +
             (root_ / "var/lib/vm-init/.done").string() + " after 100ms\""))
      << Log();
}

TEST_F(MigrationTest, NetworkThatNeverAnswersOnlyWarns) {
  // Borrows a free port and gives it up again, so that nothing answers there. The port has to be
  // read before the reset destroys the listener.
  auto closed = base::net::Listener::Tcp("127.0.0.1", 0);
  settings_.mirror_url = fmt::format("http://127.0.0.1:{}/", (*closed)->port());
  closed->reset();
  options_.timings.network_wait = 200ms;
  Script("001.sh");
  Run();
  EXPECT_TRUE(
      Logged("deps-migration: network not ready, scripts may fail\" "
             "err=\"network not ready after 200ms\""))
      << Log();
  EXPECT_EQ(Ran(), "ran 001.sh\n");
}

TEST_F(MigrationTest, AScriptPastItsLimitIsKilledWithItsChildren) {
  options_.timings.script_limit = 300ms;
  // A child in the background holds the output pipe open; the script's own
  // shell and both children note their ids.
  fs::path pids = root_ / "pids";
  // The final wait keeps the shell alive beyond the 300ms limit, so the shell and both sleeps are
  // running when time is up.
  Script("001.sh", "echo $$ >>" + pids.string() + "\nsleep 300 &\necho $! >>" +
                       pids.string() + "\nsleep 300 &\necho $! >>" +
                       pids.string() + "\nwait\n");
  Run();
  EXPECT_TRUE(Logged("err=\"script timed out after 300ms\"")) << Log();
  // A timeout uses up a retry just as a bad exit code does.
  EXPECT_EQ(base::ReadFile(Versions() / "001.retry_count").value_or(""), "1");
  // Killed, not left to end their five minutes.
  std::vector<pid_t> script;
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) script.push_back(pid);
  ASSERT_EQ(script.size(), 3u);
  auto ended = [](pid_t pid) {
    // Gone, or a zombie its new parent has not reaped yet.
    std::string stat =
        base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The state letter follows the command name, which is in brackets and may itself hold
    // brackets, hence the search from the end. In "42 (sleep) S 1" the match is at 9 and the state
    // at 11. A vanished process reads as empty text and counts as ended.
    auto paren = stat.rfind(") ");
    return paren == std::string::npos || stat[paren + 2] == 'Z';
  };
  for (pid_t pid : script) {
    EXPECT_TRUE(testing_support::Eventually([&] { return ended(pid); }))
        << "process " << pid << " of the script still runs";
    // Keeps a failed test from leaving a sleep behind for minutes.
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(MigrationTest, HealthSnapshotRunsOnceAfterItsDelay) {
  fs::path script = root_ / "usr/local/bin/pemrose.sh";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << "#!/bin/sh\necho x >>" << (root_ / "snap").string()
                        << "\n";
  ::chmod(script.c_str(), 0755);
  {
    Service svc(settings_, options_);
    svc.MaybeRunHealthSnapshot();
    // The second call must do nothing: another run would append a second x to the file.
    svc.MaybeRunHealthSnapshot();
    (void)testing_support::Eventually(
        [&] { return fs::exists(root_ / "snap"); });
  }
  EXPECT_EQ(base::ReadFile(root_ / "snap").value_or(""), "x\n");

  fs::remove(script);
  {
    // Once holds per Service, so a new one tries again and now meets the missing script.
    Service svc(settings_, options_);
    svc.MaybeRunHealthSnapshot();
    (void)testing_support::Eventually(
        [&] { return Logged("pemrose start failed"); });
  }
  // The expected text stops after the path, leaving the system's error wording open.
  EXPECT_TRUE(
      Logged("msg=\"pemrose start failed\" err=\"fork/exec " + script.string()))
      << Log();
}

}  // namespace
}  // namespace tamsen::service
