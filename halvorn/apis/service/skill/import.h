// Installing skills from outside: one skill or group of the cloud skill
// square, any archive or repository a URL names, and uploaded files. Skills
// from trusted sources (the square, its object-storage archives as the
// square names them) are recorded as safe; every other source lands
// disabled in the user tree and is handed to the security scan.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::apis::service::skill {

using mods::skill::types::Item;
using mods::skill::types::Metadata;

struct installOptions {
  std::string installPath;
  std::string sourceURL;
  bool overwrite = false;
  Metadata metadata;
  bool enableByDefault = false;
  std::string source;
  std::string cacheMode;
  std::string scope;
  bool refreshStatus = false;
};

// What an import hands on after installing: the security scans and the
// categorisation (tests replace them).
struct ImportHooks {
  std::function<base::Status(const base::Context&, const std::vector<Item>&,
                             const std::string& cache_mode)>
      start_scans;
  std::function<void(const base::Context&, std::vector<Item>)>
      submit_categories;
};
ImportHooks& ImportHooksForTest();
void ResetImportHooks();

base::Result<std::vector<Item>> ImportSkillFromSquare(
    const base::Context& ctx, const std::string& code, bool overwrite,
    bool refresh_status, const std::string& scope,
    const std::string& install_path);
// Lands in the user tree, disabled until scanned, with scope "project"
// whatever `scope` asks: a name taken by a global skill is refused, also
// with `overwrite`.
base::Result<std::vector<Item>> ImportSkillFromURL(const base::Context& ctx,
                                                   const std::string& url,
                                                   bool overwrite,
                                                   const std::string& scope,
                                                   const Metadata& meta);
base::Result<std::vector<Item>> importSkillFromURLToGlobal(
    const base::Context& ctx, const std::string& url,
    const std::string& install_dir, bool overwrite, const Metadata& meta);

base::Result<std::vector<Item>> installImportedSkills(
    const base::Context& ctx, const std::string& root,
    const std::string& requested, const installOptions& opts);
base::Status createTrustedSecTasks(const base::Context& ctx,
                                   const std::vector<Item>& items);

// One refresh of the square's install states (the console's skill list,
// made for its effect on the square cache).
base::Status syncSkillStatusFromSquare(const base::Context& ctx);
base::Status syncSkillStatusFromSquareWithRetry(const base::Context& ctx,
                                                int attempts);

// Copies `src` into `dst` recursively, merging into what is there: files of
// the same relative path are replaced, others stay. Links are not followed
// and not copied.
base::Status CopySkillDir(const std::string& src, const std::string& dst);

// Scans started for imported skills, then their categorisation; each item
// then carries its scan's state.
base::Status startImportScans(const base::Context& ctx,
                              std::vector<Item>& items,
                              const std::string& cache_mode);

}  // namespace halvorn::apis::service::skill
