#include "tamsen/internal/proc/child.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/strings.h"

extern char** environ;

namespace tamsen::proc {
namespace {

// The child's stack when it shares the daemon's memory: its few system
// calls need little (the sanitizers' wrappers more).
constexpr size_t kChildStack = 64 * 1024;

// Everything the new process needs, prepared before the clone: from then
// on it runs in a copy of a multi-threaded process, or in its very memory,
// where only system calls are safe (another thread may have held the
// allocator's lock) and nothing but its own stack may be written.
struct Prepared {
  const char* program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int fds[4];
  int err_fd;
  // Read end and write end of the pipe that holds the child before its
  // exec; -1 when it does not wait.
  int gate[2];
  bool new_process_group;
  bool new_session;
};

[[noreturn]] void ChildFail(int err_fd, int err) {
  (void)!::write(err_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void ChildMain(const Prepared& p) {
  // The first byte on the pipe says the child ran at all; see Start.
  const char ran = 1;
  if (::write(p.err_fd, &ran, 1) != 1) ::_exit(127);
  if (p.gate[0] >= 0) {
    ::close(p.gate[1]);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(p.gate[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);  // the parent gave up on it
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.new_session && ::setsid() < 0) ChildFail(p.err_fd, errno);
  if (!p.new_session && p.new_process_group && ::setpgid(0, 0) != 0)
    ChildFail(p.err_fd, errno);
  // A source may itself be 0 to 3: copy them all out of the way first.
  int count = p.fds[3] >= 0 ? 4 : 3;
  int high[4];
  for (int i = 0; i < count; ++i) {
    high[i] = ::fcntl(p.fds[i], F_DUPFD_CLOEXEC, 10);
    if (high[i] < 0) ChildFail(p.err_fd, errno);
  }
  // The error pipe may sit at 3 itself.
  int err_fd = ::fcntl(p.err_fd, F_DUPFD_CLOEXEC, 10);
  if (err_fd < 0) ChildFail(p.err_fd, errno);
  for (int i = 0; i < count; ++i) {
    if (::dup2(high[i], i) < 0) ChildFail(err_fd, errno);
  }
  // Every descriptor of the daemon is made close-on-exec; this makes sure of
  // it, in one system call, so that one that is not still reaches no
  // program (a listening socket held by a program keeps its port from a
  // restarted daemon).
  base::CloseDescriptorsFrom(count, base::CloseMode::kOnExec);
  ::execve(p.program, p.argv.data(), p.envp.data());
  ChildFail(err_fd, errno);
}

// Not instrumented: it runs on a stack of its own, where ASan's handling of
// a call that does not return would only warn.
[[noreturn]] __attribute__((no_sanitize("address"))) int ChildEntry(
    void* prepared) {
  ChildMain(*static_cast<const Prepared*>(prepared));
}

#if defined(__x86_64__)
constexpr bool kSharedClone = true;
// clone3 for a child that shares the caller's memory and runs on a stack of
// its own. The C library's syscall() would return into the caller's frame
// on the child's empty stack, so the child's branch calls `fn` right here
// (only rcx and r11 change across the system call; r8 and r9 carry `fn` and
// `arg` over it). Returns the child's id, or -errno, in the caller.
extern "C" long tamsen_clone3_run(clone_args* args, size_t size,
                                  int (*fn)(void*), void* arg);
asm(R"(
  .text
  .globl tamsen_clone3_run
  .hidden tamsen_clone3_run
  .type tamsen_clone3_run, @function
tamsen_clone3_run:
  .cfi_startproc
  mov %rdx, %r8
  mov %rcx, %r9
  mov $435, %eax
  syscall
  test %rax, %rax
  jnz 1f
  .cfi_undefined rip
  xor %ebp, %ebp
  mov %r9, %rdi
  call *%r8
  mov $127, %edi
  mov $60, %eax
  syscall
  hlt
1:
  ret
  .cfi_endproc
  .size tamsen_clone3_run, .-tamsen_clone3_run
)");
#else
// Elsewhere the child is a copy of the caller.
constexpr bool kSharedClone = false;
long tamsen_clone3_run(clone_args*, size_t, int (*)(void*), void*) {
  return -ENOSYS;
}
#endif

// A regular file with an execute bit.
base::Status CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0)
    return base::Failf("stat {}: {}", file, std::strerror(errno));
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0)
    return base::Failf("{}: permission denied", file);
  return base::Ok();
}

std::vector<char*> CArray(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<Child> Start(const ChildSpec& spec) {
  base::Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid())
    return base::Failf("open /dev/null: {}", std::strerror(errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return base::Failf("pipe: {}", std::strerror(errno));
  base::Fd err_read(pipe_fds[0]), err_write(pipe_fds[1]);
  base::Fd gate_read, gate_write;
  if (spec.before_exec) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
      return base::Failf("pipe: {}", std::strerror(errno));
    gate_read.Reset(pipe_fds[0]);
    gate_write.Reset(pipe_fds[1]);
  }

  Prepared p{
      .program = spec.program.c_str(),
      .argv = CArray(spec.argv),
      .envp = CArray(spec.env),
      .fds = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd, spec.fd3},
      .err_fd = err_write.get(),
      .gate = {gate_read.get(), gate_write.get()},
      .new_process_group = spec.new_process_group,
      .new_session = spec.new_session,
  };
  for (int i = 0; i < 3; ++i) {
    if (p.fds[i] < 0) p.fds[i] = devnull.get();
  }

  int pidfd = -1;
  clone_args args{};
  args.flags = CLONE_PIDFD | (spec.new_mount_namespace ? CLONE_NEWNS : 0);
  args.pidfd = reinterpret_cast<uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  if (spec.cgroup_fd >= 0) {
    args.flags |= CLONE_INTO_CGROUP;
    args.cgroup = static_cast<uint64_t>(spec.cgroup_fd);
  }
  // No signal handler of the daemon may run in the child before it has
  // reset them all.
  sigset_t all, old_mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  long pid;
  int clone_errno = 0;
  if (kSharedClone && !spec.before_exec) {
    // The child borrows this thread's memory, and this thread waits in the
    // kernel until the child has executed its program or ended: no copy of
    // the daemon's page tables is made (and torn down again at the exec),
    // and none of the daemon's pages turns copy-on-write.
    alignas(16) char stack[kChildStack];
    args.flags |= CLONE_VM | CLONE_VFORK;
    args.stack = reinterpret_cast<uint64_t>(stack);
    args.stack_size = sizeof stack;
    pid = tamsen_clone3_run(&args, sizeof args, ChildEntry, &p);
    if (pid < 0) clone_errno = static_cast<int>(-pid);
  } else {
    pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) ChildMain(p);
    if (pid < 0) clone_errno = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0)
    return base::Fail(fmt::format("fork/exec {}: {}", spec.program,
                                  std::strerror(clone_errno)),
                      &kCloneFailed);
  Child child{.pid = static_cast<pid_t>(pid), .pidfd = base::Fd(pidfd)};
  if (spec.before_exec) {
    gate_read.Reset();
    if (auto s = spec.before_exec(child.pid); !s) {
      Kill(child);
      return std::unexpected(s.error());
    }
    const char go = 1;
    if (::write(gate_write.get(), &go, 1) != 1) {
      Kill(child);
      return base::Failf("fork/exec {}: release: {}", spec.program,
                         std::strerror(errno));
    }
    gate_write.Reset();
  }

