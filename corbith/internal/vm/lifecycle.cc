// Starting a VM (compute system, network, services, guest daemon link and
// init wait) and taking it down again: stop, destroy and reset.
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/json/json.h"
#include "base/net/socket.h"
#include "base/thread.h"
#include "corbith/internal/hcs/network.h"
#include "corbith/internal/hostrelay/host_relay.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/guest_services.h"
#include "corbith/internal/vm/host.h"
#include "corbith/internal/vm/log.h"
#include "corbith/internal/vm/manager.h"

namespace corbith::internal::vm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kBaseCmdline[] =
    "console=tty0 console=ttyS0,115200n8 earlyprintk=ttyS0,115200 "
    "root=LABEL=cloudimg-rootfs rw ipv6.disable=1";
constexpr char kDaemonServiceID[] = "00000400-facb-11e6-bd58-64006a7986d3";
constexpr uint32_t kDaemonPort = 1024;
constexpr char kDefaultVM[] = "kestov-vm";

std::string Netmask(int prefix) {
  uint32_t mask = prefix <= 0    ? 0
                  : prefix >= 32 ? 0xffffffffu
                                 : ~((1u << (32 - prefix)) - 1);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 255,
                     (mask >> 8) & 255, mask & 255);
}

base::Error StateCorrupt(std::string_view detail) {
  return types::NewVMStateCorruptError(detail);
}

// A failure for want of a thread or descriptors, which passes once others
// let go.
bool passing(const base::Error& err) {
  return err.Is(base::kNoThread) || err.Is(base::net::kResourceShortage);
}

}  // namespace

base::Status VMServices::BuildRegistry(vmInstance&,
                                       const std::vector<hcs::Plan9Share>&) {
  return base::Ok();
}
base::Status VMServices::StartSerialLogger(vmInstance&) { return base::Ok(); }
base::Status VMServices::Start9PServer(vmInstance&) { return base::Ok(); }
base::Status VMServices::StartDNSProxy(vmInstance&) { return base::Ok(); }
namespace {

class vmHostRelay final : public HostRelay {
 public:
  explicit vmHostRelay(std::shared_ptr<hostrelay::VMHostRelay> r)
      : relay_(std::move(r)) {}
  void Stop() override { relay_->Stop(); }
  void UpdateAllowedPortRange(uint16_t min, uint16_t max) override {
    relay_->UpdateAllowedPortRange(min, max);
  }

 private:
  std::shared_ptr<hostrelay::VMHostRelay> relay_;
};

}  // namespace

base::Result<std::shared_ptr<HostRelay>> VMServices::StartHostRelay(
    vmInstance&, const std::string& runtime_id,
    const types::VMPortRange& range) {
  auto relay = hostrelay::VMHostRelay::New(runtime_id, range);
  TRY_STATUS(relay->Start());
  return std::make_shared<vmHostRelay>(std::move(relay));
}
types::SSHDebugConfig VMServices::GetSSHDebugConfig() {
  return sshDebugConfigFrom(std::getenv("VM_SSH_DEBUG"),
                            std::getenv("VM_SSH_PORT"));
}
base::Result<int> VMServices::StartSSHProxy(const std::string&,
                                            const types::SSHDebugConfig&) {
  return base::Fail("SSH bridge is not built yet");
}
void VMServices::StopSerialLogger(vmInstance&) {}
void VMServices::StopSSHProxy(const std::string&) {}
void VMServices::Stop9PServer(vmInstance&) {}
void VMServices::StopDNSProxy(vmInstance&) {}

bool VirtualMachineManager::listed(const std::shared_ptr<vmInstance>& inst) {
  std::shared_lock lock(mu_);
  auto it = instances_.find(inst->ID);
  return it != instances_.end() && it->second == inst;
}

void VirtualMachineManager::SetServices(std::shared_ptr<VMServices> services) {
  services_ = std::move(services);
}

vmsocket::DialFunc VirtualMachineManager::daemonDialer(base::Context daemon_ctx,
                                                       std::string runtime_id) {
  auto attempt = timings_.dialAttempt;
  return [daemon_ctx, runtime_id,
          attempt](const base::Context& ctx) -> base::Result<base::Fd> {
    if (daemon_ctx.Done()) return base::Fail(*daemon_ctx.Err());
    // One attempt ends with the caller's context or the VM's daemon
    // context, whichever ends first, and after `attempt` at most.
    auto [dial_ctx, cancel] = base::Context::WithCancel(ctx);
    auto handle = daemon_ctx.OnDone(cancel);
    base::ScopedCancel end_dial(std::move(cancel));
    TRY(auto map, base::net::VsockMapFromEnv());
    // The runtime id names the VM on the platform's sockets; the loopback
    // map ignores it, and a real guest is reached as the first guest CID.
    (void)runtime_id;
    auto fd = base::net::DialVsockPort(dial_ctx, map, 3, kDaemonPort, attempt);
    end_dial.Cancel();
    if (fd) return fd;
    if (daemon_ctx.Done()) return base::Fail(*daemon_ctx.Err());
    if (fd.error().Is(base::kDeadlineExceeded) && !ctx.Done()) {
      return base::Fail(fmt::format("daemon probe timeout ({})",
                                    base::FormatDuration(attempt)));
    }
    return fd;
  };
}

