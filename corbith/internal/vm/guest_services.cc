/*
 * Starts and stops the helpers around one running VM. A start copies what it needs out of the
 * instance under inst.mu, works without the lock, then stores the running server back, so a failed
 * start leaves no half-started server in the instance. A stop swaps the pointer out under the lock
 * and calls Stop after releasing it, which makes a second stop a no-op. The serial logger differs:
 * it is a task in tasks_ that is ended through a cancel function kept in the instance. SSH bridges
 * are kept in sshProxies_ by VM id, under mu_. BuildRegistry has to run before Start9PServer,
 * which otherwise skips.
 */
#include "corbith/internal/vm/guest_services.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/net/accept_shortage.h"
#include "base/net/socket.h"
#include "base/timefmt.h"
#include "corbith/internal/dnsproxy/server.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/p9server/registry.h"
#include "corbith/internal/p9server/server.h"
#include "corbith/internal/sshproxy/ssh_proxy.h"
#include "corbith/internal/vm/log.h"
#include "corbith/internal/vm/manager.h"
#include "corbith/internal/vmsocket/pipe_path.h"

namespace corbith::internal::vm {
namespace {

const logger::Logger kSerialLog("serial");

// The first guest context id: a real guest is reached there; the loopback
// map ignores it.
constexpr uint32_t kGuestCid = 3;
// How many ports the bridge tries, counting from the configured one: starting at 2222, the last
// candidate is 2249.
constexpr int kSSHPortCount = 28;
// The dial runs on a background context, so this limit is what bounds a client's wait for the
// guest.
constexpr auto kSSHDialLimit = std::chrono::seconds(10);

// Opens the named pipe `pipe` as a client, giving up after `limit`.
base::Result<base::Fd> dialPipe(const std::string& pipe,
                                std::chrono::milliseconds limit) {
  // Failures up to the end of the wait keep the error they came with, because serialTask looks at
  // its kind to tell a shortage from a pipe that is not there yet.
  TRY(auto path, vmsocket::PipeSocketPath(pipe));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The >= keeps one byte free: sa is zeroed, so the copied path stays NUL-terminated.
  if (path.size() >= sizeof sa.sun_path) {
    return base::Fail(fmt::format("pipe path too long: {}", path));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Non-blocking only for the connect, so that `limit` can bound it.
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    return base::net::SysFail("socket", errno);
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return base::Fail(fmt::format("open {}: {}", pipe, std::strerror(errno)));
    }
    TRY(short ev, base::net::WaitFd(base::Context::Background(), fd.get(),
                                    POLLOUT, base::Clock::now() + limit));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    // Writability alone does not prove a connection. The socket's own error decides, and a hangup
    // without one is reported as EPIPE rather than as "Success".
    if (err != 0 || (ev & (POLLERR | POLLHUP))) {
      return base::Fail(
          fmt::format("open {}: {}", pipe, std::strerror(err ? err : EPIPE)));
    }
  }
  // Back to blocking mode for the caller, which waits for readiness before it reads.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string nowText() {
  return base::FormatRFC3339(base::ZonedTime::NowLocal());
}

// Writes all of `text`; false on a failed write.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text; the rest goes round again. Zero counts as failure,
    // since retrying it could loop forever.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

// Syncs after each chunk, so the guest's last output is on disk even if the host goes down right
// after. Failures are only logged: the caller goes on draining the pipe.
void writeAndSync(int fd, std::string_view text) {
  if (!writeAll(fd, text)) {
    kSerialLog.Warn("serial log write failed: {}", std::strerror(errno));
  }
  if (::fsync(fd) != 0) {
    kSerialLog.Warn("serial log sync failed: {}", std::strerror(errno));
  }
}

// Copies the VM's first serial port into `log_path` until `stop` ends or the
// pipe does. A shortage of descriptors or memory pauses it (one line for
// each episode), as it pauses the listeners: it passes, and the guest's
// output is still waiting in the pipe.
void serialTask(const base::Context& stop, const std::string& pipe,
                const std::string& log_path,
                const GuestServices::SerialTimings& t) {
  bool paused = false;  // in an episode of shortage
  // Warns on the first shortage of an episode only. The wait also ends when `stop` does, so a
  // pause does not hold up a shutdown.
  auto pause = [&](std::string_view err) {
    if (!paused) {
      kSerialLog.Warn(
          "serial log paused: {}; going on once resources are released", err);
    }
    paused = true;
    stop.WaitFor(base::net::AcceptShortage::kPause);
  };
  base::Fd conn;
  // Counts failed dials. By default 30 attempts of at most 2 s, each followed by a 1 s pause, give
  // the pipe up to about 90 s to appear.
  for (int i = 0; i < t.attempts && !conn.valid(); ++i) {
    if (stop.Done()) return;
    if (auto c = dialPipe(pipe, t.connectLimit)) {
      conn = std::move(*c);
    } else {
      // Cancels the loop's ++i, so a shortage uses up no attempt and the dial is repeated for as
      // long as it lasts.
      if (c.error().Is(base::net::kResourceShortage)) --i;  // not the pipe's
      if (stop.WaitFor(t.retryPause)) return;
    }
  }
  if (!conn.valid()) {
    kSerialLog.Warn("failed to connect to serial pipe {} after retries", pipe);
    return;
  }
  kSerialLog.Info("connected to serial pipe, logging to {}", log_path);
  base::Fd file;
  // Opened only once the pipe is connected, because O_TRUNC discards the previous log: a VM whose
  // pipe never appears leaves the old file as it was. Only a shortage is retried; other errors end
  // the task.
  while (
      !stop.Done() &&
      !(file = base::Fd(::open(log_path.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)))
           .valid() &&
      base::net::AcceptShortage::Is(errno)) {
    pause(std::strerror(errno));
  }
  if (!file.valid()) {
    // A stop during the shortage also leaves `file` invalid; that is no error to report.
    if (stop.Done()) return;
    kSerialLog.Error("failed to create serial log file: open {}: {}", log_path,
                     std::strerror(errno));
    return;
  }
  writeAndSync(
      file.get(),
      fmt::format("\n=== VM serial log started at {} ===\n", nowText()));
  char buf[4096];
  while (!stop.Done()) {
    // Wakes when data arrives, when `stop` ends or at the deadline. A silent guest is normal, so a
    // timeout just starts another wait.
    auto ready = base::net::WaitFd(stop, conn.get(), POLLIN,
                                   base::Clock::now() + t.readDeadline);
    if (!ready) {
      // On a stop, `continue` lets the loop condition end the loop, so that the closing "stopped"
      // line is still written.
      if (stop.Done() || base::net::IsTimeout(ready.error())) continue;
      if (ready.error().Is(base::net::kResourceShortage)) {
        pause(ready.error().message());
        continue;
      }
      writeAndSync(file.get(),
                   fmt::format("\n=== serial pipe disconnected: {} ===\n",
                               ready.error().message()));
      return;
    }
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Nothing was taken from the pipe, so the same bytes are read after the pause.
    if (n < 0 && base::net::AcceptShortage::Is(errno)) {
      pause(std::strerror(errno));
      continue;
    }
    if (n > 0) {
      // Only data that got through ends an episode. Repeated shortages with no read between them
      // therefore share one warning.
      paused = false;
      writeAndSync(file.get(), std::string_view(buf, size_t(n)));
      continue;
    }
    // Zero bytes mean the other end closed. This ending gets a "disconnected" line in place of the
    // "stopped" one.
    std::string err = n == 0 ? "EOF" : std::strerror(errno);
    writeAndSync(file.get(),
                 fmt::format("\n=== serial pipe disconnected: {} ===\n", err));
    return;
  }
  // Reached only through `stop`; the other endings have returned above.
  writeAndSync(
      file.get(),
      fmt::format("\n=== VM serial log stopped at {} ===\n", nowText()));
}

}  // namespace

