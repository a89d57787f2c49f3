/*
 * Runs one relay in the foreground, or manages background relays, each known by its port. Main
 * picks a handler from the first word; a handler that takes options passes them through
 * ParseOptions, whose result, if set, is the exit code to end with. A background relay is this
 * same executable started again by startDetached, so it goes through runForeground too and reports
 * back over a pipe. Handlers share no state in memory: what links start, stop, status and list is
 * the PID file of each port, and stop must keep that file until the process has gone.
 */
#include "plexor/cmd/cli.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/escape.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json/json.h"
#include "base/signals.h"
#include "plexor/pkg/extension/log.h"
#include "plexor/pkg/extension/process.h"
#include "plexor/pkg/extension/relay.h"

namespace plexor::cmd {

namespace fs = std::filesystem;
using extension::getBaseDir;

// Where a background instance finds the descriptor on which it reports that
// it listens, and how long `start` waits for that.
constexpr char kReadyFdEnv[] = "KESTOV_PLEXOR_READY_FD";
constexpr std::chrono::milliseconds kStartTimeout{10000};
using extension::isProcessRunning;

int viewLogs(const std::vector<std::string>& args);
int clearLogs(const std::vector<std::string>& args);

fs::path getPidDir() { return getBaseDir() / "pids" / "plexor"; }
// The port is the key to an instance. With base directory /x and port 7 this gives
// /x/pids/plexor/relay-7.pid. listDaemons recognises the files by the same "relay-" start and
// ".pid" end, so the two must change together.
fs::path getPidFile(int port) {
  return getPidDir() / fmt::format("relay-{}.pid", port);
}
fs::path getLogDir(int port) {
  return getBaseDir() / "logs" / fmt::format("plexor-{}", port);
}
// Both output streams of a background instance are appended here, and awaitListening reads the
// tail of this file to find out why a start failed.
fs::path getLogFile(int port) { return getLogDir(port) / "relay.log"; }

// A variable that is set but empty counts as unset, so `CDP_RELAY_HOST=` still yields the default.
std::string getEnv(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : def;
}

std::optional<int64_t> getEnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  // strtoll sets errno only when it fails, so an old ERANGE must be cleared first or a good value
  // would be refused. With no digits, as in "abc" or a lone blank, strtoll leaves end at v, which
  // tells this case from a real 0.
  errno = 0;
  long long n = std::strtoll(v, &end, 10);
  if (end == v || errno == ERANGE) return std::nullopt;
  return n;
}

// Only the exact texts "true" and "1" switch a setting on; "TRUE" and "yes" read as false.
bool getEnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  return s == "true" || s == "1";
}