// One start of a VM, as its steps in order. `held_` is what the start has
// made so far; a step that fails calls fail(), which takes that down, newest
// first, and leaves the VM in "error" (a stop and a new start then find it
// as after a stop). A refusal before anything is made leaves the state the
// VM had.
class VirtualMachineManager::vmStart {
 public:
  vmStart(VirtualMachineManager& m, std::shared_ptr<vmInstance> inst,
          VMState entry, base::Context daemon_ctx)
      : m_(m),
        svc_(*m.services_),
        inst_(std::move(inst)),
        vm_id_(inst_->ID),
        entry_(std::move(entry)),
        daemon_ctx_(std::move(daemon_ctx)),
        serial_pipe_(fmt::format("\\\\.\\pipe\\{}-serial", vm_id_)),
        builder_(hcs::NewConfigBuilder(vm_id_)) {}

  base::Status Run() {
    TRY_STATUS(checkHost());
    describeVM();
    attachNetwork();
    TRY_STATUS(createComputeSystem());
    TRY_STATUS(runComputeSystem());
    TRY_STATUS(record());
    for (auto start :
         {&VMServices::StartSerialLogger, &VMServices::Start9PServer,
          &VMServices::StartDNSProxy}) {
      TRY_STATUS(startService([&] { return (svc_.*start)(*inst_); }));
    }
    TRY(auto client, makeDaemonClient());
    types::SSHDebugConfig ssh = svc_.GetSSHDebugConfig();
    if (ssh.Enabled) return runInSetupMode(std::move(client), ssh);
    TRY_STATUS(connectDaemon(client));
    TRY_STATUS(startHostRelay());
    return running();
  }

 private:
  // What this start has made, each with those before it (the endpoint only
  // where a network allowed one).
  enum class Held {
    kNothing,
    kEndpoint,  // the HCN endpoint `endpoint_id_`
    kSystem,    // the compute system `handle_`, open
    kCallback,  // and its notification channel `notif_`, registered
    kRecorded,  // all of it recorded in the instance, and what
                // follows (services, daemon link, relay) too
  };

  // Takes down what this start holds and leaves the VM in "error".
  std::unexpected<base::Error> fail(base::Error err) {
    undo();
    m_.setVMState(*inst_, types::kVMStateError);
    return base::Fail(std::move(err));
  }

  // For an instance that left the table meanwhile (a destroy or reset):
  // what this start made goes, and nobody is left to set a state.
  std::unexpected<base::Error> abandon() {
    if (held_ >= Held::kSystem && held_ < Held::kRecorded)
      hcs::TerminateComputeSystem(handle_);
    undo();
    return base::Fail(types::NewVMNotFoundError(vm_id_));
  }

  void undo() {
    switch (held_) {
      case Held::kRecorded: {
        // Whatever the instance holds now: teardown ends the services,
        // the daemon link and the relay as well.
        hcs::HcsSystem h;
        std::shared_ptr<hcs::NotificationChannel> n;
        std::string ep;
        {
          std::lock_guard lock(inst_->mu);
          h = std::exchange(inst_->hcsHandle, 0);
          n = std::exchange(inst_->notifCh, nullptr);
          ep = std::exchange(inst_->endpointID, "");
        }
        (void)m_.teardown(*inst_, h, n, ep, true);
        break;
      }
      case Held::kCallback:
        notif_->Unregister();
        [[fallthrough]];
      case Held::kSystem:
        hcs::CloseComputeSystem(handle_);
        [[fallthrough]];
      case Held::kEndpoint:
        // Left behind, it would refuse the next start's endpoint of this
        // id.
        if (!endpoint_id_.empty()) (void)hcs::DeleteEndpoint(endpoint_id_);
        break;
      case Held::kNothing:
        break;
    }
    held_ = Held::kNothing;
  }

  // Holds nothing yet: a refusal leaves the VM as it was.
  base::Status checkHost() {
    if (auto st = hcs::RequireAdmin(); !st) {
      m_.setVMState(*inst_, entry_);
      return base::Fail(types::NewInternalError(
          fmt::format("VM start requires admin: {}", st.error().message())));
    }
    if (m_.ensureHCSReady_) {
      if (auto st = m_.ensureHCSReady_(); !st) {
        m_.setVMState(*inst_, entry_);
        return st;
      }
    }
    return base::Ok();
  }