  // The child writes one byte as it begins, then the pipe closes on a
  // successful exec, or a failure sends its errno first. A pipe that closes
  // with nothing on it belonged to a child that never ran.
  err_write.Reset();
  char buf[1 + sizeof(int)];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(err_read.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0)
    return base::Fail(
        fmt::format("fork/exec {}: killed before it ran", spec.program),
        &kKilledAtBirth);
  if (got == sizeof buf) {
    int child_errno = 0;
    std::memcpy(&child_errno, buf + 1, sizeof child_errno);
    return base::Failf("fork/exec {}: {}", spec.program,
                       std::strerror(child_errno));
  }
  return child;
}

void Kill(const Child& child) {
  if (child.pidfd.valid())
    ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0);
}

bool WaitExit(const Child& child, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{child.pidfd.get(), POLLIN, 0};
    int n =
        ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || (n < 0 && errno != EINTR)) return false;
  }
}

base::Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    if (auto s = CheckExecutable(file); !s)
      return base::Failf("exec: {}: {}", base::QuoteText(file),
                         s.error().message());
    return file;
  }
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path ? path : "", ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + file;
    if (CheckExecutable(candidate)) return candidate;
  }
  return base::Failf("exec: {}: executable file not found in $PATH",
                     base::QuoteText(file));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    out.emplace_back(*e);
  return out;
}

base::Result<std::string> SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0)
    return base::Failf("readlink /proc/self/exe: {}", std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tamsen::proc
