// The stable device id and device facts of this machine: worked out once,
// kept in files under the user data directory and in memory.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "halvorn/mods/statistics/device_info/device_info.h"
#include "halvorn/mods/statistics/types/device_info.h"

namespace halvorn::mods::statistics {

inline constexpr char kDeviceIDFile[] = "device_id.json";
inline constexpr char kDeviceInfoFile[] = "device_info.json";

// One directory of statistics files. Each getter holds its own lock for the
// whole call, file work included, so concurrent first calls make one value.
class DeviceStore {
 public:
  DeviceStore(std::filesystem::path dir, const device_info::Platform& platform);

  // The cached id, else a usable device_id.json, else a new id written
  // atomically. A failed write returns the error and caches nothing.
  base::Result<std::string> GetOrCreateDeviceID();
  // The cached facts, else a readable device_info.json (never refreshed),
  // else freshly collected facts written atomically.
  base::Result<types::DeviceInfo> GetDeviceInfo();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  const device_info::Platform& platform_;
  std::mutex device_id_mu_;
  std::string cached_did_;
  std::mutex device_info_mu_;
  std::optional<types::DeviceInfo> cached_device_info_;
};

// <SystemUserDataDir>/data/sts.
std::filesystem::path StatisticsDir();

// The process-wide store over StatisticsDir() and the live machine; the
// directory is taken from the configuration at the first call.
DeviceStore& DefaultDeviceStore();
base::Result<std::string> GetOrCreateDeviceID();
base::Result<types::DeviceInfo> GetDeviceInfo();

}  // namespace halvorn::mods::statistics
