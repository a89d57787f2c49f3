// The VM manager: the one owner of every VM instance of the process, its
// instance table, and the check of a VM's settings against the host.
//
// Locking: the manager's mu_ guards the table; an instance's mu guards its
// fields. No operation holds two of them at once, except ListVMs, which holds
// the table's read side while it takes each instance's lock in turn. No lock
// is held across a platform call, a dial or a guest request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "corbith/internal/hcs/hcs.h"
#include "corbith/internal/types/records.h"
#include "corbith/internal/vm/services.h"
#include "corbith/internal/vm/snapshot.h"
#include "corbith/internal/vmsocket/daemon_client.h"

namespace corbith::internal::p9server {
class ShareRegistry;
class Server;
}  // namespace corbith::internal::p9server
namespace corbith::internal::dnsproxy {
class Server;
}  // namespace corbith::internal::dnsproxy

namespace corbith::internal::vm {

using types::VMPortRange;
using types::VMResourceConfig;
using types::VMState;

// One VM instance. `mu` guards every other field.
struct vmInstance {
  std::mutex mu;
  std::string ID;  // also the compute system's id
  VMResourceConfig Config;
  base::ZonedTime CreatedAt;
  std::string InstanceDir;    // <bundlePath>/vm-instances/<id>
  std::string DiskImagePath;  // the boot disk
  std::string SeedISOPath;    // the seed disk, attached read-only
  std::string KernelPath;     // empty: boot by UEFI from the disk
  std::string InitrdPath;
  uint64_t hcsHandle = 0;  // 0 while no compute system is open
  std::shared_ptr<hcs::NotificationChannel> notifCh;
  std::string endpointID;       // the attached network endpoint, or empty
  std::string serialPipe;       // the first serial port's pipe
  std::string serialLogPath;    // the serial console log being written
  base::CancelFunc serialStop;  // ends the running serial logger
  std::shared_ptr<p9server::ShareRegistry> shareRegistry;
  std::shared_ptr<p9server::Server> p9Server;  // while the 9P server runs
  std::shared_ptr<dnsproxy::Server> dnsProxy;  // while the DNS proxy runs
  std::optional<VMPortRange> allowedPortRange;
  std::shared_ptr<HostRelay> vmHostRelay;  // while the relay runs
  // The guest daemon client, set once it has connected; daemonCancel ends
  // every dial towards the daemon.
  std::shared_ptr<vmsocket::DaemonClient> daemonClient;
  base::CancelFunc daemonCancel;
  VMState State;
  std::vector<types::DirectoryMount> Mounts;
  std::vector<types::VMSnapshot> Snapshots;
};

// Checks a VM's settings in this order: processor count at least 1 and at
// most MaxCPUCount(), memory at least 256 MiB and at most MaxMemorySize()
// (that failure carries the MemoryInsufficient data), execution timeout
// above 0. Disk size and name are not checked.
base::Result<VMResourceConfig> Validate(int64_t cpu_count, uint64_t memory_size,
                                        uint64_t disk_size,
                                        int64_t execution_timeout,
                                        std::string name);

using StateChangedHandler = std::function<void(types::VMStateChangedEvent)>;

// Holds the lifecycle operations of one VM id to one at a time (see
// VirtualMachineManager::LockOperations); releases it when it goes.
class OperationLock {
 public:
  OperationLock(OperationLock&&) = default;
  ~OperationLock();

 private:
  friend class VirtualMachineManager;
  struct Slot;
  explicit OperationLock(std::shared_ptr<Slot> slot);
  std::shared_ptr<Slot> slot_;
};

// Operations are virtual so that the pipe's method table can be exercised
// against a stand-in manager.
class VirtualMachineManager {
 public:
  VirtualMachineManager();
  virtual ~VirtualMachineManager();
  VirtualMachineManager(const VirtualMachineManager&) = delete;
  VirtualMachineManager& operator=(const VirtualMachineManager&) = delete;

  // Lifecycle.
  virtual base::Result<std::string> CreateVM(
      int64_t cpu_count, uint64_t memory_size, uint64_t disk_size,
      int64_t execution_timeout, std::string name, std::string bundle_path,
      std::optional<VMPortRange> allowed_ports);
  virtual base::Result<std::string> ResumeVM(std::string vm_id,
                                             std::string bundle_path);
  virtual bool HasExistingVM(const std::string& vm_id,
                             const std::string& bundle_path);
  virtual base::Status UpdateAllowedPorts(const std::string& vm_id,
                                          uint16_t min, uint16_t max);
  virtual base::Status StartVM(const std::string& vm_id);
  virtual base::Status StopVM(const std::string& vm_id);
  virtual base::Status DestroyVM(const std::string& vm_id, bool keep_disk);
  virtual base::Status ResetVM(const std::string& bundle_path);

  // Lookups.
  virtual base::Result<VMState> GetVMState(const std::string& vm_id);
  virtual base::Result<types::VMInstanceInfo> GetVMInfo(
      const std::string& vm_id);
  virtual std::vector<types::VMInstanceInfo> ListVMs();

