// The one-shot dependency migration and the network health snapshot.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "tamsen/internal/logger/logger.h"
#include "tamsen/internal/proc/child.h"
#include "tamsen/internal/service/service.h"

namespace tamsen::service {
namespace {

using namespace std::chrono_literals;

// Failed attempts a script is allowed, counted across runs in its retry_count file.
constexpr int kMaxRetries = 3;
constexpr size_t kMaxOutputLine = 64 * 1024;

// The script and the result file reach the shell as arguments, never as
// part of its command text.
constexpr const char* kRunScript = R"(/bin/bash "$1"; echo $? >"$2")";
// $1 is the mirror's URL and $2 the result file; the word after the command text in argv fills $0.
// With -f an HTTP status of 400 or above is a nonzero exit, so a mirror that answers 404 counts as
// not ready.
constexpr const char* kNetCheck =
    R"(curl -sf --connect-timeout 5 -o /dev/null "$1" >/dev/null 2>&1; echo $? >"$2")";

// A file that is missing or unreadable reads as empty, so callers treat "no file" and "nothing
// written yet" alike.
std::string ReadTrimmed(const fs::path& file) {
  auto text = base::ReadFile(file);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

// Replaces the whole content. Empty data still creates the file: write returns 0, which equals the
// size, and that is how a marker is made.
base::Status WriteFile(const fs::path& file, std::string_view data) {
  base::Fd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail(base::PathError("open", file, errno));
  if (::write(fd.get(), data.data(), data.size()) !=
      static_cast<ssize_t>(data.size()))
    return base::Fail(base::PathError("write", file, errno));
  return base::Ok();
}

// Element 0 is the read end and element 1 the write end. Both are close-on-exec, so a program gets
// only the copies that proc::Start places at its descriptors 0 to 3.
base::Result<std::array<base::Fd, 2>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::Failf("pipe: {}", std::strerror(errno));
  return std::array<base::Fd, 2>{base::Fd(fds[0]), base::Fd(fds[1])};
}

// Logs every line of one output pipe of a script until the pipe ends or
// Stop is called; a line longer than 64 KiB is logged in pieces, so the pipe
// is always drained.
class OutputReader {
 public:
  OutputReader(base::Fd fd, std::string version)
      : fd_(std::move(fd)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        version_(std::move(version)) {
    // Started in the body, not in the initialiser list, because Run uses the mutex, the condition
    // variable and done_, which are declared after fd_ and must exist first.
    auto thread = base::StartThread([this] { Run(); });
    if (thread) {
      thread_ = std::move(*thread);
      return;
    }
    // Unread, the pipe would fill and hold the script: it is closed, and
    // the script's output is lost.
    logger::Warn("deps-migration: script output not logged", "version",
                 version_, "err", thread.error());
    fd_.Reset();
    // With no thread to set it, Finish would otherwise wait out its whole grace.
    done_ = true;
  }
  ~OutputReader() {
    // Needed before the join: Run takes no stop token and polls without a timeout, so while the
    // pipe is silent only stop_ can wake it.
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the end of the pipe at most `grace`, then stops reading.
  void Finish(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    // Stop only signals here. The thread may still be logging when Finish returns; the destructor
    // joins it.
    if (!cv_.wait_for(lock, grace, [&] { return done_; })) {
      lock.unlock();
      Stop();
    }
  }

 private:
  // Nothing reads the eventfd, so once written it stays readable and a stop cannot be missed.
  // Calling this twice, from Finish and then the destructor, only raises the counter to 2.
  void Stop() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }

  void Run() {
    std::string pending;
    char buf[16384];
    while (true) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Looked at before the pipe, so a stop wins even over a writer that never pauses; bytes
      // still in the pipe are then not logged.
      if (fds[1].revents != 0) break;
      // A pipe whose writers have all closed also wakes the poll. The read then drains what is
      // left and at last returns 0, which ends the loop.
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      while (true) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        Emit(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      // Keeps only the unfinished line: after "a\nbc" the "a" has been logged and "bc" waits for
      // the next read.
      pending.erase(0, start);
      // Bounds the memory an endless line can take. Fewer than 65536 bytes were pending before a
      // read of at most 16384, so at most 81919 reach this point and one cut leaves at most 16383.
      while (pending.size() >= kMaxOutputLine) {
        Emit(std::string_view(pending).substr(0, kMaxOutputLine));
        pending.erase(0, kMaxOutputLine);
      }
    }
    // A last line without a newline, or the part of one read before a stop.
    if (!pending.empty()) Emit(pending);
    // Set under the lock, so that Finish cannot miss the notification between testing done_ and
    // going to sleep.
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void Emit(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    logger::Info("deps-migration: script output", "version", version_, "line",
                 line);
  }

  base::Fd fd_;
  base::Fd stop_;
  std::string version_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::jthread thread_;
};

// An empty TMPDIR counts as unset and gives /tmp.
std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

void Service::StartDepsMigration() {
  // The flag is spent even when no thread could be had: this Service does not try the migration
  // again.
  std::call_once(deps_migration_once_, [this] {
    if (!tasks_.Go([this](const base::Context& ctx) { RunDepsMigration(ctx); }))
      logger::Warn("deps-migration: not run: no thread to run it");
  });
}

void Service::MaybeRunHealthSnapshot() {
  std::call_once(health_snapshot_once_, [this] {
    if (!tasks_.Go(
            [this](const base::Context& ctx) { RunHealthSnapshot(ctx); }))
      logger::Warn("health snapshot: not taken: no thread to take it");
  });
}

// Runs the staged scripts one after another and keeps its progress in the versions directory, so
// that a later run resumes where this one ended. For a script 05.sh, the file 05 marks it done and
// 05.retry_count holds its failures; .baseline names the version up to which scripts count as
// done. The staging directory goes only when no script failed or is blocked.
void Service::RunDepsMigration(const base::Context& ctx) {
  const config::Paths& paths = settings_.paths;
  if (auto s = WaitForInitDone(ctx); !s) {
    logger::Warn("deps-migration: init not ready, skipping", "err", s.error());
    return;
  }
  logger::Info("deps-migration: init done, checking for scripts");

  fs::path staging = paths.DepsStagingDir();
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) {
    // The ordinary case after a complete migration, which removes the directory, so it is no
    // warning.
    if (ec == std::errc::no_such_file_or_directory) {
      logger::Info("deps-migration: no migration scripts directory, skipping");
    } else {
      logger::Warn("deps-migration: cannot read scripts directory", "err",
                   ec.message());
    }
    return;
  }
  std::vector<std::string> scripts;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    // symlink_status does not follow links, so a symbolic link named like a script is kept.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory)
      continue;
    if (name.ends_with(".sh")) scripts.push_back(std::move(name));
  }
  // A directory lists its entries in no set order. Sorting runs the scripts in the byte order of
  // their names, the same order the baseline comparisons use.
  std::sort(scripts.begin(), scripts.end());
  if (scripts.empty()) {
    logger::Info("deps-migration: directory exists but no .sh scripts found");
    return;
  }
  logger::Info("deps-migration: starting", "count", scripts.size());

