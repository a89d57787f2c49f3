// Access for the VM worker group (SID S-1-5-83-0) to the files a VM opens:
// an inheritable entry on the instances folder, and per file a chain that
// tries the security API, then icacls, then the compute service's own
// grant. On this host the security API, icacls and the grant are recorded
// by the simulation under CORBITH_SIM_DIR (see AccessPlatform); the
// decisions are the real ones. Logs under the category "HCS".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corbith::internal::hcs {

inline constexpr char kVmWorkerSID[] = "S-1-5-83-0";
inline constexpr uint32_t kFullAccess = 0x001F01FF;
inline constexpr uint32_t kReadExecute = 0x001200A9;

// One entry of a file's access list.
struct AccessEntry {
  uint8_t type = 0;   // 0: access allowed
  uint8_t flags = 0;  // 0x01: object inherit, 0x02: container inherit
  uint32_t mask = 0;
  std::string sid;
};

struct CommandResult {
  int exit_code = 0;
  std::string output;  // standard output and error together
};

// The platform's security, command and grant facilities.
class AccessPlatform {
 public:
  virtual ~AccessPlatform() = default;
  // The group's SID could be made and the entry-setting procedure found.
  virtual bool AclApiUsable() = 0;
  // The file's access list; nullopt when it has none.
  virtual base::Result<std::optional<std::vector<AccessEntry>>> ReadDacl(
      const std::string& path) = 0;
  // Adds `entry` (inheritance 0 or 3) to the list: the code of the entry
  // merge (0 = success), or a failure to store the list.
  virtual base::Result<uint32_t> AddEntry(const std::string& path,
                                          const AccessEntry& entry) = 0;
  virtual base::Result<CommandResult> Run(
      const std::string& program, const std::vector<std::string>& args) = 0;
  virtual bool HcsGrantAvailable() = 0;
  virtual uint32_t HcsGrantVmAccess(const std::string& vm_id,
                                    const std::string& path) = 0;
};

// The simulated platform when CORBITH_SIM_DIR is set, else one where no
// facility is usable.
AccessPlatform& AccessPlatformInstance();
void SetAccessPlatform(std::shared_ptr<AccessPlatform> platform);

bool isVmWorkerGranted(const std::string& path);
bool isVmWorkerInheritableGranted(const std::string& path);
base::Status grantACL(const std::string& path, uint32_t mask);
base::Status grantInheritableACL(const std::string& path);
base::Status runICACLS(const std::string& path, const std::string& flag,
                       const std::string& entry);
base::Status grantFileAndDirChain(const std::string& file);
base::Status grantVmAccessAPI(const std::string& path);

base::Status EnsureInheritableVmAccess(const std::string& folder);
base::Status GrantVmAccess(const std::vector<std::string>& paths);

}  // namespace corbith::internal::hcs
