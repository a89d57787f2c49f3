/*
 * Keeps the enable and disable choices as one JSON object in a file of the data root. Nothing is
 * cached: each load, save or remove takes `pref_mu` and reads the file anew, and a change writes
 * the whole map back before the lock is released, so two threads saving different names keep both
 * entries. The calls differ on a file that cannot be parsed: a load reports it, a save starts
 * again from an empty map, and a remove succeeds without writing.
 */
#include "halvorn/mods/skill/preferences.h"

#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "halvorn/mods/skill/jsonfile.h"
#include "halvorn/mods/skill/roots.h"

namespace halvorn::mods::skill {

namespace {

std::mutex pref_mu;

// The caller must hold `pref_mu`, which is not recursive. A missing file, an empty one and a JSON
// null all count as no preferences, while a single malformed member fails the whole load.
base::Result<SkillPreferences> loadPreferencesLocked() {
  auto text = base::ReadFile(PreferencesFilePath());
  if (!text) {
    if (text.error().Is(base::kNotFound)) return SkillPreferences{};
    return base::Fail(std::move(text).error());
  }
  if (text->empty()) return SkillPreferences{};
  TRY(auto j, base::ParseJson(*text));
  if (j.is_null()) return SkillPreferences{};
  if (!j.is_object()) {
    return base::Failf("parse {}: not a JSON object", kSkillPreferencesFile);
  }
  SkillPreferences out;
  for (const auto& [name, v] : j.items()) {
    SkillPreference p;
    // A null member keeps its name with the defaults, so it reads as disabled with no time.
    if (v.is_null()) {
      out[name] = p;
      continue;
    }
    if (!v.is_object()) {
      return base::Failf("parse {}: member {} is not an object",
                         kSkillPreferencesFile, base::QuoteText(name));
    }
    // An absent or null field also keeps its default; only a value of the wrong type is an error.
    auto e = v.find("enabled");
    if (e != v.end() && !e->is_null()) {
      if (!e->is_boolean())
        return base::Failf("parse {}: enabled of {} is not a boolean",
                           kSkillPreferencesFile, base::QuoteText(name));
      p.Enabled = e->get<bool>();
    }
    auto u = v.find("updatedAt");
    if (u != v.end() && !u->is_null()) {
      if (!u->is_string())
        return base::Failf("parse {}: updatedAt of {} is not a string",
                           kSkillPreferencesFile, base::QuoteText(name));
      p.UpdatedAt = u->get<std::string>();
    }
    out[name] = std::move(p);
  }
  return out;
}

base::Status writePreferencesLocked(const SkillPreferences& prefs) {
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [name, p] : prefs) {  // std::map: ascending keys
    j[name] = {{"enabled", p.Enabled}, {"updatedAt", p.UpdatedAt}};
  }
  return internal::WriteJsonFile(PreferencesFilePath(),
                                 internal::EncodeIndented(j));
}

}  // namespace

std::string PreferencesFilePath() {
  return JoinPath(XdgDataHome(), kSkillPreferencesFile);
}

base::Result<SkillPreferences> LoadSkillPreferences() {
  std::lock_guard lock(pref_mu);
  return loadPreferencesLocked();
}

base::Status SaveSkillPreference(const std::string& name, bool enabled) {
  std::lock_guard lock(pref_mu);
  auto prefs = loadPreferencesLocked();
  if (!prefs) prefs = SkillPreferences{};
  (*prefs)[name] = {enabled, base::FormatRFC3339(base::ZonedTime::Utc(
                                 std::chrono::system_clock::now()))};
  return writePreferencesLocked(*prefs);
}

base::Status RemoveSkillPreference(const std::string& name) {
  std::lock_guard lock(pref_mu);
  auto prefs = loadPreferencesLocked();
  if (!prefs) return base::Ok();
  // `erase` returns how many entries went, 0 or 1. Stopping at 0 avoids rewriting an unchanged
  // file.
  if (prefs->erase(name) == 0) return base::Ok();
  return writePreferencesLocked(*prefs);
}

}  // namespace halvorn::mods::skill
