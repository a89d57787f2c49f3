// The two skill roots (the data root D and the global root G), fixed once at
// start-up, and the directories every skills operation derives from them.
#pragma once

#include <string>
#include <vector>

namespace halvorn::mods::skill {

// Sets D and G as given (tests, and the start-up below).
void SetSkillRoots(std::string data_home, std::string globdata_home);
// D = $XDG_DATA_HOME, G = $XDG_GLOBDATA_HOME, each untrimmed; an empty or
// unset variable gives the default workspace directory.
void InitSkillRootsFromEnvironment();

std::string XdgDataHome();
std::string XdgGlobdataHome();

// Empty while the roots tell the data root's skills from global ones; else
// why they cannot and what to set. A skill is global when its path begins
// with G, so a D that begins with G (the same folder, which both roots are
// when neither variable is set) makes every skill global and official.
std::string SharedRootsProblem();

// "/"-joined and cleaned.
std::string JoinPath(const std::string& a, const std::string& b);

std::string GlobalSkillDir();          // G/skills
std::string GlobalDisabledSkillDir();  // G/.skills_disabled
std::string UserSkillDir();            // D/skills
std::string UserDisabledSkillDir();    // D/.skills_disabled

// G/skills, G/.skills_disabled.
std::vector<std::string> DefaultGlobalSkillPaths();
// D/skills/official, D/skills/user, D/.skills_disabled/official,
// D/.skills_disabled/user.
std::vector<std::string> DefaultUserSkillPaths();
// The six listing directories: global first, then user.
std::vector<std::string> DefaultAllSkillPaths();
// The enabled half the agent loads: G/skills, D/skills/official,
// D/skills/user.
std::vector<std::string> DefaultSkillPaths();

}  // namespace halvorn::mods::skill
