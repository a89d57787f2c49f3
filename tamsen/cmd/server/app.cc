#include "tamsen/cmd/server/app.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/flags.h"
#include "base/net/socket.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/thread.h"
#include "tamsen/cmd/server/namespace.h"
#include "tamsen/cmd/server/shared_root.h"
#include "tamsen/internal/cgroup/cgroup.h"
#include "tamsen/internal/config/settings.h"
#include "tamsen/internal/dnsfwd/forwarder.h"
#include "tamsen/internal/jsonrpc/server.h"
#include "tamsen/internal/logger/logger.h"
#include "tamsen/internal/proc/child.h"
#include "tamsen/internal/service/service.h"

extern char** environ;

namespace tamsen::cmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kSessionMaxAge = std::chrono::hours(720);
constexpr auto kSweepInterval = std::chrono::hours(12);

// SIGINT and SIGTERM are taken by a waiter thread: blocked here, before any
// thread exists, so that every thread inherits the mask.
int DaemonMain(const std::vector<std::string>& args) {
  // 1. Flags.
  uint64_t port = 1024;
  base::FlagSet flags("tamsen");
  flags.Uint("port", &port, 1024, "vsock port to listen on");
  auto parsed = flags.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    std::fputs(flags.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.Usage().c_str());
    return 2;
  }
  if (port > UINT32_MAX) {
    std::fprintf(
        stderr, "invalid value \"%llu\" for flag -port: value out of range\n%s",
        static_cast<unsigned long long>(port), flags.Usage().c_str());
    return 2;
  }
  auto settings = config::FromEnv();
  if (!settings) logger::Fatal("invalid settings", "err", settings.error());

  // 2. The kernel reaps every child from here on; children that must wait
  // for their own descendants get default dispositions when started.
  ::signal(SIGCHLD, SIG_IGN);
  sigset_t shutdown_signals = base::BlockShutdownSignals();

  // 3. The cgroup tree.
  cgroup::Tree tree(settings->cgroup_root);
  if (auto s = tree.Setup(); !s) {
    logger::Warn("cgroup setup failed, running without cgroup support", "err",
                 s.error());
  }

  // 4, 5. The shared root and its delete-denying view.
  SharedMounts shared(*settings);
  if (!shared.MountVirtiofsRoot())
    logger::Fatal("shared directory mount failed, exiting for systemd restart",
                  "target", settings->paths.SharedRoot());
  if (auto s = shared.MountBindfsRW(); !s)
    logger::Fatal("failed to mount bindfs rw", "err", s.error());

  // 6, 7. Listen.
  uint32_t cid = 0;
  if (!settings->vsock.tcp) {
    auto local = base::net::LocalVsockCid();
    if (!local)
      logger::Fatal("failed to listen on vsock port", "port", port, "err",
                    local.error());
    cid = *local;
  }
  auto listener = base::net::ListenVsockPort(settings->vsock, cid,
                                             static_cast<uint32_t>(port));
  if (!listener)
    logger::Fatal("failed to listen on vsock port", "port", port, "err",
                  listener.error());
  logger::Info("Tamsen JSON-RPC server listening", "port", port);

  // 8. Server and service.
  jsonrpc::Server server;
  auto svc = service::NewService(*settings);
  svc->RegisterHandlers(server);

  // 9. The lifetime context.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());

  // 10. The view's watchdog.
  auto watchdog =
      base::StartThread([&shared, ctx] { shared.WatchBindfsRW(ctx); });
  if (!watchdog)
    logger::Warn("bindfs watchdog not started", "err", watchdog.error());

  // 11. The DNS forwarder; the daemon runs on without it when it cannot
  // start.
  dnsfwd::Options dns_options{.listen = settings->dns_listen,
                              .vsock = settings->vsock};
  if (!settings->dns_fallbacks.empty())
    dns_options.fallbacks = settings->dns_fallbacks;
  auto forwarder = std::make_unique<dnsfwd::Forwarder>(std::move(dns_options));
  if (auto s = forwarder->Start(ctx); !s) {
    logger::Warn("dnsfwd start failed; continuing without host DNS forwarding",
                 "err", s.error());
    forwarder.reset();
  }

  // 12. The session sweeper: a pass now, then every 12 hours.
  auto sweeper = base::StartThread([&svc, ctx] {
    do {
      svc->sessions().GcStale(kSessionMaxAge);
    } while (base::SleepFor(ctx, kSweepInterval));
  });
  if (!sweeper)
    logger::Warn("session sweeper not started", "err", sweeper.error());

  // 13. The signal waiter: the first SIGINT or SIGTERM shuts down; later
  // ones stay blocked and pending.
  base::net::Listener* l = listener->get();
  dnsfwd::Forwarder* fwd = forwarder.get();
  auto waiter = base::StartThread([shutdown_signals, cancel, l, fwd] {
    auto sig = base::WaitSignal(shutdown_signals);
    if (!sig) return;
    logger::Info("received signal, shutting down", "signal",
                 logger::Signal{*sig});
    cancel();
    if (fwd != nullptr) fwd->Stop();
    l->Close();
  });
  // Without it the blocked signals would never end the daemon.
  if (!waiter)
    logger::Fatal("signal waiter not started", "err", waiter.error());

  // 14. Serve until accepting fails.
  base::Error err = server.Serve(**listener);
  logger::Info("server stopped", "err", err);
  logger::Info("Tamsen server stopped");
  cancel();
  (*listener)->Close();
  // Shutdown waits for nothing: open connections, session programs, the
  // migration and the snapshot are left as they are and end with the
  // process. Every record has been written already.
  std::_Exit(0);
}

}  // namespace

int Main(int argc, char** argv) {
  logger::InitFromEnv();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    const std::string& mode = args[0];
    if (mode == "--mount-init" || mode == "--ns-bind-mount" ||
        mode == "--vsock-proxy") {
      auto settings = config::FromEnv();
      if (!settings) logger::Fatal("invalid settings", "err", settings.error());
      SharedMounts shared(*settings);
      if (mode == "--mount-init") MountInitMain(args, shared);
      if (mode == "--ns-bind-mount") return NsBindMountMain(args, shared);
      return VsockProxyMain(*settings);
    }
  }
  return DaemonMain(args);
}

}  // namespace tamsen::cmd