bool IsGUID(std::string_view s) {
  // 38 characters are the 36 of the bare form plus a pair of braces. A lone brace gives 37 and
  // fails the length check below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The dashes split the text into groups of 8-4-4-4-12 hex digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: passing a negative char to isxdigit is undefined behaviour.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])))
      return false;
  }
  return true;
}

types::SSHDebugConfig sshDebugConfigFrom(const char* env_debug,
                                         const char* env_port) {
  types::SSHDebugConfig cfg = types::DefaultSSHDebugConfig();
  // A case-sensitive match of the whole text: "TRUE", "1" and "true " leave debugging off.
  cfg.Enabled = env_debug != nullptr && std::string_view(env_debug) == "true";
  if (env_port != nullptr && *env_port != '\0') {
    std::string_view s(env_port);
    int port = 0;
    size_t i = 0;
    // Stops at the first non-digit, so "2300abc" gives 2300. The bound on `port` ends the loop
    // after at most seven significant digits, well before an int could overflow.
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) &&
           port < 1000000;
         ++i) {
      port = port * 10 + (s[i] - '0');
    }
    // Without a leading digit, as in "abc" or "-5", the default port stays.
    if (i > 0) cfg.HostPort = port;
  }
  return cfg;
}

void printSSHConnectionInfo(const std::string& host, int port,
                            const std::string& user) {
  const logger::Logger log("SSHProxy");
  const std::string line(44, '=');
  log.Info("{}", line);
  log.Info("SSH Debug Connection (VM running)");
  log.Info("{}", line);
  log.Info("  Host:     {}", host);
  log.Info("  Port:     {}", port);
  log.Info("  User:     {}", user);
  log.Info("  Command:  {}",
           types::SSHConnectionInfo{host, port, user}.Command());
  log.Info("{}", line);
}

