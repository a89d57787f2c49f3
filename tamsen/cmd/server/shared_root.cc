/*
 * Mounts a host folder tree in the guest, keeps a bindfs view over it alive, and relays 9P traffic
 * between a local socket and the host. The root comes first, by bind, virtiofs or 9P over vsock;
 * the view is then a bindfs process reading from that root, and the drive anchors are made from
 * the root's entries. For 9P, the daemon starts its own executable as a proxy and hands the other
 * end of a socket pair to mount(8), so the mount lives only as long as the proxy does. The mount
 * table, not an exit status, decides whether a 9P or bindfs mount worked. Teardown runs the other
 * way, view before root.
 */
#include "tamsen/cmd/server/shared_root.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/net/accept_shortage.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "base/thread.h"
#include "tamsen/internal/cgroup/cgroup.h"
#include "tamsen/internal/config/bind_mounts.h"
#include "tamsen/internal/logger/logger.h"
#include "tamsen/internal/proc/child.h"

namespace tamsen::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// CID 2 is the fixed vsock address by which a guest reaches its host.
constexpr uint32_t kHostCid = 2;
constexpr uint32_t k9pPort = 1564;
constexpr char kVirtiofsTag[] = "host-home";
constexpr char kP9Source[] = "p9root";
// The two descriptor numbers must match the fd3 slot that MountPlan9ViaVsock fills for the mount
// program; the kernel takes its 9P connection from there.
constexpr char kP9VsockOptions[] =
    "trans=fd,rfdno=3,wfdno=3,version=9p2000.L,msize=104857600";
// With this and the virtio variant the kernel opens the channel itself, so no proxy and no
// inherited descriptor are involved.
constexpr char kP9HypervOptions[] =
    "trans=hyperv,version=9p2000.L,msize=104857600";
constexpr char kP9VirtioOptions[] =
    "trans=virtio,version=9p2000.L,msize=104857600";
// MountBindfsRW repeats this value as text in its timeout error, so change both together. At one
// look each 100 ms it allows about 50 looks.
constexpr auto kBindfsWait = 5s;
constexpr auto kBindfsPoll = 100ms;
constexpr auto kWatchInterval = 5s;

// Reads errno at the moment of the call, so use it before anything else can overwrite the value.
std::string Errno() { return std::strerror(errno); }

// Lazily detaches `target` when it is mounted, logging either way.
void DetachLogged(const fs::path& target, const char* ok_msg,
                  const char* fail_msg, bool warn_ok) {
  // A target that is not mounted is passed over without a log line, which lets callers hand in
  // paths that may not exist.
  if (!config::IsMounted(target.string())) return;
  auto d = config::DetachMount(target);
  if (!d) {
    logger::Warn(fail_msg, "target", target, "err", d.error());
  } else if (warn_ok) {
    logger::Warn(ok_msg, "target", target);
  } else {
    logger::Info(ok_msg, "target", target);
  }
}

