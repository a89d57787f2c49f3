#include "testing/process/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/signals.h"

namespace testing_support {

namespace {

// Forks on one thread that lives as long as the test process. The child's
// parent-death signal follows the thread that forked it, and tests start
// programs from short-lived threads as well; this thread ends only with the
// process, however that ends (a crash, a runner's kill on time-out).
class Spawner {
 public:
  // No process has pid 0, so the first call always makes a spawner. After a fork the copied object
  // has no thread behind it and its mutexes may be locked for good, so it is replaced, not reused.
  static Spawner& Get() {
    static std::mutex mu;
    static Spawner* spawner = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(mu);
    // A test that forks a process of its own gets a thread in that process.
    if (owner != ::getpid()) {
      spawner = new Spawner;  // never joined: lives until the process ends
      owner = ::getpid();
    }
    return *spawner;
  }

  // Blocks until the fork has happened. That is why `child` and the namespace descriptor can be
  // passed by pointer and number: both live in the caller's frame until Serve has finished with
  // them. Returns -1 when fork fails.
  pid_t Fork(const std::function<void()>& child) {
    std::lock_guard one_at_a_time(call_mu_);
    // The child joins the caller's network namespace, which may be a
    // private one of the caller's thread (InPrivateNetwork), not the one
    // this thread was made in.
    base::Fd netns(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    std::unique_lock lock(mu_);
    job_ = &child;
    netns_ = netns.get();
    done_ = false;
    work_.notify_one();
    done_cv_.wait(lock, [&] { return done_; });
    return pid_;
  }

 private:
  Spawner() {
    std::thread([this] { Serve(); }).detach();
  }

  // Holds mu_ except while it waits for work, so the job cannot change during the fork. Only the
  // forking thread exists in the child, which runs the job and leaves through _exit, never
  // returning to this loop.
  void Serve() {
    const pid_t parent = ::getpid();
    std::unique_lock lock(mu_);
    while (true) {
      work_.wait(lock, [&] { return job_ != nullptr; });
      pid_ = ::fork();
      if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come for it; the changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(126);
        if (netns_ >= 0 && ::setns(netns_, CLONE_NEWNET) != 0) ::_exit(126);
        (*job_)();
        ::_exit(127);
      }
      // Cleared so that the next wait does not run the same job again.
      job_ = nullptr;
      done_ = true;
      done_cv_.notify_one();
    }
  }

  // call_mu_ admits one caller at a time to the single job slot and is taken before mu_, which
  // guards the fields below.
  std::mutex call_mu_, mu_;
  std::condition_variable work_, done_cv_;
  const std::function<void()>* job_ = nullptr;
  // Negative when the caller's namespace could not be opened; the child then stays in the one of
  // the spawner's thread.
  int netns_ = -1;
  bool done_ = false;
  pid_t pid_ = -1;
};

}  // namespace

Process::Process(std::vector<std::string> argv, std::filesystem::path cwd,
                 std::filesystem::path out_dir)
    : out_dir_(std::move(out_dir)) {
  std::filesystem::create_directories(out_dir_);
  std::string out = (out_dir_ / "stdout").string();
  std::string err = (out_dir_ / "stderr").string();
  // Built before the fork because the child must not allocate: another thread may have held the
  // heap's lock at that moment. The pointers refer to argv's own strings.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Runs in the child, between fork and exec: async-signal-safe calls only.
  pid_ = Spawner::Get().Fork([&] {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Only the three standard streams reach the program: descriptors the
    // test process (or whatever runs it) holds open are none of its business.
    base::CloseDescriptorsFrom(3);
    // SIGPIPE as a shell leaves it, whatever this binary or its runner set:
    // exec passes an ignored or blocked one on, and that would hide a
    // program that a peer's reset ends.
    base::DefaultBrokenPipe();
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    // Comes after the output files are opened, so a relative out_dir is resolved in the test's
    // directory, not in cwd. execv does no PATH search, and a relative argv[0] is resolved in cwd.
    // A failed chdir shows as exit status 126, a failed exec as 127.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
  });
}

Process::~Process() {
  // Once Wait has reaped the program its pid may belong to another process, so a known status
  // rules out the kill.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

static std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Process::Stdout() const { return Slurp(out_dir_ / "stdout"); }
std::string Process::Stderr() const { return Slurp(out_dir_ / "stderr"); }

int ThreadCount(std::string_view except) {
  // A braced argument picks the initializer-list overload, so this does not call itself.
  return except.empty() ? ThreadCount({}) : ThreadCount({except});
}

// Counts the calling thread as well. Names are compared whole with the kernel's, which are cut to
// 15 characters, so a longer name in `except` matches nothing.
int ThreadCount(std::initializer_list<std::string_view> except) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (except.size() != 0) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (std::find(except.begin(), except.end(), name) != except.end())
        continue;
    }
    ++n;
  }
  return n;
}

