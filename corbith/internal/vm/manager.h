// The VM manager: the one owner of every VM instance of the process, its
// instance table, and the check of a VM's settings against the host.
//
// Locking: the manager's mu_ guards the table; an instance's mu guards its
// fields. No operation holds two of them at once, except ListVMs, which holds
// the table's read side while it takes each instance's lock in turn. No lock
// is held across a platform call, a dial or a guest request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "corbith/internal/hostrelay/host_relay.h"
#include "corbith/internal/types/records.h"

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
  uint64_t hcsHandle = 0;     // 0 while no compute system is open
  std::string endpointID;     // the attached network endpoint, or empty
  std::string serialPipe;     // the first serial port's pipe
  std::string serialLogPath;  // the serial console log being written
  std::optional<VMPortRange> allowedPortRange;
  // The host relay, present while it runs.
  std::shared_ptr<hostrelay::VMHostRelay> vmHostRelay;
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

 protected:
  // The instance of `vm_id`, or kind 0 (VM not found).
  base::Result<std::shared_ptr<vmInstance>> getInstance(
      const std::string& vm_id);
  // Stores the state under the instance's lock; sends no event.
  void setVMState(vmInstance& inst, const VMState& state);
  // The description of one instance, read under its lock.
  static types::VMInstanceInfo describe(vmInstance& inst);
  // The last step of a start: when the instance has an allowed port range,
  // a relay for `runtime_id` is started and kept in the instance. A relay
  // that cannot listen is logged and the VM runs without one.
  static void startHostRelay(vmInstance& inst, const std::string& runtime_id);
  // Takes the relay out of the instance and stops it; false when there was
  // none.
  static bool stopHostRelay(vmInstance& inst);

  std::shared_mutex mu_;  // guards instances_
  std::map<std::string, std::shared_ptr<vmInstance>> instances_;
};

}  // namespace corbith::internal::vm
