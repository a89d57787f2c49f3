// The skills module's start-up: the tree roots, the agent's skill paths in
// its workspace configuration, the removal of what imports of a killed run
// left, the preference reconciliation, the reset of scans a previous run
// left unfinished, the scan workers and the periodic jobs.
#include "halvorn/apis/service/skill/startup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "halvorn/apis/service/skill/builtin.h"
#include "halvorn/apis/service/skill/security.h"
#include "halvorn/apis/service/skill/skill.h"
#include "halvorn/apis/service/skill/sources.h"
#include "halvorn/apis/service/skill/sync.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/skill/jsonfile.h"
#include "halvorn/mods/skill/roots.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::service::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;

// One `seen` set spans both lists, so an `add` entry that `existing` already holds is passed over.
// A blank or repeat dropped from `existing` counts as a change, since the stored list must be
// rewritten without it; one dropped from `add` does not. {"/x", " /x "} with {"/x", "/y"} gives
// {"/x", "/y"} and true.
std::pair<std::vector<std::string>, bool> appendUniquePaths(
    const std::vector<std::string>& existing,
    const std::vector<std::string>& add) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool changed = false;
  for (const auto& e : existing) {
    std::string t(base::TrimUnicodeSpace(e));
    // insert() takes a copy of `t`, which leaves `t` itself free to be moved into `out`.
    if (!t.empty() && seen.insert(t).second) {
      out.push_back(std::move(t));
    } else {
      changed = true;
    }
  }
  for (const auto& a : add) {
    std::string t(base::TrimUnicodeSpace(a));
    if (!t.empty() && seen.insert(t).second) {
      out.push_back(std::move(t));
      changed = true;
    }
  }
  return {out, changed};
}

namespace {

// Whatever part of "skills" decodes: its "paths" and "urls" lists of texts.
struct SkillConfig {
  std::vector<std::string> Paths, URLs;
};

// Appends to `out` as it reads, "paths" before "urls", and stops at the first value of a wrong
// kind. Entries read up to that point stay in `out`, and the caller goes on with them after
// logging the error.
base::Status DecodeSkillConfig(const base::OrderedJson& v, SkillConfig& out) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into skillConfig",
                       base::JsonKindName(v.type()));
  }
  for (auto [key, list] :
       {std::pair{"paths", &out.Paths}, std::pair{"urls", &out.URLs}}) {
    auto it = v.find(key);
    // A missing or null list is valid and leaves its vector empty.
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_array()) {
      return base::Failf("json: cannot unmarshal {} into skillConfig.{}",
                         base::JsonKindName(it->type()), key);
    }
    for (const auto& e : *it) {
      if (!e.is_string()) {
        return base::Failf("json: cannot unmarshal {} into skillConfig.{}",
                           base::JsonKindName(e.type()), key);
      }
      list->push_back(e.get<std::string>());
    }
  }
  return base::Ok();
}

}  // namespace

// Runs in the order roots, configuration, folders, merge. A configuration that does not parse
// still gets its folders made, but the file is not written. A read error other than "not found" or
// a folder that cannot be made fails the call, and with it Startup.
base::Status InitInternalSkill(const base::Context& ctx) {
  auto log = infra::dlog::APP(ctx);
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* glob = std::getenv("XDG_GLOBDATA_HOME");
  log.Info(fmt::format("XDG_DATA_HOME: {}", data ? data : ""));
  log.Info(fmt::format("XDG_GLOBDATA_HOME: {}", glob ? glob : ""));
  // Has to come before DefaultSkillPaths() is used below, as those paths lie under the roots fixed
  // here.
  ms::InitSkillRootsFromEnvironment();

  const std::string path =
      ms::JoinPath(mods::WorkspaceDefaultPath(), "rererora.json");
  base::OrderedJson obj = base::OrderedJson::object();
  bool parsable = true;
  auto text = base::ReadFile(path);
  if (!text && !text.error().Is(base::kNotFound)) {
    log.Error(fmt::format("read {} error: {}", path, text.error().message()));
    return base::Fail(std::move(text).error());
  }
  // A missing file, a blank one and a plain `null` all leave `obj` as the empty object, so the
  // default paths are then written into a fresh configuration.
  if (text && !base::TrimSpace(*text).empty()) {
    auto j = base::ParseOrderedJson(*text);
    if (!j) {
      log.Error(fmt::format("{} parse error: {}", path, j.error().message()));
      parsable = false;
    } else if (j->is_object()) {
      obj = std::move(*j);
    } else if (!j->is_null()) {
      log.Error(
          fmt::format("{} parse error: json: cannot unmarshal {} into "
                      "an object",
                      path, base::JsonKindName(j->type())));
      parsable = false;
    }
  }

  SkillConfig cfg;
  bool changed = false;
  if (parsable) {
    // Null and {} hold nothing to decode; null is also kept away from DecodeSkillConfig because it
    // would be reported there as a wrong kind.
    if (auto it = obj.find("skills"); it != obj.end() && !it->is_null() &&
                                      !(it->is_object() && it->empty())) {
      if (auto st = DecodeSkillConfig(*it, cfg); !st) {
        log.Error(
            fmt::format("{} parse error: {}", path, st.error().message()));
      }
    }
    // Removing "skillpath" sets `changed`, which forces a write even when the paths already hold
    // every default.
    if (obj.contains("skillpath")) {
      obj.erase("skillpath");
      changed = true;
    }
  }

  for (const auto& dir : ms::DefaultSkillPaths()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return base::Fail(base::PathError("mkdir", dir, ec.value()));
    }
  }
  if (!parsable) return base::Ok();

  auto [paths, merged] = appendUniquePaths(cfg.Paths, ms::DefaultSkillPaths());
  // Writing only on a real change leaves a complete file with its own formatting. Paths that
  // merely carry outer spaces are not a reason to write, though they are stored trimmed when
  // something else is.
  if (!merged && !changed) return base::Ok();
  cfg.Paths = std::move(paths);
  base::OrderedJson skills = base::OrderedJson::object();
  if (!cfg.Paths.empty()) skills["paths"] = cfg.Paths;
  if (!cfg.URLs.empty()) skills["urls"] = cfg.URLs;
  obj["skills"] = std::move(skills);

  // Top-level keys in ascending order; inner values as they were.
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  base::OrderedJson sorted = base::OrderedJson::object();
  for (const auto& k : keys) sorted[k] = obj[k];
  return base::WriteFileAtomic(path, ms::internal::EncodeIndented(sorted));
}

// Only the first and the last step can fail the start; a failed reconciliation is logged and
// passed over. Unfinished scans are reset and the notify sender is set before the scan manager
// starts, so its workers do not run ahead of either. The periodic jobs come last because each runs
// at once on its own thread.
base::Status Startup(const base::Context& ctx,
                     std::shared_ptr<notify::Sender> sender) {
  TRY_STATUS(InitInternalSkill(ctx));
  // What imports cut short by a kill left in the workspace.
  if (const size_t n = RemoveStaleImportScratch(); n > 0) {
    infra::dlog::APP(ctx).Infof("removed {} leftover import scratch entries",
                                n);
  }
  if (auto st = reconcileGlobalSkillPreferences(ctx); !st) {
    infra::dlog::APP(ctx).Warn(fmt::format(
        "reconcile skill preferences failed: {}", st.error().message()));
  }
  resetStalledSecurityTasks(ctx);
  setSkillNotifySender(std::move(sender));
  InitSecurityScanManager(ctx);
  return StartSyncCt(ctx);
}

}  // namespace halvorn::apis::service::skill
