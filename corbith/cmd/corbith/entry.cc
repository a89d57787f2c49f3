/*
 * Runs the process from its arguments to its exit code: the arguments become a contract, logging
 * starts in the file the contract names, standard error is moved into that log, and the contract's
 * mode picks a helper, precheck, task query or server run. Order matters, because contract errors
 * must be printed while standard error still belongs to the starter, and a duplicate of that
 * descriptor must be taken before the redirect. The duplicate is then handed to the precheck or
 * the server. A server that has started ends through its signal thread, which exits the process
 * directly instead of returning through Main.
 */
#include "corbith/cmd/corbith/entry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "corbith/internal/bootstrap/helper.h"
#include "corbith/internal/bootstrap/precheck.h"
#include "corbith/internal/bootstrap/task.h"
#include "corbith/internal/jsonrpc/server.h"
#include "corbith/internal/logger/logger.h"

namespace corbith::cmd {

namespace logger = internal::logger;
namespace bootstrap = internal::bootstrap;

namespace {

const logger::Logger kLog("Main");

// KEY=value lines of /etc/os-release, quotes removed.
std::string OsRelease(std::string_view key) {
  // An unreadable file becomes empty text, so the loop finds nothing and the caller gets an empty
  // string, the same as for an absent key.
  std::istringstream in(base::ReadFile("/etc/os-release").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    // The length test comes first because it makes line[key.size()] a valid index. The '=' test
    // then stops a key from matching a longer one: "VERSION" does not match "VERSION_ID=12". The
    // first matching line wins.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=') {
      continue;
    }
    std::string v = line.substr(key.size() + 1);
    // Needs two characters so that a lone quote is not taken as both opening and closing. For
    // VERSION_ID="12" the value has size 4, and substr(1, 2) leaves 12.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
        v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  return "";
}

// Unset and empty variables both come back as "", so callers test only empty(). The null check is
// needed because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Build numbers from 22000 up count as Windows 11 even when the name says 10: "Windows 10 Pro"
// with 22631 becomes "Windows 11 Pro", keeping the suffix. With 19045 the name is returned
// unchanged. An empty name is chosen from the build number alone.
std::string correctWindowsProductName(std::string_view product_name,
                                      int build_number) {
  if (product_name.empty()) {
    return build_number < 22000 ? "Windows 10" : "Windows 11";
  }
  constexpr std::string_view kTen = "Windows 10";
  if (build_number >= 22000 && product_name.substr(0, kTen.size()) == kTen) {
    return "Windows 11" + std::string(product_name.substr(kTen.size()));
  }
  return std::string(product_name);
}

namespace {

// Makes `path`, opened for appending, the process's standard error.
void pointStderrAt(const std::string& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Flushed before the descriptor is replaced, so text still buffered goes to the old destination.
  // If the open failed, standard error has been left as it was.
  std::fflush(stderr);
  ::dup2(fd, 2);
  ::close(fd);
}

}  // namespace

// Call this after the logger has been given its file, since the path comes from the logger. With
// no path, standard error stays where it is and no hook is set.
void redirectStderr() {
  std::string path = logger::LogFilePath();
  if (path.empty()) return;
  pointStderrAt(path);
  // Standard error follows the log into each fresh file, instead of
  // writing on into the renamed backup.
  logger::Default()->SetRotatedHook(pointStderrAt);
}

void logSystemInfo() {
  kLog.Info("---- System Info ----------------------------------------------");
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut short.
  if (::gethostname(host, sizeof host - 1) == 0) {
    kLog.Info("  Hostname    : {}", host);
  }
  kLog.Info("  Platform    : linux/{}", CORBITH_TARGET_ARCH);
  kLog.Info("  Compiler    : g++ {}", __VERSION__);
  kLog.Info("  NumCPU      : {}", std::thread::hardware_concurrency());
  // Zeroed because u.machine is read further down even when uname fails; it is then an empty
  // string.
  struct utsname u {};
  if (::uname(&u) == 0) {
    kLog.Info("  OS Version  : {} {} ({})", u.sysname, u.release, u.version);
  }
  if (std::string name = OsRelease("PRETTY_NAME"); !name.empty()) {
    kLog.Info("  ProductName : {}", name);
  }
  if (std::string version = OsRelease("VERSION_ID"); !version.empty()) {
    kLog.Info("  Edition     : {}", version);
  }
  std::string arch = Env("PROCESSOR_ARCHITECTURE");
  if (arch.empty()) arch = u.machine;
  if (std::string wow = Env("PROCESSOR_ARCHITEW6432"); !wow.empty()) {
    kLog.Info("  NativeArch  : {} (process running as {} under WoW64)", wow,
              arch);
  } else {
    kLog.Info("  NativeArch  : {}", arch);
  }
  if (std::string level = Env("PROCESSOR_LEVEL"); !level.empty()) {
    kLog.Info("  ProcLevel   : {}  Id: {}", level, Env("PROCESSOR_IDENTIFIER"));
  }
  // The descriptor limit the guests' shares are made from.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // Compares the limit the process was given with the one in force now, so the log shows a raise
    // only if the two differ.
    if (uint64_t given = base::GivenDescriptorLimit(); given != lim.rlim_cur) {
      kLog.Info("  OpenFiles   : {} (raised from {}; hard limit {})",
                lim.rlim_cur, given, lim.rlim_max);
    } else {
      kLog.Info("  OpenFiles   : {} (hard limit {})", lim.rlim_cur,
                lim.rlim_max);
    }
  }
  kLog.Info("---------------------------------------------------------------");
}

// Owns the console descriptor. Once the signal thread exists this function no longer returns, as
// that thread holds a reference to the local server: a failed start exits the process, and a
// successful one waits in join.
int runServe(const bootstrap::Contract& contract, base::Fd console) {
  auto server = internal::jsonrpc::NewServer(
      contract.PipePath,
      {internal::jsonrpc::WithProtocolVersion(contract.ManagerProtocolVersion),
       internal::jsonrpc::WithBootstrapContractVersion(
           contract.BootstrapContractVersion),
       internal::jsonrpc::WithLogFile(contract.LogFile)});

  // Every thread started from here on inherits the blocked signals, so only
  // the signal task sees them.
  sigset_t signals = base::BlockShutdownSignals();
  auto signal_task = base::StartThread([&server, signals] {
    (void)base::WaitSignal(signals);
    kLog.Info("Shutting down...");
    // The server is stopped before the log is closed, so what it logs while stopping can still be
    // written. _Exit skips destructors and stdio flushing, hence the explicit flush before it.
    server->Stop();
    if (auto* l = logger::Default()) l->Close();
    std::fflush(nullptr);
    std::_Exit(0);
  });

  // No thread holds the server here, so a plain return is possible, unlike after a failed Start.
  if (!signal_task) {
    kLog.Error("Server error: {}", signal_task.error().message());
    if (console.valid()) {
      std::string line =
          "Server error: " + signal_task.error().message() + "\n";
      (void)!::write(console.get(), line.data(), line.size());
    }
    return 1;
  }
  if (auto st = server->Start(); !st) {
    kLog.Error("Server error: {}", st.error().message());
    // Whoever started it learns why without reading the log.
    if (console.valid()) {
      std::string line = "Server error: " + st.error().message() + "\n";
      (void)!::write(console.get(), line.data(), line.size());
    }
    // Flushed by hand because _Exit does not do it. Returning instead would destroy the server
    // while the signal thread still refers to it.
    std::fflush(nullptr);
    std::_Exit(1);  // the signal task is parked in sigwait
  }
  kLog.Info("Corbith started on {}", contract.PipePath);
  // A starter that reads our standard error to its end must not wait on us.
  console.Reset();
  signal_task->join();  // never returns: the signal task ends the process
  return 0;
}

// Returns 0 for a help request, 2 for a contract that cannot be parsed or is invalid, and
// otherwise the result of the chosen mode.
int Main(const std::vector<std::string>& args) {
  auto contract = bootstrap::ParseContract(args);
  // Help arrives as a parse error, so it has to be picked out before the general error branch,
  // which would return 2.
  if (!contract && contract.error().Is(bootstrap::kHelpRequested)) {
    // Asking for the options breaks no contract.
    std::fputs(bootstrap::ContractUsage().c_str(), stderr);
    return 0;
  }
  if (!contract) {
    std::fprintf(stderr, "parse contract: %s\n",
                 contract.error().message().c_str());
    return 2;
  }
  if (auto st = contract->ValidateServeContract(); !st) {
    std::fprintf(stderr, "invalid release contract: %s\n",
                 st.error().message().c_str());
    return 2;
  }
  logger::InitWithFile(contract->LogFile);
  // The starter's standard error, for the one line of a failed start that
  // must reach it although standard error goes into the log from here on.
  base::Fd console(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  redirectStderr();

  const std::string rule(64, '=');
  kLog.Info("{}", rule);
  kLog.Info("  Corbith starting  PID={}", ::getpid());
  kLog.Info("  Time: {}", base::FormatRFC3339(base::ZonedTime::NowLocal()));
  kLog.Info("  Mode: {}", contract->Mode);
  kLog.Info("{}", rule);
  logSystemInfo();

  int code = 0;
  if (contract->Mode == bootstrap::kModeHelper) {
    bootstrap::RequireElevationForHelper();
    code = bootstrap::RunHelper(*contract);
  } else if (contract->Mode == bootstrap::kModePrecheck) {
    // The precheck only borrows the descriptor, which Main keeps open until it returns. The server
    // takes ownership instead, because it must close it as soon as it is up.
    code = bootstrap::RunPrecheck(*contract, console.get());
  } else if (contract->Mode == bootstrap::kModeQueryTask) {
    code = bootstrap::RunQueryTask(*contract);
  } else {
    // Any mode not matched above ends up serving.
    code = runServe(*contract, std::move(console));
  }
  return code;
}

}  // namespace corbith::cmd
