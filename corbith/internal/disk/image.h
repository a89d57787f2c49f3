// Disk image files: their container format, fixed VHDs made from raw images
// (the raw sectors followed by the 512-byte footer of the published Virtual
// Hard Disk format), Zstandard decompression into files or fixed VHDs, and
// the small checks the VM creation relies on. Logs under the category
// "disk".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corbith::internal::disk {

// "vhdx", "qcow2", "vhd", "raw"; "unknown" together with an error.
using ImageFormat = std::string;

base::Result<ImageFormat> DetectImageFormat(const std::string& path);

// A file the compute system can attach: the path itself for a VHD or VHDX;
// for a raw image, a fixed VHD beside it with the extension ".vhd" (reused
// when one is there already).
base::Result<std::string> EnsureVHD(const std::string& path);

// Appends the footer to the raw file (after zero padding to whole sectors)
// and renames it to `target` when the names differ.
base::Status convertRawToVHDInPlace(const std::string& raw,
                                    const std::string& target);
// Writes a fixed VHD copy of `raw` to `target`; a failure leaves no target.
base::Status convertRawToVHDCopy(const std::string& raw,
                                 const std::string& target);

using VHDFooter = std::array<uint8_t, 512>;
// The fixed-disk footer for `size` bytes of data (a multiple of 512).
VHDFooter buildVHDFooter(uint64_t size);

struct CHS {
  uint16_t cylinders = 0;
  uint8_t heads = 0;
  uint8_t sectors_per_track = 0;
  friend bool operator==(const CHS&, const CHS&) = default;
};
CHS calculateCHS(uint64_t size);

// The name with its extension (from the last "." after the last "/" or
// "\") replaced by ".vhd".
std::string vhdTargetName(const std::string& path);

// --- Zstandard and checks ---------------------------------------------------

inline constexpr uint64_t kDefaultContentSize = 10737418240;  // 10 GiB
inline constexpr uint64_t kDiskSpaceMargin = 104857600;       // 100 MiB
inline constexpr size_t kZstdWindowLimit = size_t(1) << 30;   // 1 GiB

// The declared decompressed size of the first frame of `fd` (read from its
// current position), or kDefaultContentSize.
uint64_t readZstdFrameContentSize(int fd);

// Writes `data` in `block`-byte pieces counted from its start, skipping
// (seeking over) full pieces that are all zero.
base::Status writeSparse(int fd, std::string_view data, size_t block = 4096);

base::Status DecompressZstFile(const std::string& src, const std::string& dst);
base::Status DecompressZst(const std::string& src, const std::string& dst);
base::Status DecompressZstToVHD(const std::string& src, const std::string& dst);

// Where a decompression spent its time: decoding and writing (which
// overlap), then the final sync.
struct DecompressTimes {
  base::Clock::duration decode{};
  base::Clock::duration sync{};
  uint64_t bytes = 0;  // decoded
};
// DecompressZst, or DecompressZstToVHD when `vhd`, that also tells where
// its time went (for benchmarks).
base::Status DecompressZstTimed(const std::string& src, const std::string& dst,
                                bool vhd, DecompressTimes& times);

// Fails with kind 10 when the volume of `path` has less than `needed` plus
// the margin free; a volume that cannot be asked passes.
base::Status CheckDiskSpace(const std::string& path, uint64_t needed);
// The free bytes of the volume of a path, or nullopt; tests replace it.
extern std::function<std::optional<uint64_t>(const std::string&)>
    freeSpaceQuery;

base::Status copyFile(const std::string& src, const std::string& dst);
bool IsDiskComplete(const std::string& path);
base::Result<std::string> SHA256File(const std::string& path);

}  // namespace corbith::internal::disk
