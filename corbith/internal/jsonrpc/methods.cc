// The pipe's method table: each method reads its parameters, calls the VM
// manager and builds its result object.
#include <fmt/format.h>

#include <unordered_map>

#include "corbith/internal/format/format.h"
#include "corbith/internal/jsonrpc/params.h"
#include "corbith/internal/jsonrpc/server.h"
#include "corbith/internal/types/errors.h"

namespace corbith::internal::jsonrpc {

using base::Json;
using types::NewInvalidConfigError;

// The handlers share one signature so that Table can hold them as plain function pointers. The
// Params pointer is null when the request's params are absent or not an object, so a handler must
// hand it to the parse helpers or test it before use. TRY and TRY_STATUS leave the handler with
// the error, so the order of the parse calls decides which bad parameter is reported first.
struct Methods {
  using Result = base::Result<Json>;
  using Handler = Result (*)(Server&, const Params*);

  static Json Success() { return {{"success", true}}; }

  static Result createVM(Server& s, const Params* p) {
    types::VMResourceConfig c = parseVMConfig(p);
    // A name is optional, but a given one must satisfy the id rule, because it becomes the id of
    // the VM.
    if (!c.Name.empty()) TRY_STATUS(checkID("name", c.Name));
    TRY(std::string bundle, parseString(p, "bundlePath"));
    auto ports = parsePortRange(p);
    auto id = s.vmManager().CreateVM(c.CPUCount, c.MemorySize, c.DiskSize,
                                     c.ExecutionTimeout, c.Name, bundle, ports);
    if (!id) {
      // An existing VM is not a failure for the caller: the error's Detail holds its id, which is
      // returned as if the VM had just been created. AsVMManagerError gives null for other error
      // types, and those pass through unchanged, as do the other kinds.
      const auto* e = types::AsVMManagerError(id.error());
      if (e == nullptr || e->Kind != types::kErrVMAlreadyExists) {
        return base::Fail(id.error());
      }
      s.logger_.Info("VM already exists: {}, returning existing vmId",
                     e->Detail);
      return Json{{"vmId", e->Detail}};
    }
    return Json{{"vmId", *id}};
  }

  // Brings the VM to the running state from wherever it is: already running, stopped, only on
  // disk, or not there at all. The parameters are checked first, so a request without bundlePath
  // fails even when the VM is already running.
  static Result startVM(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    types::VMResourceConfig c = parseVMConfig(p);
    if (!c.Name.empty()) TRY_STATUS(checkID("name", c.Name));
    TRY(std::string bundle, parseString(p, "bundlePath"));
    auto ports = parsePortRange(p);
    auto& vm = s.vmManager();
    // Looks the id up in the manager's list and gives an empty optional when it is not there. It
    // is a lambda because the state may have to be read a second time, under the lock.
    auto stateOf = [&] {
      std::optional<types::VMState> state;
      for (const auto& info : vm.ListVMs()) {
        if (info.ID == id) state = info.State;
      }
      return state;
    };

    // A start under way is refused at once; any other operation on the id
    // is waited for, and the look-up, creation and start below are one.
    std::optional<types::VMState> state = stateOf();
    // An empty optional also compares unequal to the starting state, so an unlisted VM takes this
    // branch. It follows that state holds a value where it is dereferenced below.
    if (state != types::kVMStateStarting) {
      // A creation under another id (its name) takes that id's turn alone:
      // holding two ids' turns at once could wait on each other.
      const std::string created = c.Name.empty() ? "kestov-vm" : c.Name;
      if (created != id) return startLocked(s, id, c, bundle, ports, state);
      // Waits for the operation under way on this id and keeps others out until startLocked
      // returns. The state is read again afterwards, because the operation waited for may have
      // changed it: a VM seen as running may have been stopped by then.
      auto op = vm.LockOperations(id);
      return startLocked(s, id, c, bundle, ports, stateOf());
    }
    return base::Fail(types::NewVMStateCorruptError(
        fmt::format("VM is in {} state, cannot start", *state)));
  }

  // Picks the steps from the given state. The caller holds the id's turn when a new VM would get
  // this same id; for another id, such as vmId "vm1" with no name, it runs without that turn.
  static Result startLocked(Server& s, const std::string& id,
                            const types::VMResourceConfig& c,
                            const std::string& bundle,
                            const std::optional<types::VMPortRange>& ports,
                            std::optional<types::VMState> state) {
    auto& vm = s.vmManager();
    if (state) {
      // A running VM is not started again. The result of the port update is dropped, so a failure
      // there still answers success.
      if (*state == types::kVMStateRunning) {
        // Moving the range of a running VM is best effort.
        if (ports) (void)vm.UpdateAllowedPorts(id, ports->Min, ports->Max);
      } else if (*state == types::kVMStateCreated ||
                 *state == types::kVMStateStopped ||
                 *state == types::kVMStateError) {
        TRY_STATUS(vm.StartVM(id));
      } else {
        // Reached for states in transition, such as "stopping", where a start would run into the
        // operation in progress.
        return base::Fail(types::NewVMStateCorruptError(
            fmt::format("VM is in {} state, cannot start", *state)));
      }
    } else if (vm.HasExistingVM(id, bundle)) {
      // The manager does not list the VM, but its files exist under the bundle, so it must be
      // resumed before StartVM can refer to it by id.
      s.logger_.Info("Found existing VM on disk, resuming: {}", id);
      TRY_STATUS(vm.ResumeVM(id, bundle));
      TRY_STATUS(vm.StartVM(id));
    } else {
      s.logger_.Info("No existing VM found, creating new: {}", id);
      TRY_STATUS(vm.CreateVM(c.CPUCount, c.MemorySize, c.DiskSize,
                             c.ExecutionTimeout, c.Name, bundle, ports));
      TRY_STATUS(vm.StartVM(id));
    }
    return Json{{"success", true}, {"vmId", id}};
  }