  // The VM's hardware and disks; makes nothing.
  void describeVM() {
    std::string disk;
    {
      std::lock_guard lock(inst_->mu);
      disk = inst_->DiskImagePath;
      seed_ = inst_->SeedISOPath;
      kernel_ = inst_->KernelPath;
      initrd_ = inst_->InitrdPath;
    }
    builder_.WithCPU(inst_->Config.CPUCount)
        .WithMemory(static_cast<int64_t>(inst_->Config.MemorySize / 1048576))
        .WithDiskImage(disk)
        .WithHvSocket()
        .WithSerialConsole(serial_pipe_);
    for (const auto& d : enumerateFixedDrives()) {
      builder_.WithVirtiofsShare(d.Tag, d.Path, false);
    }
    if (!seed_.empty()) builder_.WithSeedISO(seed_);
    if (!kernel_.empty()) {
      builder_.WithLinuxKernelDirect(kernel_, initrd_, kBaseCmdline);
    } else {
      builder_.WithUefiDiskBoot();
    }
  }

  // Makes the HCN endpoint (held: kEndpoint) where a network allows; no
  // failure here fails the start, which then runs without one.
  void attachNetwork() {
    auto net = hcs::EnsureKestovNetwork();
    if (!net) {
      kLog.Warn(
          "[StartVM] EnsureKestovNetwork failed, falling back to Default "
          "Switch: {}",
          net.error().message());
      net = hcs::FindDefaultNetwork();
      if (!net) {
        kLog.Warn(
            "[StartVM] FindDefaultNetwork failed (VM will start without HCN "
            "endpoint): {}",
            net.error().message());
        return;
      }
    }
    std::string id = fmt::format("00000000-0000-0000-0000-{:012x}",
                                 static_cast<uint64_t>(::getpid()));
    kLog.Info("[StartVM] Creating HCN endpoint: {} on network {}", id, net->ID);
    auto ep = hcs::CreateEndpoint(net->ID, id, vm_id_ + "-ep");
    if (!ep) {
      kLog.Warn(
          "[StartVM] CreateEndpoint failed on network {} (VM will start "
          "without HCN endpoint): {}",
          net->ID, ep.error().message());
      return;
    }
    kLog.Info("[StartVM] HCN endpoint created OK (MAC={})",
              ep->first.MacAddress);
    if (ep->second) hcs::CloseEndpoint(ep->second);
    endpoint_id_ = id;
    held_ = Held::kEndpoint;
    builder_.WithNetworkAdapter(id, ep->first.MacAddress);
    if (kernel_.empty()) return;
    std::string cmdline = kBaseCmdline;
    if (!net->Subnet.empty() && !net->Gateway.empty()) {
      auto ip = hcs::IPFromEndpointID(id, net->Subnet);
      if (ip) {
        cmdline += fmt::format(" ip={}::{}:{}::eth0:off", ip->first,
                               net->Gateway, Netmask(ip->second));
        kLog.Info(
            "[StartVM] Static IP injected via kernel cmdline: {}/{} "
            "gw={}",
            ip->first, ip->second, net->Gateway);
      } else {
        kLog.Warn("[StartVM] IPFromEndpointID failed (subnet={}): {}",
                  net->Subnet, ip.error().message());
        cmdline += " ip=dhcp";
        kLog.Info(
            "[StartVM] Falling back to ip=dhcp due to IP derivation "
            "failure");
      }
    } else {
      cmdline += " ip=dhcp";
      kLog.Info(
          "[StartVM] ip=dhcp injected (network={}, no static subnet "
          "info)",
          net->Name);
    }
    builder_.WithLinuxKernelDirect(kernel_, initrd_, cmdline);
  }