  // Only a warning, as a script may not need the network. If the wait ended because ctx was
  // cancelled, the first check in the loop below returns.
  if (auto s = WaitForNetwork(ctx); !s) {
    logger::Warn("deps-migration: network not ready, scripts may fail", "err",
                 s.error());
  }
  fs::path versions = paths.DepsVersionsDir();
  std::string baseline = ReadTrimmed(versions / ".baseline");
  fs::create_directories(versions, ec);
  if (ec) {
    logger::Warn("deps-migration: cannot create versions dir", "err",
                 ec.message());
  }

  auto marker = [&](const std::string& v) { return versions / v; };
  auto retry_file = [&](const std::string& v) {
    return versions / (v + ".retry_count");
  };
  auto touch_marker = [&](const std::string& v) {
    if (auto s = WriteFile(marker(v), ""); !s)
      logger::Warn("deps-migration: failed to write marker", "version", v,
                   "err", s.error());
  };
  // A missing or unreadable count is 0, because from_chars leaves n alone when it finds no number.
  // The first failure therefore writes 1.
  auto read_retries = [&](const std::string& v) {
    std::string t = ReadTrimmed(retry_file(v));
    int n = 0;
    std::from_chars(t.data(), t.data() + t.size(), n);
    return n;
  };
  auto add_retry = [&](const std::string& v) {
    if (auto s = WriteFile(retry_file(v), std::to_string(read_retries(v) + 1));
        !s)
      logger::Warn("deps-migration: failed to write retry_count", "version", v,
                   "err", s.error());
  };

