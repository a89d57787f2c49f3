// The skill category file, D/skill-categories.json: skill name -> category
// labels in display order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/cloudconsole/skill_square.h"

namespace halvorn::mods::skill {

inline constexpr char kSkillCategoriesFile[] = "skill-categories.json";
inline constexpr char kDefaultSkillCategory[] = "其他";

using SkillCategories = std::map<std::string, std::vector<std::string>>;
using Label = clients::cloudconsole::Label;

std::string SkillCategoriesPath();

// Trimmed, blanks and repeats dropped, first order kept; "其他" when empty.
std::vector<std::string> FilterAllowedCategories(
    const std::vector<std::string>& categories);

// Only blank categories delete the entry.
base::Status UpsertSkillCategory(const std::string& skill_name,
                                 const std::vector<std::string>& categories);
base::Status RemoveSkillCategoryEntry(const std::string& skill_name);
// Sets the categories of every skill in the square cache from its labels.
base::Status RebuildOfficialSkillCategoriesFromCache(const base::Context& ctx);
// Each skill's non-blank categories as labels (empty code); none when the
// file is missing, empty or unreadable.
std::optional<std::map<std::string, std::vector<Label>>>
LoadAllLocalSkillLabels();

// The file as it stands (the lock is taken here).
base::Result<SkillCategories> LoadSkillCategories();

}  // namespace halvorn::mods::skill