// Logs each line bindfs writes until it ends or `ctx` is done.
void logBindfsOutput(const base::Context& ctx, const base::Fd& fd) {
  // Holds the unfinished tail of a line between reads: after "ab\ncd" arrives, "ab" is logged and
  // "cd" waits for its newline.
  std::string pending;
  char buf[4096];
  auto emit = [](std::string_view line) {
    if (!line.empty()) logger::Warn("bindfs output", "line", line);
  };
  while (!ctx.Done()) {
    pollfd p{fd.get(), POLLIN, 0};
    // The one-second timeout bounds how long a cancelled context goes unnoticed while bindfs is
    // silent. An interrupted poll takes the same path.
    if (::poll(&p, 1, 1000) <= 0) continue;  // a look at ctx now and then
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the write ends are closed, which happens once bindfs is gone, because
    // StartBindfs drops the daemon's copy.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      emit(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // Text without a closing newline, such as a last message cut short by a crash, is still logged.
  emit(pending);
}

// Starts bindfs in the foreground with `args` after its own name. It
// outlives the daemon by design, so it must not hold the daemon's standard
// error (a reader of that stream would wait for the mount to go): it writes
// to a pipe of its own, whose lines the daemon logs while it runs. bindfs
// holds the read end too, so a write after the daemon has gone raises no
// SIGPIPE, and its end does not block, so a full pipe drops output instead
// of stopping the mount.
base::Result<proc::Child> StartBindfs(std::vector<std::string> args,
                                      base::TaskGroup& readers) {
  TRY(std::string bindfs, proc::LookPath("bindfs"));
  int ends[2];
  // Close-on-exec keeps both ends out of unrelated children; bindfs gets its copies only through
  // the spec's descriptor slots.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return base::Failf("bindfs output pipe: {}", std::strerror(errno));
  base::Fd read_end(ends[0]), write_end(ends[1]);
  ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
  proc::ChildSpec spec{.program = bindfs,
                       .stdout_fd = write_end.get(),
                       .stderr_fd = write_end.get(),
                       .fd3 = read_end.get()};
  spec.argv = {"bindfs"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = proc::Environ();
  TRY(proc::Child child, proc::Start(spec));
  write_end.Reset();  // the pipe ends when bindfs does
  // The reader task must own the descriptor beyond this function's return, and a shared pointer
  // makes the lambda copyable, which a move-only Fd would not allow.
  auto fd = std::make_shared<base::Fd>(std::move(read_end));
  // Losing the reader costs only the log lines. The mount still works, since bindfs has its own
  // read end and non-blocking writes.
  if (!readers.Go(
          [fd](const base::Context& ctx) { logBindfsOutput(ctx, *fd); }))
    logger::Warn("bindfs output not logged: no thread to read it");
  return child;
}

}  // namespace

// Makes the system call directly, so the C library's own signal code is not consulted. The zeroed
// struct means no flags and an empty mask. A failure is logged and the caller carries on.
void ResetSIGCHLD() {
  // The kernel's own sigaction layout: handler, flags, restorer, mask.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
  } act{};
  act.handler = reinterpret_cast<void*>(SIG_DFL);
  // The 8 is the size of the mask in bytes; the kernel rejects the call when it differs from its
  // own signal set size.
  if (::syscall(SYS_rt_sigaction, SIGCHLD, &act, nullptr, 8) != 0)
    logger::Warn("resetSIGCHLD failed", "errno", errno);
}

// The target must already exist. MS_REC brings along mounts below the source folder; a plain bind
// would show the bare directories beneath them.
base::Status SharedMounts::BindSharedFolder(const fs::path& target) {
  if (::mount(settings_.shared_root_bind.c_str(), target.c_str(), nullptr,
              MS_BIND | MS_REC, nullptr) != 0)
    return base::Failf("bind {} at {}: {}", settings_.shared_root_bind.string(),
                       target.string(), Errno());
  return base::Ok();
}

// The presence of the legacy root alone decides whether anything happens, so on a current layout
// this returns at once and leaves the shared root and its view untouched.
void SharedMounts::CleanupLegacyP9RootLayout() {
  const config::Paths& p = settings_.paths;
  if (!config::IsMounted(p.LegacyP9Root().string())) return;
  logger::Warn("detected legacy /mnt/.p9root layout, cleaning up", "p9root",
               p.LegacyP9Root(), "p9root-rw", p.LegacyP9RootRW());
  // Each writable view goes before the root it is paired with. The current paths are detached too,
  // so that MountVirtiofsRoot finds them free and mounts afresh.
  for (const fs::path& t : {p.SharedRootRW(), p.SharedRoot(),
                            p.LegacyP9RootRW(), p.LegacyP9Root()}) {
    DetachLogged(t, "detached legacy mount", "detach legacy mount failed",
                 false);
  }
  std::error_code ec;
  // Removes only an empty directory. If a detach failed, the path is still a mount point, the
  // removal fails as well, and the ignored error leaves it in place.
  fs::remove(p.LegacyP9RootRW(), ec);
  fs::remove(p.LegacyP9Root(), ec);
}

