#include "plexor/cmd/cli.h"

#include <fcntl.h>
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
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json/json.h"
#include "plexor/pkg/extension/log.h"
#include "plexor/pkg/extension/process.h"
#include "plexor/pkg/extension/relay.h"

namespace plexor::cmd {

namespace fs = std::filesystem;
using extension::getBaseDir;
using extension::isProcessRunning;

int viewLogs(const std::vector<std::string>& args);
int clearLogs(const std::vector<std::string>& args);

fs::path getPidDir() { return getBaseDir() / "pids" / "plexor"; }
fs::path getPidFile(int port) { return getPidDir() / fmt::format("relay-{}.pid", port); }
fs::path getLogDir(int port) { return getBaseDir() / "logs" / fmt::format("plexor-{}", port); }
fs::path getLogFile(int port) { return getLogDir(port) / "relay.log"; }

std::string getEnv(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : def;
}

int64_t getEnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v, &end, 10);
  if (end == v || errno == ERANGE) return def;
  return n;
}

bool getEnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  return s == "true" || s == "1";
}

namespace {

std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(s.c_str(), &end, 0);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return n;
}

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True")
    return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

// Port from a scan: a value that is not a number selects port 0.
int scanPort(const std::string& v) {
  auto n = parseInt(v);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return 0;
  return static_cast<int>(*n);
}

}  // namespace

int parsePortFromArgs(const std::vector<std::string>& args) {
  int port = kDefaultPort;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-p" || args[i] == "--port") port = scanPort(args[++i]);
  }
  return port;
}

// ---------------------------------------------------------------------------
// Option parsing: one or two hyphens, values after "=" or as the next
// argument, switches only with an attached value, stop at the first
// non-option.

