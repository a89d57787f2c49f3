// process_spawn and process_kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/jsonrpc/jsonrpc.h"
#include "base/signals.h"
#include "base/strings.h"
#include "tamsen/internal/logger/logger.h"
#include "tamsen/internal/proc/child.h"
#include "tamsen/internal/service/mounts.h"
#include "tamsen/internal/service/service.h"

namespace tamsen::service {
namespace {

namespace rpc = base::jsonrpc;
using base::QuoteText;
using jsonrpc::Error;

// Reports a fault in the request itself, under the JSON-RPC code for invalid params. The handlers
// use it for whatever the caller can put right by sending something else.
std::unexpected<Error> Refuse(std::string message) {
  return std::unexpected(Error{rpc::kInvalidParams, std::move(message)});
}
// Reports a well-formed request that could not be carried out, such as a group that is gone or a
// program that did not start, under the internal error code.
std::unexpected<Error> Failure(std::string message) {
  return std::unexpected(Error{rpc::kInternalError, std::move(message)});
}

// The home folder the session's mounts hang from: required and absolute.
std::optional<std::unexpected<Error>> CheckHomeDir(std::string_view home) {
  // nullopt means the folder passed. The handlers test the result and return its content directly,
  // so each message has to make sense to the caller without further context.
  if (home.empty())
    return Refuse(
        "home_dir must not be empty (required for $HOME and session bind "
        "layer)");
  if (!home.starts_with('/'))
    return Refuse(
        fmt::format("home_dir {} must be an absolute path", QuoteText(home)));
  if (home.find('\0') != std::string_view::npos)
    return Refuse(fmt::format("home_dir {} must not contain a NUL byte",
                              QuoteText(home)));
  return std::nullopt;
}

// The kernel reads a path, argument or variable only up to its first NUL:
// such a text would run something other than what was asked.
std::optional<std::unexpected<Error>> CheckNoNul(
    std::string_view field, const std::vector<std::string>& texts) {
  // The index goes into the message, so a NUL in the second argument is reported as args[1]. The
  // search ends at the first bad text.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find('\0') != std::string::npos)
      return Refuse(fmt::format("{}[{}] {} must not contain a NUL byte", field,
                                i, QuoteText(texts[i])));
  }
  return std::nullopt;
}

// An entry without '=' is returned whole, because find gives npos and substr then runs to the end.
std::string KeyOf(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('=')));
}

}  // namespace

// Names are matched trimmed and in any case, so " sigkill " is SIGKILL, while blank text means
// SIGTERM. Numbers are read from the text as sent, and " 9" is refused.
base::Result<int> ParseSignal(std::string_view text) {
  std::string name = base::ToUpper(base::TrimSpace(text));
  if (name.empty() || name == "SIGTERM") return SIGTERM;
  if (name == "SIGHUP") return SIGHUP;
  if (name == "SIGINT") return SIGINT;
  if (name == "SIGKILL") return SIGKILL;
  // A number is taken as given, untrimmed.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  // from_chars takes no leading '+', which is why it was cut off above, but it does take '-', so
  // "-9" parses and fails on n > 0. A stop before the end catches "9 ", and ec catches a value too
  // large for int. There is no upper bound here: an unknown number such as 1000 is left for ::kill
  // to reject.
  int n = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!digits.empty() && ec == std::errc() &&
      end == digits.data() + digits.size() && n > 0)
    return n;
  return base::Failf(
      "unsupported signal {} (use SIGTERM/SIGKILL/SIGINT/SIGHUP or a positive "
      "number)",
      QuoteText(text));
}

// Each override replaces the first entry of its key in place or is appended. Later duplicates in
// base stay: A=1, B=2, A=3 with the override A=x gives A=x, B=2, A=3. Of two overrides for one key
// the later wins, since it finds the entry the earlier one wrote.
std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& overrides) {
  for (const std::string& o : overrides) {
    // A text without '=' names no variable and is dropped without an error.
    if (o.find('=') == std::string::npos) continue;
    // The '=' belongs to the prefix, so that the key A does not match AB=2.
    std::string prefix = KeyOf(o) + "=";
    auto it = std::find_if(base.begin(), base.end(), [&](const std::string& e) {
      return e.starts_with(prefix);
    });
    if (it != base.end()) {
      *it = o;
    } else {
      base.push_back(o);
    }
  }
  return base;
}

