// Unpacking of skill archives (zip, gzip-compressed tar) from outside
// sources. Archives are untrusted: nothing may land outside the target
// directory, links that lead out of it are refused, and the caps below bound
// what one archive may cost. The caller removes the target on failure.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace halvorn::apis::service::skill {

enum class ArchiveFormat { kZip, kTarGz };

// An entry name longer than the platform's path limit, or deeper than this
// many path elements, is refused before anything grows with it; the depth
// bounds every walk of the unpacked tree that follows.
inline constexpr size_t kMaxEntryNameBytes = PATH_MAX - 1;
inline constexpr size_t kMaxEntryDepth = 64;

struct ArchiveLimits {
  uint64_t max_entries = 10'000;
  // Unpacked, all entries: each counts its declared size (a sparse entry's
  // holes included) before it is written, one without a size its data.
  uint64_t max_total_bytes = uint64_t{100} << 20;
  // An entry holding more data than this (holes not counted) may expand at
  // most `max_ratio` times its packed size.
  uint64_t ratio_floor_bytes = uint64_t{1} << 20;
  uint64_t max_ratio = 100;
};

struct ExtractResult {
  // The first path element of the first entry that has one (tarballs are
  // rooted in one folder); "" when the archive held no usable entry.
  std::string top_level;
  uint64_t entries = 0;
  uint64_t bytes = 0;  // counted against max_total_bytes
};

// Unpacks `archive_path` into the existing, empty directory `target_dir`.
// Names arrive as their UTF-8 bytes whatever the process locale (a zip name
// flagged as UTF-8 composed to NFC); they are cleaned with "/" and "\" as
// separators; absolute names, names that climb above the target, names past
// kMaxEntryNameBytes or kMaxEntryDepth and two files of one name are refused.
// Symbolic and hard links whose target leaves the archive's tree are
// refused; other links are kept as regular files holding the link text (zip)
// or skipped (tar), devices and pipes are skipped. An entry whose data do not
// match its declared size, or whose checksum fails, is refused; only a
// sparse tar entry holds less, its holes.
base::Result<ExtractResult> ExtractArchive(const std::string& archive_path,
                                           const std::string& target_dir,
                                           ArchiveFormat format,
                                           const ArchiveLimits& limits = {});

}  // namespace halvorn::apis::service::skill
