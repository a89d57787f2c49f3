/*
 * Turns failures of the VM manager and its host into base::Error values that a JSON-RPC client can
 * act on. The New... functions fill a VMManagerError, most of them through Make, and ToError then
 * fixes the message text and attaches a copy of the whole value as the error's detail. On the way
 * out, AsVMManagerError gets that value back, so that its code and its hints can be read. Several
 * failures share a kind, and therefore a message prefix and a code; for those the "fallbackReason"
 * in Data is what tells them apart.
 */
#include "corbith/internal/types/errors.h"

#include <fmt/format.h>

#include <memory>

namespace corbith::internal::types {

// The text depends on Kind alone for its prefix, and Detail is appended as it stands, so an empty
// Detail leaves the prefix with its colon and space. Two kinds differ: kErrSocketNotReady ignores
// Detail, and kErrInsufficientDiskSpace is built from Required, Available and Path.
std::string VMManagerError::Error() const {
  switch (Kind) {
    case kErrVMNotFound:
      return "VM not found: " + Detail;
    case kErrVMNotRunning:
      return "VM not running: " + Detail;
    case kErrVMAlreadyExists:
      return "VM already exists: " + Detail;
    case kErrInvalidConfig:
      return "Invalid configuration: " + Detail;
    case kErrImageNotFound:
      return "Image not found: " + Detail;
    case kErrSnapshotNotFound:
      return "Snapshot not found: " + Detail;
    case kErrExecutionTimeout:
      return "Execution timeout: " + Detail;
    case kErrExecutionFailed:
      return "Execution failed: " + Detail;
    case kErrSocketNotReady:
      return "VM communication socket not ready";
    case kErrInternal:
      return "Internal error: " + Detail;
    case kErrInsufficientDiskSpace:
      // Bytes are divided by 1048576 as doubles, so fractions survive up to the one printed
      // decimal: 10842275840 bytes give 10340.0 MB.
      return fmt::format(
          "Insufficient disk space: requires {:.1f} MB, but only {:.1f} MB "
          "available at {}",
          double(Required) / 1048576.0, double(Available) / 1048576.0, Path);
    case kErrHypervisorMissing:
      return "Hyper-V is not enabled: " + Detail;
    case kErrRestartRequired:
      return "Windows restart required: " + Detail;
    case kErrHCSUnavailable:
      return "HCS (Host Compute Service) unavailable: " + Detail;
    case kErrHNSUnavailable:
      return "HNS (Host Network Service) unavailable: " + Detail;
    case kErrShareMountFailure:
      return "9P share mount failure: " + Detail;
    case kErrBIOSVirtDisabled:
      return "BIOS/UEFI virtualization disabled: " + Detail;
    default:
      return "Unknown error: " + Detail;
  }
}

// In JSON-RPC 2.0, -32602 means invalid params and -32603 internal error; the other codes lie in
// the range that the standard leaves to servers, -32000 to -32099. Clients match on these numbers,
// so a new kind needs a case here as well as in Error(), or it is reported as -32603.
int VMManagerError::JSONRPCCode() const {
  switch (Kind) {
    case kErrVMNotFound:
      return -32001;
    case kErrVMNotRunning:
      return -32002;
    case kErrInvalidConfig:
      return -32602;
    case kErrExecutionTimeout:
      return -32003;
    case kErrExecutionFailed:
      return -32004;
    case kErrInsufficientDiskSpace:
      return -32005;
    case kErrHypervisorMissing:
      return -32010;
    case kErrRestartRequired:
      return -32011;
    case kErrHCSUnavailable:
      return -32012;
    case kErrHNSUnavailable:
      return -32013;
    case kErrShareMountFailure:
      return -32014;
    case kErrBIOSVirtDisabled:
      return -32015;
    default:  // 2, 4, 5, 8, 9 and unknown kinds
      return -32603;
  }
}

// The message is rendered here, once, and the detail is a copy. Set all fields before the call: a
// later change to this value reaches neither the message nor the detail.
base::Error VMManagerError::ToError() const {
  return base::Error(Error(), &kVMManagerErrorKind,
                     std::make_shared<const VMManagerError>(*this));
}

// The cast gives nullptr both for an error with no detail and for one whose detail is of another
// type. The pointer does not own the value, so keep the error alive while using it.
const VMManagerError* AsVMManagerError(const base::Error& err) {
  return dynamic_cast<const VMManagerError*>(err.detail());
}

namespace {

// Kind, Detail and Data must be in place before ToError copies them. Without a data argument Data
// stays null, which means that no hints are sent.
base::Error Make(VMManagerErrorKind kind, std::string_view detail,
                 base::Json data = nullptr) {
  VMManagerError e;
  e.Kind = kind;
  e.Detail = std::string(detail);
  e.Data = std::move(data);
  return e.ToError();
}

// The hints of a host problem that the client can offer to repair.
base::Json HostData(const char* kind_key, const char* kind, bool restart,
                    const char* action, const char* reason) {
  // Each inner pair starts with a string key, so the list becomes one JSON object. The first key
  // is a parameter because share mount failures use "vmErrorCode" where the other callers use
  // "errorKind".
  return {{kind_key, kind},
          {"requiresRestart", restart},
          {"action", action},
          {"fallback", true},
          {"fallbackReason", reason}};
}

base::Json Fallback(const char* reason) {
  return {{"fallback", true}, {"fallbackReason", reason}};
}

}  // namespace

base::Error NewVMNotFoundError(std::string_view id) {
  return Make(kErrVMNotFound, id);
}
base::Error NewVMNotRunningError(std::string_view id) {
  return Make(kErrVMNotRunning, id);
}
base::Error NewVMAlreadyExistsError(std::string_view id) {
  return Make(kErrVMAlreadyExists, id);
}
base::Error NewInvalidConfigError(std::string_view detail) {
  return Make(kErrInvalidConfig, detail);
}
// Shares its kind with NewInvalidConfigError, so the client sees code -32602 and the same message
// prefix; the hints alone mark it as a memory problem.
base::Error NewMemoryInsufficientError(std::string_view detail) {
  return Make(kErrInvalidConfig, detail,
              {{"errorKind", "MemoryInsufficient"},
               {"fallback", true},
               {"fallbackReason", "memory_insufficient"}});
}
base::Error NewImageNotFoundError(std::string_view detail) {
  return Make(kErrImageNotFound, detail);
}
base::Error NewSnapshotNotFoundError(std::string_view name) {
  return Make(kErrSnapshotNotFound, name);
}
base::Error NewExecutionFailedError(std::string_view detail) {
  return Make(kErrExecutionFailed, detail);
}
base::Error NewSocketNotReadyError() {
  return Make(kErrSocketNotReady, "", Fallback("daemon_dead"));
}
// Gives the same message, code and hints as NewSocketNotReadyError. The cause can still be read
// from Detail through AsVMManagerError, for example for a log.
base::Error NewDaemonStartFailedError(std::string_view detail) {
  return Make(kErrSocketNotReady, detail, Fallback("daemon_dead"));
}
base::Error NewInternalError(std::string_view detail) {
  return Make(kErrInternal, detail);
}
// This and the next two are internal errors with code -32603, told apart from each other and from
// NewInternalError by their "fallbackReason".
base::Error NewImageCorruptError(std::string_view detail) {
  return Make(kErrInternal, detail, Fallback("image_corrupt"));
}
base::Error NewVMStateCorruptError(std::string_view detail) {
  return Make(kErrInternal, detail, Fallback("vm_state_corrupt"));
}
base::Error NewVMStartFatalError(std::string_view detail) {
  return Make(kErrInternal, detail, Fallback("spawn_error"));
}
// Fills the value itself, since Make has no parameters for the two sizes and the path. Detail
// stays empty, as the message for this kind does not use it.
base::Error NewInsufficientDiskSpaceError(uint64_t required, uint64_t available,
                                          std::string_view path) {
  VMManagerError e;
  e.Kind = kErrInsufficientDiskSpace;
  e.Required = required;
  e.Available = available;
  e.Path = std::string(path);
  e.Data = Fallback("disk_full");
  return e.ToError();
}
base::Error NewHypervisorMissingError(std::string_view detail) {
  return Make(kErrHypervisorMissing, detail,
              HostData("errorKind", "HypervisorMissing", false, "enable_hyperv",
                       "hyperv_unavailable"));
}
base::Error NewRestartRequiredError(std::string_view detail) {
  return Make(kErrRestartRequired, detail,
              HostData("errorKind", "RestartRequired", true, "restart_windows",
                       "reboot_required"));
}
base::Error NewHCSUnavailableError(std::string_view detail) {
  return Make(kErrHCSUnavailable, detail,
              HostData("errorKind", "HCSUnavailable", false, "enable_hyperv",
                       "hcs_failure"));
}
// Has the same "fallbackReason" as NewHCSUnavailableError; a client that must tell the two apart
// has to look at "errorKind", "action" or the code.
base::Error NewHNSUnavailableError(std::string_view detail) {
  return Make(kErrHNSUnavailable, detail,
              HostData("errorKind", "HNSUnavailable", false, "enable_hns",
                       "hcs_failure"));
}
base::Error NewShareMountFailureError(std::string_view detail) {
  return Make(kErrShareMountFailure, detail,
              HostData("vmErrorCode", "SHARE_MOUNT_FAILURE", false,
                       "check_host_access", "share_mount_failure"));
}
base::Error NewBIOSVirtDisabledError(std::string_view detail) {
  return Make(kErrBIOSVirtDisabled, detail,
              HostData("errorKind", "BIOSVirtDisabled", false,
                       "enable_virt_in_bios", "bios_virt_disabled"));
}

}  // namespace corbith::internal::types
