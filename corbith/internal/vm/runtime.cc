// The per-VM operations besides the lifecycle: requests that reach the guest
// daemon, the record-only legacy mounts, snapshot records and state events.
#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/log.h"
#include "corbith/internal/vm/manager.h"

namespace corbith::internal::vm {

namespace {

// Puts the operation's name before the cause. The error type adds its own prefix, so a caller
// reads, for example, "Execution failed: killProcess: invalid signal: SIGQUIT".
base::Error ExecFailed(std::string_view op, const base::Error& cause) {
  return types::NewExecutionFailedError(
      fmt::format("{}: {}", op, cause.message()));
}

// A decimal pid after optional leading blanks; what follows the digits is
// ignored. No digits, a sign or a value over 32 bits: nullopt.
std::optional<uint32_t> ParsePid(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
       ++i, ++digits) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so v never exceeds 32 bits before the next multiplication and the
    // 64-bit sum can't overflow. 4294967295 passes; 4294967296 fails on its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

// The gate in front of each guest request. It checks the state, then that a client is set, then
// the connection, and reconnects if that is down. The instance's lock covers only the first two
// reads, because a reconnect may take as long as reconnectLimit_ and would block every other user
// of the instance. The shared pointer keeps the client alive after the lock is released, even if
// the instance drops it.
base::Result<std::shared_ptr<vmsocket::DaemonClient>>
VirtualMachineManager::getDaemonClient(const std::string& vm_id) {
  TRY(auto inst, getInstance(vm_id));
  std::shared_ptr<vmsocket::DaemonClient> client;
  {
    std::lock_guard lock(inst->mu);
    // Comes before the client check, so a VM that is still starting is refused even if its client
    // has already connected.
    if (inst->State != types::kVMStateRunning) {
      return base::Fail(types::NewVMNotRunningError(vm_id));
    }
    client = inst->daemonClient;
  }
  if (!client) return base::Fail(types::NewSocketNotReadyError());
  if (!client->IsConnected()) {
    kLog.Warn("daemon disconnected for VM {}, attempting reconnect...", vm_id);
    // Derived from the task group's context, so a shutdown of the manager ends the wait as well as
    // the time limit does.
    auto [ctx, cancel] =
        base::Context::WithTimeout(tasks_.context(), reconnectLimit_);
    auto st = client->Reconnect(ctx);
    cancel();
    if (!st) {
      kLog.Error("reconnect failed for VM {}: {}", vm_id, st.error().message());
      // The cause goes only to the log; the caller gets the same error as when no client is set.
      return base::Fail(types::NewSocketNotReadyError());
    }
    kLog.Info("reconnected to daemon for VM {}", vm_id);
  }
  return client;
}

// Asks the guest daemon for the mounts. It doesn't touch the instance's Mounts list, which only
// the legacy calls below change.
base::Status VirtualMachineManager::MountDirectory(
    const std::string& vm_id, uint32_t pid, const std::string& home_dir,
    const std::vector<types::MountPathItem>& items) {
  TRY(auto client, getDaemonClient(vm_id));
  if (auto st = client->MountDirectory(pid, home_dir, items); !st) {
    return base::Fail(ExecFailed("mountDirectory", st.error()));
  }
  return base::Ok();
}

base::Result<types::SpawnResult> VirtualMachineManager::SpawnProcess(
    const std::string& vm_id, const std::string& path,
    const std::vector<std::string>& args, const std::string& session_id,
    const std::vector<std::string>& env, const std::string& home_dir,
    const std::vector<types::MountPathItem>& items) {
  TRY(auto client, getDaemonClient(vm_id));
  auto r = client->SpawnProcess(path, args, session_id, env, home_dir, items);
  if (!r) return base::Fail(ExecFailed("spawnProcess", r.error()));
  return *r;
}

base::Result<types::ExecutionResult> VirtualMachineManager::ExecuteInVM(
    const std::string& vm_id, const std::string& code,
    const std::string& language, const std::string& cwd,
    const std::optional<std::map<std::string, std::string>>& env,
    const std::vector<std::string>& args) {
  TRY(auto client, getDaemonClient(vm_id));
  // A missing environment is passed on as an empty map, so the client can't tell the two apart.
  auto r = client->ExecuteInVM(
      vm_id, "", code, language, 30000, cwd,
      env.value_or(std::map<std::string, std::string>{}), args);
  if (!r) return base::Fail(ExecFailed("executeInVM", r.error()));
  return *r;
}

base::Status VirtualMachineManager::KillProcess(const std::string& vm_id,
                                                uint32_t pid,
                                                const std::string& signal) {
  TRY(auto client, getDaemonClient(vm_id));
  if (auto st = client->KillProcess(pid, signal); !st) {
    return base::Fail(ExecFailed("killProcess", st.error()));
  }
  return base::Ok();
}

base::Status VirtualMachineManager::KillProcessLegacy(
    const std::string& vm_id, const std::string& process_id,
    const std::string& signal) {
  // Parsed before the VM is looked up, so a bad id gives a configuration error even when the VM
  // doesn't exist or isn't running.
  auto pid = ParsePid(process_id);
  if (!pid) {
    return base::Fail(types::NewInvalidConfigError(
        fmt::format("invalid processId: {}", process_id)));
  }
  return KillProcess(vm_id, *pid, signal);
}

base::Status VirtualMachineManager::MountDirectoryLegacy(
    const std::string& vm_id, const std::string& host_path,
    const std::string& guest_path, bool read_only) {
  TRY(auto inst, getInstance(vm_id));
  std::lock_guard lock(inst->mu);
  if (inst->State != types::kVMStateRunning) {
    return base::Fail(types::NewVMNotRunningError(vm_id));
  }
  // Nothing is sent to the guest. Duplicates are not checked, so one guest path can be listed
  // several times.
  inst->Mounts.push_back(
      types::DirectoryMount{host_path, guest_path, read_only});
  return base::Ok();
}

base::Status VirtualMachineManager::UnmountDirectoryLegacy(
    const std::string& vm_id, const std::string& guest_path) {
  TRY(auto inst, getInstance(vm_id));
  std::lock_guard lock(inst->mu);
  // Drops every entry with this guest path. The state is not checked, and a path that was never
  // recorded still succeeds.
  std::erase_if(inst->Mounts, [&](const types::DirectoryMount& m) {
    return m.GuestPath == guest_path;
  });
  return base::Ok();
}

base::Result<types::VMSnapshot> VirtualMachineManager::CreateSnapshot(
    const std::string& vm_id, const std::string& name,
    const std::string& description) {
  TRY(auto inst, getInstance(vm_id));
  std::lock_guard lock(inst->mu);
  // The name check and the insertion below share one hold of the lock, so two calls with the same
  // name can't both succeed.
  for (const auto& s : inst->Snapshots) {
    if (s.Name == name) {
      return base::Fail(types::NewInternalError(
          fmt::format("snapshot '{}' already exists", name)));
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The id is the name and the current milliseconds since the epoch: "s" at 1700000000000 becomes
  // "s-1700000000000". A name used again after a delete thus gets a new id once the clock has
  // moved on by a millisecond.
  types::VMSnapshot snap{fmt::format("{}-{}", name, ms), name,
                         base::ZonedTime::NowLocal(), description};
  inst->Snapshots.push_back(snap);
  return snap;
}

base::Status VirtualMachineManager::RestoreSnapshot(const std::string& vm_id,
                                                    const std::string& name) {
  TRY(auto inst, getInstance(vm_id));
  std::lock_guard lock(inst->mu);
  for (const auto& s : inst->Snapshots) {
    if (s.Name == name) {
      return base::Fail(
          types::NewInternalError("restoreSnapshot not yet implemented"));
    }
  }
  return base::Fail(types::NewSnapshotNotFoundError(name));
}

base::Status VirtualMachineManager::DeleteSnapshot(const std::string& vm_id,
                                                   const std::string& name) {
  TRY(auto inst, getInstance(vm_id));
  size_t dropped;
  {
    // The lock is confined to this block so that it isn't held during the file deletion below.
    std::lock_guard lock(inst->mu);
    dropped = std::erase_if(inst->Snapshots, [&](const types::VMSnapshot& s) {
      return s.Name == name;
    });
  }
  // An unknown name ends here, before the snapshot folder is touched. Past this point the record
  // is gone, so the result of the file deletion is ignored and the call succeeds.
  if (dropped == 0) return base::Fail(types::NewSnapshotNotFoundError(name));
  (void)snapshotMgr_.DeleteSnapshot(vm_id, name);
  return base::Ok();
}

base::Result<std::vector<types::VMSnapshot>>
VirtualMachineManager::ListSnapshots(const std::string& vm_id) {
  TRY(auto inst, getInstance(vm_id));
  std::lock_guard lock(inst->mu);
  // Returns a copy made under the lock, which later changes to the instance don't affect.
  return inst->Snapshots;
}

uint64_t VirtualMachineManager::AddStateHandler(StateChangedHandler handler) {
  std::unique_lock lock(handlerMu_);
  // Counts up before use, so the first id is 1. Ids aren't reused after a removal.
  uint64_t id = ++handlerCounter_;
  stateHandlers_[id] = std::move(handler);
  return id;
}

void VirtualMachineManager::RemoveStateHandler(uint64_t id) {
  std::unique_lock lock(handlerMu_);
  // An unknown id is ignored. An event already being delivered holds its own copy of the handler,
  // so the handler may still run after this returns.
  stateHandlers_.erase(id);
}

// Starts two tasks for each handler: one runs it, the other watches how long it takes. The caller
// waits for neither. The handler table stays read-locked only while the tasks are being started,
// so a handler can itself add or remove handlers.
void VirtualMachineManager::emitStateChanged(const std::string& vm_id,
                                             const VMState& state,
                                             const VMState& previous) {
  types::VMStateChangedEvent event{vm_id, state, previous,
                                   base::ZonedTime::NowLocal()};
  std::shared_lock lock(handlerMu_);
  for (const auto& [id, handler] : stateHandlers_) {
    // The handler and the event are copied into the task, because the table entry may be erased
    // and the locals here are gone by the time it runs.
    const bool started =
        tasks_
            .Go([this, handler = handler, event](const base::Context& ctx) {
              // Done when the handler returns, or when the manager shuts down.
              auto [done, finish] = base::Context::WithCancel(ctx);
              if (!tasks_.Go([handler, event, finish](const base::Context&) {
                    handler(event);
                    finish();
                  })) {
                // The group also refuses tasks once it is shutting down, which is expected; only a
                // failure at any other time is logged.
                if (!ctx.Done())
                  kLog.Warn("State change handler not run for VM {}: no thread",
                            event.VMID);
                return;
              }
              // The limit only produces a warning: the handler isn't interrupted and keeps
              // running. A shutdown ends this wait too, because the awaited context derives from
              // the task's own.
              if (!done.WaitFor(std::chrono::seconds(10))) {
                kLog.Warn("State change handler timed out after 10s for VM {}",
                          event.VMID);
              }
            })
            .has_value();
    if (!started && !tasks_.context().Done())
      kLog.Warn("State change not reported for VM {}: no thread", vm_id);
  }
}

}  // namespace corbith::internal::vm