// The environment is read first and its values become the flags' defaults, which gives the order
// of precedence: command line, then environment, then built-in value. Each handler calls this
// before it touches any process or file.
std::optional<int> ParseOptions(const std::vector<std::string>& args,
                                OptionSet set, const std::string& set_name,
                                Options& out) {
  base::FlagSet flags(set_name);
  std::string bind = getEnv("CDP_RELAY_HOST", "127.0.0.1");
  std::optional<int64_t> env_port = getEnvInt("CDP_RELAY_PORT", kDefaultPort);
  // A port variable that is not a number is replaced by the default for now. The error waits until
  // after Parse, because an explicit port on the command line, or a request for help, makes it
  // irrelevant.
  int64_t port = env_port.value_or(kDefaultPort);
  bool new_tab = getEnvBool("CDP_RELAY_NEW_TAB");
  bool debug = getEnvBool("CDP_RELAY_DEBUG");
  // Long and short names share one setting; the later one on the line wins.
  flags.Int("port", &out.port, port, "Port to listen on");
  flags.Int("p", &out.port, port, "Port to listen on (shorthand)");
  // Flags outside the chosen set are never registered, so the parser refuses them: `stop -d` is an
  // error and not a silently ignored option.
  if (set == OptionSet::kForeground || set == OptionSet::kStart) {
    flags.String("bind", &out.bind, bind, "Host address to bind to");
    flags.String("b", &out.bind, bind, "Host address to bind to (shorthand)");
    flags.Bool("new-tab", &out.new_tab, new_tab, "Default to create new tab");
    flags.Bool("n", &out.new_tab, new_tab,
               "Default to create new tab (shorthand)");
    flags.Bool("debug", &out.debug, debug, "Enable debug logging");
    flags.Bool("d", &out.debug, debug, "Enable debug logging (shorthand)");
  }
  // Only the foreground set owns a help flag, which lets runForeground print the full help. In the
  // other sets -h is not registered, and the parser reports it as kHelp, answered below with the
  // option list.
  if (set == OptionSet::kForeground) {
    flags.Bool("help", &out.help, false, "Show this help message");
    flags.Bool("h", &out.help, false, "Show this help message (shorthand)");
  }
  // Here -n takes a number of lines, whereas in the sets above it is the switch for new tabs. The
  // log set must therefore stay apart from those sets, or one name would be registered twice with
  // two meanings.
  if (set == OptionSet::kLogs) {
    flags.Int("n", &out.lines, 20, "Number of lines to show");
    flags.String("category", &out.category, "relay",
                 "Log category: relay, session, command, event or all");
    flags.String("c", &out.category, "relay", "Log category (shorthand)");
  }
  auto r = flags.Parse(args);
  if (r.outcome == base::FlagSet::Outcome::kHelp) {
    std::fputs(flags.Usage().c_str(), stderr);
    return 0;
  }
  auto fail = [&](const std::string& msg) {
    std::fprintf(stderr, "%s\n%s", msg.c_str(), flags.Usage().c_str());
    return 2;
  };
  if (r.outcome == base::FlagSet::Outcome::kError) return fail(r.error);
  // A port from the environment that is not a number is refused as one on
  // the command line is, unless the command line gives the port.
  if (!env_port && !flags.IsSet("port") && !flags.IsSet("p")) {
    // getenv cannot return null at this point, since getEnvInt gives nullopt only for a variable
    // that is set and not empty.
    return fail(
        fmt::format("invalid value \"{}\" for CDP_RELAY_PORT: not a number",
                    base::EscapeControl(std::getenv("CDP_RELAY_PORT"))));
  }
  // This catches ports from either source, so CDP_RELAY_PORT=0 is refused just like `-p 0`. The
  // callers narrow the 64-bit port to int afterwards and rely on this range check to lose nothing.
  if (out.port < 1 || out.port > 65535) {
    return fail(
        fmt::format("invalid port {}: must be between 1 and 65535", out.port));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// PID files

std::string EncodeDaemonInfo(const DaemonInfo& info) {
  // The ordered type writes the keys in the order they are added here. readPidFile looks up the
  // same four names, so a renamed key would silently come back as its default value.
  base::OrderedJson j;
  j["pid"] = info.pid;
  j["host"] = info.host;
  j["port"] = info.port;
  j["newTab"] = info.new_tab;
  return base::DumpJson(j);
}

// Missing file, broken JSON and a value of the wrong type all give nullopt. An absent or null key
// is tolerated and leaves the field at its default, so a file holding just {} yields pid 0 and an
// empty host.
std::optional<DaemonInfo> readPidFile(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  DaemonInfo d;
  // get<T>() throws on a type mismatch, for example a string under "pid"; catching it keeps a
  // damaged file from ending the whole command.
  try {
    if (j->contains("pid") && !(*j)["pid"].is_null())
      d.pid = (*j)["pid"].get<int>();
    if (j->contains("host") && !(*j)["host"].is_null())
      d.host = (*j)["host"].get<std::string>();
    if (j->contains("port") && !(*j)["port"].is_null())
      d.port = (*j)["port"].get<int>();
    if (j->contains("newTab") && !(*j)["newTab"].is_null())
      d.new_tab = (*j)["newTab"].get<bool>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return d;
}

namespace {

// Running and really a Plexor instance: a recycled pid is not ours.
bool instanceRunning(int pid) {
  return isProcessRunning(pid) && extension::isPlexorProcess(pid);
}

// Judges by the PID file and the process it names; the port itself is not probed. A relay without
// a PID file therefore counts as not running.
std::pair<int, bool> isRunningOnPort(int port) {
  auto info = readPidFile(getPidFile(port));
  if (!info || !instanceRunning(info->pid)) return {0, false};
  return {info->pid, true};
}

// Looks up to ten times, 100 ms apart, so it gives up after about one second. The check goes
// through the PID file, which callers must leave in place until this returns: a removed file would
// look like a process that has ended.
bool waitGone(int port) {
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!isRunningOnPort(port).second) return true;
  }
  return false;
}

// Errors are dropped on purpose of the error_code overload: it does not throw, and a file that is
// already gone is the state the callers want.
void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Serves both a user at a terminal and the child made by startDetached. The two are told apart by
// the readiness variable, which startDetached puts into the child's environment.
int runForeground(const std::vector<std::string>& args) {
  Options o;
  if (auto code =
          ParseOptions(args, OptionSet::kForeground, "kestov-plexor", o)) {
    return *code;
  }
  if (o.help) {
    printHelp();
    return 0;
  }
  extension::SetDebugEnabled(o.debug);
  // A background instance reports when it listens through this descriptor;
  // its output is its log file already, so it echoes nothing.
  int ready_fd = -1;
  if (const char* v = std::getenv(kReadyFdEnv)) {
    ready_fd = std::atoi(v);
    ::unsetenv(kReadyFdEnv);
    ::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);  // ours alone until it is used
  }
  extension::SetConsoleEcho(o.debug && ready_fd < 0);
  // Stays empty without a readiness descriptor. If the relay fails before calling it, nothing is
  // written, and the descriptor closes when the process ends; awaitListening sees that as end of
  // file instead of a byte.
  std::function<void()> on_ready;
  if (ready_fd >= 0) {
    on_ready = [ready_fd] {
      (void)!::write(ready_fd, "1", 1);
      ::close(ready_fd);
    };
  }
  auto st = extension::Run(o.bind, static_cast<int>(o.port), o.new_tab,
                           std::move(on_ready));
  if (!st) {
    // In a background instance standard error is relay.log, so this line is where awaitListening
    // finds the reason for a failed start. It strips the "Error: " prefix, which has to stay the
    // same in both places.
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// Whoever receives a Child must close ready_fd. awaitListening does so on every path, and
// startDaemon does it itself when it returns before getting that far.
struct Child {
  pid_t pid;
  int ready_fd;  // read end: one byte once the child listens, EOF if it ends
};

// fork, setsid, exec: no standard input, both outputs appended to the log
// file, outside the starting terminal's session. An exec failure comes back
// through a close-on-exec pipe.
std::optional<Child> startDetached(const fs::path& exe,
                                   const std::vector<std::string>& args,
                                   int log_fd, std::string& err) {
  // Index 0 is the read end and 1 the write end. The exec pipe tells whether execve worked; the
  // ready pipe tells, later, whether the relay listens.
  int exec_pipe[2], ready_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    err = std::strerror(errno);
    return std::nullopt;
  }
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
    err = std::strerror(errno);
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return std::nullopt;
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(exe.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s, which must not grow or change before execve.
  // The null pointer after them ends the list, as execve requires; envp below is built the same
  // way.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The child's environment: ours, plus where to report that it listens
  // (descriptor 3).
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    // An inherited setting is left out, so that the one added below is the only entry of that name
    // the child can find.
    if (!std::string_view(*e).starts_with(std::string(kReadyFdEnv) + "=")) {
      env_s.emplace_back(*e);
    }
  }
  env_s.push_back(std::string(kReadyFdEnv) + "=3");
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    err = std::strerror(errno);
    for (int fd : {exec_pipe[0], exec_pipe[1], ready_pipe[0], ready_pipe[1]}) {
      ::close(fd);
    }
    return std::nullopt;
  }
  if (pid == 0) {
    ::setsid();
    // open returns the lowest free descriptor. If the caller had closed standard input, that is 0
    // itself, and its close-on-exec flag must be cleared. Otherwise dup2 makes a copy at 0, and
    // such copies never carry the flag.
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull > 0) ::dup2(devnull, 0);
    if (devnull == 0) ::fcntl(0, F_SETFD, 0);  // it is standard input
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so the
    // relay would lose the pipe at execve. When the write end already is 3, the flag is cleared
    // directly instead.
    if (ready_pipe[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(ready_pipe[1], 3);  // the copy is not closed on exec
    }
    // Nothing else of this process reaches the daemon, whatever its flags.
    base::CloseDescriptorsFrom(4, base::CloseMode::kOnExec);
    // Signals ignored or blocked by the caller must not carry over.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    base::DefaultBrokenPipe();
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. errno is saved before write can change it and is sent to the
    // parent as raw bytes. _exit then leaves without flushing the stdio buffers copied from the
    // parent, which would otherwise print twice.
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  ::close(ready_pipe[1]);
  int child_errno = 0;
  // A successful execve closes the child's write end, so the read returns 0; a full int means that
  // execve failed. The parent had to close its own copy of the write end first, or end of file
  // would never come.
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    ::close(ready_pipe[0]);
    err = fmt::format("exec {}: {}", argv_s[0], std::strerror(child_errno));
    return std::nullopt;
  }
  return Child{pid, ready_pipe[0]};
}

// Waits until the child listens (empty result) or ends or takes too long
// (the reason: its last line of output, else its exit status).
std::optional<std::string> awaitListening(const Child& child,
                                          const fs::path& log_file,
                                          uintmax_t log_offset) {
  struct pollfd p {
    child.ready_fd, POLLIN, 0
  };
  int rc;
  // poll wakes for a byte and also when the write end closes, so a child that dies early is
  // noticed at once and not after the full timeout. A signal restarts the wait with the whole time
  // again.
  do {
    rc = ::poll(&p, 1, static_cast<int>(kStartTimeout.count()));
  } while (rc < 0 && errno == EINTR);
  char byte = 0;
  if (rc > 0 && ::read(child.ready_fd, &byte, 1) == 1) {
    ::close(child.ready_fd);
    return std::nullopt;
  }
  ::close(child.ready_fd);
  int status = 0;
  bool exited = false;
  if (rc == 0) {  // still not listening: give up on it
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    return fmt::format("not listening after {}s", kStartTimeout.count() / 1000);
  }
  // The pipe closed: the child is ending.
  for (int i = 0; i < 200 && !exited; ++i) {
    // The pipe can close slightly before the child can be reaped, so this tries up to 200 times at
    // 10 ms, about two seconds. Without a reaped status the code falls through to the general
    // message at the end.
    exited = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string said;
  // The log is appended to across starts. Only what lies beyond log_offset was written since this
  // start, so an older error is not reported as the new reason.
  if (auto text = base::ReadFile(log_file); text && text->size() > log_offset) {
    std::string_view out = std::string_view(*text).substr(log_offset);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
      out.remove_suffix(1);
    }
    auto nl = out.rfind('\n');
    said = std::string(nl == std::string_view::npos ? out : out.substr(nl + 1));
  }
  // Drops the seven characters of "Error: " because startDaemon puts its own prefix in front:
  // "Error: listen tcp ..." is shown as "Failed to start daemon: listen tcp ...".
  if (said.starts_with("Error: ")) said.erase(0, 7);
  if (!said.empty()) return said;
  if (exited && WIFEXITED(status)) {
    return fmt::format("exited with code {}", WEXITSTATUS(status));
  }
  if (exited && WIFSIGNALED(status)) {
    return fmt::format("killed by signal {}", WTERMSIG(status));
  }
  return "stopped before listening";
}

// Replaces whatever the PID file of this port names, launches the child, records it, and reports
// success only once it listens. The log size, the launch, the PID file and the wait must keep this
// order.
int startDaemon(const std::vector<std::string>& args) {
  Options o;
  if (auto code = ParseOptions(args, OptionSet::kStart, "start", o))
    return *code;
  int port = static_cast<int>(o.port);
  fs::path pid_file = getPidFile(port);
  // Testing for the raw file first means that one with unreadable content is removed as well,
  // though there is then no process to end.
  if (base::ReadFile(pid_file)) {
    if (auto info = readPidFile(pid_file)) {
      std::printf(
          "Found existing PID file for port %d (PID: %d), killing process...\n",
          port, info->pid);
      if (instanceRunning(info->pid)) {
        ::kill(info->pid, SIGKILL);
        // SIGKILL takes effect asynchronously; the pause gives the old process time to end and
        // release the port before the new one binds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    removeFile(pid_file);
    std::printf("Cleaned up PID file: %s\n", pid_file.c_str());
  }
  fs::path log_dir = getLogDir(port);
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to create log directory: %s\n",
                 ec.message().c_str());
    return 1;
  }
  fs::path log_file = getLogFile(port);
  std::error_code size_ec;
  // Must be taken before the child can write. On failure, as with a log that does not exist yet,
  // file_size returns the largest value, which would hide all output from awaitListening; hence
  // the reset to 0.
  uintmax_t log_offset = fs::file_size(log_file, size_ec);
  if (size_ec) log_offset = 0;
  int log_fd =
      ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::fprintf(stderr, "Failed to create log file: %s\n",
                 std::strerror(errno));
    return 1;
  }
  fs::path exe = extension::selfExecutable();
  if (exe.empty()) {
    ::close(log_fd);
    std::fprintf(stderr,
                 "Failed to get executable path: cannot read /proc/self/exe\n");
    return 1;
  }
  // An option has to come first, since Main sends only arguments starting with a hyphen to
  // runForeground. Address and port are always spelled out, so the child uses the values already
  // checked here and not its environment's.
  std::vector<std::string> child_args;
  if (o.new_tab) child_args.push_back("-n");
  child_args.insert(child_args.end(),
                    {"-b", o.bind, "-p", std::to_string(port)});
  if (o.debug) child_args.push_back("-d");
  std::string err;
  auto child = startDetached(exe, child_args, log_fd, err);
  ::close(log_fd);
  if (!child) {
    std::fprintf(stderr, "Failed to start daemon: %s\n", err.c_str());
    return 1;
  }
  fs::create_directories(getPidDir(), ec);
  if (ec) {
    std::fprintf(stderr, "Failed to create PID directory: %s\n",
                 ec.message().c_str());
    ::close(child->ready_fd);
    return 1;
  }
  int pid = child->pid;
  if (auto st = base::WriteFileAtomic(
          pid_file, EncodeDaemonInfo({pid, o.bind, port, o.new_tab}), 0644);
      !st) {
    std::fprintf(stderr, "Failed to write PID file: %s\n",
                 st.error().message().c_str());
    ::close(child->ready_fd);
    return 1;
  }
  // Started is not yet serving: a port in use ends the child at once.
  if (auto failed = awaitListening(*child, log_file, log_offset)) {
    // The file was written before the outcome was known, so a failed start takes it back and later
    // commands do not see a dead instance.
    removeFile(pid_file);
    std::fprintf(stderr, "Failed to start daemon: %s\n", failed->c_str());
    return 1;
  }
  std::printf("kestov-plexor started (PID: %d)\n", pid);
  std::printf("  Bind:       %s:%d\n", o.bind.c_str(), port);
  std::printf("  CDP:        ws://%s:%d/cdp\n", o.bind.c_str(), port);
  std::printf("  Extension:  ws://%s:%d/extension\n", o.bind.c_str(), port);
  std::printf("  New tab:    %s\n", o.new_tab ? "true" : "false");
  std::printf("  Mode:       multi-connection\n");
  std::printf("  Log dir:    %s\n", log_dir.c_str());
  std::printf(
      "  Sessions:   %s\n",
      (getBaseDir() / fmt::format("kestov-plexor-{}-sessions.json", port))
          .c_str());
  return 0;
}

