/*
 * Keeps a JSON file that maps skill names to category labels. A change loads the whole file, edits
 * the map and writes it back while holding one mutex, so two threads cannot lose each other's
 * edits. The helpers ending in Locked expect the caller to hold that mutex. Names are trimmed
 * before they serve as keys for a change.
 */
#include "halvorn/mods/skill/category.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/json/json.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/skill/jsonfile.h"
#include "halvorn/mods/skill/roots.h"

namespace halvorn::mods::skill {

namespace {

using internal::Trim;

// Not recursive: a function that holds it must call the Locked helpers, not LoadSkillCategories,
// which would lock it again.
std::mutex categories_mu;

// Absent or empty file: no entries.
base::Result<SkillCategories> loadSkillCategoriesLocked() {
  auto text = base::ReadFile(SkillCategoriesPath());
  if (!text) {
    if (text.error().Is(base::kNotFound)) return SkillCategories{};
    return base::Fail(std::move(text).error());
  }
  if (text->empty()) return SkillCategories{};
  TRY(auto j, base::ParseJson(*text));
  // A file holding just `null` counts as empty too.
  if (j.is_null()) return SkillCategories{};
  SkillCategories out;
  // get() throws when the JSON has another shape than name to list of strings; the exception
  // becomes an error here.
  try {
    out = j.get<SkillCategories>();
  } catch (const std::exception& e) {
    return base::Failf("parse {}: {}", kSkillCategoriesFile, e.what());
  }
  return out;
}

base::Status writeSkillCategoriesLocked(const SkillCategories& m) {
  // Starts as an object so that an empty map is written as {}; a default Json would be null.
  base::Json j = base::Json::object();
  for (const auto& [name, cats] : m) j[name] = cats;
  return internal::WriteJsonFile(SkillCategoriesPath(),
                                 internal::EncodeIndented(j));
}

}  // namespace

std::string SkillCategoriesPath() {
  return JoinPath(XdgDataHome(), kSkillCategoriesFile);
}

std::vector<std::string> FilterAllowedCategories(
    const std::vector<std::string>& categories) {
  std::vector<std::string> out;
  for (const auto& c : categories) {
    std::string t = Trim(c);
    // Compares the trimmed text, so {"B", " A", "B "} gives B, A.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end())
      continue;
    out.push_back(std::move(t));
  }
  if (out.empty()) out.push_back(kDefaultSkillCategory);
  return out;
}

base::Status UpsertSkillCategory(const std::string& skill_name,
                                 const std::vector<std::string>& categories) {
  const std::string name = Trim(skill_name);
  if (name.empty()) return base::Fail("empty skill name");
  std::lock_guard lock(categories_mu);
  auto m = loadSkillCategoriesLocked();
  if (!m) m = SkillCategories{};  // a corrupt file is rewritten
  // Decided before filtering, because FilterAllowedCategories turns an empty list into the default
  // label and so could not signal a deletion.
  const bool any = std::any_of(categories.begin(), categories.end(),
                               [](const auto& c) { return !Trim(c).empty(); });
  if (any) {
    (*m)[name] = FilterAllowedCategories(categories);
  } else {
    m->erase(name);
  }
  return writeSkillCategoriesLocked(*m);
}

base::Status RemoveSkillCategoryEntry(const std::string& skill_name) {
  const std::string name = Trim(skill_name);
  if (name.empty()) return base::Ok();
  std::lock_guard lock(categories_mu);
  auto m = loadSkillCategoriesLocked();
  if (!m) return base::Ok();
  // Nothing was erased, so the file need not be written again.
  if (m->erase(name) == 0) return base::Ok();
  return writeSkillCategoriesLocked(*m);
}

base::Status RebuildOfficialSkillCategoriesFromCache(const base::Context& ctx) {
  const auto cache = clients::cloudconsole::GetCachedSkillSquareInfo();
  if (cache.empty()) return base::Ok();
  std::lock_guard lock(categories_mu);
  auto m = loadSkillCategoriesLocked();
  if (!m) m = SkillCategories{};
  for (const auto& [raw_name, info] : cache) {
    const std::string name = Trim(raw_name);
    if (name.empty()) continue;
    // Replaces the entry rather than merging into it. A skill without labels gets the default
    // category, and entries whose names the cache lacks stay as they are.
    std::vector<std::string> names;
    for (const auto& l : info.Labels) names.push_back(l.LabelName);
    (*m)[name] = FilterAllowedCategories(names);
  }
  if (auto st = writeSkillCategoriesLocked(*m); !st) {
    infra::dlog::APP(ctx).Warnf("write skill-categories.json failed: {}",
                                st.error().message());
    return st;
  }
  infra::dlog::APP(ctx).Infof("rebuild official skill categories ok, count={}",
                              cache.size());
  return base::Ok();
}

std::optional<std::map<std::string, std::vector<Label>>>
LoadAllLocalSkillLabels() {
  std::lock_guard lock(categories_mu);
  auto m = loadSkillCategoriesLocked();
  if (!m || m->empty()) return std::nullopt;
  std::map<std::string, std::vector<Label>> out;
  for (const auto& [name, cats] : *m) {
    std::vector<Label> labels;
    for (const auto& c : cats) {
      std::string t = Trim(c);
      if (!t.empty()) labels.push_back({"", std::move(t)});
    }
    // A skill with nothing but blank categories gets no entry, so a file made up of such skills
    // gives an empty map, not nullopt.
    if (!labels.empty()) out[name] = std::move(labels);
  }
  return out;
}

base::Result<SkillCategories> LoadSkillCategories() {
  std::lock_guard lock(categories_mu);
  return loadSkillCategoriesLocked();
}

}  // namespace halvorn::mods::skill
