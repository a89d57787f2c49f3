/*
 * Carries out the elevated helper transaction. It brings the scheduled task in line with the
 * contract and, when the task changed or a repair was asked for, stops the old manager, waits for
 * its pipe to fall silent, starts the task and checks what the new manager answers. RunHelper goes
 * through the steps in that order by way of a replaceable table and ends at the first failure.
 * Both pipe steps rest on one probe, which sends a getVersion request over a Unix socket and
 * parses a one-line answer. The outcome leaves as a small JSON file and an exit code.
 */
#include "corbith/internal/bootstrap/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/net/socket.h"
#include "corbith/internal/vmsocket/pipe_path.h"
#include "fmt/format.h"

namespace corbith::internal::bootstrap {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Connects to the pipe's socket. A pipe nobody serves fails at once.
base::Result<base::Fd> DialPipe(const std::string& pipe_path, milliseconds) {
  TRY(std::string path, vmsocket::PipeSocketPath(pipe_path));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The test is >= because one byte must stay for the terminator: sa starts zeroed and the copy
  // below brings no NUL of its own. With the 108-byte sun_path of Linux, the longest path accepted
  // has 107 bytes.
  if (path.size() >= sizeof sa.sun_path) {
    return base::Failf("pipe path {} is too long", path);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Failf("socket: {}", std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) !=
      0) {
    return base::Failf("open {}: {}", pipe_path, std::strerror(errno));
  }
  return fd;
}

HelperSlots DefaultHelperSlots() {
  // Entries are matched to the members of HelperSlots by position. The lambdas look up TaskSteps()
  // when called, so a task slot replaced after this table was built still takes effect.
  return {[](const Contract& c) { return TaskSteps().EnsureScheduledTask(c); },
          [](const std::vector<std::string>& p, pid_t self) {
            return TaskSteps().StopResidentManagers(p, self);
          },
          CleanupBlockingRuntimeState,
          [](const std::string& p, const std::string& n) {
            return TaskSteps().StartScheduledTask(p, n);
          },
          VerifyHelperPostconditions};
}

// Negative once the deadline has passed. The cast truncates, so with 0.4 ms left it gives 0 and
// loops that test for > 0 end there.
milliseconds Remaining(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

}  // namespace

HelperSlots& HelperSteps() {
  // Built on the first call and shared by the whole process: a change made through the returned
  // reference holds for later calls of RunHelper.
  static HelperSlots slots = DefaultHelperSlots();
  return slots;
}

HelperTimings& HelperTimes() {
  static HelperTimings t;
  return t;
}

int RunHelper(const Contract& c) {
  auto& steps = HelperSteps();
  // Runs first because its result decides whether a running manager has to be replaced at all.
  auto ensured = steps.EnsureScheduledTask(c);
  if (!ensured) {
    return WriteHelperFailure(c.ResultFile, "task-update-failed",
                              &ensured.error());
  }
  // With an unchanged task and no repair the manager is left running, and success is reported
  // without asking the pipe.
  if (c.TransactionKind == "repair" || ensured->changed) {
    std::vector<std::string> stop;
    // The old and the new executable may both be running, so both are stopped. previousPath is
    // empty when no task existed or none was changed, and the find drops it when it equals
    // ManagerPath: /opt/a and /opt/b give two entries, /opt/b twice gives one.
    for (const std::string& p : {ensured->previousPath, c.ManagerPath}) {
      if (!p.empty() && std::find(stop.begin(), stop.end(), p) == stop.end())
        stop.push_back(p);
    }
    // The helper's own pid is passed so that it is spared if it runs from one of the listed
    // executables.
    if (auto st = steps.StopResidentManagers(stop, ::getpid()); !st) {
      return WriteHelperFailure(c.ResultFile, "stop-resident-manager-failed",
                                &st.error());
    }
    // Has to come before the start: an old manager that still answers could otherwise pass for the
    // new one in the verification below.
    if (auto st = steps.CleanupBlockingRuntimeState(c); !st) {
      return WriteHelperFailure(
          c.ResultFile, "cleanup-blocking-runtime-state-failed", &st.error());
    }
    if (auto st = steps.StartScheduledTask(c.TaskPath, c.TaskName); !st) {
      return WriteHelperFailure(c.ResultFile, "start-scheduled-task-failed",
                                &st.error());
    }
    // A successful start says only that the launch was made, so the new manager still has to show
    // itself on the pipe.
    if (auto st = steps.VerifyHelperPostconditions(c); !st) {
      return WriteHelperFailure(c.ResultFile, "cutover-verification-failed",
                                &st.error());
    }
  }
  return WriteHelperSuccess(c.ResultFile);
}

// Removes nothing itself; it waits until the pipe can no longer be dialled. With the default
// times, a manager that answers at once is asked about 20 times (5000 ms / 250 ms) before this
// gives up.
base::Status CleanupBlockingRuntimeState(const Contract& c) {
  const auto deadline = Clock::now() + HelperTimes().recycleWindow;
  std::string state = "absent";
  managerVersion last;
  base::Status last_err;
  while (Remaining(deadline).count() > 0) {
    // Capped by the time left as well: 100 ms before the deadline a probe gets 100 ms, not 250.
    ManagerProbe p = probeManagerVersion(
        c.PipePath, std::min(Remaining(deadline), HelperTimes().probeInterval));
    if (!p.reachable) return base::Ok();
    // A probe that connected but failed keeps its own error; an answer that could be read is
    // measured against the contract. Either way the pipe is still served, and the result only
    // shapes the final message.
    base::Status st =
        p.status ? validateManagerVersion(p.version, c) : p.status;
    state = st ? "compatible" : "stale-reachable";
    last = p.version;
    last_err = st;
    if (Remaining(deadline).count() <= 0) break;
    std::this_thread::sleep_for(HelperTimes().probeInterval);
  }
  // Even a manager that fits the contract is a failure here. The new one has not been started yet,
  // so whoever answers should have been stopped.
  if (state == "compatible") {
    return base::Failf("pipe {} remained reachable during recycle window: {}",
                       c.PipePath, FormatManagerVersion(last));
  }
  if (state == "stale-reachable") {
    return base::Failf(
        "pipe {} remained reachable during recycle window ({}): {}", c.PipePath,
        state, last_err.error().message());
  }
  // Reached only when the loop never ran, as with a recycleWindow of zero: each pass either
  // returns or sets another state.
  return base::Ok();
}

base::Status VerifyHelperPostconditions(const Contract& c) {
  // Waits for the first readable answer and judges that one. A mismatch is final and is not polled
  // again.
  TRY(managerVersion v,
      queryManagerVersion(c.PipePath, HelperTimes().verifyLimit));
  return validateManagerVersion(v, c);
}

base::Result<managerVersion> queryManagerVersion(const std::string& pipe_path,
                                                 milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Remaining(deadline).count() > 0) {
    // A probe may use all the time left, so a manager that accepts the connection and stays silent
    // can take up the whole limit in one pass. A refused dial returns early and is tried again
    // after probeInterval.
    ManagerProbe p = probeManagerVersion(pipe_path, Remaining(deadline));
    if (p.reachable && p.status) return p.version;
    std::this_thread::sleep_for(HelperTimes().probeInterval);
  }
  return base::Failf("timed out waiting for getVersion on {}", pipe_path);
}