  // The shares, the document, and the compute system made from it (held:
  // kSystem, then kCallback once its notifications come). A failure takes
  // down the endpoint, and the compute system once made.
  base::Status createComputeSystem() {
    {
      std::lock_guard lock(inst_->mu);
      for (const auto& m : inst_->Mounts) {
        builder_.WithVirtiofsShare(m.GuestPath, m.HostPath, m.ReadOnly);
      }
    }
    if (auto st = svc_.BuildRegistry(*inst_, builder_.VirtiofsShares()); !st) {
      return fail(types::NewShareMountFailureError(fmt::format(
          "failed to build 9P share registry: {}", st.error().message())));
    }
    kLog.Info("[StartVM] Building VM config...");
    auto config = builder_.Build();
    if (!config) {
      return fail(types::NewVMStartFatalError(fmt::format(
          "failed to build VM config: {}", config.error().message())));
    }
    kLog.Info("[StartVM] Serializing VM config...");
    auto document = hcs::MarshalConfig(*config);
    if (!document) {
      return fail(types::NewVMStartFatalError(fmt::format(
          "failed to serialize config: {}", document.error().message())));
    }
    kLog.Info("[StartVM] Config JSON size: {} bytes", document->size());

    kLog.Info("[StartVM] Checking for orphaned HCS compute system...");
    if (auto orphan = hcs::OpenComputeSystem(vm_id_); orphan && *orphan != 0) {
      kLog.Warn("Found orphaned HCS compute system '{}', terminating...",
                vm_id_);
      hcs::TerminateComputeSystem(*orphan);
      hcs::CloseComputeSystem(*orphan);
      std::this_thread::sleep_for(m_.timings_.orphanPause);
    }

    kLog.Info("[StartVM] Calling HcsCreateComputeSystem...");
    auto handle = hcs::CreateComputeSystem(vm_id_, *document);
    if (!handle) {
      return fail(types::NewHCSUnavailableError(
          fmt::format("failed to create VM: {}", handle.error().message())));
    }
    handle_ = *handle;
    held_ = Held::kSystem;
    kLog.Info("[StartVM] HcsCreateComputeSystem OK, handle=0x{:x}", handle_);

    kLog.Info("[StartVM] Registering HCS callback...");
    notif_ = hcs::NewNotificationChannel(handle_);
    if (auto st = notif_->Register(); !st) {
      return fail(types::NewHCSUnavailableError(fmt::format(
          "failed to register callback: {}", st.error().message())));
    }
    held_ = Held::kCallback;
    kLog.Info("[StartVM] HCS callback registered OK");
    return base::Ok();
  }

  // Waits for the compute system's creation, starts it and waits for that.
  // A failure takes down the compute system and the endpoint.
  base::Status runComputeSystem() {
    const auto& t = m_.timings_;
    kLog.Info("[StartVM] Waiting for HCS CreateComplete ({})...",
              base::FormatDuration(t.hcsWait));
    if (auto st =
            notif_->WaitForNotification(hcs::kNotifyCreateCompleted, t.hcsWait);
        !st) {
      return fail(types::NewHypervisorMissingError(fmt::format(
          "VM creation not completed within 30s (HCS CreateComplete callback "
          "never arrived): {}. This usually means the Windows "
          "'VirtualMachinePlatform' feature is missing or incomplete. Run in "
          "elevated PowerShell: 'dism.exe /online /enable-feature "
          "/featurename:VirtualMachinePlatform /all /norestart && dism.exe "
          "/online /enable-feature /featurename:Containers /all /norestart' "
          "then restart Windows (or use Microsoft-Hyper-V-All on "
          "Pro/Enterprise).",
          st.error().message())));
    }
    kLog.Info("[StartVM] HCS CreateComplete received");

    kLog.Info("[StartVM] Calling HcsStartComputeSystem...");
    if (auto st = hcs::StartComputeSystem(handle_); !st) {
      return fail(types::NewHCSUnavailableError(
          fmt::format("failed to start VM: {}", st.error().message())));
    }
    kLog.Info("[StartVM] HcsStartComputeSystem OK");
    kLog.Info("[StartVM] Waiting for HCS StartComplete ({})...",
              base::FormatDuration(t.hcsWait));
    if (auto st =
            notif_->WaitForNotification(hcs::kNotifyStartCompleted, t.hcsWait);
        !st) {
      kLog.Warn(
          "WaitForNotification(StartComplete) failed: {}, checking VM "
          "state...",
          st.error().message());
      if (!hcs::GetVMRuntimeID(handle_)) {
        return fail(types::NewHCSUnavailableError(
            fmt::format("VM start not completed: {}", st.error().message())));
      }
      kLog.Info(
          "VM appears to be running despite notification failure, "
          "continuing");
    }
    kLog.Info("[StartVM] VM start sequence completed successfully");
    return base::Ok();
  }

  // Hands the compute system and the endpoint to the instance (held:
  // kRecorded): from here a failure takes down whatever the instance holds.
  // A destroy or reset that removed the instance meanwhile would leave this
  // compute system running with nobody to stop it.
  base::Status record() {
    if (!m_.listed(inst_)) return abandon();
    {
      std::lock_guard lock(inst_->mu);
      inst_->hcsHandle = handle_;
      inst_->notifCh = notif_;
      inst_->endpointID = endpoint_id_;
      inst_->serialPipe = serial_pipe_;
    }
    held_ = Held::kRecorded;
    return base::Ok();
  }

