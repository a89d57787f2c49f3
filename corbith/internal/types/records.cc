/*
 * Converts the VM manager's records to JSON, and reads back the ones that are stored or received
 * as configuration. The ToJson methods fill an OrderedJson, which keeps insertion order, so the
 * order of the assignments is the order on the wire. The FromJson functions start from a default
 * record and let the Read helpers overwrite the members that are present; the first bad member
 * ends the parse with an error that names it. The two response envelopes are instead written
 * straight to text, with the pieces escaped by the format functions.
 */
#include "corbith/internal/types/records.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "corbith/internal/format/format.h"

namespace corbith::internal::types {

namespace {

using base::OrderedJson;

base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Error(fmt::format("{}: want {}", key, want),
                     &base::kInvalidArgument);
}

// Readers of one member: absent or null leaves the target as it is; a value
// of another type is an error naming the key.
base::Status ReadInt(const base::Json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer()) {
    // Without this check a value above the signed maximum would wrap to a negative number on
    // conversion: 9223372036854775808 would become the lowest int64_t. Negative input is not
    // stored as unsigned and passes by.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return base::Fail(TypeError(key, "a 64-bit integer"));
    }
    *out = it->get<int64_t>();
    return base::Ok();
  }
  // Reached by strings, booleans and also fractions: 2.0 is a floating-point value and is refused,
  // not rounded.
  return base::Fail(TypeError(key, "an integer"));
}

// The bound max is itself allowed. Negative numbers and fractions fail the unsigned test, so they
// get the same range message as a value that is too large.
base::Status ReadUint(const base::Json& j, const char* key, uint64_t max,
                      uint64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= max) {
    *out = it->get<uint64_t>();
    return base::Ok();
  }
  return base::Fail(
      TypeError(key, fmt::format("an integer from 0 to {}", max)));
}

base::Status ReadString(const base::Json& j, const char* key,
                        std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(TypeError(key, "a string"));
  *out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

OrderedJson VMResourceConfig::ToJson() const {
  OrderedJson j;
  j["cpuCount"] = CPUCount;
  j["memorySize"] = MemorySize;
  j["diskSize"] = DiskSize;
  j["executionTimeout"] = ExecutionTimeout;
  if (!Name.empty()) j["name"] = Name;
  return j;
}

// Checks the types of members but not whether the amounts make sense. Missing members keep their
// zero or empty defaults, and unknown keys are ignored.
base::Result<VMResourceConfig> VMResourceConfig::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(TypeError("config", "an object"));
  VMResourceConfig c;
  // The full 64-bit range as the bound means that no unsigned value is turned down for its size.
  constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
  TRY_STATUS(ReadInt(j, "cpuCount", &c.CPUCount));
  TRY_STATUS(ReadUint(j, "memorySize", kU64, &c.MemorySize));
  TRY_STATUS(ReadUint(j, "diskSize", kU64, &c.DiskSize));
  TRY_STATUS(ReadInt(j, "executionTimeout", &c.ExecutionTimeout));
  TRY_STATUS(ReadString(j, "name", &c.Name));
  return c;
}

OrderedJson VMPortRange::ToJson() const {
  OrderedJson j;
  j["min"] = Min;
  j["max"] = Max;
  return j;
}

// The bound 65535 is what makes the narrowing to uint16_t lossless; 70000 fails here instead of
// turning into 4464. The order of the bounds is not checked: with min above max the range parses,
// and Contains is then false for any port.
base::Result<VMPortRange> VMPortRange::FromJson(const base::Json& j) {
  if (!j.is_object())
    return base::Fail(TypeError("allowedPortRange", "an object"));
  uint64_t min = 0, max = 0;
  TRY_STATUS(ReadUint(j, "min", 65535, &min));
  TRY_STATUS(ReadUint(j, "max", 65535, &max));
  return VMPortRange{uint16_t(min), uint16_t(max)};
}

OrderedJson VMPersistentConfig::ToJson() const {
  OrderedJson j;
  j["config"] = Config.ToJson();
  j["bundlePath"] = BundlePath;
  j["createdAt"] = base::FormatRFC3339Nano(CreatedAt);
  if (AllowedPortRange) j["allowedPortRange"] = AllowedPortRange->ToJson();
  return j;
}

base::Result<VMPersistentConfig> VMPersistentConfig::FromJson(
    const base::Json& j) {
  if (!j.is_object()) return base::Fail(TypeError("config.json", "an object"));
  VMPersistentConfig c;
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    TRY(c.Config, VMResourceConfig::FromJson(*it));
  }
  TRY_STATUS(ReadString(j, "bundlePath", &c.BundlePath));
  std::string created;
  TRY_STATUS(ReadString(j, "createdAt", &created));
  // A missing, null or empty "createdAt" leaves the default time; any other text must parse as RFC
  // 3339, or the whole record is refused.
  if (!created.empty()) {
    auto t = base::ParseRFC3339(created);
    if (!t) return base::Fail(base::Wrap(t.error(), "createdAt"));
    c.CreatedAt = *t;
  }
  // An absent or null range stays nullopt, which is different from a present but empty object:
  // that one gives the range 0 to 0.
  if (auto it = j.find("allowedPortRange"); it != j.end() && !it->is_null()) {
    TRY(c.AllowedPortRange, VMPortRange::FromJson(*it));
  }
  return c;
}