// Sets one variable and hands the list back, so calls can be chained by moving the list through
// them. An empty list stands for the daemon's own environment, not for an environment without
// variables; both handlers build on that.
std::vector<std::string> UpsertEnvVar(std::vector<std::string> list,
                                      std::string_view key,
                                      std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  if (list.empty()) {
    list = proc::Environ();
    list.push_back(std::move(entry));
    return list;
  }
  std::string prefix = fmt::format("{}=", key);
  for (std::string& e : list) {
    if (e.starts_with(prefix)) {
      // The return right after the move matters: entry is empty from here on and must not be
      // stored a second time.
      e = std::move(entry);
      return list;
    }
  }
  list.push_back(std::move(entry));
  return list;
}

// Everything that can be refused is checked before the first change, so a refused request leaves
// no session folder, group or process behind. Only then come the session folder, the lock on the
// group and the start, whose errors are reported as failures. A new check belongs above
// sessions_.Create.
jsonrpc::Result Service::HandleProcessSpawn(const base::Json* params) {
  // req refers into decoded, which therefore has to live until the handler returns.
  auto decoded = DecodeProcessSpawn(params);
  if (!decoded) return Refuse("invalid params: " + decoded.error().message());
  const ProcessSpawnRequest& req = *decoded;
  if (req.path.empty()) return Refuse("path must not be empty");
  if (req.path.find('\0') != std::string::npos)
    return Refuse(fmt::format("path {} must not contain a NUL byte",
                              QuoteText(req.path)));
  if (req.session_id.empty()) return Refuse("session_id must not be empty");
  // The id names a folder and a cgroup: nothing that could leave them.
  if (!ValidSessionID(req.session_id))
    return Refuse(fmt::format(
        "session_id {} is invalid (1 to 63 letters, digits, '_' or '-', "
        "starting with a letter or digit)",
        QuoteText(req.session_id)));
  if (auto bad = CheckHomeDir(req.home_dir)) return *bad;
  if (auto bad = CheckNoNul("args", req.args)) return *bad;
  if (auto bad = CheckNoNul("env", req.env)) return *bad;
  auto specs = PrepareMountSpecs(req.mount_paths);
  if (!specs) return Refuse(specs.error().message());
  // When ShouldSkipLookPath says so, the path is not looked up here, and a missing program is then
  // not refused at this point.
  if (!ShouldSkipLookPath(req.path, req.home_dir, req.mount_paths)) {
    if (auto found = proc::LookPath(req.path); !found)
      return Refuse(fmt::format("path {} not found or not executable: {}",
                                QuoteText(req.path), found.error().message()));
  }

  // The child is the daemon's own executable in a new mount namespace, not the requested program.
  // For /bin/ls with -l the arguments become self_exe, --mount-init, --, /bin/ls, -l. The "--"
  // keeps the program's path and arguments apart from the daemon's own options.
  proc::ChildSpec child{
      .program = options_.self_exe,
      .argv = {options_.self_exe, "--mount-init", "--", req.path},
      .new_process_group = true,
      .new_mount_namespace = true,
      .stderr_fd = STDERR_FILENO,
  };
  child.argv.insert(child.argv.end(), req.args.begin(), req.args.end());
  std::vector<std::string> env;
  // Left empty when the request sends no variables; the next call then fills in the daemon's
  // environment. Either way the child's variables build on proc::Environ().
  if (!req.env.empty()) env = MergeEnv(proc::Environ(), req.env);
  // These are set after the merge, so a TAMSEN_SESSION_ID or TAMSEN_HOME_DIR sent in the request's
  // env is overwritten by the checked value.
  env = UpsertEnvVar(std::move(env), "TAMSEN_SESSION_ID", req.session_id);
  env = UpsertEnvVar(std::move(env), "TAMSEN_HOME_DIR", req.home_dir);
  // The paths travel as one text with a newline between them. This works because a mount path with
  // control characters has already been refused, so no path can split in two.
  if (!specs->rw.empty())
    env = UpsertEnvVar(std::move(env), "TAMSEN_HOME_MOUNT_PATHS_RW",
                       base::Join(specs->rw, "\n"));
  if (!specs->rwd.empty())
    env = UpsertEnvVar(std::move(env), "TAMSEN_HOME_MOUNT_PATHS_RWD",
                       base::Join(specs->rwd, "\n"));
  child.env = std::move(env);
  if (!req.mount_paths.empty()) {
    logger::Info("process_spawn: mount specs prepared", "session_id",
                 req.session_id, "home_dir", req.home_dir, "rw_count",
                 specs->rw.size(), "rwd_count", specs->rwd.size(),
                 "explicit_count", specs->explicit_count, "fallback_count",
                 specs->fallback_count);
  }

  if (auto made = sessions_.Create(req.session_id); !made)
    return Failure("create session dir: " + made.error().message());
  // Spawns, kills and clean-ups of one session take turns on its group.
  auto held = groups_.Lock(cgroups_.subtree() /
                           fmt::format("session-{}", req.session_id));
  // held stays in scope until the handler returns, so no kill or clean-up that locks the same
  // group path can come between preparing the group and starting the program in it.
  auto started = StartInSessionGroup(req.session_id, held, std::move(child));
  if (!started) {
    logger::Error("process_spawn failed", "path", req.path, "err",
                  started.error());
    return Failure("failed to start process: " + started.error().message());
  }
  logger::Info("process_spawn success", "path", req.path, "pid", started->pid);
  sessions_.Touch(req.session_id);
  // Without a group the program runs all the same, and there is no placement to log.
  if (started->group)
    logger::Info("cgroup: pid placed", "pid", started->pid, "path",
                 *started->group);
  base::OrderedJson out;
  out["pid"] = static_cast<uint32_t>(started->pid);
  return out;
}

