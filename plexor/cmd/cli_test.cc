/*
 * Checks option parsing, paths and line reading by direct calls, and the commands by running the
 * built program as a user would. The program tests share a fixture that gives each test its own
 * data directory, so PID files and logs never mix with those of a real installation. Ports are
 * picked free at run time, and those noted in the fixture are stopped at the end. Output texts and
 * exit codes are compared closely, so a change of wording in the commands shows up here.
 */
#include "plexor/cmd/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "plexor/pkg/extension/log.h"
#include "plexor/pkg/extension/process.h"
#include "plexor/pkg/extension/test_util.h"
#include "testing/process/process.h"

namespace plexor::cmd {
namespace {

namespace fs = std::filesystem;
using extension::testing::HttpRequest;
using extension::testing::TempDir;
using namespace std::chrono_literals;

// Changes environment variables for one test and puts them back at scope exit, including the state
// of being unset.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void Set(const std::string& k, const char* v) {
    const char* old = std::getenv(k.c_str());
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable is changed.
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      ::setenv(k.c_str(), v, 1);
    else
      ::unsetenv(k.c_str());
  }
  ~EnvGuard() {
    // Undone in reverse, so when a test sets one name several times the oldest saved value is
    // restored last and wins.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

// An empty optional from ParseOptions means that parsing succeeded and the program goes on, which
// is why success is written as EXPECT_FALSE here.
TEST(CliTest, OptionsFromFlagsAndEnvironment) {
  EnvGuard env;
  env.Set("CDP_RELAY_HOST", nullptr);
  // The number at the start counts and the rest is ignored, giving 19300. "TRUE" below is not one
  // of the accepted spellings and so leaves new_tab off.
  env.Set("CDP_RELAY_PORT", "19300abc");
  env.Set("CDP_RELAY_NEW_TAB", "TRUE");
  env.Set("CDP_RELAY_DEBUG", "1");
  Options o;
  EXPECT_FALSE(ParseOptions({}, OptionSet::kForeground, "kestov-plexor", o));
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.port, 19300);
  EXPECT_FALSE(o.new_tab);
  EXPECT_TRUE(o.debug);

  // Long names work with one hyphen or two. Of --port=1 and -p 2 the later one wins, and -d=false
  // overrides the 1 that CDP_RELAY_DEBUG still holds.
  EXPECT_FALSE(ParseOptions(
      {"--port=1", "-p", "2", "-bind", "0.0.0.0", "--new-tab", "-d=false"},
      OptionSet::kForeground, "kestov-plexor", o));
  EXPECT_EQ(o.port, 2);
  EXPECT_EQ(o.bind, "0.0.0.0");
  EXPECT_TRUE(o.new_tab);
  EXPECT_FALSE(o.debug);

  // Every command reads its port the same way.
  struct Port {
    std::vector<std::string> args;
    OptionSet set;
    int64_t port;
  } ports[] = {
      {{}, OptionSet::kPort, 19300},
      {{"-p", "1", "--port", "2"}, OptionSet::kPort, 2},
      {{"-port", "5"}, OptionSet::kPort, 5},
      {{"--port=6"}, OptionSet::kPort, 6},
      {{"-p=7", "-n", "3", "-c", "all"}, OptionSet::kLogs, 7},
      {{"-p", "8"}, OptionSet::kStart, 8},
  };
  for (auto& p : ports) {
    // A fresh Options for each case, so a port left over from the previous one cannot make the
    // check pass.
    Options po;
    EXPECT_FALSE(ParseOptions(p.args, p.set, "x", po)) << p.port;
    EXPECT_EQ(po.port, p.port);
  }

  // Code 2 stands for a refused command line, 0 for the option list shown on -h. In `-d false` the
  // switch takes no separate value, so "false" is a stray word and is refused.
  struct Bad {
    std::vector<std::string> args;
    OptionSet set;
    int code;
  } bad[] = {
      {{"--nope"}, OptionSet::kForeground, 2},
      {{"-p", "abc"}, OptionSet::kPort, 2},
      {{"-p"}, OptionSet::kPort, 2},
      {{"-n=maybe"}, OptionSet::kStart, 2},
      {{"-p", "0"}, OptionSet::kPort, 2},
      {{"-p", "65536"}, OptionSet::kStart, 2},
      {{"-n", "x"}, OptionSet::kLogs, 2},
      // A stray word would drop the options after it.
      {{"-p", "19229", "extra", "-n"}, OptionSet::kStart, 2},
      {{"-d", "false"}, OptionSet::kForeground, 2},
      {{"-h"}, OptionSet::kStart, 0},
      {{"-help"}, OptionSet::kPort, 0},
  };
  for (auto& b : bad) {
    auto code = ParseOptions(b.args, b.set, "start", o);
    ASSERT_TRUE(code) << b.args[0];
    EXPECT_EQ(*code, b.code) << b.args[0];
  }
  // In the foreground set -h does not end parsing with a code; it only sets the field, and the
  // caller prints the help.
  EXPECT_FALSE(
      ParseOptions({"-h"}, OptionSet::kForeground, "kestov-plexor", o));
  EXPECT_TRUE(o.help);

  env.Set("CDP_RELAY_PORT", " -12x");
  EXPECT_EQ(getEnvInt("CDP_RELAY_PORT", 19228), -12);
  env.Set("CDP_RELAY_PORT", "");
  EXPECT_EQ(getEnvInt("CDP_RELAY_PORT", 19228), 19228);
  // A value that is not a number is an option error for every command,
  // unless the command line names the port.
  for (const char* v : {"abc", " ", "+", "99999999999999999999"}) {
    env.Set("CDP_RELAY_PORT", v);
    EXPECT_EQ(getEnvInt("CDP_RELAY_PORT", 19228), std::nullopt) << v;
    Options po;
    // Giving some other option does not excuse the bad variable; only an explicit port does, as
    // the loop below shows for each set.
    EXPECT_EQ(ParseOptions({"-d"}, OptionSet::kForeground, "x", po), 2) << v;
    for (OptionSet set : {OptionSet::kForeground, OptionSet::kStart,
                          OptionSet::kPort, OptionSet::kLogs}) {
      EXPECT_EQ(ParseOptions({}, set, "x", po), 2) << v;
      EXPECT_FALSE(ParseOptions({"--port=5"}, set, "x", po)) << v;
      EXPECT_EQ(po.port, 5);
    }
  }
  env.Set("CDP_RELAY_DEBUG", "yes");
  EXPECT_FALSE(getEnvBool("CDP_RELAY_DEBUG"));
}

TEST(CliTest, BaseDirectoryFollowsTheEnvironment) {
  EnvGuard env;
  env.Set("XDG_DATA_HOME", nullptr);
  env.Set("LOCALAPPDATA", "/la");
  EXPECT_EQ(extension::getBaseDir(), "/la");
  env.Set("LOCALAPPDATA", nullptr);
  // Cleared along with LOCALAPPDATA so that a value from the machine running the test cannot
  // decide the directory before HOME is consulted.
  env.Set("TEMP", nullptr);
  env.Set("HOME", "/home/u");
  EXPECT_EQ(extension::getBaseDir(), "/home/u/.local/share");
  env.Set("XDG_DATA_HOME", "/x");
  EXPECT_EQ(getPidFile(7), "/x/pids/plexor/relay-7.pid");
  EXPECT_EQ(getLogFile(7), "/x/logs/plexor-7/relay.log");
}

// In the third case n is 3 but only "b" is expected: blank lines use up places without being
// returned, and the carriage return is stripped. A last line without a newline still counts.
TEST(CliTest, ReadLastLines) {
  TempDir dir;
  struct Case {
    std::string content;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\nc\nd\n", 3, {"b", "c", "d"}},
      {"a\nb\nc\nd", 2, {"c", "d"}},
      {"a\n\nb\r\n\n", 3, {"b"}},
      {"a\nb\n", 0, {}},
      {"", 5, {}},
      {"one\n", 10, {"one"}},
      {std::string(70000, 'x') + "\nlast\n", 2, {}},
  };
  for (auto& c : cases) {
    fs::path p = dir.path() / "f.log";
    ASSERT_TRUE(base::WriteFileAtomic(p, c.content));
    int fd = ::open(p.c_str(), O_RDONLY);
    EXPECT_EQ(readLastLines(fd, c.n), c.want) << c.content.substr(0, 20);
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------
// The built program.

struct Ran {
  // Stays -1 when the shell could not be started or did not exit normally, so it cannot be taken
  // for one of the program's own codes.
  int code = -1;
  std::string out;
};

// The program is looked up under KESTOV_BUILD_DIR, or under the current directory when that is
// unset.
fs::path Binary() {
  const char* b = std::getenv("KESTOV_BUILD_DIR");
  return fs::path(b ? b : ".") / "bin" / "plexor";
}

// Runs the program to its end; `env` (NAME=value words) comes after the
// test's own settings, `streams` are the shell's redirections of its
// standard streams (standard output is read).
Ran RunPlexor(const fs::path& base, const std::string& args,
              const std::string& env = "",
              const std::string& streams = "2>&1 </dev/null") {
  // The relay variables are emptied so that settings of the calling shell do not leak in; the
  // program treats empty as unset. Words from `env` follow them and therefore override, as with
  // CDP_RELAY_PORT=abc.
  std::string cmd = fmt::format(
      "env XDG_DATA_HOME='{}' CDP_RELAY_PORT= CDP_RELAY_DEBUG= "
      "CDP_RELAY_NEW_TAB= {} "
      "'{}' {} {}",
      base.string(), env, Binary().string(), args, streams);
  Ran r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  // Reading ends only when every holder of the pipe's write end has closed it. A background relay
  // that kept the pipe as its output would hang the test here, so `start` returning also shows
  // that it let go.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

int FreePort() {
  boost::asio::io_context ioc;
  // Binding to port 0 lets the kernel choose a free port. The acceptor closes on return, which
  // releases the port for the relay under test.
  boost::asio::ip::tcp::acceptor a(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The kernel separates the arguments with null bytes and puts one after the last as well, so the
// result ends in a blank that expected strings must include.
std::string Cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline",
                   std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// Runs the real program against a private directory. Without a built binary the tests are skipped
// and not failed.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Binary())) GTEST_SKIP() << "plexor binary not built";
  }
  void TearDown() override {
    // Runs after a failed assertion too, so no relay outlives its test. Stopping one that has
    // already gone is harmless, as `stop` then ends with 0.
    for (int port : started_)
      RunPlexor(dir_.path(), fmt::format("stop -p {}", port));
  }
  int Start(const std::string& extra, int port) {
    // Noted before the launch, so that TearDown covers a relay that came up even though the checks
    // on `start` failed.
    started_.push_back(port);
    Ran r = RunPlexor(dir_.path(), fmt::format("start -p {} {}", port, extra));
    EXPECT_EQ(r.code, 0) << r.out;
    int pid = 0;
    std::sscanf(r.out.c_str() + r.out.find("(PID: "), "(PID: %d)", &pid);
    return pid;
  }
  // Whether the relay on `port` answers, soon (however busy the machine).
  bool Serving(int port) {
    // Up to 600 tries with 50 ms between them, so at least 30 seconds before giving up. A refused
    // connection throws and merely counts as one more failed try.
    for (int i = 0; i < 600; ++i) {
      try {
        if (HttpRequest(port, boost::beast::http::verb::get,
                        "/extension/status")
                .status == 200)
          return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  TempDir dir_;
  std::vector<int> started_;
};

TEST_F(DaemonTest, StartStatusListStop) {
  int port = FreePort();
  int pid = Start("-n -d", port);
  ASSERT_GT(pid, 0);
  // Pins the arguments startDaemon composes: the new-tab switch first, address and port always
  // present, the debug switch last.
  EXPECT_EQ(Cmdline(pid), fmt::format("{} -n -b 127.0.0.1 -p {} -d ",
                                      Binary().string(), port));
  ASSERT_TRUE(Serving(port));
  {
    // A client's connection, taken and answered, is held: nothing of the
    // relay would reach a program it starts.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket client(ioc);
    client.connect({boost::asio::ip::make_address("127.0.0.1"),
                    static_cast<uint16_t>(port)});
    std::string req =
        "GET /extension/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(client, boost::asio::buffer(req));
    char buf[256];
    // Waiting for the reply proves that the relay has accepted the connection, so its socket
    // exists when the descriptors are examined below.
    ASSERT_GT(client.read_some(boost::asio::buffer(buf)), 0u);
    EXPECT_EQ(testing_support::InheritableDescriptors(pid),
              std::vector<std::string>{});
  }
  // Comparing the whole text fixes the key names and their order, not just the values.
  EXPECT_EQ(
      *base::ReadFile(dir_.path() / "pids/plexor" /
                      fmt::format("relay-{}.pid", port)),
      fmt::format(R"({{"pid":{},"host":"127.0.0.1","port":{},"newTab":true}})",
                  pid, port));

  Ran st = RunPlexor(dir_.path(), fmt::format("status -p {}", port));
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(st.out.find(fmt::format("kestov-plexor is running (PID: {})", pid)),
            std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find("  New tab:    true"), std::string::npos);

  // A stale PID file beside the live one is listed away.
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_.path() / "pids/plexor/relay-1.pid",
      R"({"pid":999999,"host":"h","port":1,"newTab":false})"));
  Ran ls = RunPlexor(dir_.path(), "list");
  EXPECT_NE(ls.out.find(fmt::format("  Port: {}", port)), std::string::npos)
      << ls.out;
  // The newline matters: without it "Port: 1" would also match the live instance if its port
  // begins with 1.
  EXPECT_EQ(ls.out.find("Port: 1\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "pids/plexor/relay-1.pid"));

  Ran stop = RunPlexor(dir_.path(), fmt::format("stop -p {}", port));
  // This exact text means SIGTERM was enough; an instance that had to be killed is reported as
  // "killed".
  EXPECT_EQ(stop.out, fmt::format("kestov-plexor stopped (port {})\n", port));
  EXPECT_FALSE(extension::isProcessRunning(pid));
  Ran after = RunPlexor(dir_.path(), fmt::format("status -p {}", port));
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.out,
            fmt::format("kestov-plexor is not running on port {}\n", port));
  EXPECT_EQ(RunPlexor(dir_.path(), fmt::format("stop -p {}", port)).code, 0);

  // The relay wrote its logs and the background output file.
  fs::path logs = dir_.path() / "logs" / fmt::format("plexor-{}", port);
  EXPECT_TRUE(fs::exists(logs / "relay.log"));
  Ran unknown =
      RunPlexor(dir_.path(), fmt::format("logs -p {} -c health", port));
  EXPECT_EQ(unknown.out,
            "Unknown log category: health\nValid categories: relay, session, "
            "command, event, all\n");
  Ran cleared = RunPlexor(dir_.path(), fmt::format("logs clear -p {}", port));
  EXPECT_EQ(cleared.out,
            fmt::format("Cleared 4 log files in {}\n", logs.string()));
  // Clearing the logs must leave relay.log in place, even though its content goes.
  EXPECT_TRUE(fs::exists(logs / "relay.log"));
  EXPECT_EQ(RunPlexor(dir_.path(), "logs clear -p 1").out,
            fmt::format("Log directory does not exist for port 1: {}\n",
                        (dir_.path() / "logs/plexor-1").string()));
}

// Restart has to end the old process and bring up a new one on the same port. The second half
// shows that a PID file alone is not enough to get a process signalled.
TEST_F(DaemonTest, RestartAndAStrangerBehindAPidFile) {
  int port = FreePort();
  int pid = Start("", port);
  ASSERT_TRUE(Serving(port));
  Ran r = RunPlexor(dir_.path(), fmt::format("restart -p {}", port));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(extension::isProcessRunning(pid));
  EXPECT_TRUE(Serving(port));
  // The relay is stopped first so that its PID file can be replaced by a forged one without
  // leaving a live instance untracked.
  RunPlexor(dir_.path(), fmt::format("stop -p {}", port));

  // A PID file naming a process that is not a relay: nobody gets signalled.
  pid_t stranger = ::fork();
  // The child becomes a plain sleep: alive, but no relay. It ends by itself after 30 seconds
  // should the test not reach the kill below.
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_.path() / "pids/plexor" / fmt::format("relay-{}.pid", port),
      fmt::format(R"({{"pid":{},"host":"127.0.0.1","port":{},"newTab":false}})",
                  stranger, port)));
  Ran stop = RunPlexor(dir_.path(), fmt::format("stop -p {}", port));
  // `stop` treats the live stranger as no instance at all: it deletes the file and says so, and
  // the check below confirms that the process was left alone.
  EXPECT_EQ(stop.out, fmt::format("kestov-plexor is not running on port {} "
                                  "(cleaned up stale PID file)\n",
                                  port));
  EXPECT_TRUE(extension::isProcessRunning(stranger));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST_F(DaemonTest, CommandDispatch) {
  Ran u = RunPlexor(dir_.path(), "frobnicate");
  EXPECT_EQ(u.code, 1);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  // The help text has to follow the message directly.
  EXPECT_EQ(u.out.rfind("Unknown command: frobnicate\nkestov-plexor - ", 0),
            0u);
  // The quotes make the shell pass one empty argument, which must be an unknown command and not a
  // start in the foreground.
  EXPECT_EQ(RunPlexor(dir_.path(), "''").code, 1);
  Ran help = RunPlexor(dir_.path(), "help");
  EXPECT_EQ(help.code, 0);
  // The examples name the program as it was started, so they run as typed.
  const std::string name = Binary().filename().string();
  for (const std::string& line :
       {"\n  " + name + " [options]" + std::string(37 - name.size() - 10, ' ') +
            "Run in foreground (for debugging)\n",
        "\n  " + name + " start -p 19229 -n\n",
        "\n  CDP_RELAY_PORT=19228 " + name + " start\n"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << help.out;
  }
  EXPECT_EQ(help.out.find("kestov-plexor start"), std::string::npos);
  // A leading hyphen goes to the foreground parser, so this is an option error with code 2, unlike
  // the unknown word above with code 1.
  EXPECT_EQ(RunPlexor(dir_.path(), "--nope").code, 2);
  EXPECT_EQ(RunPlexor(dir_.path(), "start --nope").code, 2);
  EXPECT_EQ(RunPlexor(dir_.path(), "list").out,
            "No kestov-plexor instances running\n");
  // The foreground relay fails on a taken port with code 1.
  boost::asio::io_context ioc;
  // Holds its port until the end of the test, so the relay's own attempt to bind it must fail.
  boost::asio::ip::tcp::acceptor taken(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Ran busy = RunPlexor(dir_.path(),
                       fmt::format("-p {}", taken.local_endpoint().port()));
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.out.find("Error: listen tcp 127.0.0.1:"), std::string::npos)
      << busy.out;
}

TEST_F(DaemonTest, EveryCommandReadsThePortAlike) {
  int port = FreePort();
  int pid = Start("", port);
  ASSERT_TRUE(Serving(port));
  std::string running = fmt::format("kestov-plexor is running (PID: {})", pid);
  // The five spellings must all reach the same instance. A form that was ignored would fall back
  // to the default port and report nothing running.
  for (std::string form :
       {"-p {}", "--port={}", "-port {}", "-p={}", "--port {}"}) {
    std::string args =
        "status " + fmt::vformat(form, fmt::make_format_args(port));
    Ran st = RunPlexor(dir_.path(), args);
    EXPECT_EQ(st.code, 0) << args << "\n" << st.out;
    EXPECT_NE(st.out.find(running), std::string::npos) << args << "\n"
                                                       << st.out;
  }
  Ran env =
      RunPlexor(dir_.path(), "status", fmt::format("CDP_RELAY_PORT={}", port));
  EXPECT_NE(env.out.find(running), std::string::npos) << env.out;

  // A port that is not one is an option error, not port 0, whether the
  // command line or the environment gives it.
  struct Bad {
    // The message names a flag with one hyphen even where the command line used two. Where `args`
    // is empty the foreground relay runs, so the variable alone has to be refused before it starts
    // to listen.
    std::string args;
    std::string says;
    std::string env = "";
  } bad[] = {
      {"status -p abc", "invalid value \"abc\" for flag -p"},
      {"stop --port=x", "invalid value \"x\" for flag -port"},
      {"status -p 0", "invalid port 0"},
      {"start -p 99999", "invalid port 99999"},
      {"restart -p 70000", "invalid port 70000"},
      {"logs -p abc", "invalid value \"abc\" for flag -p"},
      {"", "invalid value \"abc\" for CDP_RELAY_PORT: not a number",
       "CDP_RELAY_PORT=abc"},
      {"status", "invalid value \"x1\" for CDP_RELAY_PORT: not a number",
       "CDP_RELAY_PORT=x1"},
      {"-d", "invalid port 0", "CDP_RELAY_PORT=0"},
  };
  for (auto& b : bad) {
    Ran r = RunPlexor(dir_.path(), b.args, b.env);
    EXPECT_EQ(r.code, 2) << b.env << " " << b.args;
    EXPECT_EQ(r.out.rfind(b.says, 0), 0u) << b.args << "\n" << r.out;
  }

  // The long form stops this instance, not the one of the default port.
  Ran stop = RunPlexor(dir_.path(), fmt::format("stop --port={}", port));
  EXPECT_EQ(stop.out, fmt::format("kestov-plexor stopped (port {})\n", port));
  EXPECT_FALSE(extension::isProcessRunning(pid));
}

TEST_F(DaemonTest, StartReportsADaemonThatCannotListen) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = taken.local_endpoint().port();
  // The start is expected to fail, but the port is noted anyway so that an unexpected success is
  // cleaned up.
  started_.push_back(port);
  Ran r = RunPlexor(dir_.path(), fmt::format("start -p {}", port));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out.find("started"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(fmt::format(
          "Failed to start daemon: listen tcp 127.0.0.1:{}: bind: ", port)),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "pids/plexor" /
                          fmt::format("relay-{}.pid", port)));
  EXPECT_EQ(RunPlexor(dir_.path(), fmt::format("status -p {}", port)).code, 1);
}

// `start` with one of its standard streams closed: the background instance
// still reads /dev/null and writes both outputs to relay.log, where `start`
// finds why it failed, and none of them lands in the dated log.
TEST_F(DaemonTest, StartWithAStandardStreamClosed) {
  // Each round closes one stream: input, output, then error. A closed stream frees a low
  // descriptor number, which the files and pipes opened by `start` may then receive.
  for (const char* streams :
       {"2>&1 <&-", ">&- 2>/dev/null </dev/null", "2>&- </dev/null"}) {
    SCOPED_TRACE(streams);
    int port = FreePort();
    started_.push_back(port);
    RunPlexor(dir_.path(), fmt::format("start -p {}", port), "", streams);
    // The process number is taken from `status`, because with its output closed `start` has
    // nowhere to print it.
    Ran st = RunPlexor(dir_.path(), fmt::format("status -p {}", port));
    ASSERT_EQ(st.code, 0) << st.out;
    int pid = 0;
    std::sscanf(st.out.c_str() + st.out.find("(PID: "), "(PID: %d)", &pid);
    ASSERT_GT(pid, 0) << st.out;
    // The links under /proc show what each descriptor of the running relay really refers to; an
    // error gives an empty path, which fails the comparisons.
    auto target = [pid](int fd) {
      std::error_code ec;
      return fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec);
    };
    fs::path logs = dir_.path() / "logs" / fmt::format("plexor-{}", port);
    EXPECT_EQ(target(0), "/dev/null");
    EXPECT_EQ(target(1), logs / "relay.log");
    EXPECT_EQ(target(2), logs / "relay.log");

    // The same redirection again, now with a port that is taken, to follow the failure message
    // instead of the descriptors.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(
        ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    int busy = taken.local_endpoint().port();
    started_.push_back(busy);
    Ran r =
        RunPlexor(dir_.path(), fmt::format("start -p {}", busy), "", streams);
    EXPECT_EQ(r.code, 1) << r.out;
    fs::path busy_logs = dir_.path() / "logs" / fmt::format("plexor-{}", busy);
    const std::string why =
        fmt::format("Error: listen tcp 127.0.0.1:{}: bind: ", busy);
    EXPECT_NE(base::ReadFile(busy_logs / "relay.log").value_or("").find(why),
              std::string::npos);
    EXPECT_EQ(base::ReadFile(extension::FindLatestLog(busy_logs, "relay"))
                  .value_or("")
                  .find(why),
              std::string::npos);
    // Only the first redirection sends standard error to the pipe that the test reads; the other
    // two discard or close it, leaving the log as the sole place to look.
    if (std::string_view(streams).starts_with("2>&1")) {  // read here
      EXPECT_NE(
          r.out.find(fmt::format(
              "Failed to start daemon: listen tcp 127.0.0.1:{}: bind: ", busy)),
          std::string::npos)
          << r.out;
    }
  }
}

// What the relay took for clients' commands goes back to the system once
// they have left: many clients flooding a slow extension with commands of
// 2 MiB, then all gone, leave the relay about as large as it was before.
TEST_F(DaemonTest, MemoryGoesBackOnceClientsLeave) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  int port = FreePort();
  EnvGuard env;
  // This relay is launched directly and not through RunPlexor, so the directory has to be set in
  // the test's own environment for it to inherit.
  env.Set("XDG_DATA_HOME", dir_.path().c_str());
  testing_support::Process relay(
      {fs::absolute(Binary()).string(), "-p", std::to_string(port)},
      dir_.path(), dir_.path());
  ASSERT_TRUE(Serving(port));
  auto e =
      extension::testing::PacedExtension::Start(port, 1'000'000, dir_.path());
  ASSERT_TRUE(e);
  // Measured with the extension already connected, so the comparison at the end covers only what
  // the clients caused.
  const int64_t idle = testing_support::ResidentKiB(relay.pid());
  const std::string command = fmt::format(
      R"({{"id":1,"method":"Runtime.evaluate","params":{{"expression":"{}"}}}})",
      std::string(2 << 20, 'x'));
  const std::string frame =
      extension::testing::ClientFrameHeader(command.size()) + command;
  std::vector<std::unique_ptr<extension::testing::WsPeer>> clients;
  for (int i = 0; i < 48; ++i) {
    clients.push_back(extension::testing::WsPeer::Connect(
        port, fmt::format("/cdp?connId=flood-{}", i)));
    ASSERT_TRUE(clients.back());
    // Three commands, as far as the relay and the kernel take them.
    const int fd = clients.back()->socket().native_handle();
    size_t sent = 0;
    // `sent` runs over three copies of the frame, and the remainder gives the place in the current
    // one. Sending stops after five refusals in a row, 10 ms apart, as a relay that holds back its
    // readers would otherwise block the test.
    for (int idle_rounds = 0; sent < 3 * frame.size() && idle_rounds < 5;) {
      ssize_t n = ::send(fd, frame.data() + sent % frame.size(),
                         frame.size() - sent % frame.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        idle_rounds = 0;
      } else {
        ++idle_rounds;
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  const int64_t peak = testing_support::PeakResidentKiB(relay.pid());
  // 48 << 10 KiB is 48 MiB, an average of 1 MiB for each of the 48 clients. Without this check the
  // test could pass because hardly anything had been taken in.
  EXPECT_GT(peak - idle, 48 << 10) << "KiB: the flood took little";
  for (auto& c : clients) {
    // A linger time of zero makes close reset the connection and discard unsent data, so the
    // clients vanish at once.
    c->socket().set_option(boost::asio::socket_base::linger(true, 0));
    c->socket().close();
  }
  // Given back soon after they have gone, however busy the machine.
  int64_t now = 0;
  // Polls for up to 30 seconds and stops early once less than 4 MiB above the idle size remains,
  // the same limit that is checked afterwards.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end;) {
    now = testing_support::ResidentKiB(relay.pid());
    if (now - idle < (4 << 10)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(now - idle, 4 << 10)
      << "KiB still held; " << idle << " KiB idle, " << peak << " at the peak";
  // No port was noted for TearDown, so the relay is ended here, which also checks that it shuts
  // down in order with code 0.
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(30s), 0);
}

TEST_F(DaemonTest, ForegroundDebugModePrintsItsLines) {
  int port = FreePort();
  fs::path out = dir_.path() / "foreground.out";
  // Forked by hand because RunPlexor waits for the program to end, while this relay must be
  // running when it is signalled. Its output goes to a file that is read afterwards.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    ::unsetenv("CDP_RELAY_DEBUG");
    std::string p = std::to_string(port);
    ::execl(Binary().c_str(), "plexor", "-d", "-p", p.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(Serving(port));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = base::ReadFile(out).value_or("");
  // The lines appear on the console because debug is on and no readiness descriptor was passed; a
  // background instance would echo nothing.
  EXPECT_NE(text.find("] [Relay] READY\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] [Relay] Shutting down...\n"), std::string::npos)
      << text;
  // The files have every line as well.
  fs::path logs = dir_.path() / "logs" / fmt::format("plexor-{}", port);
  EXPECT_NE(base::ReadFile(extension::FindLatestLog(logs, "relay"))
                .value_or("")
                .find("READY"),
            std::string::npos);
}

}  // namespace
}  // namespace plexor::cmd
