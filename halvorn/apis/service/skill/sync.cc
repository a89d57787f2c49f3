/*
 * Keeps built-in skills and skill categories in step with the skill square through background
 * jobs. StartSyncCt passes two jobs to StartCtJobs, which gives each its own thread; the thread
 * calls runCtJob, logs the outcome and waits for the interval until the context is done. The
 * threads are held in `g_tasks` under `g_tasks_mu`. StopSyncCt joins them, so the context must be
 * cancelled first or the call blocks. A run that fails or throws does not end its loop.
 */
#include "halvorn/apis/service/skill/sync.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "halvorn/apis/service/skill/builtin.h"
#include "halvorn/apis/service/skill/categorize.h"
#include "halvorn/apis/service/skill/import.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/skill/category.h"

namespace halvorn::apis::service::skill {

using namespace std::chrono_literals;

namespace {

std::mutex g_internal_sync_mu;  // only ever tried
std::mutex g_tasks_mu;
// Never destroyed: a process that ends without StopSyncCt (a failed start)
// must not wait at exit for tasks whose context was never cancelled.
std::vector<std::jthread>& g_tasks = *new std::vector<std::jthread>();

}  // namespace

// An exception that left a thread's function would terminate the whole process, so both
// std::exception and anything else thrown are turned into a failed status here.
base::Status runCtJob(const base::Context& ctx, const ctJob& job) {
  try {
    return job.Do(ctx);
  } catch (const std::exception& e) {
    return base::Failf("ct job {} panic: {}", job.Name, e.what());
  } catch (...) {
    return base::Failf("ct job {} panic: unknown exception", job.Name);
  }
}

base::Status StartCtJobs(const base::Context& ctx, std::vector<ctJob> jobs) {
  std::lock_guard lock(g_tasks_mu);
  for (auto& job : jobs) {
    // The name is copied because `job` is moved into the thread's closure, and the failure message
    // below still needs it.
    std::string name = job.Name;
    auto task = base::StartThread([ctx, job = std::move(job)] {
      while (!ctx.Done()) {
        infra::dlog::APP(ctx).Info(fmt::format("start CT job [{}]", job.Name));
        auto st = runCtJob(ctx, job);
        infra::dlog::APP(ctx).Info(
            fmt::format("finish CT job [{}]: {}", job.Name,
                        st ? std::string("<nil>") : st.error().message()));
        // The interval counts from the end of a run, so a 600 s job that takes 30 s starts every
        // 630 s. Cancelling the context cuts the wait short.
        if (ctx.WaitFor(job.Interval)) break;
      }
    });
    // Jobs started before the failing one keep running in `g_tasks` and still need the cancel and
    // StopSyncCt.
    if (!task) {
      return base::Fail(base::Wrap(std::move(task).error(),
                                   fmt::format("start CT job [{}]", name)));
    }
    g_tasks.push_back(std::move(*task));
  }
  return base::Ok();
}

base::Status StartSyncCt(const base::Context& ctx) {
  return StartCtJobs(ctx, {{"Skill.sync-internal-skill-from-square", 600s,
                            syncInternalSkillFromSquare},
                           {"Skill.sync-skill-category-from-square", 28'800s,
                            syncSkillCategoryFromSquare}});
}

void StopSyncCt() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(g_tasks_mu);
    // Swapping the list out lets the joins happen without holding the lock. A second call finds an
    // empty list and returns at once.
    tasks.swap(g_tasks);
  }
  tasks.clear();  // joins; each ends with its context
}

base::Status syncInternalSkillFromSquare(const base::Context& ctx) {
  // A caller that finds a sync running returns Ok without waiting for it.
  std::unique_lock lock(g_internal_sync_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    infra::dlog::APP(ctx).Info(
        "internal skill sync already running, skip this round");
    return base::Ok();
  }
  // Without a fresh status from the square the round ends before anything is installed. Later
  // steps only log their failures, so each still runs when the one before it failed.
  if (auto st = syncSkillStatusFromSquareWithRetry(ctx, 3); !st) {
    return base::Fail(
        base::Wrap(std::move(st).error(),
                   "sync skill square failed, skip builtin install"));
  }
  if (auto st = InstallInternalSkill(ctx); !st) {
    infra::dlog::APP(ctx).Warn(fmt::format("install internal skills failed: {}",
                                           st.error().message()));
  }
  if (auto st = reconcileGlobalSkillPreferences(ctx); !st) {
    infra::dlog::APP(ctx).Warn(fmt::format(
        "reconcile skill preferences failed: {}", st.error().message()));
  }
  // Repeated because the install above comes after the first status sync.
  if (auto st = syncSkillStatusFromSquare(ctx); !st) {
    infra::dlog::APP(ctx).Warn(
        fmt::format("sync skill status after builtin install failed: {}",
                    st.error().message()));
  }
  if (const auto* client = clients::rererora::RereroraClient()) {
    if (auto r = client->App.SkillRefresh(ctx); !r) {
      infra::dlog::APP(ctx).Warn(
          fmt::format("skill refresh failed: {}", r.error().message()));
    }
  }
  return base::Ok();
}

base::Status syncSkillCategoryFromSquare(const base::Context& ctx) {
  // A failed status sync ends the run, whereas a failed rebuild is logged and the missing
  // categories are still reconciled.
  TRY_STATUS(syncSkillStatusFromSquare(ctx));
  if (auto st = mods::skill::RebuildOfficialSkillCategoriesFromCache(ctx);
      !st) {
    infra::dlog::APP(ctx).Warn(fmt::format(
        "rebuild official skill categories failed: {}", st.error().message()));
  }
  ReconcileMissingSkillCategories(ctx);
  return base::Ok();
}

}  // namespace halvorn::apis::service::skill