// Ends with 0 whether or not an instance was running, so stopping twice is no error. An instance
// gets SIGTERM and about a second to shut down before SIGKILL.
int stopDaemon(const std::vector<std::string>& args) {
  Options o;
  if (auto code = ParseOptions(args, OptionSet::kPort, "stop", o)) return *code;
  int port = static_cast<int>(o.port);
  auto [pid, running] = isRunningOnPort(port);
  fs::path pid_file = getPidFile(port);
  if (!running) {
    removeFile(pid_file);
    std::printf(
        "kestov-plexor is not running on port %d (cleaned up stale PID file)\n",
        port);
    return 0;
  }
  if (::kill(pid, SIGTERM) != 0) {
    removeFile(pid_file);
    std::printf("kestov-plexor stopped (port %d, process already gone)\n",
                port);
    return 0;
  }
  if (waitGone(port)) {
    removeFile(pid_file);
    std::printf("kestov-plexor stopped (port %d)\n", port);
    return 0;
  }
  ::kill(pid, SIGKILL);
  removeFile(pid_file);
  std::printf("kestov-plexor killed (port %d)\n", port);
  return 0;
}

int restartDaemon(const std::vector<std::string>& args) {
  Options o;
  // Parsed here for the port and to refuse bad options before the running instance is signalled;
  // startDaemon parses the same arguments again for its own use.
  if (auto code = ParseOptions(args, OptionSet::kStart, "start", o))
    return *code;
  int port = static_cast<int>(o.port);
  auto [pid, running] = isRunningOnPort(port);
  if (running) {
    if (::kill(pid, SIGTERM) != 0) {
      removeFile(getPidFile(port));
    } else {
      waitGone(port);
    }
  }
  removeFile(getPidFile(port));
  return startDaemon(args);
}

