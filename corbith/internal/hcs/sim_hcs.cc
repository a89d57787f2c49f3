#include "corbith/internal/hcs/sim_hcs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/net/socket.h"
#include "base/random.h"
#include "base/thread.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/vmsocket/pipe_path.h"

extern char** environ;

namespace corbith::internal::hcs {

namespace fs = std::filesystem;

namespace {

// The guest daemon's vsock port, which the VM's daemon dial reaches.
constexpr uint32_t kGuestDaemonPort = 1024;

const logger::Logger kSimLog{"SimulatedHCS"};

// Signals the guest's process group (its first process and whatever stayed
// in its group); the first process may not have made its group yet.
void killGuest(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0 && errno == ESRCH) ::kill(pid, sig);
}

struct CallFault {
  uint32_t code = 0;
  std::optional<std::string> result;
  bool handle = true;
};

struct Faults {
  std::map<std::string, CallFault> calls;
  std::set<uint32_t> withhold;
  std::map<uint32_t, uint32_t> status;
  uint32_t exit_status = 0;
  std::string error;  // a faults file that cannot be read as such
};

std::optional<uint32_t> codeOf(const base::Json& v) {
  if (v.is_number_unsigned()) return uint32_t(v.get<uint64_t>());
  if (v.is_number_integer()) return uint32_t(v.get<int64_t>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    if (errno == 0 && end != s.c_str() && *end == '\0' && n <= 0xFFFFFFFFull)
      return uint32_t(n);
  }
  return std::nullopt;
}

Faults readFaults(const fs::path& dir) {
  Faults f;
  auto text = base::ReadFile(dir / "faults.json");
  if (!text) {
    if (!text.error().Is(base::kNotFound)) f.error = text.error().message();
    return f;
  }
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) {
    f.error = "faults.json is not a JSON object";
    return f;
  }
  for (auto& [key, v] : j->items()) {
    if (key == "withhold" && v.is_array()) {
      for (auto& t : v)
        if (auto c = codeOf(t)) f.withhold.insert(*c);
    } else if (key == "status" && v.is_object()) {
      for (auto& [t, c] : v.items()) {
        auto type = codeOf(base::Json(t));
        auto code = codeOf(c);
        if (type && code) f.status[*type] = *code;
      }
    } else if (key == "exitStatus") {
      if (auto c = codeOf(v)) f.exit_status = *c;
    } else if (v.is_object() && v.contains("code")) {
      CallFault cf;
      auto c = codeOf(v["code"]);
      if (!c) {
        f.error = "faults.json: bad code for " + key;
        return f;
      }
      cf.code = *c;
      if (v.contains("result") && v["result"].is_string())
        cf.result = v["result"].get<std::string>();
      if (v.contains("handle") && v["handle"].is_boolean())
        cf.handle = v["handle"].get<bool>();
      f.calls[key] = cf;
    }
  }
  return f;
}

}  // namespace

struct SimulatedComputeService::Impl {
  struct System {
    std::string id;
    std::string document;
    std::string runtime_id;
    std::string owner;
    std::string serial_pipe;  // socket path of the first serial port
    std::string state = "Created";
    int handles = 0;
    bool registered_once = false;
    std::vector<Notification> pending;  // sent before any registration
    pid_t guest = -1;
    bool exit_sent = false;
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    std::jthread reaper;
    std::jthread serial;
  };
  struct Registration {
    std::shared_ptr<System> sys;
    NotificationCallback cb;
    uint64_t context;
  };

  explicit Impl(fs::path d) : dir(std::move(d)) {
    int life[2];
    if (::pipe2(life, O_CLOEXEC) == 0) {
      life_read = base::Fd(life[0]);
      life_write = base::Fd(life[1]);
    }
  }

  fs::path dir;
  // Each guest's first process watches the read end; the write end is held
  // by this process alone (close-on-exec), so it closes when we end.
  base::Fd life_read, life_write;
  std::mutex mu;
  uint64_t next_handle = 1;
  uint64_t next_reg = 1;
  std::map<HcsSystem, std::shared_ptr<System>> handles;
  std::map<std::string, std::shared_ptr<System>> systems;
  std::map<uint64_t, Registration> regs;
  std::deque<std::pair<std::shared_ptr<System>, Notification>> queue;
  std::condition_variable cv;
  bool stopping = false;
  std::jthread dispatcher;