  // Requests that reach the guest.
  virtual base::Status MountDirectory(
      const std::string& vm_id, uint32_t pid, const std::string& home_dir,
      const std::vector<types::MountPathItem>& items);
  virtual base::Status MountDirectoryLegacy(const std::string& vm_id,
                                            const std::string& host_path,
                                            const std::string& guest_path,
                                            bool read_only);
  virtual base::Status UnmountDirectoryLegacy(const std::string& vm_id,
                                              const std::string& guest_path);
  virtual base::Result<types::SpawnResult> SpawnProcess(
      const std::string& vm_id, const std::string& path,
      const std::vector<std::string>& args, const std::string& session_id,
      const std::vector<std::string>& env, const std::string& home_dir,
      const std::vector<types::MountPathItem>& items);
  // `env` is null when no environment is passed.
  virtual base::Result<types::ExecutionResult> ExecuteInVM(
      const std::string& vm_id, const std::string& code,
      const std::string& language, const std::string& cwd,
      const std::optional<std::map<std::string, std::string>>& env,
      const std::vector<std::string>& args);
  virtual base::Status KillProcess(const std::string& vm_id, uint32_t pid,
                                   const std::string& signal);
  virtual base::Status KillProcessLegacy(const std::string& vm_id,
                                         const std::string& process_id,
                                         const std::string& signal);

  // Snapshot records.
  virtual base::Result<types::VMSnapshot> CreateSnapshot(
      const std::string& vm_id, const std::string& name,
      const std::string& description);
  virtual base::Status RestoreSnapshot(const std::string& vm_id,
                                       const std::string& name);
  virtual base::Status DeleteSnapshot(const std::string& vm_id,
                                      const std::string& name);
  virtual base::Result<std::vector<types::VMSnapshot>> ListSnapshots(
      const std::string& vm_id);

  // Create, resume, start, stop, destroy and reset of one VM id run one at
  // a time (a second waits; the same thread passes, as a start that
  // recovers through a stop does); each takes this itself, and the pipe
  // holds it across a startVM's look-up, creation and start. A stop of a
  // VM that is not running, a start of one that is starting and a destroy
  // of one being destroyed are refused at once, as they were.
  OperationLock LockOperations(const std::string& vm_id);

  // State events: handlers run on tasks of their own; the number removes one.
  uint64_t AddStateHandler(StateChangedHandler handler);
  void RemoveStateHandler(uint64_t id);

  const VMSnapshotManager& snapshotMgr() const { return snapshotMgr_; }

  // Installs the per-VM guest services (before the first start).
  void SetServices(std::shared_ptr<VMServices> services);

 protected:
  friend class OperationLock;
  // The instance of `vm_id`, or kind 0 (VM not found).
  base::Result<std::shared_ptr<vmInstance>> getInstance(
      const std::string& vm_id);
  // Stores the state under the instance's lock; sends no event.
  void setVMState(vmInstance& inst, const VMState& state);
  // The description of one instance, read under its lock.
  static types::VMInstanceInfo describe(vmInstance& inst);
  // Tells every state handler, without waiting for any.
  void emitStateChanged(const std::string& vm_id, const VMState& state,
                        const VMState& previous);
  // What stop, destroy and reset share: the services, the daemon link, the
  // relay and the compute system go; the endpoint too unless told not to.
  struct teardownResult {
    bool relayStopped = false;
    std::optional<base::Error> endpointError;
  };
  teardownResult teardown(vmInstance& inst, hcs::HcsSystem handle,
                          std::shared_ptr<hcs::NotificationChannel> notif,
                          const std::string& endpoint_id, bool delete_endpoint);
  // Whether `inst` is still the table's instance of its id.
  bool listed(const std::shared_ptr<vmInstance>& inst);
  // One start of a VM, as its steps (lifecycle.cc).
  class vmStart;
  // The dial of the guest daemon bound to the VM's daemon context.
  vmsocket::DialFunc daemonDialer(base::Context daemon_ctx,
                                  std::string runtime_id);
  // The running VM's daemon client, reconnected on demand.
  base::Result<std::shared_ptr<vmsocket::DaemonClient>> getDaemonClient(
      const std::string& vm_id);

  // Ends the daemon waits of a start in progress (its daemon context), so
  // that a destroy or reset need not wait out their limits.
  void cancelStart(const std::string& vm_id);

  std::mutex opsMu_;  // guards ops_
  std::map<std::string, std::shared_ptr<OperationLock::Slot>> ops_;
  std::shared_mutex mu_;  // guards instances_
  std::map<std::string, std::shared_ptr<vmInstance>> instances_;
  std::shared_mutex handlerMu_;  // guards the two below
  uint64_t handlerCounter_ = 0;
  std::map<uint64_t, StateChangedHandler> stateHandlers_;
  VMSnapshotManager snapshotMgr_;
  // How long an on-demand reconnect may take.
  std::chrono::milliseconds reconnectLimit_{30000};
  // Timings of the start sequence; tests shorten them.
  struct StartTimings {
    std::chrono::milliseconds hcsWait{30000};
    std::chrono::milliseconds exitWait{15000};
    std::chrono::milliseconds orphanPause{1000};
    std::chrono::milliseconds dialAttempt{2000};
    std::chrono::milliseconds connectLimit{300000};
    std::chrono::milliseconds initLimit{180000};
    std::chrono::milliseconds initInterval{2000};
    std::chrono::milliseconds sshDelay{5000};
    // Tries of a guest service kept from starting by a shortage, and the
    // pause between them.
    int serviceAttempts = 5;
    std::chrono::milliseconds servicePause{1000};
    vmsocket::DaemonClientOptions client;
  } timings_;
  // The host's readiness gate, checked (and where possible repaired)
  // before each start; tests may replace it.
  std::function<base::Status()> ensureHCSReady_;
  std::shared_ptr<VMServices> services_;
  // Background work of the manager (state handler watchers); last, so it
  // is joined before the rest goes.
  base::TaskGroup tasks_;
};

}  // namespace corbith::internal::vm