namespace {
struct Flag {
  enum class Kind { kString, kInt, kBool } kind;
  std::string usage;
  std::string def;
};

void printOptionList(const std::string& set_name,
                     const std::map<std::string, Flag>& flags) {
  std::fprintf(stderr, "Usage of %s:\n", set_name.c_str());
  for (const auto& [name, f] : flags) {
    std::string line = "  -" + name;
    if (f.kind == Flag::Kind::kString) line += " string";
    if (f.kind == Flag::Kind::kInt) line += " int";
    line += "\n    \t" + f.usage;
    if (!f.def.empty() && f.def != "false") {
      line += f.kind == Flag::Kind::kString ? fmt::format(" (default \"{}\")", f.def)
                                            : fmt::format(" (default {})", f.def);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}
}  // namespace

std::optional<int> ParseOptions(const std::vector<std::string>& args, bool with_help,
                                const std::string& set_name, Options& out) {
  out.bind = getEnv("CDP_RELAY_HOST", "127.0.0.1");
  out.port = getEnvInt("CDP_RELAY_PORT", kDefaultPort);
  out.new_tab = getEnvBool("CDP_RELAY_NEW_TAB");
  out.debug = getEnvBool("CDP_RELAY_DEBUG");
  out.help = false;

  std::map<std::string, Flag> flags = {
      {"bind", {Flag::Kind::kString, "Host address to bind to", out.bind}},
      {"b", {Flag::Kind::kString, "Host address to bind to (shorthand)", out.bind}},
      {"port", {Flag::Kind::kInt, "Port to listen on", std::to_string(out.port)}},
      {"p", {Flag::Kind::kInt, "Port to listen on (shorthand)", std::to_string(out.port)}},
      {"new-tab", {Flag::Kind::kBool, "Default to create new tab", out.new_tab ? "true" : "false"}},
      {"n", {Flag::Kind::kBool, "Default to create new tab (shorthand)", out.new_tab ? "true" : "false"}},
      {"debug", {Flag::Kind::kBool, "Enable debug logging", out.debug ? "true" : "false"}},
      {"d", {Flag::Kind::kBool, "Enable debug logging (shorthand)", out.debug ? "true" : "false"}},
  };
  if (with_help) {
    flags["help"] = {Flag::Kind::kBool, "Show this help message", "false"};
    flags["h"] = {Flag::Kind::kBool, "Show this help message (shorthand)", "false"};
  }
  auto fail = [&](const std::string& msg) -> std::optional<int> {
    std::fprintf(stderr, "%s\n", msg.c_str());
    printOptionList(set_name, flags);
    return 2;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t hyphens = 1;
    if (a[1] == '-') {
      if (a.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    std::string name = a.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + a);
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags.find(name);
    if (it == flags.end()) {
      if (name == "help" || name == "h") {
        printOptionList(set_name, flags);
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const Flag& f = it->second;
    if (f.kind == Flag::Kind::kBool) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        v = *b;
      }
      if (name == "new-tab" || name == "n") out.new_tab = v;
      else if (name == "debug" || name == "d") out.debug = v;
      else out.help = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (f.kind == Flag::Kind::kInt) {
      auto n = parseInt(*value);
      if (!n) return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      out.port = *n;
    } else {
      out.bind = *value;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// PID files

std::string EncodeDaemonInfo(const DaemonInfo& info) {
  base::OrderedJson j;
  j["pid"] = info.pid;
  j["host"] = info.host;
  j["port"] = info.port;
  j["newTab"] = info.new_tab;
  return base::DumpJson(j);
}

std::optional<DaemonInfo> readPidFile(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  DaemonInfo d;
  try {
    if (j->contains("pid") && !(*j)["pid"].is_null()) d.pid = (*j)["pid"].get<int>();
    if (j->contains("host") && !(*j)["host"].is_null()) d.host = (*j)["host"].get<std::string>();
    if (j->contains("port") && !(*j)["port"].is_null()) d.port = (*j)["port"].get<int>();
    if (j->contains("newTab") && !(*j)["newTab"].is_null()) d.new_tab = (*j)["newTab"].get<bool>();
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

std::pair<int, bool> isRunningOnPort(int port) {
  auto info = readPidFile(getPidFile(port));
  if (!info || !instanceRunning(info->pid)) return {0, false};
  return {info->pid, true};
}

bool waitGone(int port) {
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!isRunningOnPort(port).second) return true;
  }
  return false;
}

void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

int runForeground(const std::vector<std::string>& args) {
  Options o;
  if (auto code = ParseOptions(args, true, "kestov-plexor", o)) return *code;
  if (o.help) {
    printHelp();
    return 0;
  }
  extension::SetDebugEnabled(o.debug);
  if (o.port < 0 || o.port > 65535) {
    std::fprintf(stderr, "Error: invalid port %lld\n", static_cast<long long>(o.port));
    return 1;
  }
  auto st = extension::Run(o.bind, static_cast<int>(o.port), o.new_tab);
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// fork, setsid, exec: no standard input, both outputs appended to the log
// file, outside the starting terminal's session. An exec failure comes back
// through a close-on-exec pipe.
std::optional<int> startDetached(const fs::path& exe, const std::vector<std::string>& args,
                                 int log_fd, std::string& err) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    err = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(exe.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    err = std::strerror(errno);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::setsid();
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // Signals ignored or blocked by the caller must not carry over.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::execv(argv[0], argv.data());
    int e = errno;
    (void)!::write(pipefd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    err = fmt::format("exec {}: {}", argv_s[0], std::strerror(child_errno));
    return std::nullopt;
  }
  return pid;
}

int startDaemon(const std::vector<std::string>& args) {
  Options o;
  if (auto code = ParseOptions(args, false, "start", o)) return *code;
  int port = static_cast<int>(o.port);
  fs::path pid_file = getPidFile(port);
  if (base::ReadFile(pid_file)) {
    if (auto info = readPidFile(pid_file)) {
      std::printf("Found existing PID file for port %d (PID: %d), killing process...\n",
                  port, info->pid);
      if (instanceRunning(info->pid)) {
        ::kill(info->pid, SIGKILL);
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
    std::fprintf(stderr, "Failed to create log directory: %s\n", ec.message().c_str());
    return 1;
  }
  fs::path log_file = getLogFile(port);
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::fprintf(stderr, "Failed to create log file: %s\n", std::strerror(errno));
    return 1;
  }
  fs::path exe = extension::selfExecutable();
  if (exe.empty()) {
    ::close(log_fd);
    std::fprintf(stderr, "Failed to get executable path: cannot read /proc/self/exe\n");
    return 1;
  }
  std::vector<std::string> child_args;
  if (o.new_tab) child_args.push_back("-n");
  child_args.insert(child_args.end(), {"-b", o.bind, "-p", std::to_string(port)});
  if (o.debug) child_args.push_back("-d");
  std::string err;
  auto pid = startDetached(exe, child_args, log_fd, err);
  ::close(log_fd);
  if (!pid) {
    std::fprintf(stderr, "Failed to start daemon: %s\n", err.c_str());
    return 1;
  }
  fs::create_directories(getPidDir(), ec);
  if (ec) {
    std::fprintf(stderr, "Failed to create PID directory: %s\n", ec.message().c_str());
    return 1;
  }
  if (auto st = base::WriteFileAtomic(
          pid_file, EncodeDaemonInfo({*pid, o.bind, port, o.new_tab}), 0644);
      !st) {
    std::fprintf(stderr, "Failed to write PID file: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("kestov-plexor started (PID: %d)\n", *pid);
  std::printf("  Bind:       %s:%d\n", o.bind.c_str(), port);
  std::printf("  CDP:        ws://%s:%d/cdp\n", o.bind.c_str(), port);
  std::printf("  Extension:  ws://%s:%d/extension\n", o.bind.c_str(), port);
  std::printf("  New tab:    %s\n", o.new_tab ? "true" : "false");
  std::printf("  Mode:       multi-connection\n");
  std::printf("  Log dir:    %s\n", log_dir.c_str());
  std::printf("  Sessions:   %s\n",
              (getBaseDir() / fmt::format("kestov-plexor-{}-sessions.json", port)).c_str());
  return 0;
}

int stopDaemon(const std::vector<std::string>& args) {
  int port = parsePortFromArgs(args);
  auto [pid, running] = isRunningOnPort(port);
  fs::path pid_file = getPidFile(port);
  if (!running) {
    removeFile(pid_file);
    std::printf("kestov-plexor is not running on port %d (cleaned up stale PID file)\n", port);
    return 0;
  }
  if (::kill(pid, SIGTERM) != 0) {
    removeFile(pid_file);
    std::printf("kestov-plexor stopped (port %d, process already gone)\n", port);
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
  int port = parsePortFromArgs(args);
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
  int port = parsePortFromArgs(args);
  auto [pid, running] = isRunningOnPort(port);
  if (!running) {
    std::printf("kestov-plexor is not running on port %d\n", port);
    return 1;
  }
  auto info = readPidFile(getPidFile(port));
  if (!info) {
    std::printf("kestov-plexor is running on port %d (PID: %d)\n", port, pid);
    return 0;
  }
  std::printf("kestov-plexor is running (PID: %d)\n", pid);
  std::printf("  Bind:       %s:%d\n", info->host.c_str(), info->port);
  std::printf("  CDP:        ws://%s:%d/cdp\n", info->host.c_str(), info->port);
  std::printf("  Extension:  ws://%s:%d/extension\n", info->host.c_str(), info->port);
  std::printf("  New tab:    %s\n", info->new_tab ? "true" : "false");
  std::printf("  Mode:       multi-connection\n");
  std::printf("  Log dir:    %s\n", getLogDir(port).c_str());
  return 0;
}

int listDaemons() {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::path dir = getPidDir();
  if (fs::exists(dir, ec)) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("relay-") && name.ends_with(".pid")) files.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "Failed to list pid files: %s\n", ec.message().c_str());
      return 1;
    }
  }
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
    std::printf("    CDP:       ws://%s:%d/cdp\n", info->host.c_str(), info->port);
    std::printf("    Extension: ws://%s:%d/extension\n", info->host.c_str(), info->port);
    std::printf("    New tab:   %s\n", info->new_tab ? "true" : "false");
    std::printf("    Log:       %s\n", getLogDir(info->port).c_str());
    std::printf("\n");
  }
  return 0;
}

}  // namespace

void printHelp() {
  std::printf(
      "kestov-plexor - WebSocket Relay Server for Playwright and Chrome Extension\n"
      "\n"
      "Usage:\n"
      "  kestov-plexor [options]              Run in foreground (for debugging)\n"
      "  kestov-plexor <command> [options]    Run with command\n"
      "\n"
      "Commands:\n"
      "  start [options]       Start as daemon (background)\n"
      "  stop [-p PORT]        Stop the daemon on specified port (default: 19228)\n"
      "  restart [options]     Restart the daemon\n"
      "  status [-p PORT]      Check daemon status (default: 19228)\n"
      "  logs [-p PORT] [-n N] [-c CAT]  View logs (default: relay, categories: "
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
      "\n"
      "Examples:\n"
      "  # Foreground mode (for debugging)\n"
      "  kestov-plexor -p 19228 -d\n"
      "\n"
      "  # Daemon mode - multiple instances on different ports\n"
      "  kestov-plexor start -p 19228\n"
      "  kestov-plexor start -p 19229 -n\n"
      "  kestov-plexor list\n"
      "  kestov-plexor status -p 19228\n"
      "  kestov-plexor logs -p 19228                 # follow relay log\n"
      "  kestov-plexor logs -p 19228 -c session      # follow session log\n"
      "  kestov-plexor logs -p 19228 -c command      # follow command log\n"
      "  kestov-plexor logs -p 19228 -c event        # follow event log\n"
      "  kestov-plexor logs -p 19228 -c all          # follow all logs\n"
      "  kestov-plexor logs -p 19228 -n 50           # show last 50 lines then follow\n"
      "  kestov-plexor stop -p 19228\n"
      "\n"
      "  # Use environment variables\n"
      "  CDP_RELAY_PORT=19228 kestov-plexor start\n");
}

int Main(const std::vector<std::string>& args) {
  if (args.empty()) return runForeground(args);
  const std::string& first = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "-h" || first == "--help" || first == "help") {
    printHelp();
    return 0;
  }
  if (!first.empty() && first[0] == '-') return runForeground(args);
  if (first == "start") return startDaemon(rest);
  if (first == "stop") return stopDaemon(rest);
  if (first == "restart") return restartDaemon(rest);
  if (first == "status") return statusDaemon(rest);
  if (first == "list") return listDaemons();
  if (first == "logs") {
    if (!rest.empty() && rest[0] == "clear") return clearLogs(rest);
    return viewLogs(rest);
  }
  std::printf("Unknown command: %s\n", first.c_str());
  printHelp();
  return 1;
}

}  // namespace plexor::cmd