  // Answers a call with its fault, when faults.json names one.
  std::optional<uint32_t> fault(const std::string& call,
                                std::optional<std::string>* result,
                                bool* give_handle = nullptr) {
    Faults f = readFaults(dir);
    if (!f.error.empty()) {
      if (result) *result = f.error;
      return kInvalidArgument;
    }
    auto it = f.calls.find(call);
    if (it == f.calls.end()) return std::nullopt;
    if (result) *result = it->second.result;
    if (give_handle) *give_handle = it->second.handle;
    return it->second.code;
  }

  // Queues a notification of `sys`; mu must not be held.
  void notify(const std::shared_ptr<System>& sys, uint32_t type) {
    Faults f = readFaults(dir);
    if (f.withhold.contains(type)) return;
    uint32_t status = 0;
    if (type == kNotifySystemExited) {
      status = f.exit_status;
    } else if (auto it = f.status.find(type); it != f.status.end()) {
      status = it->second;
    }
    std::lock_guard l(mu);
    if (type == kNotifySystemExited) {
      if (sys->exit_sent) return;
      sys->exit_sent = true;
    }
    Notification n{type, status, ""};
    if (!sys->registered_once) {
      sys->pending.push_back(std::move(n));
      return;
    }
    queue.emplace_back(sys, std::move(n));
    cv.notify_all();
  }

  void dispatch(std::stop_token st) {
    for (;;) {
      std::pair<std::shared_ptr<System>, Notification> item;
      std::vector<Registration> targets;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        item = std::move(queue.front());
        queue.pop_front();
        for (auto& [id, r] : regs)
          if (r.sys == item.first) targets.push_back(r);
      }
      // Outside the lock, as the platform calls from its own thread.
      for (auto& r : targets) {
        r.cb(item.second.Type, r.context, item.second.Status,
             item.second.Data.empty() ? nullptr : item.second.Data.c_str());
      }
      (void)st;
    }
  }

  std::shared_ptr<System> find(HcsSystem h) {
    std::lock_guard l(mu);
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : it->second;
  }

  base::Status guestPortFree();
  base::Status launchGuest(const std::shared_ptr<System>& sys);
  void stopGuest(const std::shared_ptr<System>& sys, bool force);
};

namespace {

// Serves the first serial port the way the platform does: the pipe is
// listened on from the start, and the guest's standard error is copied to
// whichever client is connected. Output from before the first client is
// kept (up to 1 MiB), so a logger that connects late still sees the boot.
void copySerial(base::Fd in, std::shared_ptr<base::net::Listener> listener) {
  std::mutex m;
  base::Fd out;
  std::string pending;
  constexpr size_t kPendingCap = 1 << 20;
  auto sendAll = [](const base::Fd& fd, const char* p, size_t n) {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::send(fd.get(), p + off, n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += size_t(w);
    }
    return true;
  };
  std::jthread acceptor;
  if (listener) {
    auto task = base::StartThread([&] {
      while (auto c = listener->Accept()) {
        std::lock_guard l(m);
        out = std::move(*c);
        if (!sendAll(out, pending.data(), pending.size())) out.Reset();
        pending.clear();
      }
    });
    if (task) {
      acceptor = std::move(*task);
    } else {
      // Nobody can be served: clients are refused and the output dropped.
      listener->Close();
      listener.reset();
    }
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard l(m);
    if (out.valid()) {
      if (!sendAll(out, buf, size_t(n))) out.Reset();
    } else if (listener && pending.size() + size_t(n) <= kPendingCap) {
      pending.append(buf, size_t(n));
    }
  }
  // The guest is gone: so is its serial port.
  if (listener) listener->Close();
  if (acceptor.joinable()) acceptor.join();
}

}  // namespace

namespace {

// What the guest's first process needs, made ready before the clone: after
// it only async-signal-safe calls may run, as in any child of a threaded
// process.
struct GuestInit {
  int stdin_fd, stdout_fd, stderr_fd, life_fd;
  bool own_namespaces;
  const char* argv[4];
  char** envp;
};

volatile sig_atomic_t g_init_signalled = 0;
void noteSignal(int) { g_init_signalled = 1; }

void resetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
}

