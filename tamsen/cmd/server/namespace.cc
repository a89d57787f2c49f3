/*
 * Builds the mounts for a home directory from path lists in environment variables, with two entry
 * points. MountInitMain runs ahead of a command: it binds a session folder and the listed paths,
 * then replaces itself with that command through execve. NsBindMountMain adds the listed paths
 * through temporary mounts, removes those and returns, reporting failure on an inherited pipe.
 * Both turn the mount tree into a slave before mounting anything, and both keep "rw" and "rwd"
 * paths apart by giving each list its own source root.
 */
#include "tamsen/cmd/server/namespace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/signals.h"
#include "base/strings.h"
#include "tamsen/internal/config/bind_mounts.h"
#include "tamsen/internal/logger/logger.h"
#include "tamsen/internal/proc/child.h"

extern char** environ;

namespace tamsen::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launching process must supply this descriptor already open. A failure writes its message
// here, while success closes it with nothing written, so a reader can tell the two apart by
// whether any bytes arrive before end of file.
constexpr int kResultPipe = 3;

// An unset variable and an empty one give the same result, so callers need only test for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct EnvSpecs {
  std::string home_dir;
  std::vector<config::MountSpec> rw, rwd;
};

EnvSpecs ReadEnvSpecs() {
  return {Env("TAMSEN_HOME_DIR"),
          config::DecodeMountSpecsEnv(Env("TAMSEN_HOME_MOUNT_PATHS_RW")),
          config::DecodeMountSpecsEnv(Env("TAMSEN_HOME_MOUNT_PATHS_RWD"))};
}

// With slave propagation, mounts made outside still arrive here but mounts made here do not spread
// back. MS_REC applies this to the submounts too, and it must come before the first mount to
// contain it.
base::Status MakeRootSlave() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    return base::Fail(std::strerror(errno));
  return base::Ok();
}

// The ns-bind-mount failure rule: log, report on the result pipe, end.
template <typename... Args>
[[noreturn]] void NsFail(fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  logger::Error("ns-bind-mount: " + msg);
  (void)!::write(kResultPipe, msg.data(), msg.size());
  ::close(kResultPipe);
  // Ends at once, without running destructors or atexit handlers.
  std::_Exit(1);
}

// Purely diagnostic: an unreadable table gives a warning and the mounting goes on.
void LogNamespaceMountDiag(const std::string& id) {
  auto table = base::ReadFile("/proc/self/mountinfo");
  if (!table) {
    logger::Warn("ns-bind-mount: cannot read mountinfo for diag", "id", id,
                 "err", table.error());
    return;
  }
  std::istringstream in(*table);
  std::string line;
  while (std::getline(in, line)) {
    std::string lower = base::ToLower(line);
    if (lower.find("fuse") != std::string::npos ||
        lower.find("bindfs") != std::string::npos ||
        lower.find("virtiofs") != std::string::npos)
      logger::Info("ns-bind-mount: existing mount in namespace", "id", id,
                   "mount_info", line);
  }
}

// A fresh private folder in the temporary folder.
base::Result<fs::path> MakeTemp(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so the string must be writable and holds the
  // real name afterwards. With TMPDIR unset or empty and the prefix ".tamsen-vfs-", the template
  // is "/tmp/.tamsen-vfs-XXXXXX".
  std::string templ =
      fmt::format("{}/{}XXXXXX", tmp != nullptr && *tmp ? tmp : "/tmp", prefix);
  if (::mkdtemp(templ.data()) == nullptr)
    return base::Fail(std::strerror(errno));
  return fs::path(templ);
}

// The detach comes first because an active mount point cannot be removed. If it fails, rmdir fails
// as well instead of deleting mounted content, since it never removes files.
void RemoveTemp(const fs::path& dir) {
  (void)config::DetachMount(dir);
  ::rmdir(dir.c_str());
}

}  // namespace

void MountInitMain(const std::vector<std::string>& args, SharedMounts& shared) {
  // The search skips the program name and stops at the first "--", so later ones stay in the
  // command: {"prog", "x", "--", "sh", "--", "a"} yields {"sh", "--", "a"}.
  auto dashes = std::find(args.begin() + 1, args.end(), "--");
  if (dashes == args.end() || dashes + 1 == args.end())
    logger::Fatal("no command specified after --");
  std::vector<std::string> command(dashes + 1, args.end());
  if (auto s = MakeRootSlave(); !s)
    logger::Fatal("make root slave failed", "err", s.error());
  shared.SetupDriveAnchors();

  EnvSpecs specs = ReadEnvSpecs();
  for (const auto& [list, perm] :
       {std::pair{&specs.rw, "rw"}, std::pair{&specs.rwd, "rwd"}}) {
    for (const config::MountSpec& s : *list)
      logger::Info("mount-init: path to mount", "path", s.path, "share_path",
                   s.share_path, "perm", perm, "home_dir", specs.home_dir);
  }
  // This bind precedes the per-path mounts because mounting over the home directory later would
  // hide whatever was already mounted beneath it.
  if (!specs.home_dir.empty()) {
    std::string session = Env("TAMSEN_SESSION_ID");
    if (session.empty())
      logger::Fatal("mount-init: TAMSEN_SESSION_ID must not be empty");
    std::error_code ec;
    fs::create_directories(specs.home_dir, ec);
    if (ec)
      logger::Fatal("mount-init: mkdir home dir failed", "homeDir",
                    specs.home_dir, "err", ec.message());
    fs::path session_dir = shared.settings().paths.SessionsDir() / session;
    if (::mount(session_dir.c_str(), specs.home_dir.c_str(), nullptr,
                MS_BIND | MS_REC, nullptr) != 0)
      logger::Fatal("mount-init: bind mount session dir failed", "sessionDir",
                    session_dir, "homeDir", specs.home_dir, "err",
                    std::string(std::strerror(errno)));
    logger::Info("mount-init: bind mounted session dir onto home dir",
                 "sessionDir", session_dir, "homeDir", specs.home_dir);
  }
  const config::Paths& paths = shared.settings().paths;
  if (auto s = config::PerformMountsWithRoot(paths.SharedRootRW(),
                                             specs.home_dir, specs.rw);
      !s)
    logger::Fatal("perform rw home mounts failed", "err", s.error());
  if (auto s = config::PerformMountsWithRoot(paths.SharedRoot(), specs.home_dir,
                                             specs.rwd);
      !s)
    logger::Fatal("perform rwd home mounts failed", "err", s.error());
  // Comes after both bind steps, which use the shared roots as sources; an existing bind mount
  // survives the unmounting of its source.
  shared.UnmountInherited();

  // Resolved only now, so the search sees the file tree as the command will see it.
  auto binary = proc::LookPath(command[0]);
  if (!binary)
    logger::Fatal("lookup binary failed", "binary", command[0], "err",
                  binary.error());
  // These pointers borrow the strings in command, which must stay unchanged until execve; the
  // closing null marks the end of the list.
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An ignored signal stays ignored across execve, so the reset has to happen before it.
  base::DefaultBrokenPipe();  // the daemon's own setting, not the command's
  ::execve(binary->c_str(), argv.data(), environ);
  // Reached only when execve fails, as success never returns.
  logger::Fatal("exec failed", "binary", *binary, "err",
                std::string(std::strerror(errno)));
}

