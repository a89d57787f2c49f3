/*
 * Converts DeviceInfo to JSON and back. Writing fills an ordered object, so the sequence of
 * assignments is the sequence of keys in the output. Reading passes each key through a helper for
 * its type, which leaves the field at its default when the key is missing or null and fails when
 * the type is wrong. The first failure ends the read, so a caller gets either a whole record or an
 * error.
 */
#include "halvorn/mods/statistics/types/device_info.h"

#include <cmath>
#include <limits>

namespace halvorn::mods::statistics::types {

namespace {

// Whole numbers are written without a fraction ("16", not "16.0"), as the
// report's readers expect.
base::OrderedJson Number(double v) {
  // The finite test comes first because converting NaN or infinity to an integer is undefined.
  // Below 1e15 a whole double is exact and fits int64_t, so 16.0 becomes 16, while 15.87 stays a
  // double.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

base::Status ReadInfoString(const base::Json& j, const char* key,
                            std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return base::Failf("device info: {} is not a string", key);
  out = it->get<std::string>();
  return {};
}

// Integers are accepted too, which reading back needs because Number writes 16.0 as 16.
base::Status ReadDouble(const base::Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number())
    return base::Failf("device info: {} is not a number", key);
  out = it->get<double>();
  return {};
}

// The JSON library also counts unsigned values as integers, so these are compared as uint64_t
// first; read as int64_t, a huge one would wrap to a negative number. For an int32_t field
// 3000000000 is refused, being above 2147483647. A number written as 4.0 is a float and fails as
// well.
template <typename Int>
base::Status ReadInt(const base::Json& j, const char* key, Int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return base::Failf("device info: {} out of range", key);
      }
      out = static_cast<Int>(v);
      return {};
    }
    auto v = it->get<int64_t>();
    if (v < std::numeric_limits<Int>::min() ||
        v > std::numeric_limits<Int>::max()) {
      return base::Failf("device info: {} out of range", key);
    }
    out = static_cast<Int>(v);
    return {};
  }
  return base::Failf("device info: {} is not an integer", key);
}

// The result points into `j` and is valid only as long as `j` is. It stays null for a missing or
// null key, which tells the caller to skip the nested fields.
base::Status ReadObject(const base::Json& j, const char* key,
                        const base::Json*& out) {
  out = nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object())
    return base::Failf("device info: {} is not an object", key);
  out = &*it;
  return {};
}

}  // namespace

base::OrderedJson ToJson(const DeviceInfo& d) {
  base::OrderedJson j = base::OrderedJson::object();
  j["os"] = d.OS;
  j["os_version"] = d.OSVersion;
  j["os_platform"] = d.OSPlatform;
  j["kernel_version"] = d.KernelVersion;
  j["boot_time"] = d.BootTime;
  j["manufacturer"] = d.Manufacturer;
  j["hardware_model"] = d.HardwareModel;
  j["arch"] = d.Arch;
  base::OrderedJson cpu = base::OrderedJson::object();
  cpu["model_name"] = d.CPU.ModelName;
  cpu["cores"] = d.CPU.Cores;
  cpu["threads"] = d.CPU.Threads;
  cpu["mhz"] = Number(d.CPU.Mhz);
  j["cpu"] = std::move(cpu);
  base::OrderedJson mem = base::OrderedJson::object();
  mem["total_gb"] = Number(d.Memory.TotalGB);
  j["memory"] = std::move(mem);
  return j;
}

base::Result<DeviceInfo> DeviceInfoFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("device info: not a JSON object");
  DeviceInfo d;
  TRY_STATUS(ReadInfoString(j, "os", d.OS));
  TRY_STATUS(ReadInfoString(j, "os_version", d.OSVersion));
  TRY_STATUS(ReadInfoString(j, "os_platform", d.OSPlatform));
  TRY_STATUS(ReadInfoString(j, "kernel_version", d.KernelVersion));
  TRY_STATUS(ReadInt(j, "boot_time", d.BootTime));
  TRY_STATUS(ReadInfoString(j, "manufacturer", d.Manufacturer));
  TRY_STATUS(ReadInfoString(j, "hardware_model", d.HardwareModel));
  TRY_STATUS(ReadInfoString(j, "arch", d.Arch));
  const base::Json* cpu = nullptr;
  TRY_STATUS(ReadObject(j, "cpu", cpu));
  if (cpu) {
    TRY_STATUS(ReadInfoString(*cpu, "model_name", d.CPU.ModelName));
    TRY_STATUS(ReadInt(*cpu, "cores", d.CPU.Cores));
    TRY_STATUS(ReadInt(*cpu, "threads", d.CPU.Threads));
    TRY_STATUS(ReadDouble(*cpu, "mhz", d.CPU.Mhz));
  }
  const base::Json* mem = nullptr;
  TRY_STATUS(ReadObject(j, "memory", mem));
  if (mem) TRY_STATUS(ReadDouble(*mem, "total_gb", d.Memory.TotalGB));
  return d;
}

}  // namespace halvorn::mods::statistics::types