// The first process of the guest: pid 1 of the guest's own process and
// mount namespaces (as a VM has its own), it runs the launcher command and
// ends with it, and the kernel then ends whatever else the guest started.
// It also ends, at once, when the manager's end of the life pipe closes:
// the platform ends a VM with its manager's last handle, however the
// manager ended.
// Not instrumented: it runs on a stack of its own, where ASan's handling of
// the calls that do not return (_exit) would only warn, into the guest's
// serial port.
__attribute__((no_sanitize("address"))) int guestInit(void* p) {
  const GuestInit& a = *static_cast<const GuestInit*>(p);
  // The manager's signal mask and dispositions are not the guest's.
  resetSignals();
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  struct sigaction note {};
  note.sa_handler = noteSignal;
  ::sigaction(SIGCHLD, &note, nullptr);
  ::sigaction(SIGTERM, &note, nullptr);
  ::sigaction(SIGINT, &note, nullptr);
  ::setsid();
  // Above every descriptor that could be in the way, then into place.
  int in = ::fcntl(a.stdin_fd, F_DUPFD, 16);
  int out = ::fcntl(a.stdout_fd, F_DUPFD, 16);
  int err = ::fcntl(a.stderr_fd, F_DUPFD, 16);
  int life = ::fcntl(a.life_fd, F_DUPFD, 16);
  if (in < 0 || out < 0 || err < 0 || life < 0) ::_exit(127);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
      ::dup2(life, 3) < 0) {
    ::_exit(127);
  }
  base::CloseDescriptorsFrom(4);
  // The guest's programs get the descriptor limit the manager was given.
  base::RestoreGivenDescriptorLimit();
  if (a.own_namespaces) {
    // Its mounts stay its own, and /proc shows its own processes.
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  }
  // The system call itself: the library's fork would take locks that
  // another thread of the manager may have held at the clone.
  pid_t guest =
      pid_t(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (guest == 0) {
    ::close(3);
    resetSignals();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/bin/sh", const_cast<char* const*>(a.argv), a.envp);
    ::_exit(127);
  }
  if (guest < 0) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  for (;;) {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r <= 0) break;
      if (r == guest) {
        // Outside a namespace of its own, the rest of its group goes too.
        if (!a.own_namespaces) ::kill(0, SIGKILL);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
      }
    }
    pollfd pf{3, POLLIN, 0};
    if (::ppoll(&pf, 1, nullptr, &none) > 0) {
      char c;
      ssize_t n = ::read(3, &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        // The manager is gone.
        ::kill(0, SIGKILL);
        ::_exit(137);
      }
    }
  }
}

}  // namespace

base::Status SimulatedComputeService::Impl::guestPortFree() {
  auto map = base::net::VsockMapFromEnv();
  if (!map || !map->tcp) return base::Ok();
  const uint32_t port = map->tcp_base + kGuestDaemonPort;
  // A guest that outlived another manager, or any other program on the
  // port, would answer this VM's daemon dial: wait a moment for it to go.
  // Only a refused dial says the port is free; one that times out or finds
  // no descriptor says nothing, and is tried again.
  std::optional<base::Error> unchecked;  // the last dial said nothing
  for (int i = 0; i < 50; ++i) {
    auto fd = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                 uint16_t(port), std::chrono::seconds(1));
    if (!fd && fd.error().Is(base::net::kConnectionRefused)) {
      kSimLog.Info("guest port 127.0.0.1:{} is free: {}", port,
                   fd.error().message());
      return base::Ok();
    }
    // One line for each change of what the dial finds.
    if (i == 0 || fd.has_value() != !unchecked) {
      kSimLog.Warn("guest port 127.0.0.1:{} not free yet: {}", port,
                   fd ? "something accepts there" : fd.error().message());
    }
    unchecked.reset();
    if (!fd) unchecked = fd.error();
    fd = base::Fd();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (unchecked) {
    return base::Failf("vsock port {} (127.0.0.1:{}) could not be checked: {}",
                       kGuestDaemonPort, port, unchecked->message());
  }
  return base::Failf(
      "vsock port {} (127.0.0.1:{}) is served by a guest this service did "
      "not start",
      kGuestDaemonPort, port);
}