int statusDaemon(const std::vector<std::string>& args) {
  Options o;
  if (auto code = ParseOptions(args, OptionSet::kPort, "status", o))
    return *code;
  int port = static_cast<int>(o.port);
  auto [pid, running] = isRunningOnPort(port);
  if (!running) {
    std::printf("kestov-plexor is not running on port %d\n", port);
    return 1;
  }
  // The file is read a second time for the address. It can vanish or change between the two reads,
  // in which case the short form is printed.
  auto info = readPidFile(getPidFile(port));
  if (!info) {
    std::printf("kestov-plexor is running on port %d (PID: %d)\n", port, pid);
    return 0;
  }
  std::printf("kestov-plexor is running (PID: %d)\n", pid);
  std::printf("  Bind:       %s:%d\n", info->host.c_str(), info->port);
  std::printf("  CDP:        ws://%s:%d/cdp\n", info->host.c_str(), info->port);
  std::printf("  Extension:  ws://%s:%d/extension\n", info->host.c_str(),
              info->port);
  std::printf("  New tab:    %s\n", info->new_tab ? "true" : "false");
  std::printf("  Mode:       multi-connection\n");
  std::printf("  Log dir:    %s\n", getLogDir(port).c_str());
  return 0;
}

// Also tidies up: a PID file whose process is gone or is not a relay is deleted while listing. One
// that cannot be parsed is skipped but left in place. A missing directory simply means no
// instances.
int listDaemons() {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::path dir = getPidDir();
  if (fs::exists(dir, ec)) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("relay-") && name.ends_with(".pid"))
        files.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "Failed to list pid files: %s\n",
                   ec.message().c_str());
      return 1;
    }
  }
  // Directory order is unspecified, so sorting makes the output stable. The order is that of the
  // text, not the number: relay-10000.pid comes before relay-9000.pid.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::printf("No kestov-plexor instances running\n");
    return 0;
  }
  std::printf("Running kestov-plexor instances:\n\n");
  for (const auto& f : files) {
    auto info = readPidFile(f);
    if (!info) continue;
    if (!instanceRunning(info->pid)) {
      removeFile(f);
      continue;
    }
    std::printf("  Port: %d\n", info->port);
    std::printf("    PID:       %d\n", info->pid);
    std::printf("    Bind:      %s:%d\n", info->host.c_str(), info->port);
    std::printf("    CDP:       ws://%s:%d/cdp\n", info->host.c_str(),
                info->port);
    std::printf("    Extension: ws://%s:%d/extension\n", info->host.c_str(),
                info->port);
    std::printf("    New tab:   %s\n", info->new_tab ? "true" : "false");
    std::printf("    Log:       %s\n", getLogDir(info->port).c_str());
    std::printf("\n");
  }
  return 0;
}

}  // namespace

