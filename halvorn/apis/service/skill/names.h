// The import name rules: the skill name rule, and the check that decides
// whether the names an import brings may be installed, removing what they
// replace when overwriting is allowed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::apis::service::skill {

using mods::skill::types::Item;

inline constexpr char kCodeInvalidName[] = "SKILL_002";
inline constexpr char kCodeExists[] = "SKILL_003";
inline constexpr char kCodeNoSkill[] = "SKILL_004";
inline constexpr char kCodeNoDescription[] = "SKILL_005";
inline constexpr char kCodeInnerConflict[] = "SKILL_006";
inline constexpr char kCodeScanRunning[] = "SKILL_007";

// An APIError with `code` whose cause carries `text`.
base::Error CodedError(const char* code, std::string text);

// 1 to 64 bytes of ^[a-z0-9]+(-[a-z0-9]+)*$.
bool validSkillName(std::string_view name);

std::vector<std::string> skillNamesFromItems(const std::vector<Item>& items);

// SKILL_007 for a name whose newest scan row is still running.
base::Status ensureNoInProgressSecurityTasks(const std::vector<Item>& items);

// Checks the group name (when not empty) and the items' names against every
// installed skill and group of the global and user trees. A conflict fails
// (SKILL_006 for the global trees, SKILL_003 for the user trees) unless
// `overwrite` allows replacing it (global ones only with scope "global");
// replaced skills and groups are removed here. Run under the names' locks.
base::Status ensureImportableSkillNames(const std::string& group_name,
                                        const std::vector<Item>& items,
                                        bool overwrite,
                                        const std::string& scope);

base::Status removeExistingSkill(const Item& item);
base::Status removeExistingSkillGroup(const std::vector<Item>& items);

}  // namespace halvorn::apis::service::skill