// Tries to start the child directly inside the session's group, then falls back to starting it
// outside and moving it in; with no group at all it is simply started. The caller must hold the
// group's lock, because the flags in held.state() decide the way taken: killed says a kill went
// through this group, emptying that its clean-up is still pending.
base::Result<Service::Started> Service::StartInSessionGroup(
    std::string_view session_id, SessionGroups::Held& held,
    proc::ChildSpec child) {
  if (held.state().killed) {
    // Moving a program into a group waits for an RCU grace period, a few
    // milliseconds. Once the programs a kill went through have left, the
    // group is made anew, and new programs start inside it again. Only the
    // killed ones are waited for: one moved in since may run on.
    auto wait =
        held.state().emptying ? kKilledGroupWait : std::chrono::milliseconds(0);
    // With a wait of zero the group goes only if it is empty already. Once it is removed, both
    // flags are cleared and the start below can use the direct way again; otherwise killed stays
    // set and the child is moved in.
    if (cgroups_.RemoveOnceEmpty(
            cgroups_.subtree() / fmt::format("session-{}", session_id), wait))
      held.state() = {};
  }
  // Has to follow the removal above, since it makes the group that was just taken away anew.
  std::optional<fs::path> group = PrepareCgroup(session_id);
  if (!group) {
    // A group that cannot be made does not stop the spawn; the program then runs without the
    // session's limits.
    TRY(proc::Child c, proc::Start(child));
    return Started{.pid = c.pid, .group = std::nullopt};
  }
  // The child starts as a member, so that nothing the program starts at once
  // can escape the group's limits and kills. The kernel kills at birth what
  // is cloned into a group that cgroup.kill went through, though; such a
  // group takes its programs by a move instead.
  if (!held.state().killed) {
    base::Fd group_fd(::open(group->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A group folder that cannot be opened is no error here: control drops to the move below.
    if (group_fd.valid()) {
      child.cgroup_fd = group_fd.get();
      auto started = proc::Start(child);
      // child is used again for the second attempt, and group_fd closes at the end of this block.
      // A number left here would name a closed descriptor.
      child.cgroup_fd = -1;
      // emptying needs no reset on this way: KillViaCgroup sets it together with killed, and
      // killed is false here.
      if (started) return Started{.pid = started->pid, .group = group};
      if (started.error().Is(proc::kKilledAtBirth)) {
        // A kill before this daemon started.
        held.state().killed = true;
      } else if (!started.error().Is(proc::kCloneFailed)) {
        // Only a kill at birth or a failed clone is worth a second attempt by moving. Other errors
        // end the spawn.
        return std::unexpected(started.error());
      }
      logger::Warn("cgroup: start inside group failed", "session", session_id,
                   "err", started.error());
    }
  }
  // Made outside, then moved in while it waits before its exec; one that
  // cannot be moved is ended and the spawn fails.
  child.before_exec = [&](pid_t pid) -> base::Status {
    auto s = cgroups_.AddPID(*group, pid);
    if (!s) {
      logger::Error("cgroup: add pid failed", "pid", pid, "session", session_id,
                    "err", s.error());
      cgroups_.Remove(*group);
    }
    return s;
  };
  TRY(proc::Child c, proc::Start(child));
  // The group is in use again: its clean-up after the kill stops.
  held.state().emptying = false;
  return Started{.pid = c.pid, .group = group};
}

// Makes the session's group and sets its limits. nullopt means there is no group at all. A limit
// that cannot be set is only logged, and the group is still returned, because kills find a
// session's programs through it.
std::optional<fs::path> Service::PrepareCgroup(std::string_view session_id) {
  std::string name = fmt::format("session-{}", session_id);
  auto group = cgroups_.Create(name);
  if (!group) {
    logger::Error("cgroup: create failed", "name", name, "err", group.error());
    return std::nullopt;
  }
  if (auto s = cgroups_.SetCPUMax(*group, kSessionCPUCores); !s) {
    logger::Warn("cgroup: set cpu.max failed", "session", session_id, "err",
                 s.error());
  } else {
    logger::Info("cgroup: cpu.max set", "cores", kSessionCPUCores, "session",
                 session_id);
  }
  if (auto s = cgroups_.SetMemoryMax(*group, kSessionMemoryBytes); !s) {
    logger::Warn("cgroup: set memory.max failed", "session", session_id, "err",
                 s.error());
  } else {
    logger::Info("cgroup: memory.max set", "bytes", kSessionMemoryBytes,
                 "session", session_id);
  }
  return *group;
}

// The pid serves to find the session's group; the signal then goes to all programs in that group.
// Form and signal are checked before ownership, so a bad signal is reported even for a foreign
// process.
jsonrpc::Result Service::HandleProcessKill(const base::Json* params) {
  auto decoded = DecodeProcessKill(params);
  if (!decoded) return Refuse("invalid params: " + decoded.error().message());
  const ProcessKillRequest& req = *decoded;
  if (req.pid == 0) return Refuse("pid must be non-zero");
  auto sig = ParseSignal(req.signal);
  if (!sig) return Refuse(sig.error().message());
  // Ids beyond pid_t's range name no process.
  pid_t pid = static_cast<pid_t>(std::min<uint32_t>(req.pid, INT32_MAX));
  // An id of 4294967295 arrives here as 2147483647. A plain cast would have made it -1, which has
  // a meaning of its own in many process calls.
  auto owner = cgroups_.OwnedByTamsen(pid);
  if (!owner) {
    logger::Error("process_kill: ownership check failed", "pid", req.pid, "err",
                  owner.error());
    return Failure(fmt::format("process {} not found: {}", req.pid,
                               owner.error().message()));
  }
  if (!owner->owned) {
    logger::Warn("process_kill rejected: not managed by tamsen", "pid",
                 req.pid);
    return Refuse(fmt::format("process {} was not started by tamsen", req.pid));
  }
  return KillViaCgroup(pid, owner->group, *sig);
}

// Signals each listed member of the group; pid itself appears only in messages. The lock is held
// throughout, so a spawn cannot add a program between the listing and the flags set below.
jsonrpc::Result Service::KillViaCgroup(pid_t pid, const fs::path& group,
                                       int sig) {
  auto held = groups_.Lock(group);
  auto pids = cgroups_.ListPIDs(group);
  // Comes before the two error returns, so that a group whose programs have all exited is removed
  // even though the kill is answered with an error.
  if (!pids || pids->empty()) RemoveGroup(held, group);
  if (!pids)
    return Failure(fmt::format("process {} not found (cgroup already gone): {}",
                               pid, pids.error().message()));
  if (pids->empty())
    return Failure(fmt::format("process {} not found (already exited)", pid));
  std::optional<base::Error> failed;
  for (pid_t member : *pids) {
    // ESRCH means the member exited after the listing, which is as good as a delivered signal.
    if (::kill(member, sig) == 0 || errno == ESRCH) continue;
    base::Error err(std::strerror(errno));
    logger::Error("process_kill: send signal failed", "signal",
                  logger::Signal{sig}, "pid", member, "err", err);
    // The loop goes on to the other members. Each error is logged, and the last one is kept for
    // the answer.
    failed = err;
  }
  // The listing is a snapshot, and a member may have forked since. cgroup.kill reaches those
  // children too; for other signals there is no such second step.
  if (sig == SIGKILL) {
    if (auto s = cgroups_.KillAll(group); !s) {
      logger::Error("process_kill: cgroup.kill failed", "path", group, "err",
                    s.error());
    }
    // Both flags must be set before the lock is released, because CleanupCgroup gives up as soon
    // as it finds emptying false. They are set even if KillAll failed: a later spawn then moves
    // its program in, which works either way.
    held.state().killed = true;
    held.state().emptying = true;
    // group is captured as a copy, since the reference belongs to the caller and ends before the
    // task does.
    if (!tasks_.Go([this, group](const base::Context& ctx) {
          CleanupCgroup(ctx, group);
        })) {
      logger::Warn("process_kill: cgroup left for the sweeper: no thread",
                   "path", group);
    }
  }
  // Reported only now, so that one member that refused the signal does not keep the others from
  // being killed and cleaned up.
  if (failed) {
    return Failure(fmt::format("failed to send signal {} to pid {}: {}",
                               base::SignalName(sig), pid, failed->message()));
  }
  logger::Info("process_kill success", "pid", pid, "signal",
               logger::Signal{sig}, "pids_killed", pids->size());
  return base::OrderedJson::object();
}

// The flags describe one particular kernel group, so they are cleared only when its folder is
// known to be gone. If the group still exists, or exists() itself fails, they stay.
void Service::RemoveGroup(SessionGroups::Held& held, const fs::path& group) {
  cgroups_.Remove(group);
  std::error_code ec;
  if (!fs::exists(group, ec) && !ec) held.state() = {};
}

// Polls the killed group about every 100 ms for up to 3 s and removes it once it is empty. The
// lock is taken anew for each look and released before the sleep, so a spawn can get in between.
void Service::CleanupCgroup(const base::Context& ctx, const fs::path& group) {
  auto deadline = base::Clock::now() + std::chrono::seconds(3);
  while (true) {
    {
      auto held = groups_.Lock(group);
      // A spawn has put a program into the group meanwhile: it stays.
      if (!held.state().emptying) return;
      auto pids = cgroups_.ListPIDs(group);
      // A group that cannot be listed is treated like an empty one.
      if (!pids || pids->empty()) {
        RemoveGroup(held, group);
        logger::Info("cgroup: cleaned up", "path", group);
        return;
      }
    }
    // Tested after the look, so the group is examined at least once however late the task starts.
    if (base::Clock::now() >= deadline) break;
    if (!base::SleepFor(ctx, std::chrono::milliseconds(100))) return;
  }
  logger::Warn("cgroup: still not empty after 3s, leaving for next restart",
               "path", group);
}

// Adds mounts to a program that is already running. nsenter enters the mount namespace of pid and
// runs the daemon's executable there, which reports back through a pipe on descriptor 3. Text on
// the pipe is the error; an empty pipe means success.
jsonrpc::Result Service::HandleMount(const base::Json* params) {
  auto decoded = DecodeMount(params);
  if (!decoded) return Refuse("invalid params: " + decoded.error().message());
  const MountRequest& req = *decoded;
  if (req.pid == 0) return Refuse("pid must be non-zero");
  if (auto bad = CheckHomeDir(req.home_dir)) return *bad;
  auto specs = PrepareMountSpecs(req.mount_paths);
  if (!specs) return Refuse(specs.error().message());
  pid_t pid = static_cast<pid_t>(std::min<uint32_t>(req.pid, INT32_MAX));
  auto owner = cgroups_.OwnedByTamsen(pid);
  if (!owner)
    return Failure(fmt::format("process {} not found: {}", req.pid,
                               owner.error().message()));
  if (!owner->owned)
    return Refuse(fmt::format("process {} was not started by tamsen", req.pid));

  // Read for the log alone; a failure does not stop the mount. readlink writes no closing NUL, so
  // the text is built from the length it returns.
  char cwd[4096];
  std::string cwd_link = fmt::format("/proc/{}/cwd", pid);
  ssize_t n = ::readlink(cwd_link.c_str(), cwd, sizeof cwd - 1);
  if (n >= 0) {
    logger::Info("mount: target process cwd", "pid", req.pid, "cwd",
                 std::string(cwd, static_cast<size_t>(n)));
  } else {
    logger::Warn("mount: failed to read target process cwd", "pid", req.pid,
                 "err", std::string(std::strerror(errno)));
  }
  if (!req.mount_paths.empty()) {
    logger::Info("mount: mount specs prepared", "pid", req.pid, "home_dir",
                 req.home_dir, "rw_count", specs->rw.size(), "rwd_count",
                 specs->rwd.size(), "explicit_count", specs->explicit_count,
                 "fallback_count", specs->fallback_count);
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of other programs the daemon starts meanwhile. A stray copy of
  // the write end would keep the read below from reaching its end.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Failure(fmt::format("create result pipe: {}", std::strerror(errno)));
  base::Fd result_read(fds[0]), result_write(fds[1]);
  // The entering process runs the daemon's executable inside the session's
  // namespace, so it needs the real path, not this process's /proc link.
  base::Result<std::string> exe =
      options_.self_exe == "/proc/self/exe"
          ? proc::SelfExe()
          : base::Result<std::string>(options_.self_exe);
  if (!exe)
    return Failure("resolve daemon executable: " + exe.error().message());
  auto nsenter = proc::LookPath("nsenter");
  std::vector<std::string> env =
      UpsertEnvVar({}, "TAMSEN_HOME_DIR", req.home_dir);
  if (!specs->rw.empty())
    env = UpsertEnvVar(std::move(env), "TAMSEN_HOME_MOUNT_PATHS_RW",
                       base::Join(specs->rw, "\n"));
  if (!specs->rwd.empty())
    env = UpsertEnvVar(std::move(env), "TAMSEN_HOME_MOUNT_PATHS_RWD",
                       base::Join(specs->rwd, "\n"));
  // The list began as the daemon's environment, which may itself carry a session id; the helper is
  // not started for a session.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("TAMSEN_SESSION_ID=");
  });
  logger::Info("mount: entering namespace", "pid", req.pid, "home_dir",
               req.home_dir, "rw_paths", specs->rw.size(), "rwd_paths",
               specs->rwd.size());
  // A failed search for nsenter is carried into child, so both faults leave through the same error
  // return below.
  base::Result<proc::Child> child =
      nsenter
          ? proc::Start(
                {.program = *nsenter,
                 .argv = {"nsenter",
                          fmt::format("--mount=/proc/{}/ns/mnt", pid), "--",
                          *exe, "--ns-bind-mount", "--", std::to_string(pid)},
                 .env = std::move(env),
                 .stderr_fd = STDERR_FILENO,
                 .fd3 = result_write.get()})
          : base::Result<proc::Child>(std::unexpected(nsenter.error()));
  if (!child)
    return Failure("start ns-bind-mount subprocess: " +
                   child.error().message());
  // The daemon's own write end must be closed before reading. While it is open, read reports no
  // end of file and the loop would wait forever.
  result_write.Reset();
  std::string text;
  char buf[4096];
  while (true) {
    // The pipe is drained before the wait for the exit. The other way round, a helper with a
    // message larger than the pipe's buffer would block on its write while the daemon waited for
    // it.
    ssize_t r = ::read(result_read.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  proc::WaitExit(*child, std::chrono::seconds(30));
  if (!text.empty()) {
    logger::Error("mount failed", "pid", req.pid, "err", text);
    return Failure("mount failed: " + text);
  }
  logger::Info("mount success", "pid", req.pid, "home_dir", req.home_dir);
  return base::OrderedJson::object();
}

}  // namespace tamsen::service
