/*
 * Holds the data root and the global root and derives the skill directories from them. The roots
 * are set explicitly or from the environment, and until then both are empty. The path functions
 * read the current root at each call, so a later `SetSkillRoots` affects the next path asked for
 * but not strings already returned.
 */
#include "halvorn/mods/skill/roots.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/path.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::mods::skill {

namespace {

// Guards both roots. Setting them takes it exclusively, and the getters share it and return
// copies, so no reference outlives the lock.
std::shared_mutex g_mu;
std::string g_data;
std::string g_glob;

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : std::string(v);
}

}  // namespace

void SetSkillRoots(std::string data_home, std::string globdata_home) {
  std::unique_lock lock(g_mu);
  g_data = std::move(data_home);
  g_glob = std::move(globdata_home);
}

void InitSkillRootsFromEnvironment() {
  const std::string ws = WorkspaceDefaultPath();
  SetSkillRoots(EnvOr("XDG_DATA_HOME", ws), EnvOr("XDG_GLOBDATA_HOME", ws));
}

std::string XdgDataHome() {
  std::shared_lock lock(g_mu);
  return g_data;
}

std::string XdgGlobdataHome() {
  std::shared_lock lock(g_mu);
  return g_glob;
}

std::string SharedRootsProblem() {
  const std::string data = XdgDataHome();
  const std::string glob = XdgGlobdataHome();
  // Compares plain text, not path components: with both roots at `/w`, `/w/skills` begins with
  // `/w` and the problem is reported. Data root `/w2` with global root `/w` matches as well.
  if (!JoinPath(data, "skills").starts_with(glob)) return {};
  constexpr char kWhat[] =
      "every skill is listed as global and official, an upload's security "
      "scan is not shown, and the folders \"official\" and \"user\" appear "
      "as skills; set XDG_DATA_HOME and XDG_GLOBDATA_HOME to two separate "
      "folders";
  // Looks at the environment again only to choose the wording, telling a default nobody set from
  // two folders chosen badly.
  if (EnvOr("XDG_DATA_HOME", "").empty() &&
      EnvOr("XDG_GLOBDATA_HOME", "").empty()) {
    return fmt::format(
        "XDG_DATA_HOME and XDG_GLOBDATA_HOME are not set, so both skill roots "
        "are the default workspace {}: {}",
        glob, kWhat);
  }
  return fmt::format(
      "the skill data root {} begins with the global root {}: {}, neither "
      "the beginning of the other",
      data, glob, kWhat);
}

// An empty part is left out instead of joined; otherwise an empty root and "skills" would become
// `/skills`, at the top of the file system.
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return base::CleanPath(b);
  if (b.empty()) return base::CleanPath(a);
  return base::CleanPath(a + "/" + b);
}

std::string GlobalSkillDir() { return JoinPath(XdgGlobdataHome(), "skills"); }
std::string GlobalDisabledSkillDir() {
  return JoinPath(XdgGlobdataHome(), ".skills_disabled");
}
std::string UserSkillDir() { return JoinPath(XdgDataHome(), "skills"); }
std::string UserDisabledSkillDir() {
  return JoinPath(XdgDataHome(), ".skills_disabled");
}

std::vector<std::string> DefaultGlobalSkillPaths() {
  return {GlobalSkillDir(), GlobalDisabledSkillDir()};
}

std::vector<std::string> DefaultUserSkillPaths() {
  return {JoinPath(UserSkillDir(), "official"),
          JoinPath(UserSkillDir(), "user"),
          JoinPath(UserDisabledSkillDir(), "official"),
          JoinPath(UserDisabledSkillDir(), "user")};
}

std::vector<std::string> DefaultAllSkillPaths() {
  auto all = DefaultGlobalSkillPaths();
  for (auto& p : DefaultUserSkillPaths()) all.push_back(std::move(p));
  return all;
}

// Only the enabled halves, so disabled skills are not found through this list.
std::vector<std::string> DefaultSkillPaths() {
  return {GlobalSkillDir(), JoinPath(UserSkillDir(), "official"),
          JoinPath(UserSkillDir(), "user")};
}

}  // namespace halvorn::mods::skill
