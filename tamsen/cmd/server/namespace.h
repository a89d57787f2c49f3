// The session modes: --mount-init builds a spawned program's mount
// namespace and becomes the program; --ns-bind-mount adds folders inside a
// running session's namespace and reports on descriptor 3.
#pragma once

#include <string>
#include <vector>

#include "tamsen/cmd/server/shared_root.h"

namespace tamsen::cmd {

[[noreturn]] void MountInitMain(const std::vector<std::string>& args,
                                SharedMounts& shared);
// Returns 0 on success; failures end the process with status 1.
int NsBindMountMain(const std::vector<std::string>& args, SharedMounts& shared);

}  // namespace tamsen::cmd
