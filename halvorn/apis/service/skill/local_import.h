// Importing skills from a file the user uploads: one SKILL.md (".md") or a
// zip of skill folders. Uploads are untrusted: they land disabled in the user
// tree and are scanned.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::apis::service::skill {

inline constexpr char kCodeTooLarge[] = "COMMON_002";
inline constexpr char kCodeUnsupportedType[] = "COMMON_003";
inline constexpr uint64_t kMaxUploadBytes = 31'457'280;  // 30 MiB

// A file of an upload form as ReceiveUpload took it in.
struct UploadedFile {
  std::string Filename;  // as the client sent it
  uint64_t Size = 0;     // the bytes sent
  // The import's scratch folder. The file is in it under the last element
  // of its name when it may be imported: one too large or of another type
  // is only counted.
  std::optional<base::Scratch> Dir;
  bool Stored = false;
};

// The bytes of a file as they are read, at most `size`; 0 at its end.
using UploadSource =
    std::function<base::Result<size_t>(char* buf, size_t size)>;

// Takes in an uploaded file as it is read from `read`, into a new scratch
// folder of the import, so that it is never held whole in memory.
base::Result<UploadedFile> ReceiveUpload(std::string filename,
                                         const UploadSource& read);

base::Result<std::vector<mods::skill::types::Item>> ImportSkillFromLocal(
    const base::Context& ctx, const UploadedFile& file, bool overwrite);

}  // namespace halvorn::apis::service::skill