OrderedJson DirectoryMount::ToJson() const {
  OrderedJson j;
  j["hostPath"] = HostPath;
  j["guestPath"] = GuestPath;
  j["readOnly"] = ReadOnly;
  return j;
}

OrderedJson VMInstanceInfo::ToJson() const {
  OrderedJson j;
  j["id"] = ID;
  j["state"] = State;
  j["config"] = Config.ToJson();
  j["createdAt"] = base::FormatRFC3339Nano(CreatedAt);
  // Starting from an explicit array makes an instance without mounts print as [] and not as null.
  OrderedJson mounts = OrderedJson::array();
  for (const auto& m : Mounts) mounts.push_back(m.ToJson());
  j["mounts"] = std::move(mounts);
  if (!Name.empty()) j["name"] = Name;
  return j;
}

OrderedJson VMSnapshot::ToJson() const {
  OrderedJson j;
  j["id"] = ID;
  j["name"] = Name;
  j["createdAt"] = base::FormatRFC3339Nano(CreatedAt);
  if (!Description.empty()) j["description"] = Description;
  return j;
}

OrderedJson ExecutionResult::ToJson() const {
  OrderedJson j;
  j["success"] = Success;
  if (!Output.empty()) j["output"] = Output;
  if (!Error.empty()) j["error"] = Error;
  j["duration"] = Duration;
  return j;
}

OrderedJson SpawnResult::ToJson() const {
  OrderedJson j;
  j["pid"] = PID;
  return j;
}

OrderedJson MountPathItem::ToJson() const {
  OrderedJson j;
  j["path"] = Path;
  j["perm"] = Perm;
  if (!SharePath.empty()) j["share_path"] = SharePath;
  return j;
}

// The result holds the password in clear text, so the rule against logging it covers this object
// too.
OrderedJson SSHDebugConfig::ToJson() const {
  OrderedJson j;
  j["enabled"] = Enabled;
  j["hostPort"] = HostPort;
  j["username"] = Username;
  j["password"] = Password;
  return j;
}

std::string GuestRootPassword() {
  const char* v = std::getenv("CORBITH_ROOT_PASSWORD");
  // Must come before the string_view is built, because constructing one from a null pointer is
  // undefined.
  if (v == nullptr) return "";
  std::string_view s(v);
  if (s.size() != 6) return "";
  // One character outside a to z rejects the whole value, so a caller cannot tell a malformed
  // setting from an unset one. The variable is read again at each call.
  for (char c : s) {
    if (c < 'a' || c > 'z') return "";
  }
  return std::string(s);
}

SSHDebugConfig DefaultSSHDebugConfig() {
  return SSHDebugConfig{false, 2222, "root", GuestRootPassword()};
}

std::string SSHConnectionInfo::Command() const {
  return fmt::format("ssh -p {} {}@{}", Port, User, Host);
}

OrderedJson VMStateChangedEvent::ToJson() const {
  OrderedJson j;
  j["vmId"] = VMID;
  j["newState"] = NewState;
  j["previousState"] = PreviousState;
  j["timestamp"] = base::FormatRFC3339Nano(Timestamp);
  return j;
}

OrderedJson JSONRPCRequest::ToJson() const {
  OrderedJson j;
  j["jsonrpc"] = JSONRPC;
  j["method"] = Method;
  if (Params.is_object() && !Params.empty()) j["params"] = Params;
  j["id"] = ID;
  return j;
}

// Result is a sorted Json while the envelope has a fixed order, so the envelope is put together by
// hand around it. Strings must go through format::JsonString, or a quote in the id would break the
// line.
std::string JSONRPCResponse::Marshal() const {
  std::string out = "{\"jsonrpc\":";
  out += format::JsonString(JSONRPC);
  out += ",\"result\":";
  out += format::Json(Result);
  out += ",\"id\":";
  out += format::JsonString(ID);
  out += '}';
  return out;
}

std::string JSONRPCErrorResponse::Marshal() const {
  std::string out = "{\"jsonrpc\":";
  out += format::JsonString(JSONRPC);
  // Doubled braces are fmt's escape for a single one; this opens the error object, which is closed
  // just before "id".
  out += fmt::format(",\"error\":{{\"code\":{},\"message\":", Error.Code);
  out += format::JsonString(Error.Message);
  // Null, an empty object and anything that is not an object are left out, so a client that finds
  // "data" can rely on a non-empty object.
  if (Error.Data.is_object() && !Error.Data.empty()) {
    out += ",\"data\":";
    out += format::Json(Error.Data);
  }
  out += "},\"id\":";
  out += format::JsonString(ID);
  out += '}';
  return out;
}

}  // namespace corbith::internal::types
