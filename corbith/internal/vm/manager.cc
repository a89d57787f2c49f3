/*
 * Checks the resource limits asked for a VM, looks instances up and reports on them, serialises
 * the operations on one VM, and takes the manager down. The table of instances is guarded by mu_
 * and an instance's changing fields by its own mu; where both are held here, mu_ is taken first,
 * and the opposite order could deadlock. Operation locks are separate: opsMu_ guards only their
 * table and is never held while waiting for a VM.
 */
#include "corbith/internal/vm/manager.h"

#include <fmt/format.h>

#include "corbith/internal/hcs/deps.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/guest_services.h"
#include "corbith/internal/vm/host.h"

namespace corbith::internal::vm {

using types::NewInternalError;
using types::NewInvalidConfigError;

// The checks run in order and the first to fail picks the error; sizes are in bytes, while the
// messages give whole MB, rounded down.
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
    // Three quarters of physical memory in MB: times 3, then divided by 4 (two bits) and by 2^20.
    // 16 GB gives 12288.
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

VirtualMachineManager::VirtualMachineManager()
    : snapshotMgr_(NewVMSnapshotManager()),
      ensureHCSReady_(hcs::EnsureHCSReady),
      services_(std::make_shared<GuestServices>(
          [this](const std::string& id) { return getInstance(id); })) {
  (void)MaxCPUCount();
}
VirtualMachineManager::~VirtualMachineManager() {
  // The daemon clients go first: their handlers hand work to tasks_.
  std::vector<std::shared_ptr<vmsocket::DaemonClient>> clients;
  {
    // Clients are moved out under the locks but released after them, so their teardown runs with
    // neither held.
    std::unique_lock lock(mu_);
    for (auto& [id, inst] : instances_) {
      std::lock_guard l(inst->mu);
      if (inst->daemonCancel) inst->daemonCancel();
      if (inst->daemonClient) clients.push_back(std::move(inst->daemonClient));
    }
  }
  // A client may outlive this (a call in flight holds it): its handlers,
  // which capture this, are detached first.
  for (const auto& c : clients) {
    c->OnConnectionStateChanged(nullptr);
    c->OnReconnectFailed(nullptr);
  }
  clients.clear();
  tasks_.Stop();
  // Waits for running tasks to end, since they may use members that are destroyed next.
  tasks_.Wait();
}

struct OperationLock::Slot {
  // Recursive, so a thread that holds a VM's lock can take it again for a nested operation on the
  // same id.
  std::recursive_mutex mu;
  VirtualMachineManager* owner = nullptr;
  std::string id;
};

OperationLock::OperationLock(std::shared_ptr<Slot> slot)
    : slot_(std::move(slot)) {
  slot_->mu.lock();
}

OperationLock::~OperationLock() {
  if (!slot_) return;
  slot_->mu.unlock();
  VirtualMachineManager* owner = slot_->owner;
  std::string id = slot_->id;
  // The count is read and our reference dropped under one hold of opsMu_, where LockOperations
  // also makes its copies. With one waiter the count is 3 and the entry stays for it; dropping
  // ours after the unlock could let two releases both see 3 and leave the entry behind.
  std::lock_guard lock(owner->opsMu_);
  // The table's reference and ours: nobody else waits for this id.
  if (slot_.use_count() == 2) owner->ops_.erase(id);
  slot_.reset();
}

OperationLock VirtualMachineManager::LockOperations(const std::string& vm_id) {
  std::shared_ptr<OperationLock::Slot> slot;
  {
    std::lock_guard lock(opsMu_);
    auto& s = ops_[vm_id];
    if (!s) {
      s = std::make_shared<OperationLock::Slot>();
      s->owner = this;
      s->id = vm_id;
    }
    slot = s;
  }
  // Blocks with opsMu_ already released, so waiting for one VM does not hold up the others.
  return OperationLock(std::move(slot));
}

// Takes no operation lock, so it need not wait for the operation it interrupts. An unknown id or
// any state but starting is left alone.
void VirtualMachineManager::cancelStart(const std::string& vm_id) {
  auto inst = getInstance(vm_id);
  if (!inst) return;
  base::CancelFunc cancel;
  {
    std::lock_guard lock((*inst)->mu);
    if ((*inst)->State == types::kVMStateStarting) {
      cancel = (*inst)->daemonCancel;
    }
  }
  // Called on a copy outside the instance's lock, so whatever it triggers may take that lock.
  if (cancel) cancel();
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

// Each instance is locked in turn, so the entries may show slightly different moments.
std::vector<types::VMInstanceInfo> VirtualMachineManager::ListVMs() {
  std::shared_lock lock(mu_);
  std::vector<types::VMInstanceInfo> out;
  out.reserve(instances_.size());
  for (const auto& [id, inst] : instances_) out.push_back(describe(*inst));
  return out;
}

// The shared pointer keeps the instance valid even if it leaves the table meanwhile.
base::Result<std::shared_ptr<vmInstance>> VirtualMachineManager::getInstance(
    const std::string& vm_id) {
  std::shared_lock lock(mu_);
  auto it = instances_.find(vm_id);
  if (it == instances_.end()) {
    return base::Fail(types::NewVMNotFoundError(vm_id));
  }
  return it->second;
}

// Only stores the state; no state event is sent from here.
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