// Tries one source after another and reports whether the root is usable. A false return lets the
// caller go on without a share, while a mount point that cannot be created is fatal.
bool SharedMounts::MountVirtiofsRoot() {
  CleanupLegacyP9RootLayout();
  fs::path target = settings_.paths.SharedRoot();
  // Checked after the legacy cleanup, which may just have detached this very path. Without the
  // check, a second start would stack another mount on top.
  if (config::IsMounted(target.string())) {
    logger::Info("shared root already mounted, skipping", "target", target);
    return true;
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec)
    logger::Fatal("failed to create shared-root mountpoint", "target", target,
                  "err", ec.message());
  // A configured folder is the only source tried: if its bind fails, there is no fallback to
  // virtiofs or 9P.
  if (!settings_.shared_root_bind.empty()) {
    if (auto s = BindSharedFolder(target); !s) {
      logger::Warn(
          "no virtiofs/9p device available, running without shared "
          "directory",
          "target", target, "err", s.error());
      return false;
    }
    logger::Info("mounted shared root (bind)", "source",
                 settings_.shared_root_bind, "target", target);
    return true;
  }
  if (::mount(kVirtiofsTag, target.c_str(), "virtiofs", 0, nullptr) == 0) {
    logger::Info("mounted virtiofs (single-share)", "tag", kVirtiofsTag,
                 "target", target);
    return true;
  }
  // Only the vsock route is retried, each time with a new proxy. Six tries have five pauses of 2 s
  // between them, so 10 s are spent sleeping at most, plus the time of the attempts themselves.
  constexpr int kTries = 6;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    if (MountPlan9ViaVsock(kP9Source, target)) {
      logger::Info("mounted 9p virtual root (vsock)", "tag", kP9Source,
                   "target", target, "attempt", attempt);
      return true;
    }
    if (attempt < kTries) {
      logger::Warn("9p vsock mount attempt failed, retrying", "attempt",
                   attempt, "max", kTries, "tag", kP9Source, "target", target);
      std::this_thread::sleep_for(2s);
    }
  }
  logger::Warn(
      "no virtiofs/9p device available, running without shared directory",
      "target", target);
  return false;
}

// Builds the chain kernel, socket pair, proxy, host. The steps are ordered: start the proxy, wait
// for its ready byte, run mount with the other end of the pair, then look in the mount table. Each
// failure returns false with a debug line, leaving it to the caller to retry or give up.
bool SharedMounts::MountPlan9ViaVsock(const std::string& source,
                                      const fs::path& target) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    logger::Debug("socketpair failed", "err", Errno());
    return false;
  }
  base::Fd parent(pair[0]), child_end(pair[1]);
  auto self = proc::SelfExe();
  if (!self) {
    logger::Debug("tamsen executable path not found", "err", self.error());
    return false;
  }
  // The proxy has to keep running after this call, because the mount's traffic flows through it;
  // hence a session of its own.
  proc::ChildSpec spec{.program = *self,
                       .argv = {*self, "--vsock-proxy"},
                       .env = proc::Environ(),
                       .stderr_fd = STDERR_FILENO,
                       .fd3 = child_end.get(),
                       .new_session = true};
  auto proxy = proc::Start(spec);
  // With the daemon's copy closed, a proxy that dies early shows up below as end of stream instead
  // of using up the whole wait.
  child_end.Reset();
  if (!proxy) {
    logger::Debug("start vsock-proxy failed", "err", proxy.error());
    return false;
  }
  logger::Info("vsock-proxy process started", "pid", proxy->pid);
  // A process left in the daemon's cgroup can be killed along with it when the service restarts,
  // which would cut the mount off. Failing to move it is no reason to give up the mount now.
  if (auto moved = cgroup::Tree(settings_.cgroup_root).MoveToRoot(proxy->pid);
      !moved)
    logger::Warn(
        "failed to move vsock-proxy to root cgroup (mount may not survive "
        "restart)",
        "pid", proxy->pid, "err", moved.error());
  pollfd pfd{parent.get(), POLLIN, 0};
  char ready;
  // A hang-up also makes poll return 1, so the read must deliver a byte to count as ready. Reading
  // exactly one byte matters: the same socket carries 9P afterwards, and a leftover byte would
  // corrupt the stream.
  if (::poll(&pfd, 1, 5000) != 1 || ::read(parent.get(), &ready, 1) != 1) {
    logger::Debug("vsock-proxy did not become ready");
    return false;
  }
  auto mount_bin = proc::LookPath("mount");
  if (!mount_bin) {
    logger::Debug("start mount 9p via vsock failed", "err", mount_bin.error());
    return false;
  }
  proc::ChildSpec m{.program = *mount_bin,
                    .argv = {"mount", "-t", "9p", "-o", kP9VsockOptions, source,
                             target.string()},
                    .env = proc::Environ(),
                    .stderr_fd = STDERR_FILENO,
                    .fd3 = parent.get()};
  auto mounted = proc::Start(m);
  if (!mounted) {
    logger::Debug("start mount 9p via vsock failed", "err", mounted.error());
    return false;
  }
  bool ended = proc::WaitExit(*mounted, 60s);
  // On success the kernel's mount keeps its own reference to this end. With the daemon's copy
  // gone, an unmount lets the proxy read end of stream and exit; a held copy would keep it
  // running.
  parent.Reset();
  if (config::IsMounted(target.string())) {
    logger::Info("9p mount via vsock succeeded", "proxy_pid", proxy->pid);
    return true;
  }
  logger::Debug("mount 9p via vsock failed", "waitErr",
                ended ? "exited" : "timed out");
  return false;
}