  int succeeded = 0, skipped = 0, failed = 0;
  bool blocked = false;
  for (const std::string& name : scripts) {
    // Leaves the baseline and the staging directory as they are; scripts already finished have
    // their markers and are skipped next time.
    if (ctx.Done()) return;
    // Drops the ".sh": "05.sh" has 5 characters, and the first 2 give "05".
    std::string v = name.substr(0, name.size() - 3);
    struct stat st;
    if (::stat(marker(v).c_str(), &st) == 0) {
      ++skipped;
      continue;
    }
    // With baseline "03", an unmarked "02" or "03" is marked without being run, while "04" goes
    // on. An empty baseline covers nothing.
    if (!baseline.empty() && v <= baseline) {
      touch_marker(v);
      ++skipped;
      continue;
    }
    // Failures write 1, 2 and 3; the run after the third finds 3 and no longer tries the script.
    if (read_retries(v) >= kMaxRetries) {
      logger::Warn("deps-migration: skipping permanently failed script",
                   "version", v);
      // Such a script is counted as skipped, not failed, so this flag is what holds back the
      // baseline and the removal of the staging directory.
      blocked = true;
      ++skipped;
      continue;
    }
    fs::path script = staging / name;
    if (auto s = NormalizeScriptLineEndings(script); !s) {
      add_retry(v);
      logger::Error("deps-migration: failed to normalize script", "version", v,
                    "err", s.error());
      ++failed;
      continue;
    }
    if (auto s = RunMigrationScript(ctx, script, v); !s) {
      // Checked before add_retry, so that shutting down does not use up one of the script's
      // attempts.
      if (ctx.Done()) return;  // stopped, not failed
      add_retry(v);
      logger::Error("deps-migration: script failed", "version", v, "err",
                    s.error());
      ++failed;
      continue;
    }
    // Written only after exit status 0. If the process dies before this line, the script runs
    // again next time.
    touch_marker(v);
    logger::Info("deps-migration: script completed", "version", v);
    ++succeeded;
  }

