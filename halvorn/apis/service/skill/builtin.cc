/*
 * Brings the global skill trees in step with the square's cached list of built-ins. A run
 * snapshots the local skills, installs or updates the listed entries one after another with
 * bounded retries, then removes global skills that left the list. A separate pass moves skills
 * between the enabled and disabled trees to match saved preferences. The run's counters and the
 * retry timings are process-wide and guarded by one mutex, so two overlapping runs would count
 * into the same totals.
 */
#include "halvorn/apis/service/skill/builtin.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "halvorn/apis/service/skill/import.h"
#include "halvorn/apis/service/skill/internal.h"
#include "halvorn/apis/service/skill/sources.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/eventpush/eventpush.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/locks.h"
#include "halvorn/mods/skill/preferences.h"
#include "halvorn/mods/skill/roots.h"

namespace halvorn::apis::service::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;
namespace cc = clients::cloudconsole;
using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 3;
// Applies to each attempt by itself, not to the whole install. With three attempts the limits add
// up to 180s, plus the two waits between them.
constexpr auto kAttemptLimit = 60s;

// Guards the counters and the two retry timings below. It is not recursive, so Count and
// LastInstallStat must not be called while it is held.
std::mutex g_mu;
InstallStat g_stat;
std::chrono::nanoseconds g_base = 2s;
std::chrono::nanoseconds g_cap = 30s;

// Log and error texts for one kind of install. They go through fmt::runtime, so the compiler does
// not check them: a field must take the same arguments in the same order in both tables below, and
// a placeholder without an argument throws when the line is logged.
struct Texts {
  const char* exists;
  const char* missing;
  const char* failed;
  const char* wait;
  const char* attempt;
  const char* fatal;
  const char* final_error;
  const char* event;
};
constexpr Texts kSingle{
    "InstallInternalSkill: name={} already exists as global (path={}), "
    "updating from {} to {}",
    "InstallInternalSkill: name={} not found locally, installing to {}",
    "install internal skill from square failed for {}: {}",
    "install builtin skill {} attempt {}/{}, waiting {} before retry...",
    "install builtin skill {} attempt {}/{} failed: {}",
    "install builtin skill {} failed with non-retryable error: {}",
    "install builtin skill {} failed after {} attempts",
    "install builtin skill error={}"};
constexpr Texts kGroup{
    "InstallInternalSkill: group={} already exists as global (path={}), "
    "updating from {} to {}",
    "InstallInternalSkill: group={} not found locally, installing to {}",
    "install internal skill group from square failed for {}: {}",
    "install builtin skill group {} attempt {}/{}, waiting {} before retry...",
    "install builtin skill group {} attempt {}/{} failed: {}",
    "install builtin skill group {} failed with non-retryable error: {}",
    "install builtin skill group {} failed after {} attempts",
    "install builtin skill group error={}"};

// Takes a pointer to member so that one function serves all the counters, e.g.
// Count(&InstallStat::failed). The lock is held for the increment only.
void Count(int InstallStat::*field) {
  std::lock_guard lock(g_mu);
  ++(g_stat.*field);
}

// "1.5s", as a duration is written in log lines.
std::string SecondsText(std::chrono::nanoseconds d) {
  return fmt::format("{:.6g}s", std::chrono::duration<double>(d).count());
}

std::string DirOf(const ms::types::Item& item) {
  return base::CleanPath(ms::GetSkillDir(item));
}

// Tries one entry up to kAttempts times. It ends early on success, on an error that
// isRetryableError calls final, or when `ctx` ends during a wait. `dir` is the root of the tree to
// install into, and `group` selects the import path.
base::Status InstallWithRetry(const base::Context& ctx, const Texts& t,
                              const std::string& name, const std::string& dir,
                              const cc::CachedSkillSquareInfo& entry,
                              bool group) {
  base::Error last;
  for (int n = 1; n <= kAttempts; ++n) {
    if (n >= 2) {
      std::chrono::nanoseconds wait;
      {
        std::lock_guard lock(g_mu);
        // The number passed is that of the retry, not of the attempt. With the default timings
        // attempt 2 waits from 1s to under 3s and attempt 3 from 2s to under 6s. The value is
        // copied out so that the lock is not held during the wait.
        wait = retryDelay(n - 1, g_base, g_cap);
      }
      infra::dlog::APP(ctx).Info(fmt::format(fmt::runtime(t.wait), name, n,
                                             kAttempts, SecondsText(wait)));
      // Leaves with the context's own error, not the last install error, so the caller sees that
      // the run was ended rather than that the install failed.
      if (ctx.WaitFor(wait)) return base::Fail(*ctx.Err());
    }
    // A fresh deadline per attempt, derived from `ctx`: a slow attempt runs out alone and can be
    // retried, while the end of `ctx` still reaches the attempt in progress.
    auto [actx, cancel] = base::Context::WithTimeout(ctx, kAttemptLimit);
    base::Result<std::vector<ms::types::Item>> r;
    if (group) {
      r = ImportSkillFromSquare(actx, entry.Code, true, false, ms::kScopeGlobal,
                                dir);
    } else {
      // A single skill is fetched by its zip URL, so the version and the internal-only flag known
      // from the square entry are handed over with it.
      ms::types::Metadata meta;
      meta.Version = entry.LatestVersion;
      meta.VarnelInternalOnly = entry.InternalOnly;
      r = importSkillFromURLToGlobal(actx, entry.StovikZipURL, dir, true, meta);
    }
    // Both imports return the installed items; only success or the error matters here, so the two
    // branches continue as one Status.
    base::Status st = r ? base::Ok() : base::Status(base::Fail(r.error()));
    cancel();
    if (st) return st;
    last = st.error();
    if (!isRetryableError(last)) {
      infra::dlog::APP(ctx).Warn(
          fmt::format(fmt::runtime(t.fatal), name, last.message()));
      return st;
    }
    infra::dlog::APP(ctx).Debug(fmt::format(fmt::runtime(t.attempt), name, n,
                                            kAttempts, last.message()));
  }
  return base::Fail(base::Wrap(
      last, fmt::format(fmt::runtime(t.final_error), name, kAttempts)));
}

