// Starting child programs from the daemon, which ignores SIGCHLD so that the
// kernel reaps its children. Every child begins with every signal at its
// default disposition and none blocked, whatever the daemon's settings, so
// no program inherits an ignored SIGCHLD (a shell that did could not wait
// for its own children). Exit statuses are not available; a child's end is
// observed through its pidfd. Until its exec a child runs in the daemon's
// own memory, as posix_spawn's children do, unless it must wait there
// (`before_exec`): then it runs in a copy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tamsen::proc {

struct ChildSpec {
  // Executed as it is (no search path lookup).
  std::string program{};
  // argv[0] included.
  std::vector<std::string> argv{};
  // KEY=VALUE entries; the whole environment of the child.
  std::vector<std::string> env{};
  bool new_process_group = false;
  // The child starts in a copy of the daemon's mount namespace, made at
  // creation before it runs any code.
  bool new_mount_namespace = false;
  // Descriptors for the child's 0, 1 and 2; -1 is the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A cgroup directory descriptor: the child starts as a member, before it
  // runs any code, so nothing it starts can be outside the group.
  int cgroup_fd = -1;
  // Becomes the child's descriptor 3 (kept across exec) when set.
  int fd3 = -1;
  // The child leads a session of its own (and so a process group).
  bool new_session = false;
  // Run by the parent while the new process waits before its exec (a move
  // into a cgroup, for one); a failure kills it and fails the start.
  std::function<base::Status(pid_t)> before_exec{};
};

struct Child {
  pid_t pid = -1;
  base::Fd pidfd;  // readable once the child has ended
};

// The clone itself failed: no process was made (a cgroup that cannot be
// entered, for one).
inline constexpr base::ErrorKind kCloneFailed{"clone failed"};
// The child ended before it ran any code: the kernel killed it as it was
// made (it does so to a child cloned into a group that cgroup.kill went
// through).
inline constexpr base::ErrorKind kKilledAtBirth{"killed before it ran"};

// Starts the child and returns once it has executed its program: a program
// that cannot be executed fails here, with the reason, and so does a child
// that never ran.
base::Result<Child> Start(const ChildSpec& spec);

// Sends SIGKILL to the child (through its pidfd, so never to a later
// process with the same id).
void Kill(const Child& child);

// Waits until the child ends, or at most `timeout`; true when it ended.
bool WaitExit(const Child& child, std::chrono::milliseconds timeout);

// The executable that `file` names: a name with a slash must be an
// executable file; a bare name is searched in PATH.
base::Result<std::string> LookPath(const std::string& file);

// The daemon's own environment as KEY=VALUE entries.
std::vector<std::string> Environ();

// The path of the running executable.
base::Result<std::string> SelfExe();

}  // namespace tamsen::proc
