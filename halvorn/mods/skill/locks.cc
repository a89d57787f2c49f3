/*
 * Moves skill directories between the enabled and disabled trees while holding locks by name.
 * Switching by skill name locks it, lists the skills, checks the scan verdict when enabling, works
 * out the target and renames the directory; the variants that take a directory skip the listing,
 * the verdict and the saved preference. The locks live in a shared registry keyed by normalised
 * name, where an entry stays while some call holds or awaits it. Global skills move between two
 * flat directories, while those of the data root keep their official or user sub-tree.
 */
#include "halvorn/mods/skill/locks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/path.h"
#include "base/sqlite/sqlite.h"
#include "base/strings.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/jsonfile.h"
#include "halvorn/mods/skill/preferences.h"
#include "halvorn/mods/skill/roots.h"
#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::mods::skill {

namespace fs = std::filesystem;
using internal::Trim;

namespace {

// waiters counts the calls that hold the mutex or wait for it; it changes under
// skill_lock_registry_mu, not under mu.
struct skillLockEntry {
  std::mutex mu;
  int waiters = 0;
};

std::mutex skill_lock_registry_mu;
std::map<std::string, std::shared_ptr<skillLockEntry>> skill_lock_registry;

// Counts the caller in before it locks the entry, so a release by another caller cannot drop the
// entry between the lookup and the lock. Has to be paired with releaseSkillLock.
std::shared_ptr<skillLockEntry> acquireSkillLock(const std::string& key) {
  std::lock_guard lock(skill_lock_registry_mu);
  auto& e = skill_lock_registry[key];
  if (!e) e = std::make_shared<skillLockEntry>();
  ++e->waiters;
  return e;
}

void releaseSkillLock(const std::string& key) {
  std::lock_guard lock(skill_lock_registry_mu);
  auto it = skill_lock_registry.find(key);
  if (it == skill_lock_registry.end()) return;
  // The last user takes the entry out, so the registry does not grow with the names that were once
  // locked.
  if (--it->second->waiters <= 0) skill_lock_registry.erase(it);
}

// Holds the entries' locks; releases them last to first on every way out.
class HeldLocks {
 public:
  // Expects sorted keys without repeats, as normalizeSkillLockKeys gives them. One shared order
  // keeps two calls for {a, b} and {b, a} from waiting on each other, and a repeat would lock the
  // same mutex twice in one thread.
  explicit HeldLocks(std::vector<std::string> keys) : keys_(std::move(keys)) {
    for (const auto& k : keys_) entries_.push_back(acquireSkillLock(k));
    for (auto& e : entries_) {
      e->mu.lock();
      ++locked_;
    }
  }
  ~HeldLocks() {
    // The test comes before the decrement, so the body sees size-1 down to 0. The mutex is
    // unlocked before its entry leaves the registry; entries_ still owns it, so it outlives the
    // erase.
    for (size_t i = entries_.size(); i-- > 0;) {
      if (i < locked_) entries_[i]->mu.unlock();
      releaseSkillLock(keys_[i]);
    }
  }
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;

