// The built daemon as a real process, over the loopback map of its vsock
// port, with real session processes in a real cgroup2 tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/jsonrpc/jsonrpc.h"
#include "base/net/line_conn.h"
#include "base/net/socket.h"
#include "tamsen/internal/proc/child.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/dns/fake_dns.h"
#include "testing/process/process.h"
#include "testing/process/two_way.h"

namespace tamsen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Process;

fs::path Binary() { return testing_support::BinDir() / "tamsen"; }

// Waits for `pred`, at most `timeout`.
template <typename Pred>
bool Await(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// `argv` in a private mount namespace of its own (same process id).
std::vector<std::string> Unshared(std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/unshare", "-m", "--propagation",
                                  "private", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ModesTest, FirstArgumentSelectsTheMode) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
    std::string stdout_is = "";
  };
  const Case cases[] = {
      {{"-port", "2000", "--mount-init"},
       2,
       "flag provided but not defined: -mount-init\nUsage of tamsen:\n"},
      {{"-port=-1"}, 2, "invalid value \"-1\" for flag -port: parse error"},
      // A stray word is no daemon start: nothing is mounted or listened on.
      {{"extra-arg"},
       2,
       "unexpected argument \"extra-arg\"\nUsage of tamsen:\n"},
      {{"help"}, 2, "unexpected argument \"help\"\nUsage of tamsen:\n"},
      {{"-port", "2000", "x"},
       2,
       "unexpected argument \"x\"\nUsage of tamsen:\n"},
      {{"-h"}, 0, "  -port uint\n    \tvsock port to listen on (default 1024)"},
      {{"--mount-init"}, 1, "msg=\"no command specified after --\""},
      {{"--mount-init", "x", "--"}, 1, "no command specified after --"},
      {{"--mount-init", "--", "echo", "a b"}, 0, "", "a b\n"},
      {{"--mount-init", "--", "no-such-program-xyz"},
       1,
       "msg=\"lookup binary failed\" binary=no-such-program-xyz"},
      {{"--ns-bind-mount", "x"},
       1,
       "msg=\"ns-bind-mount: usage: --ns-bind-mount -- <pid>\""},
  };
  fs::path dir = testing_support::MakeTempDir("tamsen-modes");
  int n = 0;
  for (const Case& c : cases) {
    // The session modes change mounts: they run in a namespace of their own.
    std::vector<std::string> argv = Unshared({Binary().string()});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, dir, dir / std::to_string(n++));
    auto status = p.Wait(10s);
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0] << "\n" << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout(), c.stdout_is);
  }
  fs::remove_all(dir);
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cgroup_.ok()) GTEST_SKIP() << "no cgroup2 mount";
    // Programs the daemon leaves behind (bindfs, proxies) come back here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    root_ = testing_support::MakeTempDir("tamsen-daemon");
    home_ = root_ / "home/u";
    share_ = root_ / "share";
    fs::create_directories(share_);
    ::setenv("TAMSEN_SHARED_ROOT", ("bind:" + share_.string()).c_str(), 1);
    port_ = testing_support::FreePort();
    ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(port_ - 1024).c_str(), 1);
    ::setenv("TAMSEN_ROOT", root_.c_str(), 1);
    ::setenv("TAMSEN_CGROUP_ROOT", cgroup_.path().c_str(), 1);
    ::setenv("TAMSEN_LOG_LEVEL", "debug", 1);
    // The mount helpers' temporary folders stay inside the test's root.
    fs::create_directories(root_ / "tmp");
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    dns_port_ = testing_support::FreePort();
    ::setenv("TAMSEN_DNS_LISTEN",
             ("127.0.0.1:" + std::to_string(dns_port_)).c_str(), 1);
  }
  void TearDown() override {
    daemon_.reset();
    // Programs the daemon left behind came back to this test.
    testing_support::EndChildren();
    // Later tests of this process make their folders in the usual place.
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Start() {
    daemon_ = std::make_unique<Process>(Unshared({Binary().string()}), root_,
                                        root_ / "out");
    ASSERT_TRUE(testing_support::WaitForPort(port_, 10s)) << Log();
    auto fd = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                 static_cast<uint16_t>(port_), 5s);
    ASSERT_TRUE(fd);
    conn_ = std::make_unique<base::net::LineConn>(std::move(*fd));
  }

  // One request and its reply.
  base::Json Call(std::string_view method, std::string_view params = "") {
    std::string id = std::to_string(++next_id_);
    EXPECT_TRUE(
        conn_->WriteLine(base::jsonrpc::EncodeRequest(method, params, id)));
    auto line = conn_->ReadLine();
    if (!line) {
      ADD_FAILURE() << line.error().message() << "\n" << Log();
      return {};
    }
    base::Json reply = base::ParseJson(*line).value_or(base::Json());
    EXPECT_EQ(reply["id"], std::stoi(id)) << *line;
    return reply;
  }

  pid_t Spawn(const std::string& session, std::vector<std::string> argv,
              base::Json extra = base::Json::object()) {
    base::Json p = {
        {"path", argv[0]},
        {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
        {"session_id", session},
        {"home_dir", home_.string()}};
    p.update(extra);
    base::Json r = Call("process_spawn", p.dump());
    if (!r.contains("result")) {
      ADD_FAILURE() << r.dump();
      return -1;
    }
    return r["result"]["pid"].get<pid_t>();
  }

  base::Json Kill(pid_t pid, std::string_view signal) {
    return Call("process_kill",
                base::Json{{"pid", pid}, {"signal", signal}}.dump());
  }

  std::string Log() const { return daemon_ ? daemon_->Stderr() : ""; }
  // A path below the session's home folder.
  std::string H(std::string_view rel) const { return (home_ / rel).string(); }
  fs::path SessionDir(const std::string& session) const {
    return root_ / "var/lib/tamsen/sessions" / session;
  }

  fs::path Group(const std::string& session) const {
    return cgroup_.path() / "tamsen" / ("session-" + session);
  }
  std::string CgroupOf(pid_t pid) const {
    return base::ReadFile(fmt::format("/proc/{}/cgroup", pid)).value_or("");
  }
  // Whether the process is a member of the session's group.
  bool InGroup(pid_t pid, const std::string& session) const {
    std::string rel =
        fs::relative(Group(session),
                     testing_support::cgroup::Cgroup2Mount().value())
            .string();
    return ("\n" + CgroupOf(pid)).find("\n0::/" + rel + "\n") !=
           std::string::npos;
  }

  testing_support::cgroup::CgroupRoot cgroup_;
  fs::path root_;
  fs::path home_;
  fs::path share_;
  int port_ = 0;
  int dns_port_ = 0;
  std::optional<std::string> saved_tmpdir_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<base::net::LineConn> conn_;
  int next_id_ = 0;
};