GuestServices::GuestServices(Lookup lookup) : lookup_(std::move(lookup)) {}

GuestServices::~GuestServices() {
  // The serial tasks' contexts derive from tasks_, so Stop reaches them and Wait joins them before
  // any member goes away. The 9P server and DNS proxy belong to the instance and are not stopped
  // here.
  tasks_.Stop();
  tasks_.Wait();
  std::map<std::string, std::shared_ptr<sshproxy::SSHTCPToHvSocketProxy>> all;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock but stopped outside it, so that mu_ is not held while bridges shut
    // down.
    all.swap(sshProxies_);
  }
  for (auto& [id, p] : all) p->Stop();
}

// Fills a new registry and stores it only when each share was accepted. One refused share fails
// the call and leaves the instance's earlier registry in place.
base::Status GuestServices::BuildRegistry(
    vmInstance& inst, const std::vector<hcs::Plan9Share>& shares) {
  auto registry = p9server::NewShareRegistry();
  for (const auto& s : shares) {
    if (auto r = registry->Add(s.Name, s.Path, s.ReadOnly); !r) {
      return base::Fail(base::Wrap(
          r.error(), fmt::format("register 9P share {} ({})", s.Name, s.Path)));
    }
  }
  std::lock_guard lock(inst.mu);
  // An empty registry is stored as well; Start9PServer then skips the server instead of failing.
  if (registry->ListActive().empty()) {
    kLog.Warn("[StartVM] No 9P shares registered for VM {}", inst.ID);
  }
  inst.shareRegistry = std::move(registry);
  return base::Ok();
}

base::Status GuestServices::StartSerialLogger(vmInstance& inst) {
  std::string pipe, dir;
  {
    std::lock_guard lock(inst.mu);
    pipe = inst.serialPipe;
    dir = inst.InstanceDir;
  }
  // A VM without a serial pipe has nothing to log, which counts as success.
  if (pipe.empty()) return base::Ok();
  std::string path = logger::SerialLogPath();
  if (path.empty()) {
    std::string log = logger::LogFilePath();
    // With no serial log path set, the file goes beside the main log, for example /logs/vm.log
    // gives /logs/vm-serial.log, and without a main log into the instance directory.
    path =
        (std::filesystem::path(
             log.empty() ? dir
                         : std::filesystem::path(log).parent_path().string()) /
         "vm-serial.log")
            .string();
  }
  auto [stop, cancel] = base::Context::WithCancel(tasks_.context());
  base::CancelFunc previous;
  {
    std::lock_guard lock(inst.mu);
    // One logger per instance: the new cancel function replaces the old one, which is called after
    // unlocking to end the earlier task.
    previous = std::exchange(inst.serialStop, cancel);
    inst.serialLogPath = path;
  }
  if (previous) previous();
  // The task gets its own copy, so a later SetSerialTimings affects only loggers started after it.
  auto t = serial_;
  if (auto started = tasks_.Go([stop, pipe, path, t](const base::Context&) {
        serialTask(stop, pipe, path, t);
      });
      !started) {
    // No task will run, so its context is ended at once.
    cancel();
    auto err = base::Wrap(started.error(), "serial logger");
    kLog.Error("Failed to start serial logger: {}", started.error().message());
    return base::Fail(std::move(err));
  }
  return base::Ok();
}