// Decides where one listed entry goes, or that it is left alone, and then installs it. The target
// is settled in rising priority: the square's initial status, the saved preference, then the tree
// an existing copy lies in. Failures are counted, pushed as an event and logged but not returned,
// so one bad entry does not stop the rest.
void InstallBuiltin(const base::Context& ctx, const std::string& name,
                    const cc::CachedSkillSquareInfo& entry,
                    const std::map<std::string, ms::types::Item>& local,
                    const ms::SkillPreferences& prefs, bool group) {
  const Texts& t = group ? kGroup : kSingle;
  std::string dir = builtinInitialInstallDir(entry);
  if (auto p = prefs.find(name); p != prefs.end()) {
    dir =
        p->second.Enabled ? ms::GlobalSkillDir() : ms::GlobalDisabledSkillDir();
  }
  if (auto it = local.find(name); it != local.end()) {
    const auto& item = it->second;
    if (item.InstallStatus != cc::kUpdatable) {
      Count(&InstallStat::skipped);
      return;
    }
    // A project copy of the same name takes the place of the global one here: even when updatable
    // it is left alone, and no global copy is installed beside it.
    if (item.Scope == ms::kScopeProject) {
      Count(&InstallStat::skipped);
      return;
    }
    // An update stays in the tree the skill is in now, even when the saved preference says
    // otherwise; moving it is the work of reconcileGlobalSkillPreferences.
    dir = item.Enabled ? ms::GlobalSkillDir() : ms::GlobalDisabledSkillDir();
    // Counted before the attempt, as `installed` is below. An update that then fails raises both
    // `updated` and `failed`, so the counters do not add up to the number of entries.
    Count(&InstallStat::updated);
    infra::dlog::APP(ctx).Info(fmt::format(fmt::runtime(t.exists), name,
                                           item.Path, item.Version,
                                           entry.LatestVersion));
  } else {
    Count(&InstallStat::installed);
    infra::dlog::APP(ctx).Info(fmt::format(fmt::runtime(t.missing), name, dir));
  }
  auto st = InstallWithRetry(ctx, t, name, dir, entry, group);
  if (st) return;
  Count(&InstallStat::failed);
  (void)mods::eventpush::PushEventBatchDedup(
      ctx, "app.skill", "install",
      fmt::format(fmt::runtime(t.event), st.error().message()));
  infra::dlog::APP(ctx).Warn(
      fmt::format(fmt::runtime(t.failed), name, st.error().message()));
}

