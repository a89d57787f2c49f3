// The plain records of the VM manager and of the pipe wire. ToJson writes
// their members in declaration order under their wire keys; a member marked
// "omitted when empty" is left out for an empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace corbith::internal::types {

using VMState = std::string;
inline constexpr const char kVMStateCreated[] = "created";
inline constexpr const char kVMStateStarting[] = "starting";
inline constexpr const char kVMStateRunning[] = "running";
inline constexpr const char kVMStateStopping[] = "stopping";
inline constexpr const char kVMStateStopped[] = "stopped";
inline constexpr const char kVMStateError[] = "error";
inline constexpr const char kVMStateDestroying[] = "destroying";
// Only ever in state events: no instance holds it.
inline constexpr const char kVMStateDestroyed[] = "destroyed";

struct VMResourceConfig {
  int64_t CPUCount = 0;
  uint64_t MemorySize = 0;       // bytes
  uint64_t DiskSize = 0;         // bytes
  int64_t ExecutionTimeout = 0;  // milliseconds
  std::string Name;              // omitted when empty

  base::OrderedJson ToJson() const;
  static base::Result<VMResourceConfig> FromJson(const base::Json& j);
  friend bool operator==(const VMResourceConfig&,
                         const VMResourceConfig&) = default;
};

// Host loopback ports that a VM's guest may reach through the host relay.
struct VMPortRange {
  uint16_t Min = 0;
  uint16_t Max = 0;

  // Both bounds are inside.
  bool Contains(uint16_t port) const { return Min <= port && port <= Max; }
  base::OrderedJson ToJson() const;
  static base::Result<VMPortRange> FromJson(const base::Json& j);
  friend bool operator==(const VMPortRange&, const VMPortRange&) = default;
};

// The instance's config.json.
struct VMPersistentConfig {
  VMResourceConfig Config;
  std::string BundlePath;
  base::ZonedTime CreatedAt;
  std::optional<VMPortRange> AllowedPortRange;  // omitted when none

  base::OrderedJson ToJson() const;
  static base::Result<VMPersistentConfig> FromJson(const base::Json& j);
  friend bool operator==(const VMPersistentConfig&,
                         const VMPersistentConfig&) = default;
};

struct DirectoryMount {
  std::string HostPath;
  std::string GuestPath;
  bool ReadOnly = false;

  base::OrderedJson ToJson() const;
};

struct VMInstanceInfo {
  std::string ID;
  VMState State;
  VMResourceConfig Config;
  base::ZonedTime CreatedAt;
  std::vector<DirectoryMount> Mounts;
  std::string Name;  // omitted when empty

  base::OrderedJson ToJson() const;
};

struct VMSnapshot {
  std::string ID;
  std::string Name;
  base::ZonedTime CreatedAt;
  std::string Description;  // omitted when empty

  base::OrderedJson ToJson() const;
};

struct ExecutionResult {
  bool Success = false;
  std::string Output;    // omitted when empty
  std::string Error;     // omitted when empty
  int64_t Duration = 0;  // milliseconds

  base::OrderedJson ToJson() const;
};

struct SpawnResult {
  uint32_t PID = 0;

  base::OrderedJson ToJson() const;
};

// One requested mount of a guest session: the guest path, "rw" (deletes
// denied) or "rwd", and the guest path standing for the top of the shared
// root (omitted when empty).
struct MountPathItem {
  std::string Path;
  std::string Perm;
  std::string SharePath;

  base::OrderedJson ToJson() const;
  friend bool operator==(const MountPathItem&, const MountPathItem&) = default;
};

// Settings of the SSH debug mode. The password is a secret: it never goes to
// a log line.
struct SSHDebugConfig {
  bool Enabled = false;
  int HostPort = 0;
  std::string Username;
  std::string Password;

  base::OrderedJson ToJson() const;
};

// The guest root password setting: CORBITH_ROOT_PASSWORD when it holds
// exactly six lower-case letters, else empty (no password configured).
std::string GuestRootPassword();

// Off, host port 2222, user root, the guest root password setting.
SSHDebugConfig DefaultSSHDebugConfig();

// Where the SSH debug bridge listens; it holds no password.
struct SSHConnectionInfo {
  std::string Host;
  int Port = 0;
  std::string User;

  // "ssh -p <port> <user>@<host>"
  std::string Command() const;
};

struct VMStateChangedEvent {
  std::string VMID;
  VMState NewState;
  VMState PreviousState;
  base::ZonedTime Timestamp;

  base::OrderedJson ToJson() const;
};

// Pipe envelopes. The request id is a text.
struct JSONRPCRequest {
  std::string JSONRPC;
  std::string Method;
  base::OrderedJson
      Params;  // an object, or null when absent; omitted when empty
  std::string ID;

  base::OrderedJson ToJson() const;
};

struct JSONRPCResponse {
  std::string JSONRPC = "2.0";
  base::Json Result;  // always present
  std::string ID;

  // One line of JSON (no line feed): the envelope in declaration order, the
  // result with its members sorted by key.
  std::string Marshal() const;
};

struct JSONRPCError {
  int Code = 0;
  std::string Message;
  base::Json Data;  // an object; omitted when null or empty
};

struct JSONRPCErrorResponse {
  std::string JSONRPC = "2.0";
  JSONRPCError Error;
  std::string ID;

  std::string Marshal() const;
};

}  // namespace corbith::internal::types
