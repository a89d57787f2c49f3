// The one error type that the VM manager and the host layer hand to the pipe
// client: a numbered kind with a fixed message and JSON-RPC code, and an
// optional object of machine-readable hints sent as the error's "data".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace corbith::internal::types {

using VMManagerErrorKind = int;
inline constexpr VMManagerErrorKind kErrVMNotFound = 0;
inline constexpr VMManagerErrorKind kErrVMNotRunning = 1;
inline constexpr VMManagerErrorKind kErrVMAlreadyExists = 2;
inline constexpr VMManagerErrorKind kErrInvalidConfig = 3;
inline constexpr VMManagerErrorKind kErrImageNotFound = 4;
inline constexpr VMManagerErrorKind kErrSnapshotNotFound = 5;
inline constexpr VMManagerErrorKind kErrExecutionTimeout = 6;
inline constexpr VMManagerErrorKind kErrExecutionFailed = 7;
inline constexpr VMManagerErrorKind kErrSocketNotReady = 8;
inline constexpr VMManagerErrorKind kErrInternal = 9;
inline constexpr VMManagerErrorKind kErrInsufficientDiskSpace = 10;
inline constexpr VMManagerErrorKind kErrHypervisorMissing = 11;
inline constexpr VMManagerErrorKind kErrRestartRequired = 12;
inline constexpr VMManagerErrorKind kErrHCSUnavailable = 13;
inline constexpr VMManagerErrorKind kErrHNSUnavailable = 14;
inline constexpr VMManagerErrorKind kErrShareMountFailure = 15;
inline constexpr VMManagerErrorKind kErrBIOSVirtDisabled = 16;

// The base::Error kind of every error that carries a VMManagerError.
inline constexpr base::ErrorKind kVMManagerErrorKind{"VMManagerError"};

struct VMManagerError final : base::ErrorDetail {
  VMManagerErrorKind Kind = kErrInternal;
  std::string Detail;
  uint64_t Required = 0;   // bytes; kind 10 only
  uint64_t Available = 0;  // bytes; kind 10 only
  std::string Path;        // kind 10 only
  base::Json Data;         // an object, or null for none

  // The kind's message, e.g. "VM not found: <Detail>".
  std::string Error() const;
  int JSONRPCCode() const;
  // A base::Error whose message is Error() and which carries a copy of this
  // value as its detail.
  base::Error ToError() const;
};

// The VMManagerError that `err` itself is, or nullptr: an error that only
// wraps one counts as a plain error.
const VMManagerError* AsVMManagerError(const base::Error& err);

base::Error NewVMNotFoundError(std::string_view vm_id);
base::Error NewVMNotRunningError(std::string_view vm_id);
base::Error NewVMAlreadyExistsError(std::string_view vm_id);
base::Error NewInvalidConfigError(std::string_view detail);
base::Error NewMemoryInsufficientError(std::string_view detail);
base::Error NewImageNotFoundError(std::string_view detail);
base::Error NewSnapshotNotFoundError(std::string_view name);
base::Error NewExecutionFailedError(std::string_view detail);
base::Error NewSocketNotReadyError();
// The cause stays in the value's Detail but never reaches the message.
base::Error NewDaemonStartFailedError(std::string_view detail);
base::Error NewInternalError(std::string_view detail);
base::Error NewImageCorruptError(std::string_view detail);
base::Error NewVMStateCorruptError(std::string_view detail);
base::Error NewVMStartFatalError(std::string_view detail);
base::Error NewInsufficientDiskSpaceError(uint64_t required, uint64_t available,
                                          std::string_view path);
base::Error NewHypervisorMissingError(std::string_view detail);
base::Error NewRestartRequiredError(std::string_view detail);
base::Error NewHCSUnavailableError(std::string_view detail);
base::Error NewHNSUnavailableError(std::string_view detail);
base::Error NewShareMountFailureError(std::string_view detail);
base::Error NewBIOSVirtDisabledError(std::string_view detail);

}  // namespace corbith::internal::types