  // Starts a guest service. One kept from starting by a shortage of threads
  // or descriptors is tried again, as such a shortage passes; one still kept
  // from starting fails the start rather than leave the VM without it. Other
  // failures leave the VM running without the service.
  base::Status startService(const std::function<base::Status()>& start) {
    const auto& t = m_.timings_;
    base::Status st = start();
    for (int attempt = 1;
         !st && passing(st.error()) && attempt < t.serviceAttempts; ++attempt) {
      kLog.Warn("[StartVM] trying again in {}: {}",
                base::FormatDuration(t.servicePause), st.error().message());
      if (daemon_ctx_.WaitFor(t.servicePause)) break;
      st = start();
    }
    if (!st && passing(st.error())) {
      return fail(types::NewVMStartFatalError(
          fmt::format("guest service not started: {}", st.error().message())));
    }
    return base::Ok();
  }

  // The guest daemon's client, not yet connected.
  base::Result<std::shared_ptr<vmsocket::DaemonClient>> makeDaemonClient() {
    if (!IsGUID(kDaemonServiceID)) {
      return fail(
          types::NewVMStartFatalError("parse daemon service GUID: not a GUID"));
    }
    auto runtime_id = hcs::GetVMRuntimeID(handle_);
    if (!runtime_id) {
      return fail(types::NewVMStartFatalError(
          fmt::format("get VM runtime ID: {}", runtime_id.error().message())));
    }
    if (!IsGUID(*runtime_id)) {
      return fail(types::NewVMStartFatalError(fmt::format(
          "parse VM GUID: {} is not a GUID", base::Json(*runtime_id).dump())));
    }
    runtime_id_ = *runtime_id;
    auto client = std::make_shared<vmsocket::DaemonClient>(
        m_.daemonDialer(daemon_ctx_, runtime_id_), m_.timings_.client);
    const std::string vm_id = vm_id_;
    client->OnConnectionStateChanged([vm_id](vmsocket::ConnectionState s) {
      if (s == vmsocket::kStateDisconnected) {
        kLog.Warn("Daemon connection lost for VM {}", vm_id);
      }
    });
    // The stop runs on the manager's own task: it drops the instance's hold
    // on the client, which must not end on one of the client's tasks.
    VirtualMachineManager* m = &m_;
    client->OnReconnectFailed([m, vm_id](const base::Error& err) {
      kLog.Error("[StartVM] Daemon reconnect failed for VM {}: {}", vm_id,
                 err.message());
      if (!m->tasks_.Go([m, vm_id](const base::Context&) {
            if (auto st = m->StopVM(vm_id); !st) {
              kLog.Error(
                  "[StartVM] Failed to stop VM {} after daemon reconnect "
                  "failure: {}",
                  vm_id, st.error().message());
            }
          }) &&
          !m->tasks_.context().Done()) {
        kLog.Error(
            "[StartVM] VM {} not stopped after daemon reconnect failure: "
            "no thread",
            vm_id);
      }
    });
    return client;
  }

  // Connects the guest daemon (recorded in the instance once connected)
  // and waits for the guest's initialisation.
  base::Status connectDaemon(std::shared_ptr<vmsocket::DaemonClient> client) {
    const auto& t = m_.timings_;
    {
      auto [ctx, cancel] =
          base::Context::WithTimeout(daemon_ctx_, t.connectLimit);
      // A dial kept back by a shortage is tried as often as a service's
      // start.
      auto st = client->Connect(ctx, t.serviceAttempts);
      cancel();
      if (!st) {
        kLog.Error("Failed to connect to VM daemon: {}", st.error().message());
        // Not the guest's failure but this process's, as at the other
        // steps.
        if (passing(st.error())) {
          return fail(types::NewVMStartFatalError(fmt::format(
              "guest daemon not reached: {}", st.error().message())));
        }
        return fail(types::NewDaemonStartFailedError(
            fmt::format("daemon connect failed: {}", st.error().message())));
      }
    }
    {
      std::lock_guard lock(inst_->mu);
      inst_->daemonClient = client;
    }
    {
      auto [ctx, cancel] = base::Context::WithTimeout(daemon_ctx_, t.initLimit);
      auto st = client->WaitForInitComplete(ctx, t.initLimit, t.initInterval);
      cancel();
      if (!st) {
        kLog.Error("waitForInitComplete failed: {}", st.error().message());
        return fail(types::NewDaemonStartFailedError(
            fmt::format("VM init not complete: {}", st.error().message())));
      }
    }
    kLog.Info("Connected to VM daemon for {}, init complete", vm_id_);
    if (!m_.listed(inst_)) return abandon();
    return base::Ok();
  }