  static Result stopVM(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    TRY_STATUS(s.vmManager().StopVM(id));
    return Success();
  }

  static Result destroyVM(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    // The disk is deleted along with the VM unless keepDisk is a real boolean true; a value such
    // as "true" in quotes is ignored, not reported.
    bool keep = false;
    if (p != nullptr) {
      if (auto it = p->find("keepDisk"); it != p->end() && it->is_boolean()) {
        keep = it->get<bool>();
      }
    }
    TRY_STATUS(s.vmManager().DestroyVM(id, keep));
    return Success();
  }

  // Works on a bundle path and takes no vmId, so it does not depend on the manager knowing a VM.
  static Result resetVM(Server& s, const Params* p) {
    TRY(std::string bundle, parseString(p, "bundlePath"));
    TRY_STATUS(s.vmManager().ResetVM(bundle));
    return Success();
  }

  static Result spawnProcess(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    TRY(std::string path, parseString(p, "path"));
    // The list readers are called without TRY, so a missing args, env or mountPaths does not fail
    // the request.
    auto args = parseStringList(p, "args");
    TRY(std::string session, parseString(p, "sessionId"));
    auto env = parseStringList(p, "env");
    TRY(std::string home, parseString(p, "homeDir"));
    auto items = parseMountPathItems(p, "mountPaths");
    TRY(auto r,
        s.vmManager().SpawnProcess(id, path, args, session, env, home, items));
    return Json{{"pid", r.PID}};
  }

  static Result executeInVM(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    TRY(std::string code, parseString(p, "code"));
    // The default applies when language is missing or not a string. An empty string counts as
    // given and reaches the manager as it is.
    std::string language =
        parseOptionalString(p, "language").value_or("javascript");
    std::string cwd = parseOptionalString(p, "cwd").value_or("");
    // Stays empty unless at least one string value is found, so the manager can tell "no
    // environment given" from a set of variables. {"A":"1","B":2} passes on A alone, and {"B":2}
    // passes on nothing.
    std::optional<std::map<std::string, std::string>> env;
    if (p != nullptr) {
      if (auto it = p->find("env"); it != p->end() && it->is_object()) {
        std::map<std::string, std::string> m;
        for (const auto& [k, v] : it->items()) {
          if (v.is_string()) m[k] = v.get<std::string>();
        }
        if (!m.empty()) env = std::move(m);
      }
    }
    auto args = parseStringList(p, "args");
    TRY(auto r, s.vmManager().ExecuteInVM(id, code, language, cwd, env, args));
    return Json{{"success", r.Success},
                {"output", r.Output},
                {"error", r.Error},
                {"duration", r.Duration}};
  }

  static Result killProcess(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    std::string signal = parseOptionalString(p, "signal").value_or("SIGTERM");
    // A positive numeric pid wins over processId. Zero, negative or non-numeric values fall
    // through to the string form, so {"pid":"12","processId":"12"} ends in KillProcessLegacy. The
    // test for > 0 also keeps a negative number from turning into a large pid in the cast.
    if (auto pid = parseInteger(p, "pid"); pid && *pid > 0) {
      TRY_STATUS(s.vmManager().KillProcess(id, uint32_t(*pid), signal));
      return Success();
    }
    if (auto pid = parseOptionalString(p, "processId"); pid && !pid->empty()) {
      TRY_STATUS(s.vmManager().KillProcessLegacy(id, *pid, signal));
      return Success();
    }
    return base::Fail(
        NewInvalidConfigError("Missing required parameter: pid or processId"));
  }

  static Result mountDirectory(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    // A positive pid selects the form with homeDir and mountPaths; otherwise hostPath and
    // guestPath are required. A request with pid 0 is therefore told that hostPath is missing, not
    // that its pid is wrong.
    if (auto pid = parseInteger(p, "pid"); pid && *pid > 0) {
      auto home = parseOptionalString(p, "homeDir");
      // An empty homeDir is treated as missing here, whereas parseString would accept an empty
      // string.
      if (!home || home->empty()) {
        return base::Fail(
            NewInvalidConfigError("Missing required parameter: homeDir"));
      }
      auto items = parseMountPathItems(p, "mountPaths");
      TRY_STATUS(
          s.vmManager().MountDirectory(id, uint32_t(*pid), *home, items));
      return Success();
    }
    TRY(std::string host, parseString(p, "hostPath"));
    TRY(std::string guest, parseString(p, "guestPath"));
    bool read_only = false;
    // parseString has already failed for null params, so p can be dereferenced here. A readOnly
    // that is not a boolean leaves the mount writable.
    if (auto it = p->find("readOnly"); it != p->end() && it->is_boolean()) {
      read_only = it->get<bool>();
    }
    TRY_STATUS(s.vmManager().MountDirectoryLegacy(id, host, guest, read_only));
    return Success();
  }