base::Status SimulatedComputeService::Impl::launchGuest(
    const std::shared_ptr<System>& sys) {
  const char* cmd = std::getenv("CORBITH_SIM_GUEST_CMD");
  if (cmd == nullptr || *cmd == '\0') return base::Ok();
  TRY_STATUS(guestPortFree());
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return base::Failf("pipe: {}", std::strerror(errno));
  }
  base::Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  std::string log = (dir / sys->id / "guest.log").string();
  base::Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::Fd out(
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!devnull.valid() || !out.valid()) {
    return base::Fail(base::PathError("open", log, errno));
  }

  GuestInit init{devnull.get(),   out.get(), err_write.get(),
                 life_read.get(), true,      {"sh", "-c", cmd, nullptr},
                 environ};
  constexpr size_t kStack = 256 << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return base::Failf("mmap: {}", std::strerror(errno));
  char* top = static_cast<char*>(stack) + kStack;
  pid_t pid =
      ::clone(guestInit, top, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, &init);
  if (pid < 0 && (errno == EPERM || errno == EINVAL || errno == ENOSPC)) {
    // Without the right to make namespaces the guest runs beside us, as
    // one process group.
    init.own_namespaces = false;
    pid = ::clone(guestInit, top, SIGCHLD, &init);
  }
  int clone_errno = errno;
  ::munmap(stack, kStack);
  err_write.Reset();
  if (pid < 0) return base::Failf("clone: {}", std::strerror(clone_errno));

  std::shared_ptr<base::net::Listener> serial;
  if (!sys->serial_pipe.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(sys->serial_pipe).parent_path(), ec);
    if (auto l = base::net::Listener::Unix(sys->serial_pipe)) {
      serial = std::move(*l);
    }
  }

  std::lock_guard l(mu);
  auto copier = base::StartThread(copySerial, std::move(err_read), serial);
  // The reaper takes mu before it looks at the system: it sees it set.
  auto reaper = copier ? base::StartThread([this, sys, pid] {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      {
        std::lock_guard l2(mu);
        if (sys->kill_at && std::chrono::steady_clock::now() >= *sys->kill_at) {
          killGuest(pid, SIGKILL);
          sys->kill_at.reset();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard l2(mu);
      sys->guest = -1;
      sys->state = "Stopped";
    }
    notify(sys, kNotifySystemExited);
  })
                       : base::Result<std::jthread>(std::move(copier));
  if (!reaper) {
    // Nothing would reap or watch it: the guest goes at once. Its end
    // closes the error pipe, which ends the copier.
    killGuest(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(base::Wrap(std::move(reaper).error(), "start guest"));
  }
  sys->guest = pid;
  sys->exit_sent = false;
  sys->kill_at.reset();
  sys->serial = std::move(*copier);
  sys->reaper = std::move(*reaper);
  return base::Ok();
}

void SimulatedComputeService::Impl::stopGuest(
    const std::shared_ptr<System>& sys, bool force) {
  bool running;
  {
    std::lock_guard l(mu);
    running = sys->guest > 0;
    if (running) {
      killGuest(sys->guest, force ? SIGKILL : SIGTERM);
      // A guest that ignores the request is ended after a while.
      if (!force)
        sys->kill_at =
            std::chrono::steady_clock::now() + std::chrono::seconds(5);
    } else {
      sys->state = "Stopped";
    }
  }
  // Without a guest process the exit is immediate; with one, its reaper
  // reports it.
  if (!running) notify(sys, kNotifySystemExited);
}

SimulatedComputeService::SimulatedComputeService(fs::path dir)
    : impl_(std::make_shared<Impl>(std::move(dir))) {}

base::Result<std::shared_ptr<SimulatedComputeService>>
SimulatedComputeService::New(fs::path dir) {
  std::shared_ptr<SimulatedComputeService> s(
      new SimulatedComputeService(std::move(dir)));
  Impl* impl = s->impl_.get();
  TRY(impl->dispatcher,
      base::StartThread([impl](std::stop_token st) { impl->dispatch(st); }));
  return s;
}

SimulatedComputeService::~SimulatedComputeService() {
  std::vector<std::shared_ptr<Impl::System>> all;
  {
    std::lock_guard l(impl_->mu);
    for (auto& [id, s] : impl_->systems) {
      if (s->guest > 0) killGuest(s->guest, SIGKILL);
      all.push_back(s);
    }
    for (auto& [h, s] : impl_->handles) all.push_back(s);
  }
  for (auto& s : all) {
    if (s->reaper.joinable()) s->reaper.join();
    if (s->serial.joinable()) s->serial.join();
  }
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    impl_->queue.clear();
    impl_->cv.notify_all();
  }
  if (impl_->dispatcher.joinable()) impl_->dispatcher.join();
}

