// The device facts that travel in the usage report and telemetry payloads.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::mods::statistics::types {

struct DeviceCPUInfo {
  std::string ModelName;  // "model_name"
  int32_t Cores = 0;      // physical cores
  int32_t Threads = 0;    // logical processors
  double Mhz = 0;         // clock of the first processor entry

  bool operator==(const DeviceCPUInfo&) const = default;
};

struct DeviceMemInfo {
  double TotalGB = 0;  // "total_gb", rounded to two decimals

  bool operator==(const DeviceMemInfo&) const = default;
};

struct DeviceInfo {
  std::string OS;
  std::string OSVersion;
  std::string OSPlatform;
  std::string KernelVersion;
  int64_t BootTime = 0;
  std::string Manufacturer;
  std::string HardwareModel;
  std::string Arch;
  DeviceCPUInfo CPU;
  DeviceMemInfo Memory;

  bool operator==(const DeviceInfo&) const = default;
};

// Every key is always written, in the documented order.
base::OrderedJson ToJson(const DeviceInfo& info);
// Strict reading: a present key of the wrong type (or an integer out of
// range) fails; missing keys and nulls read as zero.
base::Result<DeviceInfo> DeviceInfoFromJson(const base::Json& j);

}  // namespace halvorn::mods::statistics::types
