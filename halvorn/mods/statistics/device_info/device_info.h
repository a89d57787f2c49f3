// Device facts and the device id of this machine, worked out afresh on every
// call (the statistics package keeps the stable copies).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "halvorn/mods/statistics/types/device_info.h"

namespace halvorn::mods::statistics::device_info {

struct HostFacts {
  std::string Platform;         // distribution id, e.g. "debian"
  std::string PlatformVersion;  // e.g. "12"
  std::string KernelVersion;
  int64_t BootTime = 0;  // epoch seconds
};

struct ProcessorEntry {
  std::string ModelName;
  double Mhz = 0;
};

// Where the facts come from. Each reader may fail on its own; a failed fact
// is written as zero.
class Platform {
 public:
  virtual ~Platform() = default;
  // The machine's own stable identifier.
  virtual base::Result<std::string> MachineID() const = 0;
  virtual base::Result<HostFacts> Host() const = 0;
  virtual std::optional<std::string> SystemManufacturer() const = 0;
  virtual std::optional<std::string> SystemProductName() const = 0;
  virtual base::Result<int> PhysicalCores() const = 0;
  virtual base::Result<int> LogicalProcessors() const = 0;
  virtual base::Result<std::vector<ProcessorEntry>> Processors() const = 0;
  // A second source for the first processor's name and clock; empty / 0
  // where it knows nothing.
  virtual ProcessorEntry ProcessorFallback() const = 0;
  virtual base::Result<uint64_t> TotalMemoryBytes() const = 0;
};

// Reads /etc, /proc and /sys below `root` ("/" on a live system), so tests
// can hand it a fixture tree.
class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(std::filesystem::path root = "/");

  base::Result<std::string> MachineID() const override;
  base::Result<HostFacts> Host() const override;
  std::optional<std::string> SystemManufacturer() const override;
  std::optional<std::string> SystemProductName() const override;
  base::Result<int> PhysicalCores() const override;
  base::Result<int> LogicalProcessors() const override;
  base::Result<std::vector<ProcessorEntry>> Processors() const override;
  ProcessorEntry ProcessorFallback() const override;
  base::Result<uint64_t> TotalMemoryBytes() const override;

 private:
  std::filesystem::path At(std::string_view rel) const;
  std::filesystem::path root_;
};

// The live machine.
const Platform& SystemPlatform();

// Name of the operating system this build runs on ("linux") and the
// processor architecture it was built for ("amd64", "arm64", ...).
std::string_view OSName();
std::string_view BuildArch();

// The application id the machine identifier is protected with.
inline constexpr std::string_view kAppID = "orvane";

types::DeviceInfo CollectDeviceInfo(const Platform& platform);
types::DeviceInfo CollectDeviceInfo();

// "1|<os>.<machine part>": the protected machine id, or "ran_<ns>_<rand>"
// when the machine id cannot be read.
std::string DeviceIDV1(const Platform& platform);
std::string DeviceIDV1();

// Lower-case hex HMAC-SHA256 keyed with the machine id over the app id.
std::string ProtectedID(std::string_view machine_id, std::string_view app_id);

// bytes / 2^30 rounded half away from zero to two decimals.
double RoundGB(uint64_t bytes);

}  // namespace halvorn::mods::statistics::device_info