uint32_t SimulatedComputeService::Create(const std::string& id,
                                         const std::string& document,
                                         HcsSystem* handle,
                                         std::optional<std::string>* result) {
  bool give_handle = true;
  auto fault = impl_->fault("create", result, &give_handle);
  if (fault && *fault != kOperationPending) return *fault;
  if (id.empty() || id.find('/') != std::string::npos || id == "." ||
      id == "..") {
    if (result) *result = "invalid compute system id";
    return kInvalidArgument;
  }
  auto doc = base::ParseJson(document);
  if (!doc || !doc->is_object()) {
    if (result) *result = "the document is not a JSON object";
    return kInvalidArgument;
  }
  auto sys = std::make_shared<Impl::System>();
  sys->id = id;
  sys->document = document;
  sys->runtime_id = base::NewUUID();
  if (auto o = doc->find("Owner"); o != doc->end() && o->is_string())
    sys->owner = o->get<std::string>();
  auto pipe = doc->value(
      base::Json::json_pointer("/VirtualMachine/Devices/ComPorts/0/NamedPipe"),
      std::string());
  if (!pipe.empty()) {
    if (auto p = vmsocket::PipeSocketPath(pipe)) sys->serial_pipe = *p;
  }
  {
    std::lock_guard l(impl_->mu);
    if (impl_->systems.contains(id)) {
      if (result) *result = "A compute system with the same id already exists";
      return kSystemAlreadyExists;
    }
  }
  if (auto st =
          base::WriteFileAtomic(impl_->dir / id / "document.json", document);
      !st) {
    if (result) *result = st.error().message();
    return kInvalidArgument;
  }
  HcsSystem h;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->systems.contains(id)) {
      if (result) *result = "A compute system with the same id already exists";
      return kSystemAlreadyExists;
    }
    impl_->systems[id] = sys;
    h = impl_->next_handle++;
    impl_->handles[h] = sys;
    sys->handles = 1;
  }
  if (fault && !give_handle) {
    // The platform accepted the call but handed back nothing to hold.
    (void)Close(h);
    return kOperationPending;
  }
  *handle = h;
  impl_->notify(sys, kNotifyCreateCompleted);
  return kOperationPending;
}

uint32_t SimulatedComputeService::Open(const std::string& id, HcsSystem* handle,
                                       std::optional<std::string>* result) {
  if (auto f = impl_->fault("open", result)) return *f;
  std::lock_guard l(impl_->mu);
  auto it = impl_->systems.find(id);
  if (it == impl_->systems.end()) {
    if (result) *result = "A compute system with the given id was not found";
    return kSystemNotFound;
  }
  HcsSystem h = impl_->next_handle++;
  impl_->handles[h] = it->second;
  it->second->handles++;
  *handle = h;
  return 0;
}

uint32_t SimulatedComputeService::Start(HcsSystem handle, const std::string&,
                                        std::optional<std::string>* result) {
  if (auto f = impl_->fault("start", result)) return *f;
  auto sys = impl_->find(handle);
  if (!sys) {
    if (result) *result = "invalid handle";
    return kInvalidArgument;
  }
  {
    std::lock_guard l(impl_->mu);
    if (sys->state == "Running") {
      if (result) *result = "The compute system is already running";
      return kInvalidState;
    }
    sys->state = "Running";
    sys->exit_sent = false;
  }
  if (sys->reaper.joinable()) sys->reaper.join();  // a previous run's
  if (sys->serial.joinable()) sys->serial.join();
  if (auto st = impl_->launchGuest(sys); !st) {
    std::lock_guard l(impl_->mu);
    sys->state = "Stopped";
    if (result) *result = st.error().message();
    return kInvalidState;
  }
  impl_->notify(sys, kNotifyStartCompleted);
  return kOperationPending;
}