ManagerProbe probeManagerVersion(const std::string& pipe_path,
                                 milliseconds limit) {
  return probeManagerVersionWithDialer(pipe_path, limit, DialPipe);
}

ManagerProbe probeManagerVersionWithDialer(const std::string& pipe_path,
                                           milliseconds limit,
                                           const PipeDialer& dial) {
  ManagerProbe probe;
  auto fd = dial(pipe_path, limit);
  if (!fd) {
    probe.status = base::Fail(fd.error());
    return probe;
  }
  // From here on a failure sets status but leaves reachable true. CleanupBlockingRuntimeState
  // depends on that difference: a broken answer still means that somebody holds the pipe.
  probe.reachable = true;
  // One deadline covers the write and all the reads, so an answer that trickles in cannot stretch
  // the limit.
  const auto deadline = base::Clock::now() + limit;
  auto ctx = base::Context::Background();
  const std::string request =
      R"({"id":"helper-bootstrap","jsonrpc":"2.0","method":"getVersion"})"
      "\n";
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(request.data()),
                         request.size());
  if (auto st = base::net::WriteAll(ctx, *fd, bytes, deadline); !st) {
    probe.status = st;
    return probe;
  }
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto ready = base::net::WaitFd(ctx, fd->get(), POLLIN, deadline);
    if (!ready) {
      probe.status = base::Fail(ready.error());
      return probe;
    }
    char buf[4096];
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // Goes back to WaitFd, where the deadline still applies.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The end of the stream before a newline is an error, even if part of an answer has arrived.
      probe.status = base::Fail(n == 0 ? "EOF" : std::strerror(errno));
      return probe;
    }
    line.append(buf, size_t(n));
    // Bounds the memory a server can make the helper use by sending no newline. The limit is 1 MiB
    // (1048576 bytes), tested after each read of up to 4096 bytes.
    if (line.size() > (1u << 20)) {
      probe.status = base::Fail("getVersion answer too long");
      return probe;
    }
  }
  auto j = base::ParseJson(line.substr(0, line.find('\n')));
  if (!j || !j->is_object()) {
    probe.status = base::Fail(j ? "getVersion answer is not a JSON object"
                                : j.error().message());
    return probe;
  }
  // An answer without a result, such as a JSON-RPC error, is read as an empty object and leaves
  // the version at its defaults with a good status. validateManagerVersion then refuses it, at the
  // latest because IsElevated is false.
  const base::Json result = j->value("result", base::Json::object());
  if (result.is_object()) {
    try {
      probe.version.ProtocolVersion =
          result.value("protocolVersion", int64_t(0));
      probe.version.BootstrapContractVersion =
          result.value("bootstrapContractVersion", int64_t(0));
      probe.version.PipePath = result.value("pipePath", "");
      probe.version.LogFile = result.value("logFile", "");
      probe.version.IsElevated = result.value("isElevated", false);
    } catch (const std::exception& e) {
      // A field of the wrong type throws halfway through, so the fields already filled are cleared
      // along with reporting the error.
      probe.version = {};
      probe.status = base::Failf("decode getVersion result: {}", e.what());
    }
  }
  return probe;
}

