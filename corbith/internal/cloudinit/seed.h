// The cloud-init NoCloud seed: an ISO 9660 volume labelled "cidata" holding
// meta-data, the cloud-config user-data built from the program's template,
// the guest programs under vm-tools and the dependency-migration scripts.
// The root password goes into the user-data and nowhere else: never into a
// log line.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace corbith::internal::cloudinit {

struct SeedConfig {
  std::string InstanceID;
  std::string Hostname;
  std::string RootPassword;
  int64_t SSHPort = 22;
  bool EnableSSH = false;
  std::string VMToolsDir;
  std::string DepsMigrationDir;
};

// Instance id "<vm id>-<YYYYMMDDhhmmss local time>", host name "ubuntu-vm",
// the guest root password setting, SSH off.
SeedConfig DefaultSeedConfig(const std::string& vm_id);

// The guest root password setting: CORBITH_ROOT_PASSWORD when it holds six
// lower-case letters; otherwise the instance's own, kept in
// <instance_dir>/root-password (mode 0600) and made at random the first
// time.
base::Result<std::string> InstanceRootPassword(const std::string& instance_dir);

std::string generateMetaData(const std::string& instance_id,
                             const std::string& hostname);
std::string generateUserData(const SeedConfig& config);

// The volume's form of one path element: lower case, characters outside
// the ISO 9660 a-characters as "_", extra dots as "_", a file's ending kept
// to 8 characters and its stem to 27 less that, a folder to 31.
std::string isoName(const std::string& name, bool folder);

// Writes the seed volume to `path` (under a temporary name first: a failed
// write leaves nothing at `path`).
base::Status GenerateSeedISO(const std::string& path, const SeedConfig& config);

}  // namespace corbith::internal::cloudinit