int NsBindMountMain(const std::vector<std::string>& args,
                    SharedMounts& shared) {
  ResetSIGCHLD();
  auto dashes = std::find(args.begin() + 1, args.end(), "--");
  if (dashes == args.end() || dashes + 1 == args.end())
    NsFail("usage: --ns-bind-mount -- <pid>");
  // Used only as a label in log lines, and never parsed as a number.
  std::string id = *(dashes + 1);

  EnvSpecs specs = ReadEnvSpecs();
  for (const auto& [list, perm] :
       {std::pair{&specs.rw, "rw"}, std::pair{&specs.rwd, "rwd"}}) {
    for (const config::MountSpec& s : *list)
      logger::Info("ns-bind-mount: path to mount", "id", id, "path", s.path,
                   "share_path", s.share_path, "perm", perm, "home_dir",
                   specs.home_dir);
  }
  LogNamespaceMountDiag(id);
  if (auto s = MakeRootSlave(); !s)
    NsFail("make root slave failed: {}", s.error().message());
  // This mount of the shared volume serves twice: directly as the source for rwd paths, and as the
  // folder bindfs mirrors for rw paths.
  auto vfs = MakeTemp(".tamsen-vfs-");
  if (!vfs) NsFail("mkdtemp failed: {}", vfs.error().message());
  if (auto s = shared.MountSharedVolume("host-home", *vfs); !s)
    NsFail("mount shared volume failed: {}", s.error().message());

  std::optional<fs::path> bindfs_dir;
  // The bindfs layer refuses deletions, which is what separates rw from rwd. Without rw paths no
  // bindfs process is started.
  if (!specs.rw.empty()) {
    auto dir = MakeTemp(".tamsen-bindfs-");
    if (!dir) NsFail("mkdtemp bindfs failed: {}", dir.error().message());
    bindfs_dir = *dir;
    // The long-lived bindfs must not hold the result pipe open.
    ::fcntl(kResultPipe, F_SETFD, FD_CLOEXEC);
    // A failed lookup is carried into the same result as a failed start, so one check covers both.
    auto bindfs = proc::LookPath("bindfs");
    base::Result<proc::Child> started =
        bindfs ? proc::Start({.program = *bindfs,
                              .argv = {"bindfs", "-f", "--delete-deny",
                                       vfs->string(), dir->string()},
                              .env = proc::Environ(),
                              .stderr_fd = STDERR_FILENO})
               : std::unexpected(bindfs.error());
    if (!started)
      NsFail("start bindfs --delete-deny failed: {}",
             started.error().message());
    // With -f bindfs stays in the foreground, so its exit cannot signal readiness. The mount table
    // is polled every 100 ms instead, roughly 50 times before the limit, on a clock that ignores
    // system time changes.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!config::IsMounted(dir->string())) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(started->pid, SIGKILL);
        NsFail("bindfs mount at {} did not appear within 5 seconds",
               dir->string());
      }
      std::this_thread::sleep_for(100ms);
    }
    if (auto s = config::PerformMountsWithRoot(*dir, specs.home_dir, specs.rw);
        !s)
      NsFail("perform rw home mounts failed: {}", s.error().message());
  }
  if (!specs.rwd.empty()) {
    if (auto s = config::PerformMountsWithRoot(*vfs, specs.home_dir, specs.rwd);
        !s)
      NsFail("perform rwd home mounts failed: {}", s.error().message());
  }
  logger::Info("ns-bind-mount success", "id", id, "home_dir", specs.home_dir,
               "rw_paths", specs.rw.size(), "rwd_paths", specs.rwd.size());
  // The home binds hold their own references to the mounted file systems, so the temporary mount
  // points can go. The bindfs folder goes first because it is layered on the other.
  if (bindfs_dir) RemoveTemp(*bindfs_dir);
  RemoveTemp(*vfs);
  ::close(kResultPipe);
  return 0;
}

}  // namespace tamsen::cmd
