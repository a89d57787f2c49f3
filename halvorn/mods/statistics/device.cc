/*
 * Keeps a device id and a set of device facts for one directory. Both getters look in memory, then
 * in their file, and only then compute a value, write it and cache it. They use separate locks, so
 * neither waits for the other. The free functions at the end share one store for the process.
 */
#include "halvorn/mods/statistics/device.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/json/json.h"
#include "halvorn/cfg/cfg.h"

namespace halvorn::mods::statistics {

namespace {

// Creates `dir` and its missing parents with mode 0755.
base::Status MakeDirs(const std::filesystem::path& dir) {
  // Grows the path one part at a time: /a/b tries /a, then /a/b, and skips the root.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path() || cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Failf("mkdir {}: {}", cur.string(), std::strerror(errno));
    }
  }
  // EEXIST is also reported for a plain file, so the final path is checked to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Failf("mkdir {}: not a directory", dir.string());
  }
  return {};
}

std::optional<std::string> ReadDeviceID(const std::filesystem::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  // One value that is not a string rejects the whole file, even beside a good device_id.
  for (const auto& [key, value] : j->items()) {
    if (!value.is_string()) return std::nullopt;
  }
  auto it = j->find("device_id");
  if (it == j->end() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

DeviceStore::DeviceStore(std::filesystem::path dir,
                         const device_info::Platform& platform)
    : dir_(std::move(dir)), platform_(platform) {}

base::Result<std::string> DeviceStore::GetOrCreateDeviceID() {
  std::lock_guard lock(device_id_mu_);
  if (!cached_did_.empty()) return cached_did_;
  if (auto id = ReadDeviceID(dir_ / kDeviceIDFile)) {
    cached_did_ = *id;
    return cached_did_;
  }
  std::string id = device_info::DeviceIDV1(platform_);
  TRY_STATUS(MakeDirs(dir_));
  base::Json j = {{"device_id", id}};
  TRY_STATUS(
      base::WriteFileAtomic(dir_ / kDeviceIDFile, base::DumpJson(j), 0644));
  // Cached only after the write succeeded; otherwise a later call tries again.
  cached_did_ = id;
  return id;
}

base::Result<types::DeviceInfo> DeviceStore::GetDeviceInfo() {
  std::lock_guard lock(device_info_mu_);
  if (cached_device_info_) return *cached_device_info_;
  // An unreadable, malformed or undecodable file falls through to fresh collection.
  if (auto text = base::ReadFile(dir_ / kDeviceInfoFile)) {
    if (auto j = base::ParseJson(*text)) {
      if (auto info = types::DeviceInfoFromJson(*j)) {
        cached_device_info_ = *info;
        return *info;
      }
    }
  }
  types::DeviceInfo info = device_info::CollectDeviceInfo(platform_);
  TRY_STATUS(MakeDirs(dir_));
  // Invalid UTF-8 is replaced in the file, where the default handler would throw.
  std::string text = types::ToJson(info).dump(
      2, ' ', false, nlohmann::json::error_handler_t::replace);
  TRY_STATUS(base::WriteFileAtomic(dir_ / kDeviceInfoFile, text, 0644));
  cached_device_info_ = info;
  return info;
}

std::filesystem::path StatisticsDir() {
  return std::filesystem::path(cfg::SystemUserDataDir()) / "data" / "sts";
}

DeviceStore& DefaultDeviceStore() {
  // The platform is built first, so it is destroyed after the store.
  static DeviceStore store(StatisticsDir(), device_info::SystemPlatform());
  return store;
}

base::Result<std::string> GetOrCreateDeviceID() {
  return DefaultDeviceStore().GetOrCreateDeviceID();
}

base::Result<types::DeviceInfo> GetDeviceInfo() {
  return DefaultDeviceStore().GetDeviceInfo();
}

}  // namespace halvorn::mods::statistics
