#include "corbith/internal/vm/manager.h"

#include <fmt/format.h>

#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/host.h"

namespace corbith::internal::vm {

using types::NewInternalError;
using types::NewInvalidConfigError;

base::Result<VMResourceConfig> Validate(int64_t cpu_count, uint64_t memory_size,
                                        uint64_t disk_size,
                                        int64_t execution_timeout,
                                        std::string name) {
  if (cpu_count < 1) {
    return base::Fail(NewInvalidConfigError("CPU count must be at least 1"));
  }
  if (cpu_count > MaxCPUCount()) {
    return base::Fail(NewInvalidConfigError(
        fmt::format("CPU count cannot exceed {}", MaxCPUCount())));
  }
  if (memory_size < (256ull << 20)) {
    return base::Fail(
        NewInvalidConfigError("Memory size must be at least 256 MB"));
  }
  if (memory_size > MaxMemorySize()) {
    uint64_t physical = getPhysicalMemory();
    return base::Fail(types::NewMemoryInsufficientError(fmt::format(
        "Memory size cannot exceed max allowed: required {} MB exceeds max {} "
        "MB (physical memory too small)",
        memory_size >> 20, (physical * 3) >> 22)));
  }
  if (execution_timeout <= 0) {
    return base::Fail(
        NewInvalidConfigError("Execution timeout must be greater than 0"));
  }
  return VMResourceConfig{cpu_count, memory_size, disk_size, execution_timeout,
                          std::move(name)};
}

VirtualMachineManager::VirtualMachineManager() { (void)MaxCPUCount(); }
VirtualMachineManager::~VirtualMachineManager() = default;

namespace {

// The operations whose work comes with the compute-system, disk and guest
// layers answer this until those exist.
base::Error NotBuilt(std::string_view op) {
  return NewInternalError(fmt::format("{} is not built yet", op));
}

}  // namespace

void VirtualMachineManager::startHostRelay(vmInstance& inst,
                                           const std::string& runtime_id) {
  static const logger::Logger log{"VMManager"};
  std::optional<VMPortRange> range;
  {
    std::lock_guard l(inst.mu);
    range = inst.allowedPortRange;
  }
  if (!range) return;
  auto relay = hostrelay::VMHostRelay::New(runtime_id, *range);
  if (auto s = relay->Start(); !s) {
    log.Error("[StartVM] VMHostRelay start failed: {}", s.error().message());
    return;
  }
  std::shared_ptr<hostrelay::VMHostRelay> old;
  {
    std::lock_guard l(inst.mu);
    old = std::exchange(inst.vmHostRelay, relay);
  }
  if (old) old->Stop();
  log.Info("[StartVM] VMHostRelay started, allowedPortRange=[{},{}]",
           range->Min, range->Max);
}

bool VirtualMachineManager::stopHostRelay(vmInstance& inst) {
  std::shared_ptr<hostrelay::VMHostRelay> relay;
  {
    std::lock_guard l(inst.mu);
    relay = std::move(inst.vmHostRelay);
    inst.vmHostRelay.reset();
  }
  if (!relay) return false;
  relay->Stop();
  return true;
}

base::Status VirtualMachineManager::StartVM(const std::string&) {
  return base::Fail(NotBuilt("StartVM"));
}
base::Status VirtualMachineManager::StopVM(const std::string&) {
  return base::Fail(NotBuilt("StopVM"));
}
base::Status VirtualMachineManager::DestroyVM(const std::string&, bool) {
  return base::Fail(NotBuilt("DestroyVM"));
}
base::Status VirtualMachineManager::ResetVM(const std::string&) {
  return base::Fail(NotBuilt("ResetVM"));
}

base::Result<VMState> VirtualMachineManager::GetVMState(
    const std::string& vm_id) {
  TRY(auto inst, getInstance(vm_id));
  std::lock_guard lock(inst->mu);
  return inst->State;
}

base::Result<types::VMInstanceInfo> VirtualMachineManager::GetVMInfo(
    const std::string& vm_id) {
  TRY(auto inst, getInstance(vm_id));
  return describe(*inst);
}

std::vector<types::VMInstanceInfo> VirtualMachineManager::ListVMs() {
  std::shared_lock lock(mu_);
  std::vector<types::VMInstanceInfo> out;
  out.reserve(instances_.size());
  for (const auto& [id, inst] : instances_) out.push_back(describe(*inst));
  return out;
}

base::Status VirtualMachineManager::MountDirectory(
    const std::string&, uint32_t, const std::string&,
    const std::vector<types::MountPathItem>&) {
  return base::Fail(NotBuilt("MountDirectory"));
}
base::Status VirtualMachineManager::MountDirectoryLegacy(const std::string&,
                                                         const std::string&,
                                                         const std::string&,
                                                         bool) {
  return base::Fail(NotBuilt("MountDirectoryLegacy"));
}
base::Status VirtualMachineManager::UnmountDirectoryLegacy(const std::string&,
                                                           const std::string&) {
  return base::Fail(NotBuilt("UnmountDirectoryLegacy"));
}
base::Result<types::SpawnResult> VirtualMachineManager::SpawnProcess(
    const std::string&, const std::string&, const std::vector<std::string>&,
    const std::string&, const std::vector<std::string>&, const std::string&,
    const std::vector<types::MountPathItem>&) {
  return base::Fail(NotBuilt("SpawnProcess"));
}
base::Result<types::ExecutionResult> VirtualMachineManager::ExecuteInVM(
    const std::string&, const std::string&, const std::string&,
    const std::string&,
    const std::optional<std::map<std::string, std::string>>&,
    const std::vector<std::string>&) {
  return base::Fail(NotBuilt("ExecuteInVM"));
}
base::Status VirtualMachineManager::KillProcess(const std::string&, uint32_t,
                                                const std::string&) {
  return base::Fail(NotBuilt("KillProcess"));
}
base::Status VirtualMachineManager::KillProcessLegacy(const std::string&,
                                                      const std::string&,
                                                      const std::string&) {
  return base::Fail(NotBuilt("KillProcessLegacy"));
}
base::Result<types::VMSnapshot> VirtualMachineManager::CreateSnapshot(
    const std::string&, const std::string&, const std::string&) {
  return base::Fail(NotBuilt("CreateSnapshot"));
}
base::Status VirtualMachineManager::RestoreSnapshot(const std::string&,
                                                    const std::string&) {
  return base::Fail(NotBuilt("RestoreSnapshot"));
}
base::Status VirtualMachineManager::DeleteSnapshot(const std::string&,
                                                   const std::string&) {
  return base::Fail(NotBuilt("DeleteSnapshot"));
}
base::Result<std::vector<types::VMSnapshot>>
VirtualMachineManager::ListSnapshots(const std::string&) {
  return base::Fail(NotBuilt("ListSnapshots"));
}

base::Result<std::shared_ptr<vmInstance>> VirtualMachineManager::getInstance(
    const std::string& vm_id) {
  std::shared_lock lock(mu_);
  auto it = instances_.find(vm_id);
  if (it == instances_.end()) {
    return base::Fail(types::NewVMNotFoundError(vm_id));
  }
  return it->second;
}

void VirtualMachineManager::setVMState(vmInstance& inst, const VMState& state) {
  std::lock_guard lock(inst.mu);
  inst.State = state;
}

types::VMInstanceInfo VirtualMachineManager::describe(vmInstance& inst) {
  std::lock_guard lock(inst.mu);
  return types::VMInstanceInfo{inst.ID,        inst.State,  inst.Config,
                               inst.CreatedAt, inst.Mounts, inst.Config.Name};
}

}  // namespace corbith::internal::vm
