/*
 * Decides whether the names an import brings may be installed, and deletes the installed skills or
 * groups they replace. ensureImportableSkillNames first turns away names with a running scan, then
 * lists the global and user trees and indexes each by trimmed name. Every incoming name then goes
 * through Resolve, against the global table before the user one. Resolve either returns a coded
 * error or hands the conflicting items to the two remove functions, which delete a directory only
 * after RemovableSkillDir has accepted it. Nothing is kept between calls: the tables are snapshots
 * of the disk, taken before the first removal.
 */
#include "halvorn/apis/service/skill/names.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "halvorn/apis/service/skill/internal.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/roots.h"
#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::apis::service::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;

namespace {

// A directory a conflict may remove: strictly inside one of the listing
// directories, and neither one of them nor a folder that holds one (with
// both roots in one place, the user trees lie inside the global one).
bool RemovableSkillDir(const std::string& dir) {
  const std::string clean = base::CleanPath(dir);
  bool inside = false;
  for (const auto& listing : ms::DefaultAllSkillPaths()) {
    const std::string l = base::CleanPath(listing);
    // Checked for every listing, even once `inside` is set. With listings /g/skills and
    // /g/skills/user, the directory /g/skills/user lies inside the first but equals the second, so
    // it is refused; /g/skills/foo passes.
    if (clean == l || internal::Below(l, clean)) return false;
    if (internal::Below(clean, l)) inside = true;
  }
  return inside;
}

// The path is cleaned first because parent_path of "/a/b/" is "/a/b", not "/a".
std::string Parent(const std::string& path) {
  return fs::path(base::CleanPath(path)).parent_path().string();
}

// A directory that is already gone counts as removed, and a symbolic link is deleted without
// following it. A failure part way can leave some of the tree deleted.
base::Status RemoveTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::Fail(base::PathError("remove", dir, ec.value()));
  return base::Ok();
}

// One installed item filed under one name. `is_group` means that replacing the name takes the
// item's whole group, even when the name is only that of a member.
struct NameConflict {
  Item item;
  bool is_group = false;
};
using ConflictTable = std::map<std::string, std::vector<NameConflict>>;

// The first listing that fails fails the whole call, so a conflict is never judged on a partial
// list.
base::Result<std::vector<Item>> ListTrees(
    const std::vector<std::string>& dirs) {
  std::vector<Item> out;
  for (const auto& d : dirs) {
    TRY(auto items, ms::listSkillsInDir(d));
    for (auto& i : items) out.push_back(std::move(i));
  }
  return out;
}

// An item with group "suite" and name "two" is filed under both "suite" and "two", each time as a
// group conflict. An ungrouped item is filed under its own name only, and one with neither name is
// left out.
ConflictTable BuildTable(const std::vector<Item>& items) {
  ConflictTable t;
  for (const auto& i : items) {
    const std::string group = base::TrimmedUnicodeSpace(i.GroupName);
    const std::string name = base::TrimmedUnicodeSpace(i.Name);
    if (!group.empty()) {
      t[group].push_back({i, true});
      if (!name.empty()) t[name].push_back({i, true});
    } else if (!name.empty()) {
      t[name].push_back({i, false});
    }
  }
  return t;
}

base::Status Resolve(const ConflictTable& table, const std::string& name,
                     bool overwrite, bool global_rule,
                     const std::string& scope) {
  auto it = table.find(name);
  if (it == table.end()) return base::Ok();
  // A user conflict needs only `overwrite`. A global one also needs the scope to be exactly
  // "global", so an empty scope is refused like "project".
  if (!overwrite || (global_rule && scope != ms::kScopeGlobal)) {
    return base::Fail(
        global_rule
            ? CodedError(kCodeInnerConflict,
                         fmt::format("skill name conflict with inner skill or "
                                     "skill group, name: {}",
                                     name))
            : CodedError(kCodeExists,
                         fmt::format("skill or skill group already exists, "
                                     "name: {}",
                                     name)));
  }
  // Single skills are removed inside the loop, while group items are collected first, so that
  // removeExistingSkillGroup can check all their folders before it deletes one.
  std::vector<Item> groups;
  for (const auto& c : it->second) {
    if (c.is_group) {
      groups.push_back(c.item);
    } else {
      TRY_STATUS(removeExistingSkill(c.item));
    }
  }
  if (!groups.empty()) TRY_STATUS(removeExistingSkillGroup(groups));
  return base::Ok();
}

}  // namespace

base::Error CodedError(const char* code, std::string text) {
  return webservice::error::NewAPIError(code, "", base::Error(std::move(text)));
}

bool validSkillName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  bool prev_hyphen = true;  // no leading hyphen
  for (char c : name) {
    // `prev_hyphen` is true at the start and after each hyphen, so a leading hyphen and a double
    // one fail here, and a trailing one fails at the final return.
    if (c == '-') {
      if (prev_hyphen) return false;
      prev_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      prev_hyphen = false;
    } else {
      return false;
    }
  }
  return !prev_hyphen;
}

std::vector<std::string> skillNamesFromItems(const std::vector<Item>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.Name);
  return out;
}