// Only signals the task and does not wait for it, so the closing line may reach the file after
// this returns.
void GuestServices::StopSerialLogger(vmInstance& inst) {
  base::CancelFunc stop;
  {
    std::lock_guard lock(inst.mu);
    stop = std::exchange(inst.serialStop, nullptr);
  }
  if (stop) stop();
}

base::Status GuestServices::Start9PServer(vmInstance& inst) {
  std::shared_ptr<p9server::ShareRegistry> registry;
  hcs::HcsSystem handle = 0;
  {
    std::lock_guard lock(inst.mu);
    registry = inst.shareRegistry;
    handle = inst.hcsHandle;
  }
  // The registry is null before BuildRegistry and again after Stop9PServer, which takes it away. A
  // restart with shares therefore needs a new BuildRegistry first.
  if (!registry || registry->ListActive().empty()) {
    kLog.Info("No 9P shares registered; skipping 9P server start");
    return base::Ok();
  }
  auto id = hcs::GetVMRuntimeID(handle);
  if (!id) {
    kLog.Error("Failed to get VM runtime ID for 9P: {}", id.error().message());
    return base::Fail(id.error());
  }
  if (!IsGUID(*id)) {
    kLog.Error("Failed to parse VM GUID {} for 9P: not a GUID", *id);
    return base::Failf("9P server: VM GUID {} is not a GUID", *id);
  }
  std::shared_ptr<p9server::Server> server =
      p9server::New(logger::Logger("9PServer"), registry, *id);
  if (auto st = server->Start(); !st) {
    kLog.Error("Failed to start 9P server: {}", st.error().message());
    return st;
  }
  std::lock_guard lock(inst.mu);
  inst.p9Server = std::move(server);
  return base::Ok();
}

void GuestServices::Stop9PServer(vmInstance& inst) {
  std::shared_ptr<p9server::Server> server;
  std::shared_ptr<p9server::ShareRegistry> registry;
  {
    std::lock_guard lock(inst.mu);
    server = std::exchange(inst.p9Server, nullptr);
    registry = std::exchange(inst.shareRegistry, nullptr);
  }
  // The server stops before its shares are withdrawn, so it is not asked to serve from a registry
  // being emptied.
  if (server) server->Stop();
  if (!registry) return;
  for (const auto& s : registry->ListActive()) {
    // Removal has two steps, and a share whose BeginRemove is refused is left alone.
    if (registry->BeginRemove(s.Tag)) registry->FinishRemove(s.Tag);
  }
}

base::Status GuestServices::StartDNSProxy(vmInstance& inst) {
  hcs::HcsSystem handle = 0;
  {
    std::lock_guard lock(inst.mu);
    handle = inst.hcsHandle;
  }
  auto id = hcs::GetVMRuntimeID(handle);
  if (!id) {
    kLog.Error("Failed to get VM runtime ID for DNS proxy: {}",
               id.error().message());
    return base::Fail(id.error());
  }
  if (!IsGUID(*id)) {
    kLog.Error("Failed to parse VM GUID {} for DNS proxy: not a GUID", *id);
    return base::Failf("DNS proxy: VM GUID {} is not a GUID", *id);
  }
  // A bad address map fails the start here, before a server exists.
  auto map = base::net::VsockMapFromEnv();
  if (!map) {
    kLog.Error("Failed to start DNS proxy: {}", map.error().message());
    return base::Fail(map.error());
  }
  auto server =
      std::make_shared<dnsproxy::Server>(logger::Logger("DNSProxy"), *id, *map);
  if (auto st = server->Start(); !st) {
    kLog.Error("Failed to start DNS proxy: {}", st.error().message());
    return st;
  }
  std::lock_guard lock(inst.mu);
  inst.dnsProxy = std::move(server);
  return base::Ok();
}