  // The host relay, for a VM with an allowed port range. It starts before
  // the VM counts as running, so that a start that cannot bring it up fails
  // without having said "running".
  base::Status startHostRelay() {
    std::optional<VMPortRange> range;
    {
      std::lock_guard lock(inst_->mu);
      range = inst_->allowedPortRange;
    }
    if (!range) return base::Ok();
    std::shared_ptr<HostRelay> relay;
    TRY_STATUS(startService([&]() -> base::Status {
      auto r = svc_.StartHostRelay(*inst_, runtime_id_, *range);
      if (!r) {
        kLog.Error("[StartVM] VMHostRelay start failed: {}",
                   r.error().message());
        return base::Fail(std::move(r).error());
      }
      relay = std::move(*r);
      return base::Ok();
    }));
    if (!relay) return base::Ok();
    {
      std::lock_guard lock(inst_->mu);
      inst_->vmHostRelay = relay;
    }
    kLog.Info("[StartVM] VMHostRelay started, allowedPortRange=[{},{}]",
              range->Min, range->Max);
    return base::Ok();
  }

  // SSH debug mode: the VM counts as running at once; the daemon connects
  // and the SSH bridge starts in the background, and neither fails the
  // start.
  base::Status runInSetupMode(std::shared_ptr<vmsocket::DaemonClient> client,
                              const types::SSHDebugConfig& ssh) {
    if (!m_.listed(inst_)) return abandon();
    VirtualMachineManager* m = &m_;
    auto inst = inst_;
    auto daemon_ctx = daemon_ctx_;
    const std::string vm_id = vm_id_;
    const bool connecting =
        m_.tasks_
            .Go([m, inst, client, daemon_ctx, vm_id](const base::Context&) {
              auto [ctx, cancel] = base::Context::WithTimeout(
                  daemon_ctx, m->timings_.connectLimit);
              auto st = client->Connect(ctx);
              cancel();
              if (!st) {
                kLog.Warn(
                    "[SetupMode] daemon connect: {} (expected for base images "
                    "without "
                    "daemon)",
                    st.error().message());
                return;
              }
              {
                std::lock_guard lock(inst->mu);
                inst->daemonClient = client;
              }
              kLog.Info("[SetupMode] daemon connected for {}", vm_id);
            })
            .has_value();
    if (!connecting && !m_.tasks_.context().Done())
      kLog.Warn("[SetupMode] daemon connect for {} not tried: no thread",
                vm_id);
    // Whether this start's VM still runs: a stop or a new start within the
    // delay must not get a bridge that nobody stops.
    auto still_running = [m, inst, h = handle_] {
      if (!m->listed(inst)) return false;
      std::lock_guard lock(inst->mu);
      return inst->hcsHandle == h && inst->State == types::kVMStateRunning;
    };
    auto services = m_.services_;
    const bool bridging =
        m_.tasks_
            .Go([m, services, ssh, vm_id,
                 still_running](const base::Context& ctx) {
              if (ctx.WaitFor(m->timings_.sshDelay) || !still_running()) return;
              auto port = services->StartSSHProxy(vm_id, ssh);
              if (!port) {
                kLog.Error("Failed to start SSH proxy: {}",
                           port.error().message());
                return;
              }
              if (!still_running()) {
                services->StopSSHProxy(vm_id);
                return;
              }
              printSSHConnectionInfo("localhost", *port, ssh.Username);
            })
            .has_value();
    if (!bridging && !m_.tasks_.context().Done())
      kLog.Warn("SSH proxy for {} not started: no thread", vm_id);
    return running();
  }

  base::Status running() {
    m_.setVMState(*inst_, types::kVMStateRunning);
    m_.emitStateChanged(vm_id_, types::kVMStateRunning, entry_);
    return base::Ok();
  }

  VirtualMachineManager& m_;
  VMServices& svc_;
  const std::shared_ptr<vmInstance> inst_;
  const std::string vm_id_;
  const VMState entry_;
  // Ended by a stop, destroy or reset, and by a destroy or reset that comes
  // while this start waits for the guest daemon.
  const base::Context daemon_ctx_;
  const std::string serial_pipe_;
  hcs::ConfigBuilder builder_;
  std::string seed_, kernel_, initrd_;

  Held held_ = Held::kNothing;
  std::string endpoint_id_;  // made by this start, or empty
  hcs::HcsSystem handle_ = 0;
  std::shared_ptr<hcs::NotificationChannel> notif_;
  std::string runtime_id_;
};

