// Importing skills from a file the user uploads: one SKILL.md (".md") or a
// zip of skill folders. Uploads are untrusted: they land disabled in the user
// tree and are scanned.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::apis::service::skill {

inline constexpr char kCodeTooLarge[] = "COMMON_002";
inline constexpr char kCodeUnsupportedType[] = "COMMON_003";
inline constexpr uint64_t kMaxUploadBytes = 31'457'280;  // 30 MiB

struct UploadedFile {
  std::string Filename;   // as the client sent it
  std::string_view Data;  // its declared size is Data.size()
};

base::Result<std::vector<mods::skill::types::Item>> ImportSkillFromLocal(
    const base::Context& ctx, const std::vector<UploadedFile>& files,
    bool overwrite);

}  // namespace halvorn::apis::service::skill