// Safe to repeat: a healthy view is kept, a dead one is detached, and a new bindfs is started and
// polled until its mount answers. The watchdog relies on this to use the same method for
// remounting.
base::Status SharedMounts::MountBindfsRW() {
  fs::path root = settings_.paths.SharedRoot();
  fs::path view = settings_.paths.SharedRootRW();
  base::Error why;
  if (CheckView(view, &why) == ViewCheck::kHealthy) {
    logger::Info("bindfs rw already mounted", "target", view);
    return base::Ok();
  }
  // When a bindfs process dies, its mount point stays in the table and fails every open. It has to
  // go before the directory is created and mounted on again.
  if (config::IsMounted(view.string())) {
    if (auto d = config::DetachMount(view); !d)
      logger::Warn("detach stale bindfs mount failed", "target", view, "err",
                   d.error());
  }
  std::error_code ec;
  fs::create_directories(view, ec);
  if (ec)
    return base::Failf("create bindfs mountpoint {}: {}", view.string(),
                       ec.message());
  // Running in the foreground makes the child's pid that of the serving process, so the kill after
  // a timeout reaches the right one. "nonempty" allows mounting over a folder that has entries.
  auto bindfs = StartBindfs(
      {"-f", "--delete-deny", "-o", "nonempty", root.string(), view.string()},
      bindfs_output_);
  if (!bindfs)
    return std::unexpected(base::Wrap(bindfs.error(), "start bindfs"));
  auto deadline = std::chrono::steady_clock::now() + kBindfsWait;
  // Starting the process does not mean that the mount exists yet; it appears some time later, so
  // its health is polled.
  while (std::chrono::steady_clock::now() < deadline) {
    if (CheckView(view, &why) == ViewCheck::kHealthy) {
      logger::Info("mounted bindfs rw", "source", root, "target", view);
      return base::Ok();
    }
    std::this_thread::sleep_for(kBindfsPoll);
  }
  ::kill(bindfs->pid, SIGKILL);
  return base::Fail("bindfs mount did not appear within 5 seconds");
}