// Gives one entry for each distinct name, sorted, such as "main x1, worker x3".
std::string ThreadNames() {
  std::map<std::string, int> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) {
    if (!out.empty()) out += ", ";
    out += name + " x" + std::to_string(n);
  }
  return out;
}

// With pid 0 the list includes the descriptor that is reading the directory. An error, such as the
// process having gone, ends the list early and does not throw.
std::vector<int> OpenDescriptors(pid_t pid) {
  const std::string dir =
      pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec))
    out.push_back(std::stoi(it->path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

int64_t statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon check keeps a field from matching a longer name that starts the same way. From
    // "VmRSS:\t  1234 kB" strtoll skips the blanks and stops before the unit, giving 1234.
    if (line.size() > field.size() && line.starts_with(field) &&
        line[field.size()] == ':') {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

// Raises the soft limit as far as the hard one allows and never lowers it. With soft 1024, hard
// 4096 and a need of 10000 it returns 4096, so the caller must compare the result with its need.
uint64_t RaiseDescriptorLimit(uint64_t need) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < need) {
    rlim_t want = std::min<rlim_t>(need, lim.rlim_max);
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

int64_t ResidentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }
int64_t PeakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }
// Writing 5 here makes the kernel set VmHWM back to the current resident size, so a later
// PeakResidentKiB covers only what follows.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The seed is fixed, so every call yields the same bytes and a shorter result is a prefix of a
// longer one. The state must start nonzero, since these shifts and xors turn zero into zero.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Returns the bytes so far both at the end of the stream and on an error; the overload with a
// limit tells the two apart.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

StreamEnd ReadToEnd(int fd, std::chrono::steady_clock::time_point limit) {
  StreamEnd r;
  char buf[16 * 1024];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A passed limit is clamped to 0, since poll takes a negative timeout as no limit at all.
    int ready = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return r;
    // Readiness can prove false, and a blocking recv would then outlast the limit; EAGAIN goes
    // back to poll instead.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      r.bytes.append(buf, size_t(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // Set for an orderly end (error 0) and for a failure such as a reset (its errno), but not
      // when the limit passes.
      r.ended = true;
      r.error = n == 0 ? 0 : errno;
      return r;
    }
  }
}

// Binding to port 0 lets the kernel choose. Nothing holds the port after the return, unlike with
// ListenLoopback or HoldConsecutivePorts.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

HeldPorts::~HeldPorts() {
  for (int fd : fds) ::close(fd);
}

// On success the result owns listening sockets on `count` ports in a row from `first`; when no run
// is found its fds are empty.
HeldPorts HoldConsecutivePorts(int count, int from) {
  HeldPorts held;
  for (int port = from; port + count <= 65536 && port < from + 20000;) {
    // Drops the partial run of the last attempt. With count 4 from 20000 and 20002 busy, 20000 and
    // 20001 are released and the search goes on at 20003.
    for (int fd : held.fds) ::close(fd);
    held.fds.clear();
    int p = port;
    for (; p < port + count; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(p));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 4) != 0) {
        ::close(fd);
        break;
      }
      held.fds.push_back(fd);
    }
    if (p == port + count) {
      held.first = port;
      return held;
    }
    port = p + 1;  // the run cannot include the busy port
  }
  for (int fd : held.fds) ::close(fd);
  held.fds.clear();
  return held;
}

// Picks a start for `span` ports below the range the kernel draws outgoing ports from, so that a
// passing connection does not take one of them.
int PortBelowEphemeral(int span) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Well above the ports that services of the machine tend to own.
  constexpr int kFloor = 10000;
  // With low 32768 and span 100 the room is 22668, so the start lies in 10000 to 32667 and the
  // last port is at most 32766. Without enough room the start is 10000.
  int room = std::max(1, low - kFloor - span);
  thread_local std::mt19937 rng(std::random_device{}());
  return kFloor + static_cast<int>(rng() % static_cast<unsigned>(room));
}

