// Bind mounts of a session's requested folders, shared by the mount-init and
// ns-bind-mount modes. Sources are resolved beneath the shared tree's root
// and targets without following symbolic links, so neither a link in the
// shared tree nor one in the session's own folders can point a mount (or
// a folder it creates) elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamsen::config {

struct MountSpec {
  std::string path;        // the guest path to mount onto
  std::string share_path;  // may be empty: the home folder stands for it
};

// "path TAB share_path" lines joined by LF; empty lines are skipped and a
// line without TAB has no share path.
std::vector<MountSpec> DecodeMountSpecsEnv(std::string_view text);

// Binds each spec's folder of the tree at `vfs_root` onto its path, in the
// given order. The first failure ends the call; mounts made stay.
base::Status PerformMountsWithRoot(const std::filesystem::path& vfs_root,
                                   std::string_view home_dir,
                                   const std::vector<MountSpec>& specs);

// The line of /proc/self/mountinfo whose mount point is `target`, or "".
std::string FindMountInfo(std::string_view target);

// Whether some line of /proc/mounts has exactly this mount point; an error
// when the table cannot be read (no descriptor to read it with, for one).
base::Result<bool> Mounted(std::string_view target);
// The same, false when the table cannot be read.
bool IsMounted(std::string_view target);

// Lazily detaches what is mounted on `target`; true when something was.
// A target that is not a mount point is not an error.
base::Result<bool> DetachMount(const std::filesystem::path& target);

}  // namespace tamsen::config
