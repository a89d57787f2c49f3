// The request and result records of the guest methods, with their JSON keys.
// Requests decode like the host's encoder writes them: unknown members are
// ignored, null reads as absent, and a member of the wrong type is an error
// that names it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace tamsen::service {

struct MountPathItem {
  std::string path{};
  std::string perm{};  // "rw" (also when empty) or "rwd"
  std::string share_path{};
};

struct ProcessSpawnRequest {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string session_id;
  std::string home_dir;
  std::vector<MountPathItem> mount_paths;
};

struct ProcessKillRequest {
  uint32_t pid = 0;
  std::string signal;
};

struct MountRequest {
  uint32_t pid = 0;
  std::string home_dir;
  std::vector<MountPathItem> mount_paths;
};

// `params` is nullptr when the request sent none, which is an error.
base::Result<ProcessSpawnRequest> DecodeProcessSpawn(const base::Json* params);
base::Result<ProcessKillRequest> DecodeProcessKill(const base::Json* params);
base::Result<MountRequest> DecodeMount(const base::Json* params);

}  // namespace tamsen::service