// Sets `why` only for kUnknown; for the other results it keeps whatever it held.
ViewCheck CheckView(const fs::path& view, base::Error* why) {
  auto mounted = config::Mounted(view.string());
  if (!mounted) {
    *why = mounted.error();
    return ViewCheck::kUnknown;
  }
  if (!*mounted) return ViewCheck::kUnhealthy;
  // The mount table still lists a view whose bindfs has died, so only an actual open tells a live
  // mount from a dead one.
  int fd = ::open(view.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return ViewCheck::kHealthy;
  }
  // Running short of descriptors says nothing about the view. Treating it as unhealthy would tear
  // down a working mount that programs are using.
  if (!base::net::AcceptShortage::Is(errno)) return ViewCheck::kUnhealthy;
  *why = base::PathError("open", view, errno);
  return ViewCheck::kUnknown;
}

// Runs until the context ends, and sleeps first, so the first look comes one interval after the
// start. A failed remount is only logged; the next round sees the view still unhealthy and tries
// again.
void SharedMounts::WatchBindfsRW(const base::Context& ctx) {
  fs::path view = settings_.paths.SharedRootRW();
  bool told = false;  // of looks that could not be taken, once an episode
  while (base::SleepFor(ctx, kWatchInterval)) {
    base::Error why;
    ViewCheck check = CheckView(view, &why);
    if (check == ViewCheck::kUnknown) {
      if (!told) {
        logger::Warn("bindfs rw mount check could not run, trying again later",
                     "target", view, "err", why);
      }
      told = true;
      continue;
    }
    // Any look that gave an answer ends the episode, so a later shortage is logged anew.
    told = false;
    if (check == ViewCheck::kHealthy) continue;
    logger::Warn("bindfs rw mount unhealthy, remounting", "target", view);
    if (auto s = MountBindfsRW(); !s) {
      logger::Error("bindfs rw remount failed", "err", s.error());
    } else {
      logger::Info("bindfs rw remounted successfully", "target", view);
    }
  }
}

// The target must exist. `tag` names the virtiofs share only; the 9P attempts use the fixed source
// name. Unlike MountVirtiofsRoot, this makes a single vsock attempt and then tries the kernel's
// Hyper-V and virtio transports.
base::Status SharedMounts::MountSharedVolume(const std::string& tag,
                                             const fs::path& target) {
  if (!settings_.shared_root_bind.empty()) {
    if (BindSharedFolder(target)) return base::Ok();
  } else {
    if (::mount(tag.c_str(), target.c_str(), "virtiofs", 0, nullptr) == 0)
      return base::Ok();
    if (MountPlan9ViaVsock(kP9Source, target)) return base::Ok();
    for (const char* opts : {kP9HypervOptions, kP9VirtioOptions}) {
      if (::mount(kP9Source, target.c_str(), "9p", 0, opts) == 0)
        return base::Ok();
    }
  }
  return base::Failf("failed to mount {} at {}: no virtiofs or 9p support",
                     base::QuoteText(tag), target.string());
}

// The view goes first because it is served from the root. A failed detach does not stop the other
// one.
void SharedMounts::UnmountInherited() {
  for (const fs::path& t :
       {settings_.paths.SharedRootRW(), settings_.paths.SharedRoot()}) {
    if (!config::IsMounted(t.string())) continue;
    if (auto d = config::DetachMount(t); !d) {
      logger::Warn("unmount failed", "target", t, "err", d.error());
    } else {
      logger::Info("unmounted", "target", t);
    }
  }
}

// Finds the root's line in mountinfo and compares its file system type. An unreadable table counts
// as not 9P.
bool SharedMounts::SharedRootIs9p() {
  std::istringstream in(base::ReadFile("/proc/self/mountinfo").value_or(""));
  std::string line;
  std::string root = settings_.paths.SharedRoot().string();
  while (std::getline(in, line)) {
    auto f = base::Fields(line);
    if (f.size() < 9 || f[4] != root) continue;
    // Optional fields of varying number start at index 6 and end with "-"; the type follows. In
    // "36 25 0:30 / /mnt/x rw shared:1 - 9p src rw" the dash is at 7 and "9p" at 8.
    for (size_t i = 6; i + 1 < f.size(); ++i) {
      if (f[i] == "-") return f[i + 1] == "9p";
    }
  }
  return false;
}

