// The user's own enable/disable choices for global skills, kept in
// D/skill_preferences.json.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace halvorn::mods::skill {

inline constexpr char kSkillPreferencesFile[] = "skill_preferences.json";

struct SkillPreference {
  bool Enabled = false;   // "enabled"
  std::string UpdatedAt;  // "updatedAt", RFC 3339 UTC, whole seconds
};

using SkillPreferences = std::map<std::string, SkillPreference>;

std::string PreferencesFilePath();

base::Result<SkillPreferences> LoadSkillPreferences();
// An unreadable file is replaced by one holding only this member.
base::Status SaveSkillPreference(const std::string& name, bool enabled);
// An unreadable file, or a name without a member, is left untouched.
base::Status RemoveSkillPreference(const std::string& name);

}  // namespace halvorn::mods::skill