base::Status validateManagerVersion(const managerVersion& v,
                                    const Contract& c) {
  // The first mismatch is the one reported, so the order of the tests decides which message the
  // user sees when several things differ.
  if (v.ProtocolVersion != c.ManagerProtocolVersion) {
    return base::Failf("protocol version mismatch: got {} want {}",
                       v.ProtocolVersion, c.ManagerProtocolVersion);
  }
  if (v.BootstrapContractVersion != c.BootstrapContractVersion) {
    return base::Failf("bootstrap contract mismatch: got {} want {}",
                       v.BootstrapContractVersion, c.BootstrapContractVersion);
  }
  if (v.PipePath != c.PipePath) {
    return base::Failf("pipe path mismatch: got {} want {}", v.PipePath,
                       c.PipePath);
  }
  // The log file counts only when the contract names one; otherwise the manager may log anywhere.
  if (!c.LogFile.empty() && v.LogFile != c.LogFile) {
    return base::Failf("log file mismatch: got {} want {}", v.LogFile,
                       c.LogFile);
  }
  if (!v.IsElevated) return base::Fail("manager is not elevated");
  return base::Ok();
}

std::string FormatManagerVersion(const managerVersion& v) {
  return fmt::format(
      "{{ProtocolVersion:{} BootstrapContractVersion:{} PipePath:{} LogFile:{} "
      "IsElevated:{}}}",
      v.ProtocolVersion, v.BootstrapContractVersion, v.PipePath, v.LogFile,
      v.IsElevated ? "true" : "false");
}

namespace {

// Creates `dir` and its missing parents, each with mode 0755 whatever the
// umask, so the installer can read its result. A folder that exists keeps
// its mode: the result may go to a shared one such as /tmp, whose sticky and
// world-write bits must stay.
base::Status makeResultFolder(const fs::path& dir) {
  // Tries the folder itself first and climbs only on ENOENT. For /a/b/c with only /a present, c
  // fails, the recursion makes b, and c is then made by the second mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return base::Ok();
    if (errno != ENOENT || !dir.has_relative_path() || !dir.has_parent_path())
      return base::Failf("mkdir {}: {}", dir.string(), std::strerror(errno));
    TRY_STATUS(makeResultFolder(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0755) != 0) {
      // Another process may have made the folder in the meantime; it then keeps the mode it was
      // given.
      if (errno == EEXIST) return base::Ok();
      return base::Failf("mkdir {}: {}", dir.string(), std::strerror(errno));
    }
  }
  // Ours: widened through a descriptor of the folder itself, never a link
  // put in its place.
  base::Fd fd(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // mkdir's mode is cut by the umask: under 077 the new folder has 0700 until this sets 0755.
  if (!fd.valid() || ::fchmod(fd.get(), 0755) != 0)
    return base::Failf("chmod {}: {}", dir.string(), std::strerror(errno));
  return base::Ok();
}

}  // namespace

base::Status writeHelperResult(const std::string& path,
                               const std::string& status,
                               const std::string& reason) {
  // Without a path no file is wanted, and the exit code alone carries the outcome.
  if (path.empty()) return base::Ok();
  base::OrderedJson j = {{"status", status}};
  // Success is written as {"status":"ok"}; a failure adds its code, as in
  // {"status":"error","reason":"task-update-failed"}.
  if (!reason.empty()) j["reason"] = reason;
  fs::path p(path);
  if (p.has_parent_path()) TRY_STATUS(makeResultFolder(p.parent_path()));
  // Written under a fresh name in the folder (created exclusively, without
  // following links) and renamed over the path: a link planted at the path
  // is replaced, never written through, and lends the file no mode.
  return base::WriteFileAtomic(p, base::DumpJsonHTMLSafe(j) + "\n", 0644,
                               base::AtomicFile::ExistingMode::kReplace);
}

int WriteHelperSuccess(const std::string& path) {
  // The installer relies on the file, so a transaction that worked still ends with 1 when its
  // result cannot be written.
  if (auto st = writeHelperResult(path, "ok", ""); !st) {
    std::fprintf(stderr, "write helper success result: %s\n",
                 st.error().message().c_str());
    return 1;
  }
  return 0;
}

// Returns 1 whether or not the file could be written, so RunHelper can return the call directly.
// The file gets just the short reason; the details of err, which may be null, go to standard
// error.
int WriteHelperFailure(const std::string& path, const std::string& reason,
                       const base::Error* err) {
  if (auto st = writeHelperResult(path, "error", reason); !st) {
    std::fprintf(stderr, "write helper failure result: %s\n",
                 st.error().message().c_str());
  }
  if (err) {
    std::fprintf(stderr, "%s: %s\n", reason.c_str(), err->message().c_str());
  }
  return 1;
}

}  // namespace corbith::internal::bootstrap