 private:
  std::vector<std::string> keys_;
  std::vector<std::shared_ptr<skillLockEntry>> entries_;
  // How many of the leading entries are locked; the destructor unlocks no more than these.
  size_t locked_ = 0;
};

// st is filled when exists is true; it carries the device and inode that MoveSkillDir compares.
struct PathState {
  bool exists = false;
  bool is_dir = false;
  struct stat st {};
};

base::Result<PathState> Look(const std::string& path) {
  PathState s;
  if (::stat(path.c_str(), &s.st) != 0) {
    // A missing path is an answer, not an error; other failures, such as a denied directory, are
    // reported.
    if (errno == ENOENT) return s;
    return base::Fail(base::PathError("stat", path, errno));
  }
  s.exists = true;
  s.is_dir = S_ISDIR(s.st.st_mode);
  return s;
}

std::string LastElement(const std::string& path) {
  return fs::path(base::CleanPath(path)).filename().string();
}

std::string ParentOf(const std::string& path) {
  return fs::path(base::CleanPath(path)).parent_path().string();
}

// Whether `dir` is exactly root/S/N once cleaned: a path that climbs out
// of the root with ".." never passes for a skill of it.
bool DirectlyInHalf(const std::string& dir, const std::string& root) {
  // For root /d and dir /d/user/x the parent is /d/user and its parent /d, which matches.
  // /d/user/a/x gets to /d/user and fails. The name of S is left for the caller to check.
  const std::string clean = base::CleanPath(dir);
  const std::string parent = ParentOf(clean);
  return ParentOf(parent) == base::CleanPath(root);
}

base::Status CreateParent(const std::string& target, const char* what) {
  std::error_code ec;
  const auto parent = fs::path(target).parent_path();
  fs::create_directories(parent, ec);
  if (ec) {
    return base::Fail(
        base::Wrap(base::PathError("mkdir", parent, ec.value()), what));
  }
  return base::Ok();
}

base::Result<std::string> UserTarget(const std::string& skill_dir,
                                     const types::Item& item,
                                     const std::string& from_root,
                                     const std::string& to_root) {
  const std::string n = LastElement(skill_dir);
  const std::string s = LastElement(ParentOf(skill_dir));
  // from_root/S/N maps to to_root/S/N, so user/pdf in the disabled half becomes user/pdf in the
  // enabled one. The prefix test works on the raw text, so the path must also pass the cleaned
  // check.
  if ((s == "official" || s == "user") && skill_dir.starts_with(from_root) &&
      DirectlyInHalf(skill_dir, from_root)) {
    return JoinPath(JoinPath(to_root, s), n);
  }
  return base::Failf("skill path invalid: {}", item.Path);
}

// With both roots in one directory the data root's sub-trees lie inside the
// global trees, so path rules call its skills global and list the sub-tree
// folders themselves as groups. A skill directly in a sub-tree keeps the data
// root's rule, and a sub-tree folder never moves: moving "user" onto its
// other half would remove every skill in it.
bool InUserSubtree(const std::string& skill_dir) {
  const std::string s = LastElement(ParentOf(skill_dir));
  return (s == "official" || s == "user") &&
         (DirectlyInHalf(skill_dir, UserSkillDir()) ||
          DirectlyInHalf(skill_dir, UserDisabledSkillDir()));
}

bool IsUserSubtreeFolder(const std::string& dir) {
  const std::string clean = base::CleanPath(dir);
  for (const std::string& half : {UserSkillDir(), UserDisabledSkillDir()}) {
    for (const char* s : {"official", "user"}) {
      if (clean == base::CleanPath(JoinPath(half, s))) return true;
    }
  }
  return false;
}

// Also decides in SwitchSkill whether the choice is saved as a preference.
bool GlobalRuleApplies(const std::string& skill_dir, const types::Item& item) {
  return item.Scope == kScopeGlobal && !InUserSubtree(skill_dir);
}

using TargetRule = base::Result<std::string> (*)(const std::string&,
                                                 const types::Item&);

base::Status SwitchSkill(const base::Context& ctx, const std::string& name,
                         bool enable, bool force) {
  // The listing runs under the lock, so another switch of the same name cannot move the directory
  // between the lookup and the move.
  return WithSkillNamesLocked({name}, [&]() -> base::Status {
    TRY(auto items, ListGroupedSkills(ctx, ""));
    auto it =
        std::find_if(items.begin(), items.end(),
                     [&](const types::Item& i) { return i.Name == name; });
    // An unknown name counts as done.
    if (it == items.end()) return base::Ok();
    const std::string dir = GetSkillDir(*it);
    if (enable) {
      // Comes before the move: when the verdict forbids enabling and force is not set, the skill
      // must stay where it is.
      if (auto st = MarkIgnoreRiskDecisionForManualEnable(ctx, force, *it); !st)
        return base::Fail(base::Wrap(std::move(st).error(),
                                     "mark ignore-risk decision failed"));
    }
    TargetRule rule = enable ? enabledSkillTargetPath : disabledSkillTargetPath;
    TRY(auto target, rule(dir, *it));
    TRY_STATUS(CreateParent(target, "create target dir failed"));
    infra::dlog::APP(ctx).Debugf("move skill from {} to {}", dir, target);
    TRY_STATUS(MoveSkillDir(dir, target));
    if (GlobalRuleApplies(dir, *it)) {
      // The directory has moved by now, so a failure to save is logged and the call still
      // succeeds.
      if (auto st = SaveSkillPreference(name, enable); !st) {
        infra::dlog::APP(ctx).Warnf("save skill preference failed: {}",
                                    st.error().message());
      }
    }
    return base::Ok();
  });
}

base::Status SwitchUserSkillDir(const std::string& skill_dir,
                                const std::string& from_root,
                                const std::string& to_root, bool enable) {
  if (skill_dir.empty()) return base::Fail("source skill dir is empty");
  // A directory outside the half being left has nothing to switch.
  if (!skill_dir.starts_with(from_root)) return base::Ok();
  const std::string n = LastElement(skill_dir);
  return WithSkillNamesLocked({n}, [&]() -> base::Status {
    const std::string s = LastElement(ParentOf(skill_dir));
    if ((s != "user" && s != "official") ||
        !DirectlyInHalf(skill_dir, from_root)) {
      return base::Fail((enable ? "invalid disabled skill dir: "
                                : "invalid enabled skill dir: ") +
                        skill_dir);
    }
    const std::string target = JoinPath(JoinPath(to_root, s), n);
    TRY_STATUS(CreateParent(target, enable
                                        ? "create enabled parent dir failed"
                                        : "create disabled parent dir failed"));
    if (auto st = MoveSkillDir(skill_dir, target); !st) {
      return base::Fail(base::Wrap(
          std::move(st).error(), enable ? "move skill to enabled dir failed"
                                        : "move skill to disabled dir failed"));
    }
    return base::Ok();
  });
}

}  // namespace