  static Result unmountDirectory(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    auto session = parseOptionalString(p, "sessionId");
    if (session && !session->empty() && parseOptionalString(p, "workingDir")) {
      s.logger_.Info(
          "unmountDirectory with sessionId/workingDir not yet implemented");
      return Success();
    }
    TRY(std::string guest, parseString(p, "guestPath"));
    TRY_STATUS(s.vmManager().UnmountDirectoryLegacy(id, guest));
    return Success();
  }

  static Result getVMState(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    TRY(auto state, s.vmManager().GetVMState(id));
    return Json{{"state", state}};
  }

  static Result getVMInfo(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    TRY(auto info, s.vmManager().GetVMInfo(id));
    return makeVMInfoDict(info);
  }

  static Result listVMs(Server& s, const Params*) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json vms = Json::array();
    for (const auto& info : s.vmManager().ListVMs()) {
      vms.push_back(makeVMInfoDict(info));
    }
    return Json{{"vms", std::move(vms)}};
  }

  static Result createSnapshot(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    // The snapshot name has to follow the same pattern as a VM id, so names with spaces or path
    // separators are refused before the manager is called.
    TRY(std::string name, parseID(p, "name"));
    std::string description =
        parseOptionalString(p, "description").value_or("");
    TRY(auto snap, s.vmManager().CreateSnapshot(id, name, description));
    return makeSnapshotDict(snap);
  }

  static Result restoreSnapshot(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    TRY(std::string name, parseID(p, "name"));
    TRY_STATUS(s.vmManager().RestoreSnapshot(id, name));
    return Success();
  }

  static Result deleteSnapshot(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    TRY(std::string name, parseID(p, "name"));
    TRY_STATUS(s.vmManager().DeleteSnapshot(id, name));
    return Success();
  }

  static Result listSnapshots(Server& s, const Params* p) {
    TRY(std::string id, parseID(p, "vmId"));
    TRY(auto snaps, s.vmManager().ListSnapshots(id));
    Json list = Json::array();
    for (const auto& snap : snaps) list.push_back(makeSnapshotDict(snap));
    return Json{{"snapshots", std::move(list)}};
  }

  // Answers from the server's own fields and the process's privileges, without asking the VM
  // manager. logFile is left out of the reply when no log file is set, so a client should test for
  // its presence.
  static Result getVersion(Server& s, const Params*) {
    Json v = {{"protocolVersion", s.protocol_version_},
              {"bootstrapContractVersion", s.bootstrap_contract_version_},
              {"pipePath", s.pipe_path_},
              {"isElevated", currentProcessIsElevated()}};
    if (!s.log_file_.empty()) v["logFile"] = s.log_file_;
    return v;
  }

  // Built once, on the first call, which C++ makes thread-safe for a local static. The string_view
  // keys point at string literals, which last as long as the program; a key built at run time
  // would not be valid here. A new handler can be reached only once it is listed here.
  static const std::unordered_map<std::string_view, Handler>& Table() {
    static const std::unordered_map<std::string_view, Handler> table = {
        {"createVM", createVM},
        {"startVM", startVM},
        {"stopVM", stopVM},
        {"destroyVM", destroyVM},
        {"resetVM", resetVM},
        {"spawnProcess", spawnProcess},
        {"executeInVM", executeInVM},
        {"killProcess", killProcess},
        {"mountDirectory", mountDirectory},
        {"unmountDirectory", unmountDirectory},
        {"getVMState", getVMState},
        {"getVMInfo", getVMInfo},
        {"listVMs", listVMs},
        {"createSnapshot", createSnapshot},
        {"restoreSnapshot", restoreSnapshot},
        {"deleteSnapshot", deleteSnapshot},
        {"listSnapshots", listSnapshots},
        {"getVersion", getVersion},
    };
    return table;
  }
};

// Looks the method up by its exact, case-sensitive name and runs its handler. An unknown name is
// reported as an internal error that carries the name.
base::Result<Json> Server::dispatchMethod(const types::JSONRPCRequest& req) {
  const auto& table = Methods::Table();
  auto it = table.find(req.Method);
  if (it == table.end()) {
    return base::Fail(
        types::NewInternalError("Method not found: " + req.Method));
  }
  // Points into req, so a handler may use the parameters only while the call lasts. Anything but
  // an object becomes null, which handlers without parameters, such as listVMs, ignore.
  const Params* params = req.Params.is_object() ? &req.Params : nullptr;
  return it->second(*this, params);
}

}  // namespace corbith::internal::jsonrpc