base::Status VirtualMachineManager::StartVM(const std::string& vm_id) {
  {
    TRY(auto seen, getInstance(vm_id));
    std::lock_guard lock(seen->mu);
    if (seen->State == types::kVMStateStarting) {
      return base::Fail(StateCorrupt(fmt::format(
          "VM is in {} state after recovery, cannot start", seen->State)));
    }
  }
  auto op = LockOperations(vm_id);
  TRY(auto inst, getInstance(vm_id));
  VMState entry;
  auto [daemon_ctx, daemon_cancel] =
      base::Context::WithCancel(base::Context::Background());
  {
    std::unique_lock lock(inst->mu);
    if (inst->State == types::kVMStateRunning) return base::Ok();
    if (inst->State == types::kVMStateError) {
      lock.unlock();
      kLog.Warn(
          "[StartVM] instance {} is in error state, attempting self-recovery "
          "via StopVM",
          vm_id);
      if (auto st = StopVM(vm_id); !st) {
        return base::Fail(StateCorrupt(fmt::format(
            "recover from error state failed: {}", st.error().message())));
      }
      lock.lock();
    }
    if (inst->State != types::kVMStateCreated &&
        inst->State != types::kVMStateStopped) {
      return base::Fail(StateCorrupt(fmt::format(
          "VM is in {} state after recovery, cannot start", inst->State)));
    }
    entry = inst->State;
    inst->State = types::kVMStateStarting;
    inst->daemonCancel = daemon_cancel;
  }
  return vmStart(*this, std::move(inst), std::move(entry), daemon_ctx).Run();
}

VirtualMachineManager::teardownResult VirtualMachineManager::teardown(
    vmInstance& inst, hcs::HcsSystem handle,
    std::shared_ptr<hcs::NotificationChannel> notif,
    const std::string& endpoint_id, bool delete_endpoint) {
  VMServices& svc = *services_;
  teardownResult out;
  svc.StopSerialLogger(inst);
  std::shared_ptr<vmsocket::DaemonClient> client;
  base::CancelFunc cancel;
  std::string id;
  {
    std::lock_guard lock(inst.mu);
    client = std::exchange(inst.daemonClient, nullptr);
    cancel = std::exchange(inst.daemonCancel, nullptr);
    id = inst.ID;
  }
  if (cancel) cancel();
  if (client) client->Disconnect();
  svc.StopSSHProxy(id);
  svc.Stop9PServer(inst);
  svc.StopDNSProxy(inst);
  std::shared_ptr<HostRelay> relay;
  {
    std::lock_guard lock(inst.mu);
    relay = std::exchange(inst.vmHostRelay, nullptr);
  }
  if (relay) {
    relay->Stop();
    out.relayStopped = true;
  }
  if (handle != 0) {
    if (!hcs::ShutdownComputeSystem(handle)) {
      hcs::TerminateComputeSystem(handle);
    }
    if (notif) {
      (void)notif->WaitForNotification(hcs::kNotifySystemExited,
                                       timings_.exitWait);
      notif->Unregister();
    }
    hcs::CloseComputeSystem(handle);
  }
  if (delete_endpoint && !endpoint_id.empty()) {
    if (auto st = hcs::DeleteEndpoint(endpoint_id); !st) {
      out.endpointError = st.error();
    }
  }
  return out;
}

base::Status VirtualMachineManager::StopVM(const std::string& vm_id) {
  {
    TRY(auto seen, getInstance(vm_id));
    std::lock_guard lock(seen->mu);
    if (seen->State != types::kVMStateRunning &&
        seen->State != types::kVMStateError) {
      return base::Fail(types::NewVMNotRunningError(vm_id));
    }
  }
  auto op = LockOperations(vm_id);
  TRY(auto inst, getInstance(vm_id));
  VMState previous;
  hcs::HcsSystem handle;
  std::shared_ptr<hcs::NotificationChannel> notif;
  std::string endpoint_id;
  {
    std::lock_guard lock(inst->mu);
    if (inst->State != types::kVMStateRunning &&
        inst->State != types::kVMStateError) {
      return base::Fail(types::NewVMNotRunningError(vm_id));
    }
    previous = inst->State;
    inst->State = types::kVMStateStopping;
    // Taken out, so that two stops shut the compute system down once.
    handle = std::exchange(inst->hcsHandle, 0);
    notif = std::exchange(inst->notifCh, nullptr);
    endpoint_id = std::exchange(inst->endpointID, "");
  }
  auto r = teardown(*inst, handle, notif, endpoint_id, true);
  if (r.relayStopped) kLog.Info("[StopVM] VMHostRelay stopped for {}", vm_id);
  setVMState(*inst, types::kVMStateStopped);
  emitStateChanged(vm_id, types::kVMStateStopped, previous);
  return base::Ok();
}