void GuestServices::StopDNSProxy(vmInstance& inst) {
  std::shared_ptr<dnsproxy::Server> server;
  {
    std::lock_guard lock(inst.mu);
    server = std::exchange(inst.dnsProxy, nullptr);
  }
  if (server) server->Stop();
}

// Returns the port in use, which can differ from cfg.HostPort. A failure on the way leaves an
// earlier bridge for this VM running and registered.
base::Result<int> GuestServices::StartSSHProxy(
    const std::string& vm_id, const types::SSHDebugConfig& cfg) {
  TRY(auto inst, lookup_(vm_id));
  // Searched while an earlier bridge may still hold its port, so a restart can land on another
  // one.
  auto port = sshproxy::FindAvailablePort(cfg.HostPort, kSSHPortCount);
  if (!port) {
    return base::Fail(
        fmt::format("no available port starting from {}", cfg.HostPort));
  }
  hcs::HcsSystem handle = 0;
  {
    std::lock_guard lock(inst->mu);
    handle = inst->hcsHandle;
  }
  auto id = hcs::GetVMRuntimeID(handle);
  if (!id) {
    return base::Fail(base::Wrap(id.error(), "failed to get VM runtime ID"));
  }
  if (!IsGUID(*id)) {
    return base::Fail(
        fmt::format("failed to parse VM GUID {}: not a GUID", *id));
  }
  if (!IsGUID(sshproxy::kSSHServiceID)) {
    return base::Fail("failed to parse service GUID: not a GUID");
  }
  // One new stream into the VM per client; the runtime id names the VM on
  // the platform's sockets, which the loopback map does not need.
  auto dial = []() -> base::Result<base::Fd> {
    // The map is read anew for each client, so a bad one fails that connection and not the start
    // of the bridge.
    TRY(auto map, base::net::VsockMapFromEnv());
    return base::net::DialVsockPort(base::Context::Background(), map, kGuestCid,
                                    sshproxy::kSSHVsockPort, kSSHDialLimit);
  };
  std::shared_ptr<sshproxy::SSHTCPToHvSocketProxy> proxy =
      sshproxy::NewSSHTCPToHvSocketProxy(logger::Logger("SSHProxy"), *port,
                                         dial);
  if (auto st = proxy->Start(); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to start SSH proxy"));
  }
  std::shared_ptr<sshproxy::SSHTCPToHvSocketProxy> replaced;
  {
    std::lock_guard lock(mu_);
    // operator[] adds a null entry for a new VM, so `replaced` is null on a first start.
    replaced = std::exchange(sshProxies_[vm_id], proxy);
  }
  // A bridge left from an earlier start would otherwise hold its port with
  // no one to stop it.
  if (replaced) replaced->Stop();
  return *port;
}

void GuestServices::StopSSHProxy(const std::string& vm_id) {
  std::shared_ptr<sshproxy::SSHTCPToHvSocketProxy> proxy;
  {
    std::lock_guard lock(mu_);
    auto it = sshProxies_.find(vm_id);
    if (it == sshProxies_.end()) return;
    proxy = std::move(it->second);
    sshProxies_.erase(it);
  }
  proxy->Stop();
}

// Asks for the port while holding mu_, so the entry cannot be erased between the lookup and the
// call.
int GuestServices::SSHProxyPort(const std::string& vm_id) {
  std::lock_guard lock(mu_);
  auto it = sshProxies_.find(vm_id);
  return it == sshProxies_.end() ? 0 : it->second->TCPPort();
}

}  // namespace corbith::internal::vm
