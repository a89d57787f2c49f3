// The skill service's file operations: a skill's file list, reading one of
// its files (confined to the skill directory), saving a skill as a zip
// archive, and deleting a skill of the user's data tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::apis::service::skill {

inline constexpr char kCodeSkillNotFound[] = "SKILL_001";
inline constexpr char kCodeCommon[] = "COMMON_001";

struct SkillFileList {
  std::vector<std::string> Files;  // "/"-separated, SKILL.md first
  int64_t UpdatedAt = 0;           // newest modification, Unix ms; 0: none
};

base::Result<SkillFileList> ListSkillFiles(const std::string& skill_dir);
// A group's members, each with its files; nothing for other items.
base::Result<std::vector<mods::skill::types::EmbeddedSkill>>
ListEmbeddedSkillFiles(const mods::skill::types::Item& item);

// "\" to "/", trimmed, cleaned; empty or "." fails "skill file path is
// required", one that leaves the directory "invalid skill file path".
base::Result<std::string> normalizeSkillRelativePath(const std::string& text);
base::Result<std::string> ReadSkillFile(const std::string& skill_dir,
                                        const std::string& rel_path);

// Writes NAME.zip into `directory` (trimmed, made absolute; empty: the
// Downloads folder of the home directory) and returns its path.
base::Result<std::string> DownloadSkillToLocal(const base::Context& ctx,
                                               const std::string& name,
                                               const std::string& directory);
base::Result<std::string> resolveSkillDownloadDirectory(
    const std::string& text);
base::Status writeSkillZipToFile(const std::string& skill_dir,
                                 const std::string& archive_path);

// Ends the skill's scan records (decision "deleted"): unfinished scans stop
// and fail, and no decision of the deleted copy passes to a new upload;
// nothing without an open store.
base::Status CancelInProgressSecurityTasksForSkill(const base::Context& ctx,
                                                   const std::string& name,
                                                   const std::string& sha);

// Deletes a skill of the data root (never a global one) with its scan
// records and its categories; false when no listed skill has the name.
base::Result<bool> DeleteSkill(const base::Context& ctx,
                               const std::string& name);

}  // namespace halvorn::apis::service::skill
