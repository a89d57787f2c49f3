// The checks of a session's requested mounts and their encoding for the
// child: "path TAB share_path" lines joined by LF, parents before children.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tamsen/internal/service/records.h"

namespace tamsen::service {

struct MountSpecs {
  std::vector<std::string> rw;   // spec lines of "rw" items
  std::vector<std::string> rwd;  // spec lines of "rwd" items
  int explicit_count = 0;        // items with a share path
  int fallback_count = 0;        // items without one
};

// Validates every item (the first fault fails the whole list), refuses a
// path given twice and sorts by path length, then bytes.
base::Result<MountSpecs> PrepareMountSpecs(
    const std::vector<MountPathItem>& items);

// The item's perm after the checks ("rw" for an empty one).
base::Result<std::string> ValidateMountPathItem(std::string_view path,
                                                std::string_view perm,
                                                std::string_view share_path);
base::Status ValidateSharePath(std::string_view share_path);

// True when `base` is not empty and `path` is it or lies below it.
bool IsPathUnder(std::string_view path, std::string_view base);

// True when the program lies under the home folder or a requested mount:
// it exists only inside the session's namespace.
bool ShouldSkipLookPath(std::string_view path, std::string_view home_dir,
                        const std::vector<MountPathItem>& items);

}  // namespace tamsen::service
