// Helpers of VM creation and resume: the base image of a bundle, the boot
// disk, kernel files and seed of an instance folder. Each reuses what a
// previous attempt left complete.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corbith::internal::vm {

// base-cloud-*<ending> (the last by name) or base-cloud<ending>, for the
// endings .vhdx.zst, .vhdx, .vhd.zst, .img.zst, .vhd, .img in this order;
// empty when none.
std::string findBaseCloudImage(const std::string& bundle);
// The instance's boot disk: a complete disk.vhdx, disk.vhd or disk.img, or
// one made from the bundle's base image.
base::Result<std::string> prepareDiskVHD(const std::string& bundle,
                                         const std::string& instance_dir);
// <folder>/<name> in the first folder that has it, else <name>.zst
// decompressed beside itself; empty when neither exists.
std::string findOrDecompressFile(const std::string& name,
                                 const std::vector<std::string>& folders);
// The instance's seed.iso, copied from the bundle when the SHA-256 of the
// bundle's seed source differs from the one recorded in seed.iso.hash.
base::Result<std::string> ensureSeedISO(const std::string& bundle,
                                        const std::string& instance_dir);
// Streams `source` into `target` and syncs it.
base::Status copyFile(const std::string& source, const std::string& target);

}  // namespace corbith::internal::vm