uint32_t SimulatedComputeService::Shutdown(HcsSystem handle, const std::string&,
                                           std::optional<std::string>* result) {
  if (auto f = impl_->fault("shutdown", result)) return *f;
  auto sys = impl_->find(handle);
  if (!sys) {
    if (result) *result = "invalid handle";
    return kInvalidArgument;
  }
  impl_->stopGuest(sys, false);
  return 0;
}

uint32_t SimulatedComputeService::Terminate(
    HcsSystem handle, const std::string&, std::optional<std::string>* result) {
  if (auto f = impl_->fault("terminate", result)) return *f;
  auto sys = impl_->find(handle);
  if (!sys) {
    if (result) *result = "invalid handle";
    return kInvalidArgument;
  }
  impl_->stopGuest(sys, true);
  // A terminated system is gone even while other holders keep its handles:
  // the next creation under its id must not meet it.
  std::lock_guard l(impl_->mu);
  if (auto it = impl_->systems.find(sys->id);
      it != impl_->systems.end() && it->second == sys) {
    impl_->systems.erase(it);
  }
  return 0;
}

uint32_t SimulatedComputeService::Close(HcsSystem handle) {
  std::shared_ptr<Impl::System> last;
  {
    std::lock_guard l(impl_->mu);
    auto it = impl_->handles.find(handle);
    if (it == impl_->handles.end()) return kInvalidArgument;
    auto sys = it->second;
    impl_->handles.erase(it);
    for (auto r = impl_->regs.begin(); r != impl_->regs.end();) {
      r = r->second.context == handle && r->second.sys == sys
              ? impl_->regs.erase(r)
              : std::next(r);
    }
    if (--sys->handles == 0) {
      // Its id may already name a newer system, after a terminate.
      if (auto s = impl_->systems.find(sys->id);
          s != impl_->systems.end() && s->second == sys) {
        impl_->systems.erase(s);
      }
      last = sys;
    }
  }
  if (last) {
    // The system ends with its last handle.
    impl_->stopGuest(last, true);
    if (last->reaper.joinable()) last->reaper.join();
    if (last->serial.joinable()) last->serial.join();
  }
  return 0;
}

uint32_t SimulatedComputeService::GetProperties(
    HcsSystem handle, std::optional<std::string>* properties,
    std::optional<std::string>* result) {
  if (auto f = impl_->fault("properties", result)) return *f;
  auto sys = impl_->find(handle);
  if (!sys) {
    if (result) *result = "invalid handle";
    return kInvalidArgument;
  }
  base::OrderedJson j = base::OrderedJson::object();
  std::lock_guard l(impl_->mu);
  j["Id"] = sys->id;
  j["SystemType"] = "VirtualMachine";
  j["Owner"] = sys->owner;
  j["RuntimeId"] = sys->runtime_id;
  j["State"] = sys->state;
  *properties = base::DumpJson(j);
  return 0;
}

uint32_t SimulatedComputeService::RegisterCallback(
    HcsSystem handle, NotificationCallback callback, uint64_t context,
    uint64_t* registration) {
  if (auto f = impl_->fault("register", nullptr)) return *f;
  auto sys = impl_->find(handle);
  if (!sys) return kInvalidArgument;
  std::lock_guard l(impl_->mu);
  uint64_t id = impl_->next_reg++;
  impl_->regs[id] = {sys, callback, context};
  *registration = id;
  if (!sys->registered_once) {
    sys->registered_once = true;
    for (auto& n : sys->pending) impl_->queue.emplace_back(sys, std::move(n));
    sys->pending.clear();
    impl_->cv.notify_all();
  }
  return 0;
}

uint32_t SimulatedComputeService::UnregisterCallback(uint64_t registration) {
  std::lock_guard l(impl_->mu);
  return impl_->regs.erase(registration) ? 0 : kInvalidArgument;
}

}  // namespace corbith::internal::hcs