  std::string current = ReadTrimmed(staging / "current");
  // The baseline only moves forward, and only when nothing is outstanding: past a failed script it
  // would make the next run mark that script as done. With baseline "03", a current of "05" is
  // written and "03" is not.
  if (!current.empty() && failed == 0 && !blocked &&
      (baseline.empty() || current > baseline)) {
    fs::create_directories(versions, ec);
    if (auto s = WriteFile(versions / ".baseline", current + "\n"); !s) {
      logger::Warn("deps-migration: failed to update baseline", "version",
                   current, "err", s.error());
    } else {
      logger::Info("deps-migration: baseline updated", "version", current);
    }
  }
  if (failed == 0 && !blocked) {
    fs::remove_all(staging, ec);
    if (ec) {
      logger::Warn("deps-migration: failed to cleanup staging dir", "err",
                   ec.message());
    }
  } else {
    logger::Warn("deps-migration: keeping staging dir for retry", "failed",
                 failed, "blocked", blocked);
  }
  logger::Info("deps-migration: finished", "succeeded", succeeded, "skipped",
               skipped, "failed", failed);
}

// Polls for the marker file until init_wait has passed. A sleep that fails ends the wait early
// with its own error.
base::Status Service::WaitForInitDone(const base::Context& ctx) {
  fs::path marker = settings_.paths.InitDoneMarker();
  auto deadline = base::Clock::now() + options_.timings.init_wait;
  while (base::Clock::now() < deadline) {
    struct stat st;
    if (::stat(marker.c_str(), &st) == 0) return base::Ok();
    TRY_STATUS(base::SleepFor(ctx, options_.timings.init_poll));
  }
  return base::Failf("timed out waiting for {} after {}", marker.string(),
                     base::FormatDuration(options_.timings.init_wait));
}

base::Status Service::WaitForNetwork(const base::Context& ctx) {
  const MigrationTimings& t = options_.timings;
  auto start = base::Clock::now();
  while (base::Clock::now() - start < t.network_wait) {
    // The nanosecond count gives each probe its own file, so a late answer from an earlier probe
    // is not taken for this one's.
    fs::path result =
        fs::path(TempDir()) /
        fmt::format("net-check-{}",
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
    auto child = proc::Start(proc::ChildSpec{
        .program = "/bin/bash",
        .argv = {"/bin/bash", "-c", kNetCheck, "net-check",
                 settings_.mirror_url, result.string()},
        .env = proc::Environ(),
    });
    bool ready = false;
    if (child) {
      auto deadline = base::Clock::now() + t.probe_wait;
      while (base::Clock::now() < deadline) {
        // The shell's end wakes the wait early.
        proc::WaitExit(*child, t.probe_poll);
        std::string status = ReadTrimmed(result);
        // The shell creates the file before echo writes to it, so an empty file means no answer
        // yet, not a failure.
        if (!status.empty()) {
          ready = status == "0";
          break;
        }
        if (ctx.Done()) break;
      }
    }
    std::error_code ec;
    fs::remove(result, ec);
    if (ready) return base::Ok();
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    TRY_STATUS(base::SleepFor(ctx, t.network_retry));
  }
  return base::Failf("network not ready after {}",
                     base::FormatDuration(t.network_wait));
}

// Removes every carriage return, which bash would take as part of a word. "a\r\nb\rc" becomes
// "a\nbc": a lone one vanishes and does not become a newline. A script without any is not
// rewritten.
base::Status NormalizeScriptLineEndings(const fs::path& script) {
  TRY(std::string text, base::ReadFile(script));
  std::string out = base::ReplaceAll(text, "\r\n", "\n");
  std::erase(out, '\r');
  if (out == text) return base::Ok();
  struct stat st;
  if (::stat(script.c_str(), &st) != 0)
    return base::Fail(base::PathError("stat", script, errno));
  base::Fd fd(::open(script.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", script, errno));
  if (::write(fd.get(), out.data(), out.size()) !=
      static_cast<ssize_t>(out.size()))
    return base::Fail(base::PathError("write", script, errno));
  ::fchmod(fd.get(), st.st_mode & 07777);
  return base::Ok();
}

// Runs one script under a shell that writes the script's exit status to a result file, since the
// daemon ignores SIGCHLD and cannot collect statuses. Success is a recorded "0"; another status, a
// shell that ends without recording one, the time limit and a cancelled ctx are errors.
base::Status Service::RunMigrationScript(const base::Context& ctx,
                                         const fs::path& script,
                                         const std::string& version) {
  const MigrationTimings& t = options_.timings;
  fs::path result = settings_.paths.DepsVersionsDir() / (version + ".result");
  std::error_code ec;
  // A status left by an interrupted run would be read as this one's.
  fs::remove(result, ec);

  TRY(auto out_pipe, Pipe());
  TRY(auto err_pipe, Pipe());
  std::vector<std::string> env = proc::Environ();
  // Keeps debconf from asking questions, which nobody could answer: standard input is the null
  // device.
  env.push_back("DEBIAN_FRONTEND=noninteractive");
  // Start returns after the child has made its own process group, so child->pid is also the
  // group's id, which the kill on timeout relies on.
  auto child = proc::Start(proc::ChildSpec{
      .program = "/bin/bash",
      .argv = {"/bin/bash", "-c", kRunScript, "deps-migration", script.string(),
               result.string()},
      .env = std::move(env),
      .new_process_group = true,
      .stdout_fd = out_pipe[1].get(),
      .stderr_fd = err_pipe[1].get(),
  });
  // While this process held a write end, the readers would never see the end of the pipe.
  out_pipe[1].Reset();
  err_pipe[1].Reset();
  if (!child)
    return base::Fail(base::WrapAs(
        child.error(), "failed to start script: " + child.error().message()));
  OutputReader out(std::move(out_pipe[0]), version);
  OutputReader err(std::move(err_pipe[0]), version);
  // Output that outlives the script (a daemon it started) is not waited for.
  auto finish = [&] {
    // Each reader has its own grace, so a daemon that holds both pipes delays the return by about
    // 4 seconds.
    out.Finish(2s);
    err.Finish(2s);
    fs::remove(result, ec);
  };

  auto deadline = base::Clock::now() + t.script_limit;
  while (base::Clock::now() < deadline && !ctx.Done()) {
    // The end is sampled before the file is read. The other way round, a shell that wrote its
    // status and ended in between would look as if it had recorded none.
    bool ended = proc::WaitExit(*child, t.script_poll);
    std::string status = ReadTrimmed(result);
    if (!status.empty()) {
      finish();
      if (status == "0") return base::Ok();
      // A script killed by a signal is reported by the shell as 128 plus the signal's number, so
      // SIGKILL gives 137.
      return base::Failf("script exited with code {}", status);
    }
    if (ended) {
      // The shell is gone without recording a status (killed from outside).
      finish();
      return base::Fail("script ended without recording its exit status");
    }
  }
  // The whole group, so that no descendant keeps the pipes open.
  ::kill(-child->pid, SIGKILL);
  finish();
  // A stop takes precedence over the timeout, even when both have happened.
  if (ctx.Done()) return std::unexpected(*ctx.Err());
  return base::Failf("script timed out after {}",
                     base::FormatDuration(t.script_limit));
}

// Waits snapshot_delay, then runs the snapshot script within snapshot_limit. No descriptors are
// given, so its output goes to the null device, and how it ends is not logged.
void Service::RunHealthSnapshot(const base::Context& ctx) {
  const MigrationTimings& t = options_.timings;
  if (!base::SleepFor(ctx, t.snapshot_delay)) return;
  fs::path script = settings_.paths.HealthSnapshotScript();
  auto child = proc::Start(proc::ChildSpec{
      .program = script.string(),
      .argv = {script.string()},
      .env = proc::Environ(),
  });
  if (!child) {
    logger::Warn("pemrose start failed", "err", child.error());
    return;
  }
  auto deadline = base::Clock::now() + t.snapshot_limit;
  // The short wait lets a cancelled ctx be noticed within about 100 ms, not only at the limit.
  while (!proc::WaitExit(*child, 100ms)) {
    if (ctx.Done() || base::Clock::now() >= deadline) {
      ::kill(child->pid, SIGKILL);
      return;
    }
  }
}

}  // namespace tamsen::service
