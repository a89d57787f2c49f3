// The shares of one VM's 9P server: host folders shown to the guest under
// their tags, with the name and identifier rules the file tree uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corbith::internal::p9server {

using ShareState = int32_t;
inline constexpr ShareState kShareActive = 0;
inline constexpr ShareState kShareDraining = 1;

struct Share {
  std::string Tag;
  // The host folder as NormalizeHostPath gives it.
  std::string HostPath;
  bool ReadOnly = false;
  uint64_t SerialNo = 0;
  ShareState state = kShareActive;  // guarded by the registry's lock
};

class ShareRegistry {
 public:
  // Registers a share after checking its tag and folder; nothing is
  // registered on failure.
  base::Result<std::shared_ptr<Share>> Add(std::string_view tag,
                                           std::string_view host_path,
                                           bool read_only);
  // Moves an active share to draining; nullptr when the tag is not active.
  std::shared_ptr<Share> BeginRemove(std::string_view tag);
  // Deletes a draining share; anything else is left alone.
  void FinishRemove(std::string_view tag);
  // The registry's own share object of an active tag, or nullptr.
  std::shared_ptr<Share> Get(std::string_view tag) const;
  // Copies of the active shares, sorted by tag.
  std::vector<Share> ListActive() const;
  // (tag, rest) for the active share whose folder holds `host_path`.
  base::Result<std::pair<std::string, std::string>> ResolveShare(
      std::string_view host_path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Share>, std::less<>> shares_;
  uint64_t next_sn_ = 0;
};

inline std::shared_ptr<ShareRegistry> NewShareRegistry() {
  return std::make_shared<ShareRegistry>();
}

// 0 when `name` is a single component the host can store, else EINVAL.
int validateName(std::string_view name);
// A 16-bit digest of a tag (FNV-1a 64, folded).
uint16_t fnv16Tag(std::string_view tag);
// The QID path of a host object: the low 48 bits of its file index, the
// share's tag digest mixed with its serial number on top.
uint64_t mixQidPath(uint64_t file_index, const Share* share);
// Whether one folder equals or contains the other.
bool pathsOverlap(std::string_view a, std::string_view b);

}  // namespace corbith::internal::p9server