// The kernel chooses the port and `port` is only written. The caller owns the returned socket;
// clients can connect before anyone accepts, as the backlog takes them.
int ListenLoopback(int* port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

namespace {
// The errno of a connection to 127.0.0.1:port, 0 when it was accepted.
int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Saved at once, because close may overwrite errno.
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
                ? 0
                : errno;
  ::close(fd);
  return err;
}

// Each successful dial is a real connection that the server sees opened and closed. With a zero
// timeout it returns false without dialling.
bool waitForDial(int port, int want, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds poll) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (dialLoopback(port) == want) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}
}  // namespace

bool WaitForPort(int port, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds poll) {
  return waitForDial(port, 0, timeout, poll);
}

bool WaitForPortRefusing(int port, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds poll) {
  return waitForDial(port, ECONNREFUSED, timeout, poll);
}

std::filesystem::path BinDir() {
  const char* b = std::getenv("KESTOV_BUILD_DIR");
  // An empty variable counts as unset.
  if (b && *b) return std::filesystem::path(b) / "bin";
  // Run by hand: the test binary sits beside the programs.
  return std::filesystem::canonical("/proc/self/exe").parent_path();
}

std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl holds the finished path
  // afterwards. Nothing here removes the directory; that is left to the caller.
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Leaves the process unable to open another descriptor. With 0, 1, 2 and 5 open, the highest is 5
// and the limit becomes 6; the loop then fills the gaps 3 and 4 until open fails.
DescriptorShortage::DescriptorShortage() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) std::abort();
  saved_soft_ = lim.rlim_cur;
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  // The directory's own descriptor is gone by now; its number is reused.
  lim.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::abort();
  active_ = true;
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held_.push_back(fd);
  }
}

void DescriptorShortage::Release() {
  // A second call does nothing, so it cannot undo a limit set since the first.
  if (!active_) return;
  active_ = false;
  for (int fd : held_) ::close(fd);
  held_.clear();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(saved_soft_);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

base::Fd DescriptorShortage::ConnectThrough(
    uint16_t port, std::chrono::milliseconds hold,
    const std::function<void()>& meanwhile) {
  // The client's socket must exist before the shortage starts, as none could be made after it.
  base::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid()) return client;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  DescriptorShortage shortage;
  // Needs no new descriptor here: the kernel completes the connection into the listener's backlog,
  // while an accept in this process finds no free number. `meanwhile` runs under the same
  // shortage.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) !=
      0) {
    return base::Fd();
  }
  std::this_thread::sleep_for(hold);
  if (meanwhile) meanwhile();
  return client;
}

std::vector<std::string> InheritableDescriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc / "fd", ec)) {
    std::string n = e.path().filename().string();
    if (std::stoi(n) <= 2) continue;
    // "flags:\t<octal>" holds O_CLOEXEC for a descriptor closed on exec.
    std::string info = base::ReadFile(proc / "fdinfo" / n).value_or("");
    size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    if ((std::strtoul(info.c_str() + at + 6, nullptr, 8) & O_CLOEXEC) != 0)
      continue;
    out.push_back(n + " -> " +
                  std::filesystem::read_symlink(e.path(), ec).string());
  }
  return out;
}

// Kills and reaps this process's children, round after round until a scan finds none. Killing a
// child can hand its own children to this process when it is their reaper, and a later round finds
// those.
void EndChildren(const std::filesystem::path& proc) {
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc, ec)) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Empty once the process has gone, even between the open and the
      // read (ESRCH).
      std::string stat = base::ReadFile(e.path() / "stat").value_or("");
      // The program's name stands in parentheses and may itself hold spaces or a ')', so the last
      // one is sought. In "42 (a) b) S 7" the scan starts at S, skips it and reads the parent pid
      // 7.
      size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 ||
          ppid != ::getpid())
        continue;
      pid_t pid = std::stoi(name);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      any = true;
    }
    if (!any) return;
  }
}

// The environment belongs to the whole process, and programs started through Process inherit it.
TempHome::TempHome(const std::string& prefix) : dir_(MakeTempDir(prefix)) {
  if (const char* home = std::getenv("HOME")) home_ = home;
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_GLOBDATA_HOME", (dir_ / "global").c_str(), 1);
  ::setenv("HOME", dir_.c_str(), 1);
}

TempHome::~TempHome() {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_GLOBDATA_HOME");
  ::setenv("HOME", home_.c_str(), 1);
  // With an error code remove_all reports a failure there, not by an exception, which must not
  // leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testing_support