std::vector<std::string> normalizeSkillLockKeys(
    const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  for (const auto& n : names) {
    // Trimmed and lower-cased, so " PDF" and "pdf" share one lock.
    std::string k = internal::LowerUnicode(Trim(n));
    if (k.empty() || std::find(keys.begin(), keys.end(), k) != keys.end())
      continue;
    keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// fn must not call this again for one of the same names, since the mutexes are not recursive. When
// the names are all blank no key is left, and fn runs without a lock.
base::Status WithSkillNamesLocked(const std::vector<std::string>& names,
                                  const std::function<base::Status()>& fn) {
  auto keys = normalizeSkillLockKeys(names);
  if (keys.empty()) return fn();
  HeldLocks held(std::move(keys));
  return fn();
}

// Counts the names now held or awaited; it drops to 0 once those calls have returned.
size_t SkillLockRegistrySize() {
  std::lock_guard lock(skill_lock_registry_mu);
  return skill_lock_registry.size();
}

// Can be repeated: a missing source with the target in place counts as moved. When both exist as
// separate directories, the target is kept and the source removed. The target's parent has to
// exist already, since rename() does not create it; the callers here run CreateParent first.
// rename() works within one file system, so a move across two fails and leaves the source in
// place.
base::Status MoveSkillDir(const std::string& source,
                          const std::string& target) {
  if (source == target || base::CleanPath(source) == base::CleanPath(target))
    return base::Ok();
  auto src = Look(source);
  if (!src) {
    return base::Fail(
        base::Wrap(std::move(src).error(), "stat source skill dir failed"));
  }
  if (src->exists && !src->is_dir)
    return base::Failf("source skill path is not a dir: {}", source);
  auto dst = Look(target);
  if (!dst) {
    return base::Fail(
        base::Wrap(std::move(dst).error(), "stat target skill dir failed"));
  }
  if (dst->exists && !dst->is_dir)
    return base::Failf("target skill path is not a dir: {}", target);
  if (!src->exists) {
    if (dst->exists) return base::Ok();
    return base::Failf("source skill dir not found: {}", source);
  }
  if (dst->exists) {
    // One directory reached by two texts: removing the "source" would lose
    // the skill.
    if (src->st.st_dev == dst->st.st_dev && src->st.st_ino == dst->st.st_ino)
      return base::Ok();
    std::error_code ec;
    fs::remove_all(source, ec);
    if (ec) {
      return base::Fail(
          base::Wrap(base::PathError("remove", source, ec.value()),
                     "cleanup stale source dir failed"));
    }
    return base::Ok();
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return base::Fail(base::Wrap(base::PathError("rename", source, errno),
                                 "move skill dir failed"));
  }
  return base::Ok();
}

// Global skills keep just their last path element; the rest keep their sub-tree too. A sub-tree
// folder is refused first, before a listing that calls it a global group could give it a global
// target.
base::Result<std::string> enabledSkillTargetPath(const std::string& skill_dir,
                                                 const types::Item& item) {
  if (IsUserSubtreeFolder(skill_dir)) {
    return base::Failf("skill path invalid: {}", item.Path);
  }
  if (GlobalRuleApplies(skill_dir, item))
    return JoinPath(GlobalSkillDir(), LastElement(skill_dir));
  return UserTarget(skill_dir, item, UserDisabledSkillDir(), UserSkillDir());
}

// The mirror of enabledSkillTargetPath, with the two halves swapped.
base::Result<std::string> disabledSkillTargetPath(const std::string& skill_dir,
                                                  const types::Item& item) {
  if (IsUserSubtreeFolder(skill_dir)) {
    return base::Failf("skill path invalid: {}", item.Path);
  }
  if (GlobalRuleApplies(skill_dir, item))
    return JoinPath(GlobalDisabledSkillDir(), LastElement(skill_dir));
  return UserTarget(skill_dir, item, UserSkillDir(), UserDisabledSkillDir());
}

base::Status EnableSkill(const base::Context& ctx, const std::string& name,
                         bool force) {
  return SwitchSkill(ctx, name, true, force);
}

base::Status DisableSkill(const base::Context& ctx, const std::string& name) {
  return SwitchSkill(ctx, name, false, false);
}

base::Status enableUserSkillDir(const std::string& skill_dir) {
  return SwitchUserSkillDir(skill_dir, UserDisabledSkillDir(), UserSkillDir(),
                            true);
}

base::Status disableUserSkillDir(const std::string& skill_dir) {
  return SwitchUserSkillDir(skill_dir, UserSkillDir(), UserDisabledSkillDir(),
                            false);
}

namespace {

// Why a skill without a "safe" verdict stays disabled, in terms of what the
// user may do about it.
base::Status NeedsForce(const std::string& name, const types::SecTask& row,
                        const std::string& status) {
  const std::string quoted = base::QuoteText(name);
  // A verdict is reported before the status, so a rated task that is still pending gets the rating
  // message. The doubled braces print as single ones, and the user reads {"force": true}.
  if (!Trim(row.Confidence).empty()) {
    return base::Failf(
        "the security scan rated skill {} {}; to enable it anyway, send "
        "{{\"force\": true}}",
        quoted, base::QuoteText(row.Confidence));
  }
  if (status == types::kSecTaskStatusPending ||
      status == types::kSecTaskStatusProcessing ||
      status == types::kSecTaskStatusRetrying) {
    return base::Failf(
        "the security scan of skill {} is still running: it enables the "
        "skill once it finds it safe; to enable it now, send "
        "{{\"force\": true}}",
        quoted);
  }
  return base::Failf(
      "the security scan of skill {} gave no verdict; retry the scan, or to "
      "enable the skill anyway, send {{\"force\": true}}",
      quoted);
}

}  // namespace

// Returns Ok when the skill may be enabled. With a content hash, a missing store or record is an
// error; without one, both are let through. A "safe" confidence or an earlier ignore_risk passes
// without a write. Otherwise force is needed, and it records the decision, so a later enable that
// finds this task passes without it.
base::Status MarkIgnoreRiskDecisionForManualEnable(const base::Context& ctx,
                                                   bool force,
                                                   const types::Item& item) {
  const std::string name = Trim(item.Name);
  const std::string sha = Trim(item.ContentSha256);
  if (name.empty()) return base::Fail("skill name is required");
  auto db = infra::appdb::DB();
  if (!db) {
    if (!sha.empty())
      return base::Fail(
          "security check unavailable: desktop db not initialized");
    return base::Ok();
  }
  auto store = types::NewSecTaskStore(db);
  auto row = store.GetLatestTaskBySkillNameAndContentSHA(ctx, name, sha);
  if (!row) {
    if (!row.error().Is(base::sqlite::kRecordNotFound))
      return base::Fail(std::move(row).error());
    if (!sha.empty()) {
      return base::Failf(
          "security check record not found for skill {}, please retry "
          "security scan",
          base::QuoteText(name));
    }
    return base::Ok();
  }
  // Compared in lower case without outer blanks, so " Safe " counts as safe.
  const std::string confidence = base::ToLower(Trim(row->Confidence));
  const std::string decision = base::ToLower(Trim(row->Decision));
  const std::string status = base::ToLower(Trim(row->Status));
  if (confidence == "safe" || decision == "ignore_risk") return base::Ok();
  if (!force) return NeedsForce(name, *row, status);
  types::SecTaskUpdates updates{{"decision", std::string("ignore_risk")}};
  // A scan that has not finished is closed as failed, with the reason, in the same update as the
  // decision.
  if (status == types::kSecTaskStatusPending ||
      status == types::kSecTaskStatusProcessing ||
      status == types::kSecTaskStatusRetrying) {
    updates["status"] = std::string(types::kSecTaskStatusFailed);
    updates["last_error"] =
        std::string("security scan canceled: manually enabled by user");
  }
  return store.UpdateTaskByTaskID(ctx, row->TaskID, std::move(updates));
}

}  // namespace halvorn::mods::skill