void printHelp() {
  // Usage and examples name the program as it was started, so they work as
  // typed; the title is the product's.
  const std::string name = program_invocation_short_name;
  // {0} is the bare program name, {1} and {2} are the two usage forms, padded to 36 columns so
  // that their descriptions line up for any shorter name.
  fmt::print(
      "kestov-plexor - WebSocket Relay Server for Playwright and Chrome "
      "Extension\n"
      "\n"
      "Usage:\n"
      "  {1:<36} Run in foreground (for debugging)\n"
      "  {2:<36} Run with command\n"
      "\n"
      "Commands:\n"
      "  start [options]       Start as daemon (background)\n"
      "  stop [-p PORT]        Stop the daemon on specified port (default: "
      "19228)\n"
      "  restart [options]     Restart the daemon\n"
      "  status [-p PORT]      Check daemon status (default: 19228)\n"
      "  logs [-p PORT] [-n N] [-c CAT]  View logs (default: relay, "
      "categories: "
      "relay|session|command|event|all)\n"
      "  logs clear [-p PORT]             Clear all log files\n"
      "  list                  List all running kestov-plexor daemons\n"
      "\n"
      "Options:\n"
      "  -b, --bind <string>     Host address to bind to (default: 127.0.0.1)\n"
      "  -p, --port <int>        Port to listen on (default: 19228)\n"
      "  -n, --new-tab           Default to create new tab\n"
      "  -d, --debug             Enable debug logging\n"
      "  -h, --help              Show this help message\n"
      "\n"
      "Environment variables:\n"
      "  CDP_RELAY_HOST          Host address to bind to\n"
      "  CDP_RELAY_PORT          Port to listen on\n"
      "  CDP_RELAY_NEW_TAB       Default to create new tab (true/false)\n"
      "  CDP_RELAY_DEBUG         Enable debug logging (true/false)\n"
      "  CDP_RELAY_MAX_CLIENT_BYTES  Bytes one client's commands may hold in\n"
      "                          the relay (default 268435456)\n"
      "\n"
      "Examples:\n"
      "  # Foreground mode (for debugging)\n"
      "  {0} -p 19228 -d\n"
      "\n"
      "  # Daemon mode - multiple instances on different ports\n"
      "  {0} start -p 19228\n"
      "  {0} start -p 19229 -n\n"
      "  {0} list\n"
      "  {0} status -p 19228\n"
      "  {0} logs -p 19228                 # follow relay log\n"
      "  {0} logs -p 19228 -c session      # follow session log\n"
      "  {0} logs -p 19228 -c command      # follow command log\n"
      "  {0} logs -p 19228 -c event        # follow event log\n"
      "  {0} logs -p 19228 -c all          # follow all logs\n"
      "  {0} logs -p 19228 -n 50           # show last 50 lines then "
      "follow\n"
      "  {0} stop -p 19228\n"
      "\n"
      "  # Use environment variables\n"
      "  CDP_RELAY_PORT=19228 {0} start\n",
      name, name + " [options]", name + " <command> [options]");
}

int Main(const std::vector<std::string>& args) {
  if (args.empty()) return runForeground(args);
  const std::string& first = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Tested before the general hyphen rule, so help as the first word works even with an invalid
  // CDP_RELAY_PORT. A later -h, as in `-d -h`, goes through ParseOptions instead.
  if (first == "-h" || first == "--help" || first == "help") {
    printHelp();
    return 0;
  }
  // The emptiness test keeps first[0] meaningful for an empty argument, which then matches no
  // command and ends as unknown with code 1.
  if (!first.empty() && first[0] == '-') return runForeground(args);
  if (first == "start") return startDaemon(rest);
  if (first == "stop") return stopDaemon(rest);
  if (first == "restart") return restartDaemon(rest);
  if (first == "status") return statusDaemon(rest);
  if (first == "list") return listDaemons();
  if (first == "logs") {
    // "clear" counts only directly after "logs"; in any later place it is handed to viewLogs with
    // the other arguments.
    if (!rest.empty() && rest[0] == "clear") {
      return clearLogs(std::vector<std::string>(rest.begin() + 1, rest.end()));
    }
    return viewLogs(rest);
  }
  std::printf("Unknown command: %s\n", first.c_str());
  printHelp();
  return 1;
}

}  // namespace plexor::cmd