// Needs the shared root mounted beforehand, since its entries decide which anchors are made.
// Errors in reading the root or building an anchor are fatal, whereas an empty root and odd names
// are only logged.
void SharedMounts::SetupDriveAnchors() {
  if (!SharedRootIs9p()) return;
  fs::path root = settings_.paths.SharedRoot();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec)
    logger::Fatal("setup-drive-anchors: read shared root failed", "target",
                  root, "err", ec.message());
  if (it == fs::directory_iterator()) {
    logger::Warn(
        "setup-drive-anchors: shared root is empty, skipping tmpfs overlay",
        "target", root);
    return;
  }
  for (const fs::directory_entry& e : it) {
    if (!e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    // Accepts exactly one lowercase letter: a folder "c" gives the anchor "/c", while "C" and "cd"
    // are skipped.
    if (name.size() != 1 || name[0] < 'a' || name[0] > 'z') {
      logger::Warn("setup-drive-anchors: skipping non-drive entry", "name",
                   name);
      continue;
    }
    fs::path anchor = settings_.paths.Under("/" + name);
    if (!fs::exists(anchor, ec)) {
      // A path that is merely absent leaves `ec` clear; it is set only when the lookup itself
      // failed.
      if (ec)
        logger::Fatal("setup-drive-anchors: stat anchor failed", "anchor",
                      anchor, "err", ec.message());
      fs::create_directories(anchor, ec);
      if (ec)
        logger::Fatal("setup-drive-anchors: mkdir anchor failed", "anchor",
                      anchor, "err", ec.message());
    }
    // The inode limit caps how many files and folders an anchor can hold, so stray writes there
    // cannot use up memory with endless entries.
    if (::mount("tmpfs", anchor.c_str(), "tmpfs", 0,
                "mode=0755,nr_inodes=1k") != 0)
      logger::Fatal("setup-drive-anchors: tmpfs mount failed", "anchor", anchor,
                    "err", Errno());
    logger::Info("setup-drive-anchors: tmpfs overlay mounted", "anchor",
                 anchor);
  }
}

// Expects the socket on descriptor 3 and takes ownership of it. The host is dialled before the
// ready byte is sent, so the daemon never starts a mount over a link that does not exist.
int VsockProxyMain(const config::Settings& settings) {
  if (::fcntl(3, F_GETFD) < 0) logger::Fatal("vsock-proxy: fd 3 not available");
  base::Fd local(3);
  auto conn = base::net::DialVsockPort(base::Context::Background(),
                                       settings.vsock, kHostCid, k9pPort, 10s);
  if (!conn) {
    logger::Error("vsock-proxy: dial failed", "port", k9pPort, "err",
                  conn.error());
    return 1;
  }
  const char ready = 0;
  if (::write(local.get(), &ready, 1) != 1) {
    logger::Error("vsock-proxy: ready signal failed", "err", Errno());
    return 1;
  }
  logger::Info("vsock-proxy: connected, entering proxy loop", "port", k9pPort);
  // Each direction ends at its reader's end of stream and passes that on as
  // a half-close, so the other side ends too.
  auto copy = [](int from, int to) {
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A write may take only part of the buffer: with 65536 bytes read and 40000 written, the
      // next round sends the remaining 25536. Dropping the rest would break the 9P framing.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  };
  int host = conn->get();
  auto back = base::StartThread([&] { copy(host, local.get()); });
  if (!back) {
    logger::Error("vsock-proxy: connection dropped", "err", back.error());
    return 1;
  }
  // This thread carries requests to the host while the other carries replies. Both use the two
  // descriptors, so the join has to come before they are closed.
  copy(local.get(), host);
  back->join();
  conn->Reset();
  local.Reset();
  logger::Info("vsock-proxy: exiting");
  return 0;
}

}  // namespace tamsen::cmd