// A global skill the square no longer lists as built in goes, but only a
// direct child of a global tree: with both roots in one place the user trees
// ("official", "user") lie there too and are never built-ins.
void CleanupObsolete(const base::Context& ctx,
                     const std::vector<ms::types::Item>& local,
                     const std::set<std::string>& skills,
                     const std::set<std::string>& groups) {
  // With both sets empty, for instance when the square cache holds nothing, each global skill
  // would look obsolete and the trees would be emptied.
  if (skills.empty() && groups.empty()) return;
  const std::string g_on = base::CleanPath(ms::GlobalSkillDir());
  const std::string g_off = base::CleanPath(ms::GlobalDisabledSkillDir());
  // True when the data home and the global data home are the same directory; only then can the
  // source folders named below be direct children of a global tree.
  const bool shared_root = base::CleanPath(ms::XdgDataHome()) ==
                           base::CleanPath(ms::XdgGlobdataHome());
  for (const auto& item : local) {
    if (item.Scope != ms::kScopeGlobal) continue;
    // Groups and single skills are matched apart, so a group is not kept because a single skill of
    // the same name is still listed.
    const auto& names = item.IsCombinationSkill ? groups : skills;
    if (names.contains(item.Name)) continue;
    // The path checks and the removal run under the lock of this skill's name, so another holder
    // of that lock does not work on the directory while it is deleted. Returning Ok from within
    // means "not ours to remove" and logs nothing.
    auto st = ms::WithSkillNamesLocked({item.Name}, [&]() -> base::Status {
      if (!item.Path.starts_with(ms::GlobalSkillDir()) &&
          !item.Path.starts_with(ms::GlobalDisabledSkillDir())) {
        return base::Ok();
      }
      const std::string dir = DirOf(item);
      const std::string parent = fs::path(dir).parent_path().string();
      const std::string leaf = fs::path(dir).filename().string();
      // Cleaned paths are compared, so a skill nested one level deeper, such as root/a/b, has the
      // parent root/a and is kept.
      if (parent != g_on && parent != g_off) return base::Ok();
      if (!internal::Below(dir, g_on) && !internal::Below(dir, g_off))
        return base::Ok();
      if (shared_root &&
          (leaf == ms::kSourceOfficial || leaf == ms::kSourceUser)) {
        return base::Ok();
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
      // On a failed removal the function leaves before the count and before the preference is
      // dropped, so the user's choice stays with what remains on disk.
      if (ec) {
        return base::Fail(base::Wrap(
            base::PathError("remove", dir, ec.value()),
            fmt::format("remove obsolete builtin skill {} failed", item.Name)));
      }
      Count(&InstallStat::removed);
      infra::dlog::APP(ctx).Info(fmt::format(
          "removed obsolete builtin skill {} from {}", item.Name, dir));
      (void)ms::RemoveSkillPreference(item.Name);
      return base::Ok();
    });
    if (!st) infra::dlog::APP(ctx).Warn(st.error().message());
  }
}

// Moves one skill directory under `target_root`, keeping its last path element as the name there.
// Problems are logged and not returned, so the reconciling loop goes on with the next skill.
void MovePreferred(const base::Context& ctx, const ms::types::Item& item,
                   const std::string& target_root, const char* fail_text,
                   const char* done_text) {
  const std::string src = DirOf(item);
  const std::string target =
      target_root + "/" + fs::path(src).filename().string();
  std::error_code ec;
  fs::create_directories(target_root, ec);
  if (ec) {
    infra::dlog::APP(ctx).Warn(
        fmt::format("mkdir disabled dir failed: {}", ec.message()));
    return;
  }
  // A directory cannot be renamed onto one that is not empty, so an older copy in the target tree
  // goes first. If there is none, remove_all does nothing.
  fs::remove_all(target, ec);
  fs::rename(src, target, ec);
  if (ec) {
    infra::dlog::APP(ctx).Warn(
        fmt::format(fmt::runtime(fail_text), item.Name, ec.message()));
  }
  infra::dlog::APP(ctx).Debug(fmt::format(fmt::runtime(done_text), target));
}

}  // namespace

InstallStat LastInstallStat() {
  std::lock_guard lock(g_mu);
  return g_stat;
}

void SetBuiltinRetryTimingsForTest(std::chrono::nanoseconds base,
                                   std::chrono::nanoseconds cap) {
  std::lock_guard lock(g_mu);
  g_base = base;
  g_cap = cap;
}

// Only the exact value "disable" selects the disabled tree; an empty or unknown status installs as
// enabled.
std::string builtinInitialInstallDir(const cc::CachedSkillSquareInfo& entry) {
  return entry.BuiltinInitStatus == "disable" ? ms::GlobalDisabledSkillDir()
                                              : ms::GlobalSkillDir();
}

// Exponential backoff with jitter. InstallWithRetry calls this while holding g_mu, so locking g_mu
// in here would deadlock.
std::chrono::nanoseconds retryDelay(int n, std::chrono::nanoseconds base,
                                    std::chrono::nanoseconds cap) {
  std::chrono::nanoseconds d = base;
  // Doubling stops once the cap is reached, so a large `n` cannot overflow. With base 2s, cap 30s
  // and n = 5 the steps are 4, 8, 16, 32, cut to 30s; the wait is then from 15s to under 45s, so
  // the cap bounds `d` and not the wait itself.
  for (int i = 1; i < n && d < cap; ++i) d *= 2;
  d = std::min(d, cap);
  // The generator is shared by all callers and is not safe for concurrent use, hence a mutex of
  // its own.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  double u;
  {
    std::lock_guard lock(mu);
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, giving a
    // value from 0 to just under 1.
    u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
  }
  return d / 2 + std::chrono::nanoseconds(
                     static_cast<int64_t>(u * static_cast<double>(d.count())));
}

