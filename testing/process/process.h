// Starts a real program for end-to-end tests, captures its output to files
// and makes sure it is gone when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace testing_support {

class Process {
 public:
  // Runs `argv` (argv[0] is the program path) in `cwd`, stdin from /dev/null,
  // stdout and stderr to files in `out_dir`, SIGPIPE at its default.
  Process(std::vector<std::string> argv, std::filesystem::path cwd,
          std::filesystem::path out_dir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit code (128+signal when killed), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_dir_;
};

// Everything `fd` yields until end of file or an error.
std::string ReadToEnd(int fd);
// The same within a time: what came on `fd` until its peer ended the
// connection; `ended` is false when `limit` passed first (which only bounds
// a failing test), `error` the errno the end came with (0: an end of
// stream, ECONNRESET: a reset).
struct StreamEnd {
  std::string bytes;
  bool ended = false;
  int error = 0;
};
StreamEnd ReadToEnd(int fd, std::chrono::steady_clock::time_point limit);
// The threads of this process now, leaving out those named `except` (log
// writers, say, which start when their file is first written).
int ThreadCount(std::string_view except = {});
int ThreadCount(std::initializer_list<std::string_view> except);
// The names of this process's threads, sorted and counted ("name xN"), for
// a failing test to say which threads it found.
std::string ThreadNames();
// The descriptors process `pid` (0: this one) has open now, in order.
std::vector<int> OpenDescriptors(pid_t pid = 0);
// Raises this process's soft limit on open descriptors to at least `need`
// where the hard limit allows; returns the soft limit then in force.
uint64_t RaiseDescriptorLimit(uint64_t need);
// Memory of process `pid` (0: this one) resident now (VmRSS) and at its
// peak (VmHWM), in KiB, -1 when it cannot be read; ResetPeakMemory starts a
// new peak of this process from what is resident now, so that a test
// measures what its own scenario costs.
int64_t ResidentKiB(pid_t pid = 0);
int64_t PeakResidentKiB(pid_t pid = 0);
void ResetPeakMemory();
// Whether this build's allocator keeps what the program frees (the
// sanitizers' do: ASan quarantines it, TSan keeps it with its shadow), so
// that a process's memory says nothing of what the code still holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAllocatorKeepsFreedMemory = true;
#else
inline constexpr bool kAllocatorKeepsFreedMemory = false;
#endif
// Threads the build's runtime adds to every process (TSan's background
// thread), beside those the program starts.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kRuntimeThreads = 1;
#else
inline constexpr int kRuntimeThreads = 0;
#endif
// `n` pseudo-random bytes: they do not compress, and a misplaced piece shows.
std::string Noise(size_t n);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// `count` consecutive ports on 127.0.0.1 held by listening sockets until the
// object goes; `first` is 0 when no such run was found from `from` on (a
// busy machine has connections scattered over the ports).
struct HeldPorts {
  int first = 0;
  std::vector<int> fds;
  HeldPorts() = default;
  HeldPorts(HeldPorts&& o) noexcept
      : first(std::exchange(o.first, 0)), fds(std::move(o.fds)) {}
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;
  ~HeldPorts();
};
HeldPorts HoldConsecutivePorts(int count, int from);
// A random port from which `span` ports lie below the system's ephemeral
// range (ip_local_port_range). The system never gives those to the client
// sockets of other programs, so none of their connections, open or in
// TIME-WAIT, can take such a port between a test's check and its listen.
int PortBelowEphemeral(int span = 1);
// A socket listening on 127.0.0.1 at a port of the system's choice; the
// port goes to `port`. The caller closes the socket.
int ListenLoopback(int* port, int backlog = 16);
// Waits until something accepts on 127.0.0.1:port.
bool WaitForPort(
    int port, std::chrono::milliseconds timeout,
    std::chrono::milliseconds poll = std::chrono::milliseconds(10));
// Waits until a connection to 127.0.0.1:port is refused: nothing listens
// there any more (a dial that fails otherwise says nothing of that).
bool WaitForPortRefusing(
    int port, std::chrono::milliseconds timeout,
    std::chrono::milliseconds poll = std::chrono::milliseconds(10));
// The directory the build put its programs in.
std::filesystem::path BinDir();
// A fresh empty temporary directory, removed by the caller.
std::filesystem::path MakeTempDir(const std::string& prefix);

// Uses up every descriptor this process may open while it lives: the soft
// RLIMIT_NOFILE goes down to just above the highest one open and the free
// ones below are filled, so the next socket, accept or open fails with
// EMFILE. Release (or the destructor) gives them back and restores the
// limit. The whole process is short meanwhile, other threads included.
class DescriptorShortage {
 public:
  // Whether a shortage can be staged in this build: the sanitizers' own
  // checks need descriptors (UBSan's type check opens a pipe to probe
  // memory), and in a process that has none left they fail.
#ifdef __SANITIZE_ADDRESS__
  static constexpr bool kStageable = false;
#else
  static constexpr bool kStageable = true;
#endif

  DescriptorShortage();
  ~DescriptorShortage() { Release(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  void Release();

  // A loopback connection to `port` that reaches the listener's backlog
  // during a shortage of `hold`; `meanwhile` runs at its end, the shortage
  // still on. The socket is made first: connecting takes no descriptor,
  // accepting does. Not valid when the connection could not be made.
  static base::Fd ConnectThrough(uint16_t port, std::chrono::milliseconds hold,
                                 const std::function<void()>& meanwhile = {});

 private:
  std::vector<int> held_;
  uint64_t saved_soft_ = 0;
  bool active_ = false;
};

// The descriptors of process `pid` above its standard streams that a
// program it executes would inherit (no close-on-exec), each as
// "N -> what it is" (its /proc link).
std::vector<std::string> InheritableDescriptors(pid_t pid);

// Kills and reaps every child of this process, orphans that came back to it
// as a child subreaper (PR_SET_CHILD_SUBREAPER) included, until none is left.
// `proc` stands in for /proc in its own tests.
void EndChildren(const std::filesystem::path& proc = "/proc");

// A fresh temporary directory that stands in as HOME, XDG_CONFIG_HOME
// (dir/config), XDG_DATA_HOME (dir/data) and XDG_GLOBDATA_HOME (dir/global)
// while the object lives, so a child program keeps its preference,
// database, statistics and skill files there. The destructor restores
// HOME, unsets the others and removes the dir.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string home_;
};

}  // namespace testing_support
