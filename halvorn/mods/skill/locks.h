// Per-name skill locks, moving skill directories, and enabling and
// disabling skills by moving them between the enabled and disabled halves.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::mods::skill {

// Trimmed, Unicode lower-cased, blanks dropped, distinct, ascending.
std::vector<std::string> normalizeSkillLockKeys(
    const std::vector<std::string>& names);

// Runs `fn` holding the locks of all the names (taken in ascending key
// order, so overlapping sections never deadlock). Not re-entrant.
base::Status WithSkillNamesLocked(const std::vector<std::string>& names,
                                  const std::function<base::Status()>& fn);

// Keys currently registered (held or awaited); for tests.
size_t SkillLockRegistrySize();

// Moves `source` to `target` (whose parent must exist). A missing source
// with an existing target counts as done; both present: the source goes.
base::Status MoveSkillDir(const std::string& source, const std::string& target);

base::Result<std::string> enabledSkillTargetPath(const std::string& skill_dir,
                                                 const types::Item& item);
base::Result<std::string> disabledSkillTargetPath(const std::string& skill_dir,
                                                  const types::Item& item);

// The enable and disable of the skill service. A name no listed skill has
// is a success that changes nothing. Enabling records the user's decision
// on a risky verdict first (refused without `force`).
base::Status EnableSkill(const base::Context& ctx, const std::string& name,
                         bool force);
base::Status DisableSkill(const base::Context& ctx, const std::string& name);

// The switch after a security verdict, for skills of the data root only.
base::Status enableUserSkillDir(const std::string& skill_dir);
base::Status disableUserSkillDir(const std::string& skill_dir);

base::Status MarkIgnoreRiskDecisionForManualEnable(const base::Context& ctx,
                                                   bool force,
                                                   const types::Item& item);

}  // namespace halvorn::mods::skill