// Sorts errors into worth retrying or final. The order matters: cancellation is tested first, so a
// stopped run is not retried whatever else the chain holds, and an HTTP status decides alone, so
// 503 is retried and 404 is final.
bool isRetryableError(const base::Error& err) {
  if (err.Is(base::kCanceled)) return false;
  if (err.Is(base::kDeadlineExceeded)) return true;
  if (auto* s = err.As<DownloadStatusError>()) {
    return s->StatusCode == 408 || s->StatusCode == 429 || s->StatusCode >= 500;
  }
  if (err.Is(kDownloadRateLimited)) return true;
  namespace rc = clients::rererora::client;
  if (auto* t = err.As<rc::TransferError>()) {
    const auto* net = err.As<rc::NetError>();
    if (net == nullptr) return true;  // a transport error without a cause
    // The timeout may be named at a deeper level than the outermost message, so the whole cause
    // chain is searched. This comes before the dial test because a dial that timed out is retried,
    // while one that failed otherwise is final.
    for (const base::Error* e = &err; e; e = e->cause()) {
      if (base::ContainsFold(e->message(), "timed out") ||
          base::ContainsFold(e->message(), "timeout")) {
        return true;
      }
    }
    // A connection that broke after it was made.
    return t->after_response || net->op != "dial";
  }
  return err.Is(base::kClosed);
}

base::Status InstallInternalSkill(const base::Context& ctx) {
  {
    std::lock_guard lock(g_mu);
    g_stat = {};
  }
  auto local = ms::ListGroupedSkills(ctx, "");
  if (!local) {
    return base::Fail(
        base::Wrap(std::move(local).error(), "list local skills failed"));
  }
  std::map<std::string, ms::types::Item> groups_local, skills_local;
  // Keyed by name, so if the listing holds one name twice within a kind, the later item replaces
  // the earlier.
  for (const auto& i : *local) {
    (i.IsCombinationSkill ? groups_local : skills_local)[i.Name] = i;
  }
  const auto cache = cc::GetCachedSkillSquareInfo();
  std::set<std::string> builtin_groups, builtin_skills;
  for (const auto& [name, e] : cache) {
    if (!e.Builtin) continue;
    (e.IsCombinationSkill ? builtin_groups : builtin_skills).insert(name);
  }
  ms::SkillPreferences prefs;
  if (auto p = ms::LoadSkillPreferences(); p) {
    prefs = std::move(*p);
  } else {
    // Without preferences the run goes on with an empty map: new skills then follow the square's
    // initial status.
    infra::dlog::APP(ctx).Warn(
        fmt::format("load skill preferences failed: {}", p.error().message()));
  }
  for (const auto& [name, e] : cache) {
    if (!e.Builtin) continue;
    if (e.IsCombinationSkill) {
      InstallBuiltin(ctx, name, e, groups_local, prefs, true);
    } else {
      InstallBuiltin(ctx, name, e, skills_local, prefs, false);
    }
  }
  // Works on the listing taken before the installs, so skills installed in this run are not looked
  // at here.
  CleanupObsolete(ctx, *local, builtin_skills, builtin_groups);
  const InstallStat s = LastInstallStat();
  infra::dlog::APP(ctx).Info(fmt::format(
      "InstallInternalSkill finished: installed={}, updated={}, skipped={}, "
      "failed={}, removed={}",
      s.installed, s.updated, s.skipped, s.failed, s.removed));
  return base::Ok();
}

// Applies saved choices to skills already on disk; a skill without a saved preference stays where
// it is. Moves are best effort, but a failed listing ends the pass.
base::Status reconcileGlobalSkillPreferences(const base::Context& ctx) {
  TRY(auto prefs, ms::LoadSkillPreferences());
  if (prefs.empty()) return base::Ok();
  TRY(auto enabled, ms::listGroupedSkillsInDir(ms::GlobalSkillDir()));
  for (const auto& item : enabled) {
    auto p = prefs.find(item.Name);
    if (p == prefs.end() || p->second.Enabled) continue;
    MovePreferred(ctx, item, ms::GlobalDisabledSkillDir(),
                  "move skill {} to disabled failed: {}",
                  "reconcile skill to disabled: {}");
  }
  // Listed only after the first loop, so it includes the skills just moved there. Their preference
  // is "disabled", so they are not moved back.
  TRY(auto disabled, ms::listGroupedSkillsInDir(ms::GlobalDisabledSkillDir()));
  for (const auto& item : disabled) {
    auto p = prefs.find(item.Name);
    if (p == prefs.end() || !p->second.Enabled) continue;
    MovePreferred(ctx, item, ms::GlobalSkillDir(),
                  "move skill {} to enabled failed: {}",
                  "reconcile skill to enabled: {}");
  }
  return base::Ok();
}

}  // namespace halvorn::apis::service::skill