base::Status ensureNoInProgressSecurityTasks(const std::vector<Item>& items) {
  // Returns before the database is asked for, so an empty list passes even without one.
  if (items.empty()) return base::Ok();
  auto db = infra::appdb::DB();
  if (!db) {
    return base::Fail("security check unavailable: desktop db not initialized");
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& i : items) {
    std::string n = base::TrimmedUnicodeSpace(i.Name);
    // Repeated names are queried once. Input order is kept, so the error names the first blocked
    // skill of the import.
    if (!n.empty() && seen.insert(n).second) names.push_back(std::move(n));
  }
  if (names.empty()) return base::Ok();
  TRY(auto latest, ms::types::NewSecTaskStore(db).GetLatestTasksBySkillNames(
                       base::Context::Background(), names));
  for (const auto& n : names) {
    auto it = latest.find(n);
    if (it == latest.end()) continue;
    const std::string& s = it->second.Status;
    if (s == ms::types::kSecTaskStatusPending ||
        s == ms::types::kSecTaskStatusProcessing ||
        s == ms::types::kSecTaskStatusRetrying) {
      return base::Fail(CodedError(
          kCodeScanRunning,
          fmt::format("skill security check is in progress, please retry "
                      "later: {}",
                      n)));
    }
  }
  return base::Ok();
}

base::Status ensureImportableSkillNames(const std::string& group_name,
                                        const std::vector<Item>& items,
                                        bool overwrite,
                                        const std::string& scope) {
  // Runs before anything is listed or removed, so a running scan leaves the installed skills
  // untouched.
  TRY_STATUS(ensureNoInProgressSecurityTasks(items));
  const std::string group = base::TrimmedUnicodeSpace(group_name);
  TRY(auto global_items, ListTrees(ms::DefaultGlobalSkillPaths()));
  TRY(auto user_items, ListTrees(ms::DefaultUserSkillPaths()));
  const ConflictTable global = BuildTable(global_items);
  const ConflictTable user = BuildTable(user_items);

  std::vector<std::string> names;
  std::set<std::string> seen;
  // Collects the names to check and refuses repeats within the import itself: group "dup" with
  // members "a" and "dup" fails on the second "dup". Empty names are passed over.
  auto add = [&](const std::string& n) -> base::Status {
    if (n.empty()) return base::Ok();
    if (!seen.insert(n).second) {
      return base::Failf("duplicate incoming skill or group name: {}", n);
    }
    names.push_back(n);
    return base::Ok();
  };
  TRY_STATUS(add(group));
  for (const auto& i : items)
    TRY_STATUS(add(base::TrimmedUnicodeSpace(i.Name)));

  for (const auto& n : names) {
    // The global table comes first, so a name present in both trees is reported with the global
    // conflict code.
    TRY_STATUS(Resolve(global, n, overwrite, true, scope));
    TRY_STATUS(Resolve(user, n, overwrite, false, scope));
  }
  return base::Ok();
}

base::Status removeExistingSkill(const Item& item) {
  std::error_code ec;
  const std::string path = base::CleanPath(item.Path);
  // The item's path may be the skill directory itself or a file in it; for a file the parent
  // directory is what goes.
  const std::string dir = fs::is_directory(path, ec) ? path : Parent(path);
  // symlink_status looks at the link and not its target, so a dangling link still counts as
  // present. A missing directory is a success, as an earlier name of the same import may have
  // removed it.
  if (!fs::exists(fs::symlink_status(dir, ec))) return base::Ok();
  // A SKILL.md lying directly in a tree root must not take the root along.
  if (!RemovableSkillDir(dir)) {
    return base::Failf(
        "remove existing skill {} failed: {} is a skill tree root",
        base::QuoteText(item.Name), dir);
  }
  auto st = RemoveTree(dir);
  if (!st) {
    return base::Fail(base::WrapAs(
        st.error(),
        fmt::format("remove existing skill {} failed: {}",
                    base::QuoteText(item.Name), st.error().message())));
  }
  return base::Ok();
}

base::Status removeExistingSkillGroup(const std::vector<Item>& items) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const auto& i : items) {
    // Works upward from the skill's file: /t/suite/two/SKILL.md gives skill directory /t/suite/two
    // and group directory /t/suite.
    const std::string skill_dir = Parent(i.Path);
    std::string group_dir = Parent(skill_dir);
    // A skill that names a group in its metadata but lies directly in a
    // tree root has no group folder of its own: only the skill goes.
    if (!RemovableSkillDir(group_dir)) group_dir = skill_dir;
    if (!RemovableSkillDir(group_dir)) {
      return base::Failf(
          "remove existing skill group dir failed: {} is a skill tree root",
          group_dir);
    }
    // Members of one group share a folder, which is listed once. Deleting starts only after every
    // folder has passed the check, so a refusal here leaves all of them in place.
    if (seen.insert(group_dir).second) dirs.push_back(group_dir);
  }
  for (const auto& d : dirs) {
    auto st = RemoveTree(d);
    if (!st) {
      return base::Fail(base::WrapAs(
          st.error(),
          "remove existing skill group dir failed: " + st.error().message()));
    }
  }
  return base::Ok();
}

}  // namespace halvorn::apis::service::skill