base::Status VirtualMachineManager::DestroyVM(const std::string& vm_id,
                                              bool keep_disk) {
  {
    TRY(auto seen, getInstance(vm_id));
    std::lock_guard lock(seen->mu);
    if (seen->State == types::kVMStateDestroying) {
      return base::Fail(types::NewInvalidConfigError(
          fmt::format("VM {} is already being destroyed", vm_id)));
    }
  }
  cancelStart(vm_id);
  auto op = LockOperations(vm_id);
  TRY(auto inst, getInstance(vm_id));
  VMState previous;
  hcs::HcsSystem handle;
  std::shared_ptr<hcs::NotificationChannel> notif;
  std::string endpoint_id, folder;
  {
    std::lock_guard lock(inst->mu);
    if (inst->State == types::kVMStateDestroying) {
      return base::Fail(types::NewInvalidConfigError(
          fmt::format("VM {} is already being destroyed", vm_id)));
    }
    previous = inst->State;
    inst->State = types::kVMStateDestroying;
    handle = std::exchange(inst->hcsHandle, 0);
    notif = std::exchange(inst->notifCh, nullptr);
    endpoint_id = std::exchange(inst->endpointID, "");
    folder = inst->InstanceDir;
  }
  if (previous == types::kVMStateRunning || previous == types::kVMStateError) {
    (void)teardown(*inst, handle, notif, endpoint_id, false);
  }
  if (!endpoint_id.empty()) (void)hcs::DeleteEndpoint(endpoint_id);
  (void)snapshotMgr_.CleanupSnapshots(vm_id);
  if (!keep_disk && !folder.empty()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(vm_id);
    if (it != instances_.end() && it->second == inst) instances_.erase(it);
  }
  emitStateChanged(vm_id, types::kVMStateDestroyed, previous);
  return base::Ok();
}

base::Status VirtualMachineManager::ResetVM(const std::string& bundle_path) {
  const std::string vm_id = kDefaultVM;
  cancelStart(vm_id);
  auto op = LockOperations(vm_id);
  std::shared_ptr<vmInstance> inst;
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(vm_id);
    if (it != instances_.end()) {
      inst = it->second;
      instances_.erase(it);
    }
  }
  if (inst) {
    VMState state;
    hcs::HcsSystem handle = 0;
    std::shared_ptr<hcs::NotificationChannel> notif;
    std::string endpoint_id;
    {
      std::lock_guard lock(inst->mu);
      state = inst->State;
      if (state == types::kVMStateRunning || state == types::kVMStateError) {
        handle = std::exchange(inst->hcsHandle, 0);
        notif = std::exchange(inst->notifCh, nullptr);
        endpoint_id = std::exchange(inst->endpointID, "");
      }
    }
    if (state == types::kVMStateRunning || state == types::kVMStateError) {
      kLog.Info("[ResetVM] VM is running, performing full stop...");
      auto r = teardown(*inst, handle, notif, endpoint_id, true);
      if (r.relayStopped) kLog.Info("[ResetVM] VMHostRelay stopped");
      if (r.endpointError) {
        kLog.Warn("[ResetVM] Failed to delete HCN endpoint {}: {}", endpoint_id,
                  r.endpointError->message());
      }
      emitStateChanged(vm_id, types::kVMStateStopped, state);
    }
  }
  if (auto orphan = hcs::OpenComputeSystem(vm_id); orphan && *orphan != 0) {
    kLog.Warn(
        "[ResetVM] Found orphaned HCS compute system '{}', terminating...",
        vm_id);
    hcs::TerminateComputeSystem(*orphan);
    hcs::CloseComputeSystem(*orphan);
    std::this_thread::sleep_for(timings_.orphanPause);
  }
  fs::path folder = fs::path(bundle_path) / "vm-instances" / vm_id;
  if (auto text = base::ReadFile(folder / "config.json")) {
    auto j = base::ParseJson(*text);
    if (j && j->is_object()) {
      auto it = j->find("endpointID");
      if (it != j->end() && it->is_string() &&
          !it->get_ref<const std::string&>().empty()) {
        std::string ep = it->get<std::string>();
        if (auto st = hcs::DeleteEndpoint(ep); !st) {
          kLog.Warn("[ResetVM] Failed to delete HCN endpoint from config: {}",
                    st.error().message());
        } else {
          kLog.Info("[ResetVM] Deleted HCN endpoint from config: {}", ep);
        }
      }
    }
  }
  if (auto st = snapshotMgr_.CleanupSnapshots(vm_id); !st) {
    kLog.Warn("[ResetVM] CleanupSnapshots failed: {}", st.error().message());
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    kLog.Warn("[ResetVM] Failed to remove instance directory {}: {}",
              folder.string(), ec.message());
  } else {
    kLog.Info("[ResetVM] Removed instance directory: {}", folder.string());
  }
  kLog.Info("[ResetVM] Reset complete for VM {}", vm_id);
  return base::Ok();
}

}  // namespace corbith::internal::vm