TEST_F(DaemonTest, AnswersTheSmallMethods) {
  fs::create_directories(root_ / "var/lib/vm-init");
  std::ofstream(root_ / "var/lib/vm-init/.done");
  Start();
  EXPECT_EQ(Call("heartbeat")["result"], base::Json({{"status", "ok"}}));
  EXPECT_EQ(
      Call("getInitStatus")["result"].dump(),
      R"({"complete":false,"init_status":"done_but_binary_missing","tamsen_exists":false})");
  base::Json r = Call("executeInVM", R"({"vmId":"x"})");
  EXPECT_EQ(r["error"]["code"], -32601);
  EXPECT_EQ(r["error"]["message"], "method not found: executeInVM");
  EXPECT_NE(Log().find("msg=\"Tamsen JSON-RPC server listening\" port=1024"),
            std::string::npos);
  EXPECT_NE(Log().find("msg=\"heartbeat received\""), std::string::npos);
}

TEST_F(DaemonTest, SpawnedProgramsShareTheirSessionsGroupAndDieTogether) {
  Start();
  pid_t a = Spawn("s1", {"/bin/sleep", "30"},
                  {{"env", {"EXTRA=1", "TAMSEN_HOME_DIR=ignored"}},
                   {"mount_paths",
                    {{{"path", H("b")}, {"perm", "rwd"}},
                     {{"path", H("a")}, {"share_path", "/"}}}}});
  pid_t b = Spawn("s1", {"sleep", "30"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) EXPECT_TRUE(InGroup(pid, "s1")) << CgroupOf(pid);
  EXPECT_TRUE(fs::is_directory(root_ / "var/lib/tamsen/sessions/s1"));
  // The program (not a wrapper) gets the pid once the child mode has
  // executed it, with the session's variables.
  EXPECT_TRUE(Await([&] {
    return base::ReadFile(fmt::format("/proc/{}/cmdline", a)).value_or("") ==
           std::string(
               "/bin/sleep\0"
               "30\0",
               14);
  }));
  std::string environ =
      base::ReadFile(fmt::format("/proc/{}/environ", a)).value_or("");
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  for (const std::string& var : std::vector<std::string>{
           "\nEXTRA=1\n", "\nTAMSEN_SESSION_ID=s1\n",
           "\nTAMSEN_HOME_DIR=" + home_.string() + "\n",
           "\nTAMSEN_HOME_MOUNT_PATHS_RW=" + H("a") + "\t/\n",
           "\nTAMSEN_HOME_MOUNT_PATHS_RWD=" + H("b") + "\t\n"})
    EXPECT_NE(("\n" + environ).find(var), std::string::npos) << var;

  base::Json r = Kill(b, "");  // SIGTERM to the whole group
  EXPECT_EQ(r["result"], base::Json::object()) << r.dump();
  EXPECT_TRUE(Await([&] { return Gone(a) && Gone(b); }));
  EXPECT_NE(Log().find("msg=\"process_kill success\" pid=" + std::to_string(b) +
                       " signal=terminated pids_killed=2"),
            std::string::npos)
      << Log();
  // A second kill finds the program gone.
  r = Kill(a, "SIGTERM");
  EXPECT_EQ(r["error"]["code"], -32603);
}

TEST_F(DaemonTest, EachSignalFormReachesTheProgram) {
  Start();
  struct Case {
    const char* signal;
    const char* trapped;  // the name the program's trap records
  } cases[] = {
      {"SIGHUP", "HUP"}, {"sigint", "INT"}, {"15", "TERM"}, {"10", "USR1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    fs::path out = root_ / ("trap-" + std::to_string(n));
    std::string script;
    for (const char* s : {"HUP", "INT", "TERM", "USR1"})
      script +=
          fmt::format("trap 'echo {} >{}; exit 0' {}; ", s, out.string(), s);
    script += fmt::format("touch {}.ready; while :; do sleep 0.02; done",
                          out.string());
    pid_t pid = Spawn("sig" + std::to_string(n++), {"/bin/bash", "-c", script});
    ASSERT_TRUE(Await([&] { return fs::exists(out.string() + ".ready"); }));
    base::Json r = Kill(pid, c.signal);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    // The redirection makes the file before echo fills it.
    EXPECT_TRUE(Await([&] {
      return base::ReadFile(out).value_or("") == std::string(c.trapped) + "\n";
    })) << base::ReadFile(out).value_or("(none)");
  }
}

TEST_F(DaemonTest, SigkillEmptiesAndRemovesTheGroup) {
  Start();
  pid_t pid = Spawn("k1", {"/bin/bash", "-c", "sleep 30 & sleep 30 & wait"});
  fs::path group = Group("k1");
  ASSERT_TRUE(Await([&] {
    auto procs = base::ReadFile(group / "cgroup.procs").value_or("");
    return std::count(procs.begin(), procs.end(), '\n') == 3;
  }));
  base::Json r = Kill(pid, "sigkill");
  EXPECT_EQ(r["result"], base::Json::object()) << r.dump();
  EXPECT_TRUE(Await([&] { return !fs::exists(group); })) << Log();
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(Await([&] {
    return Log().find("msg=\"cgroup: cleaned up\"") != std::string::npos;
  }));
}

// Each SIGKILL empties the session's group in the background while the
// next spawn of the session arrives. Every spawn must answer a program that
// runs in the session's group: the next kill finds it there, and nothing is
// left running outside a group.
TEST_F(DaemonTest, SpawnsRightAfterKillsRunInTheirSessionsGroup) {
  Start();
  const std::string session = fmt::format("race{}", ::getpid());
  constexpr int kRounds = 100;
  int lost = 0;
  for (int i = 0; i < kRounds && lost < 5; ++i) {
    pid_t pid = Spawn(session, {"/bin/sleep", "300"});
    ASSERT_GT(pid, 0);
    base::Json r = Kill(pid, "SIGKILL");
    if (!r.contains("result")) {
      ++lost;
      ADD_FAILURE() << "round " << i << ": " << r.dump();
    }
  }
  // Every program of the session is gone once the kills are done.
  auto running = [&] {
    int n = 0;
    std::string var = "\0TAMSEN_SESSION_ID=" + session + '\0';
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string env =
          '\0' + base::ReadFile(e.path() / "environ").value_or("");
      if (env.find(var) != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(Await([&] { return running() == 0; })) << running();
  EXPECT_TRUE(Await([&] { return !fs::exists(Group(session)); }));
}

// A move into a group waits for the kernel (an RCU grace period), so once
// the programs a SIGKILL went through have left, the next spawn makes the
// session's group anew and starts its program inside. A group that cannot
// be removed (it holds a group of its own) still takes programs by a move.
TEST_F(DaemonTest, AfterASigkillTheGroupIsMadeAnewOnceEmpty) {
  Start();
  fs::path group = Group("anew");
  auto id = [&] {
    struct stat st {};
    return ::stat(group.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // The killed programs have left (the kill's clean-up may have removed the
  // group meanwhile).
  auto empty = [&] {
    auto events = base::ReadFile(group / "cgroup.events");
    return !events || events->starts_with("populated 0");
  };
  pid_t pid = Spawn("anew", {"/bin/sleep", "300"});
  ASSERT_GT(pid, 0);
  // Kills the program, waits for its group to empty, starts the next one.
  auto killAndSpawnAgain = [&] {
    ASSERT_TRUE(Kill(pid, "SIGKILL").contains("result"));
    ASSERT_TRUE(Await(empty));
    pid = Spawn("anew", {"/bin/sleep", "300"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(InGroup(pid, "anew")) << CgroupOf(pid);
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ino_t before = id();
    ASSERT_NE(before, 0u);
    ASSERT_NO_FATAL_FAILURE(killAndSpawnAgain());
    EXPECT_NE(id(), before);
    EXPECT_FALSE(Gone(pid));
  }

  ASSERT_TRUE(fs::create_directory(group / "inner"));
  ino_t before = id();
  ASSERT_NO_FATAL_FAILURE(killAndSpawnAgain());
  EXPECT_EQ(id(), before);
  EXPECT_EQ(Kill(pid, "SIGTERM")["result"], base::Json::object());
  EXPECT_TRUE(Await([&] { return Gone(pid); }));
}

// cgroup.kill written behind the daemon's back (as by a daemon before a
// restart) marks the group: the kernel kills what is cloned into it. The
// spawn still answers a program that runs in the group.
TEST_F(DaemonTest, AGroupKilledElsewhereStillTakesNewPrograms) {
  Start();
  pid_t first = Spawn("k2", {"/bin/sleep", "300"});
  ASSERT_GT(first, 0);
  std::ofstream(Group("k2") / "cgroup.kill") << "1";
  ASSERT_TRUE(Await([&] { return Gone(first); }));
  for (int i = 0; i < 3; ++i) {
    pid_t pid = Spawn("k2", {"/bin/sleep", "300"});
    ASSERT_GT(pid, 0);
    base::Json r = Kill(pid, "SIGTERM");
    EXPECT_EQ(r["result"], base::Json::object()) << r.dump() << Log();
    EXPECT_TRUE(Await([&] { return Gone(pid); }));
  }
  EXPECT_NE(Log().find("msg=\"cgroup: start inside group failed\" "
                       "session=k2 err=\"fork/exec "),
            std::string::npos)
      << Log();
}

TEST_F(DaemonTest, KillsOutsideTheSubtreeAreRefused) {
  Start();
  // Find an id with no process.
  pid_t missing = 4000000;
  while (!Gone(missing)) ++missing;
  struct Case {
    pid_t pid;
    const char* signal;
    int code;
    std::string message;
  } cases[] = {
      {1, "SIGKILL", -32602, "process 1 was not started by tamsen"},
      {daemon_->pid(), "SIGTERM", -32602,
       fmt::format("process {} was not started by tamsen", daemon_->pid())},
      {::getpid(), "", -32602,
       fmt::format("process {} was not started by tamsen", ::getpid())},
      {missing, "SIGTERM", -32603,
       fmt::format("process {} not found: read /proc/{}/cgroup: open "
                   "/proc/{}/cgroup: No such file or directory",
                   missing, missing, missing)},
      {1, " 9", -32602,
       "unsupported signal \" 9\" (use SIGTERM/SIGKILL/SIGINT/SIGHUP or a "
       "positive number)"},
      {1, "SIGUSR1", -32602,
       "unsupported signal \"SIGUSR1\" (use SIGTERM/SIGKILL/SIGINT/SIGHUP or "
       "a positive number)"},
  };
  for (const Case& c : cases) {
    base::Json r = Kill(c.pid, c.signal);
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  EXPECT_FALSE(Gone(daemon_->pid()));
  EXPECT_EQ(Call("heartbeat")["result"]["status"], "ok");
  // A spawn that is refused makes no session folder.
  base::Json r = Call(
      "process_spawn",
      R"({"path":"no-such-program-xyz","session_id":"r1","home_dir":"/h"})");
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_FALSE(fs::exists(root_ / "var/lib/tamsen/sessions/r1"));
}

TEST_F(DaemonTest, SweepsAtStartAndShutsDownOnSigterm) {
  fs::path sessions = root_ / "var/lib/tamsen/sessions";
  fs::create_directories(sessions / "old");
  fs::create_directories(sessions / "young");
  auto age = [](const fs::path& p, std::chrono::hours h) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - h.count() * 3600;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  };
  age(sessions / "old", 721h);
  age(sessions / "young", 719h);
  Start();
  EXPECT_TRUE(Await([&] { return !fs::exists(sessions / "old"); })) << Log();
  EXPECT_TRUE(fs::exists(sessions / "young"));
  EXPECT_NE(Log().find("msg=\"gcStaleSessionDirs: removing stale session\" "
                       "session_id=old age=721h0m"),
            std::string::npos)
      << Log();

  daemon_->Signal(SIGTERM);
  auto status = daemon_->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string log = Log();
  size_t a =
      log.find("msg=\"received signal, shutting down\" signal=terminated");
  size_t b = log.find("msg=\"server stopped\"");
  size_t c = log.find("msg=\"Tamsen server stopped\"");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(DaemonTest, ServesWithoutACgroupTree) {
  ::setenv("TAMSEN_CGROUP_ROOT", "/proc/no-such-cgroup-root", 1);
  Start();
  EXPECT_EQ(Call("heartbeat")["result"]["status"], "ok");
  EXPECT_NE(Log().find("msg=\"cgroup setup failed, running without cgroup "
                       "support\""),
            std::string::npos);
  // A spawn still runs the program, without limits.
  pid_t pid = Spawn("nc1", {"/bin/sleep", "30"});
  ASSERT_GT(pid, 0);
  EXPECT_NE(Log().find("msg=\"cgroup: create failed\" name=session-nc1"),
            std::string::npos);
  ::kill(pid, SIGKILL);
}

// A root that is not a cgroup2 file system is refused at start and written
// to by nothing later, not even by the move of the 9P carrier out of the
// daemon's group.
TEST_F(DaemonTest, ARefusedCgroupRootIsNeverWrittenTo) {
  fs::path plain = root_ / "plain-cgroup";
  fs::create_directories(plain);
  ::setenv("TAMSEN_CGROUP_ROOT", plain.c_str(), 1);
  // No folder stands in for the shared tree: the 9P road is taken, and its
  // carrier finds no host on the map.
  ::unsetenv("TAMSEN_SHARED_ROOT");
  daemon_ = std::make_unique<Process>(Unshared({Binary().string()}), root_,
                                      root_ / "out");
  EXPECT_TRUE(Await([&] {
    return Log().find("msg=\"9p vsock mount attempt failed, retrying\"") !=
           std::string::npos;
  })) << Log();
  EXPECT_NE(Log().find("msg=\"vsock-proxy process started\""),
            std::string::npos);
  EXPECT_NE(Log().find("is not a cgroup2 file system"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(plain));
}

TEST_F(DaemonTest, RunsOnWithoutTheForwarderWhenItsPortIsTaken) {
  testing_support::dns::FakeDnsUdp taken(
      [](const testing_support::dns::Bytes&) { return std::nullopt; });
  ::setenv("TAMSEN_DNS_LISTEN", taken.address().c_str(), 1);
  Start();
  EXPECT_EQ(Call("heartbeat")["result"], base::Json({{"status", "ok"}}));
  EXPECT_NE(Log().find("level=WARN"), std::string::npos);
  EXPECT_NE(Log().find("msg=\"dnsfwd start failed; continuing without host "
                       "DNS forwarding\" err=\"listen udp 53: bind: Address "
                       "already in use\""),
            std::string::npos)
      << Log();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(30s), 0);
  EXPECT_EQ(Log().find("dnsfwd stopped"), std::string::npos);
}

// dig against the daemon's forwarder: the host's proxy (a double on the
// vsock map's port 1034) answers, then, once it is gone, the fallback named
// by TAMSEN_DNS_FALLBACKS does; a signal stops the forwarder with the rest.
TEST_F(DaemonTest, DigReachesTheHostProxyThenTheFallback) {
  using testing_support::dns::AnswerA;
  using testing_support::dns::Bytes;
  auto host = std::make_unique<testing_support::dns::FakeDnsStream>(
      [](const Bytes& q) {
        return AnswerA(q, {{10, 0, 0, 7}});
      },
      static_cast<uint16_t>(port_ + 10));
  testing_support::dns::FakeDnsUdp fallback([](const Bytes& q) {
    return AnswerA(q, {{9, 9, 9, 9}});
  });
  ::setenv("TAMSEN_DNS_FALLBACKS", (" " + fallback.address() + ",").c_str(), 1);
  Start();
  ::unsetenv("TAMSEN_DNS_FALLBACKS");
  ASSERT_TRUE(
      Await([&] { return Log().find("dnsfwd started") != std::string::npos; }));
  EXPECT_NE(
      Log().find(fmt::format(
          "msg=\"dnsfwd started\" listen=127.0.0.1:{} host_vsock_port=1034 "
          "fallback_servers=[{}]",
          dns_port_, fallback.address())),
      std::string::npos)
      << Log();
  int n = 0;
  auto dig = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"dig",
                                     "-p",
                                     std::to_string(dns_port_),
                                     "@127.0.0.1",
                                     "+short",
                                     "+tries=1",
                                     "+time=5",
                                     "guest.example",
                                     "A"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv[0] = "/usr/bin/dig";
    Process p(argv, root_, root_ / ("dig" + std::to_string(n++)));
    EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
    return p.Stdout();
  };
  EXPECT_EQ(dig({}), "10.0.0.7\n");
  EXPECT_EQ(dig({"+tcp"}), "10.0.0.7\n");
  EXPECT_EQ(host->connections(), 2);
  host.reset();
  EXPECT_EQ(dig({}), "9.9.9.9\n");
  EXPECT_EQ(dig({"+tcp"}), "9.9.9.9\n");
  EXPECT_EQ(fallback.queries(), 2);

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(30s), 0);
  EXPECT_NE(Log().find("msg=\"dnsfwd stopped\""), std::string::npos) << Log();
}

// Peers that reset while the daemon writes to them end their own
// connection, never the daemon: JSON-RPC and DNS clients that send without
// reading and reset with answers still on the way.
TEST_F(DaemonTest, PeersThatResetWhileItWritesEndOnlyTheirConnection) {
  using testing_support::dns::Bytes;
  testing_support::dns::FakeDnsStream host(
      [](const Bytes& q) {
        return testing_support::dns::AnswerA(q, {{10, 0, 0, 7}});
      },
      static_cast<uint16_t>(port_ + 10));
  Start();
  ASSERT_TRUE(Await([&] {
    return Log().find("dnsfwd started") != std::string::npos;
  })) << Log();
  Bytes q = testing_support::dns::Query(7, "guest.example", 1);
  std::string query = {char(q.size() >> 8), char(q.size() & 0xff)};
  query.append(q.begin(), q.end());
  const std::string heartbeat =
      base::jsonrpc::EncodeRequest("heartbeat", "", "1") + "\n";
  auto dial = [](int port) {
    auto c = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                static_cast<uint16_t>(port), 5s);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : base::Fd();
  };
  for (int i = 0; i < 3; ++i) {
    testing_support::FloodThenReset(dial(port_), heartbeat, 16 << 20);
    testing_support::FloodThenReset(dial(dns_port_), query, 16 << 20);
  }
  EXPECT_EQ(Call("heartbeat")["result"], base::Json({{"status", "ok"}}));
  base::Fd dns = dial(dns_port_);
  ASSERT_EQ(::write(dns.get(), query.data(), query.size()),
            ssize_t(query.size()));
  char len[2];
  EXPECT_EQ(::recv(dns.get(), len, 2, MSG_WAITALL), 2) << Log();
  EXPECT_EQ(daemon_->Wait(0ms), std::nullopt) << Log();
}

// A spawned program holds its standard streams and nothing of the daemon,
// not even a DNS client's connection open as it was spawned; so a daemon
// restarted while it lives gets its ports back and forwards DNS again.
TEST_F(DaemonTest, SpawnedProgramsHoldNoneOfTheDaemonsDescriptors) {
  using testing_support::dns::AnswerA;
  using testing_support::dns::Bytes;
  testing_support::dns::FakeDnsStream host(
      [](const Bytes& q) {
        return AnswerA(q, {{10, 0, 0, 7}});
      },
      static_cast<uint16_t>(port_ + 10));
  auto forwarding = [&] {
    return Await(
        [&] { return Log().find("dnsfwd started") != std::string::npos; });
  };
  Start();
  ASSERT_TRUE(forwarding()) << Log();
  // A DNS client over TCP, its connection taken and answered.
  auto dns = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                static_cast<uint16_t>(dns_port_), 5s);
  ASSERT_TRUE(dns);
  auto ask = [&](const base::Fd& c) -> std::string {
    Bytes q = testing_support::dns::Query(7, "guest.example", 1);
    Bytes framed = {uint8_t(q.size() >> 8), uint8_t(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    auto ctx = base::Context::Background();
    if (!base::net::WriteAll(ctx, c, framed, base::Clock::now() + 5s))
      return "write failed";
    uint8_t len[2];
    if (!base::net::ReadFull(ctx, c, len, base::Clock::now() + 5s))
      return "no answer";
    Bytes a(size_t(len[0] << 8 | len[1]));
    if (!base::net::ReadFull(ctx, c, a, base::Clock::now() + 5s))
      return "short answer";
    return a.size() >= 4
               ? fmt::format("{}.{}.{}.{}", a[a.size() - 4], a[a.size() - 3],
                             a[a.size() - 2], a[a.size() - 1])
               : "empty";
  };
  ASSERT_EQ(ask(*dns), "10.0.0.7");

  pid_t pid = Spawn("fd1", {"/bin/sleep", "60"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Await([&] {
    return base::ReadFile(fmt::format("/proc/{}/cmdline", pid))
        .value_or("")
        .starts_with("/bin/sleep");
  }));
  // The program's loader opens its libraries for a moment after the exec:
  // only a descriptor that stays is one of the daemon's.
  const std::vector<int> standard{0, 1, 2};
  (void)Await(
      [&] { return testing_support::OpenDescriptors(pid) == standard; });
  EXPECT_EQ(testing_support::OpenDescriptors(pid), standard);

  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(30s), 0);
  ASSERT_FALSE(Gone(pid));
  Start();
  ASSERT_TRUE(forwarding()) << Log();
  EXPECT_EQ(Log().find("dnsfwd start failed"), std::string::npos) << Log();
  auto again = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                  static_cast<uint16_t>(dns_port_), 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(ask(*again), "10.0.0.7");
  ::kill(pid, SIGKILL);
}

// The program reports what it sees into its home folder, which is the
// session folder on the guest disk.
TEST_F(DaemonTest, SessionSeesItsHomeAndSharesThroughTheirViews) {
  fs::create_directories(share_ / "proj");
  fs::create_directories(share_ / "data");
  fs::create_directories(share_ / "other");
  std::ofstream(share_ / "proj/a.txt") << "A";
  std::ofstream(share_ / "data/d.txt") << "D";
  std::ofstream(share_ / "other/secret.txt") << "S";
  Start();
  fs::path shared_root = root_ / "mnt/.virtiofs-root";
  std::string script = fmt::format(
      "cat {0}/proj/a.txt > {0}/seen; "
      "ls {1} >> {0}/seen; ls {2}-rw >> {0}/seen; "
      "echo W > {0}/proj/new.txt; "
      "rm {0}/proj/a.txt 2>/dev/null || echo rw-denied >> {0}/seen; "
      "rm {0}/data/d.txt && echo rwd-deleted >> {0}/seen; "
      "test -e {0}/other || echo no-other >> {0}/seen; "
      "echo done >> {0}/seen",
      home_.string(), shared_root.string(), shared_root.string());
  pid_t pid = Spawn(
      "v1", {"/bin/sh", "-c", script},
      {{"mount_paths",
        {{{"path", H("proj")}}, {{"path", H("data")}, {"perm", "rwd"}}}}});
  ASSERT_GT(pid, 0);
  fs::path seen = SessionDir("v1") / "seen";
  ASSERT_TRUE(Await([&] {
    return base::ReadFile(seen).value_or("").ends_with("done\n");
  })) << Log();
  // Both roots are detached inside the session, so the listings are empty.
  EXPECT_EQ(base::ReadFile(seen).value_or(""),
            "Arw-denied\nrwd-deleted\nno-other\ndone\n");
  EXPECT_EQ(base::ReadFile(share_ / "proj/new.txt").value_or(""), "W\n");
  EXPECT_TRUE(fs::exists(share_ / "proj/a.txt"));
  EXPECT_FALSE(fs::exists(share_ / "data/d.txt"));
  EXPECT_TRUE(fs::exists(share_ / "other/secret.txt"));
}

TEST_F(DaemonTest, MountAddsAFolderToARunningSession) {
  fs::create_directories(share_ / "later");
  std::ofstream(share_ / "later/marker") << "M";
  Start();
  std::string script = fmt::format(
      "while ! test -e {0}/later/marker; do sleep 0.05; done; "
      "cat {0}/later/marker > {0}/result; sleep 30",
      home_.string());
  pid_t pid = Spawn("m1", {"/bin/sh", "-c", script});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Await([&] { return fs::exists(SessionDir("m1")); }));
  base::Json r =
      Call("mount",
           base::Json{{"pid", pid},
                      {"home_dir", home_.string()},
                      {"mount_paths", {{{"path", H("later")}, {"perm", "rw"}}}}}
               .dump());
  EXPECT_EQ(r["result"], base::Json::object()) << r.dump() << Log();
  EXPECT_TRUE(Await([&] {
    return base::ReadFile(SessionDir("m1") / "result").value_or("") == "M";
  })) << Log();
  // The daemon's own namespace is unchanged.
  EXPECT_FALSE(fs::exists(home_ / "later/marker"));

  // Paths that leave the shared tree are refused, by links or by "..".
  fs::create_symlink("/etc", share_ / "abs");
  fs::create_symlink("../..", share_ / "rel");
  struct Case {
    base::Json item;
    int code;
    std::string message_has;
  };
  const Case cases[] = {
      {{{"path", H("abs")}}, -32603, "escapes virtiofs root"},
      {{{"path", H("rel/x")}}, -32603, "escapes virtiofs root"},
      {{{"path", H("a/../../x")}}, -32602, "is not in canonical form"},
      {{{"path", "/elsewhere"}}, -32603, "is not under share_root"},
  };
  for (const Case& c : cases) {
    base::Json reply = Call("mount", base::Json{{"pid", pid},
                                                {"home_dir", home_.string()},
                                                {"mount_paths", {c.item}}}
                                         .dump());
    EXPECT_EQ(reply["error"]["code"], c.code) << reply.dump();
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.message_has),
              std::string::npos)
        << reply.dump();
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));
  base::Json foreign = Call(
      "mount", base::Json{{"pid", 1}, {"home_dir", home_.string()}}.dump());
  EXPECT_EQ(foreign["error"]["message"], "process 1 was not started by tamsen");
}

TEST_F(DaemonTest, WatchdogRemountsTheViewAfterItIsUnmounted) {
  std::ofstream(share_ / "f") << "F";
  Start();
  fs::path view = root_ / "mnt/.virtiofs-root-rw";
  EXPECT_NE(Log().find("msg=\"mounted bindfs rw\""), std::string::npos)
      << Log();
  Process umount({"/usr/bin/nsenter",
                  fmt::format("--mount=/proc/{}/ns/mnt", daemon_->pid()), "--",
                  "/bin/umount", "-l", view.string()},
                 root_, root_ / "umount");
  ASSERT_EQ(umount.Wait(10s), 0) << umount.Stderr();
  EXPECT_TRUE(Await(
      [&] {
        return Log().find("msg=\"bindfs rw remounted successfully\"") !=
               std::string::npos;
      },
      15s))
      << Log();
  EXPECT_NE(Log().find("msg=\"bindfs rw mount unhealthy, remounting\""),
            std::string::npos);
}

// bindfs outlives the daemon by design, so it holds none of the daemon's
// standard streams: a reader of them (`tamsen 2>&1 | tee log`) sees their end
// when the daemon exits.
TEST_F(DaemonTest, BindfsHoldsNoneOfTheDaemonsStreams) {
  Start();
  ASSERT_NE(Log().find("msg=\"mounted bindfs rw\""), std::string::npos)
      << Log();
  fs::path view = root_ / "mnt/.virtiofs-root-rw";
  std::vector<pid_t> bindfs;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = base::ReadFile(e.path() / "cmdline").value_or("");
    if (cmd.starts_with(std::string("bindfs\0", 7)) &&
        cmd.find(view.string()) != std::string::npos)
      bindfs.push_back(std::stoi(e.path().filename().string()));
  }
  ASSERT_EQ(bindfs.size(), 1u);
  std::set<fs::path> streams = {root_ / "out/stdout", root_ / "out/stderr"};
  for (const auto& e :
       fs::directory_iterator(fmt::format("/proc/{}/fd", bindfs[0]))) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    EXPECT_FALSE(streams.contains(target))
        << e.path().filename() << " -> " << target;
  }
}

// Programs the daemon spawns get SIGPIPE at its default, as a shell would
// start them, though the daemon and its helpers ignore it.
TEST_F(DaemonTest, SpawnedProgramsGetTheBrokenPipeSignalBack) {
  Start();
  fs::create_directories(home_);
  pid_t pid = Spawn("sigpipe", {"/bin/sh", "-c",
                                "grep SigIgn /proc/self/status >" +
                                    H("ignored") + "; sleep 60"});
  ASSERT_GT(pid, 0);
  std::string line;
  ASSERT_TRUE(Await([&] {
    line = base::ReadFile(SessionDir("sigpipe") / "ignored").value_or("");
    return line.ends_with("\n");
  })) << Log();
  uint64_t ignored = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << line;
  Kill(pid, "SIGKILL");
}

// The 9P carrier: descriptor 3 on one side, the host's port 1564 over the
// loopback vsock map on the other.
TEST(VsockProxyTest, RelaysBothWaysAfterTheReadyByte) {
  int listen_port = 0;
  base::Fd listener(testing_support::ListenLoopback(&listen_port));
  ASSERT_TRUE(listener.valid());
  std::string base_env =
      "KESTOV_VSOCK_TCP_BASE=" + std::to_string(listen_port - 1564);
  auto start = [&](const std::string& env) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    base::Fd mine(pair[0]), theirs(pair[1]);
    auto child = proc::Start({.program = Binary().string(),
                              .argv = {"tamsen", "--vsock-proxy"},
                              .env = {env, "TAMSEN_LOG_LEVEL=debug"},
                              .fd3 = theirs.get(),
                              .new_session = true});
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return std::pair{std::move(mine), std::move(*child)};
  };

  auto [fd, proxy] = start(base_env);
  base::Fd host(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(host.valid());
  char ready = 1;
  ASSERT_EQ(::read(fd.get(), &ready, 1), 1);
  EXPECT_EQ(ready, 0);
  ASSERT_EQ(::write(fd.get(), "Tversion", 8), 8);
  char buf[16] = {};
  ASSERT_EQ(::read(host.get(), buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "Tversion");
  ASSERT_EQ(::write(host.get(), "Rversion", 8), 8);
  ASSERT_EQ(::read(fd.get(), buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "Rversion");
  // The guest side ends: the host sees the end, and the proxy exits.
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(::read(host.get(), buf, sizeof buf), 0);
  host.Reset();
  EXPECT_TRUE(proc::WaitExit(proxy, 30s));

  // No host listener: no ready byte, the descriptor just ends.
  listener.Reset();
  auto [fd2, proxy2] = start(base_env);
  EXPECT_EQ(::read(fd2.get(), &ready, 1), 0);
  EXPECT_TRUE(proc::WaitExit(proxy2, 30s));
}

// Either end of the carrier resets while the other sends: the carrier ends
// as it does at an end of stream, not by SIGPIPE. Which of its directions
// meets the reset first is a race, so each end resets in several rounds.
TEST(VsockProxyTest, AnEndThatResetsEndsTheCarrierCleanly) {
  using testing_support::TwoWayTraffic;
  int listen_port = 0;
  base::Fd listener(testing_support::ListenLoopback(&listen_port));
  ASSERT_TRUE(listener.valid());
  // A fault seen with one end does not hide the other.
  auto rounds = [&](TwoWayTraffic::End end) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(fmt::format("{} resets, round {}",
                               end == TwoWayTraffic::kA ? "guest" : "host",
                               round));
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      base::Fd mine(pair[0]), theirs(pair[1]);
      auto proxy = proc::Start({.program = Binary().string(),
                                .argv = {"tamsen", "--vsock-proxy"},
                                .env = {"KESTOV_VSOCK_TCP_BASE=" +
                                        std::to_string(listen_port - 1564)},
                                .fd3 = theirs.get(),
                                .new_session = true});
      ASSERT_TRUE(proxy);
      theirs.Reset();
      base::Fd host =
          testing_support::AcceptRelayed(listener.get(), mine.get(), 30s);
      ASSERT_TRUE(host.valid());
      char ready = 1;
      ASSERT_EQ(::read(mine.get(), &ready, 1), 1);
      {
        TwoWayTraffic t(std::move(mine), std::move(host));
        ASSERT_TRUE(t.FlowBothWays(1 << 20, 60s));
        EXPECT_TRUE(t.ResetAndWaitForTheOther(end, 60s));
      }
      ASSERT_TRUE(proc::WaitExit(*proxy, 30s));
      int status = 0;
      ASSERT_EQ(::waitpid(proxy->pid, &status, 0), proxy->pid);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  };
  rounds(TwoWayTraffic::kA);
  rounds(TwoWayTraffic::kB);
}

}  // namespace
}  // namespace tamsen
