/*
 * Runs security scans of skills and acts on the verdict. Requests enter through the start, check
 * and retry functions, which submit jobs to the scan manager; its workers call
 * runLocalSkillSecurityTask. That makes up to four attempts, each of which zips the skill, looks
 * for a stored verdict if asked to, and otherwise submits the archive and polls the service.
 * finalizeSecuritySuccess then writes the verdict and enables or disables the skill. The task row
 * is the shared state: its decision is read again between steps, so a scan stopped by the user
 * ends without overwriting the row.
 */
#include "halvorn/apis/service/skill/security.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <shared_mutex>

#include "base/encoding.h"
#include "base/escape.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/path.h"
#include "base/random.h"
#include "base/rising_clock.h"
#include "base/sqlite/sqlite.h"
#include "base/strings.h"
#include "halvorn/apis/service/skill/files.h"
#include "halvorn/apis/service/skill/internal.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/deskhub/deskhub.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/locks.h"
#include "halvorn/mods/skill/roots.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::service::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;
namespace sec = clients::security;
using infra::dlog::APP;
using mods::skill::types::SecTaskUpdates;

namespace {

// Guards `timings`, which workers read while a test may replace them.
std::mutex timings_mu;
SecurityScanTimings timings;

std::shared_mutex notify_mu;
// Null until a sender is set; getSkillNotifySender then supplies the disabled client.
std::shared_ptr<notify::Sender> notify_sender;

// Carries the kSecurityTaskStopped kind, by which callers tell a stop from a failure: a stop is
// neither retried nor reported.
base::Error Stopped() {
  return base::Error(std::string(kSecurityTaskStopped.name),
                     &kSecurityTaskStopped);
}

// Go's time.Duration text for the whole seconds and milliseconds used here.
std::string SkillDirOf(const Item& item) {
  std::error_code ec;
  const std::string path = base::CleanPath(item.Path);
  if (fs::is_directory(path, ec)) return path;
  return fs::path(path).parent_path().string();
}

// Row updates whose failure the run ignores. A row whose scan was stopped
// is left as the stop wrote it.
void Update(const base::Context& ctx, SecTaskStore& store,
            const std::string& task_id, SecTaskUpdates updates) {
  (void)store.UpdateActiveTask(ctx, task_id, std::move(updates));
}

// Stretches an attempt to at least `minAttempt`, counted from `start`: with a minimum of 5 s and 2
// s passed it sleeps 3 s. It returns early, with an error, only if the context ends.
base::Status waitSecurityTaskMinDuration(const base::Context& ctx,
                                         base::Clock::time_point start) {
  const auto min = GetSecurityScanTimings().minAttempt;
  const auto passed = base::Clock::now() - start;
  if (passed >= min) return base::Ok();
  if (auto st = base::SleepFor(ctx, min - passed); !st) {
    return base::Fail(
        base::Wrap(std::move(st).error(), "security scan canceled"));
  }
  return base::Ok();
}

void sendSkillSecurityRiskNotification(const base::Context& ctx,
                                       const std::string& task_id,
                                       const std::string& skill_name,
                                       const std::string& confidence,
                                       const std::string& describe) {
  // "safe" in any letter case sends nothing; every other verdict, an empty one included, does.
  if (base::EqualFold(confidence, "safe")) return;
  // Needs no null check: the setter and the getter both put the disabled client in place of a null
  // sender.
  auto sender = getSkillNotifySender();
  const std::string tid = base::TrimmedUnicodeSpace(task_id);
  const std::string name = base::TrimmedUnicodeSpace(skill_name);
  notify::Request req;
  req.Type = std::string(notify::kTypeSkillSecurityRisk);
  req.Body = notify::FitBody(fmt::format(
      "技能 {} 未通过安全检测，已自动禁用：{}", skill_name, describe));
  req.TaskID =
      "skill-risk:" + (tid.empty() ? buildLocalTaskID(skill_name) : tid);
  req.Navigation.Target = std::string(notify::kTargetSkillSecurity);
  req.Navigation.SkillName = name.empty() ? "unknown" : name;
  // Its own limit: a job cut short must not swallow the notice.
  auto [nctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(), GetSecurityScanTimings().notifyTimeout);
  auto st = sender->Send(nctx, req);
  cancel();
  if (!st) {
    APP(ctx).Warnf("skill security risk notify failed, skill: {}, err: {}",
                   skill_name, st.error().message());
  }
}

// Writes the verdict first and acts on it only if the row accepted it. Trouble in the later steps
// goes to the row or the log and does not fail the attempt, so a scan with a stored verdict is not
// repeated.
base::Status finalizeSecuritySuccess(
    const base::Context& ctx, SecTaskStore& store, const std::string& task_id,
    const std::string& skill_dir,
    const std::optional<sec::SecurityResult>& result) {
  if (!result) return base::Fail("empty security result");
  if (shouldStopSecurityTask(ctx, store, task_id)) return base::Fail(Stopped());
  SecTaskUpdates updates{{"status", std::string("done")},
                         {"confidence", result->JwConfidence},
                         {"describe", result->JwDescribe},
                         {"last_error", std::string()}};
  try {
    // The raw text is an extra: if the result cannot be serialised, the verdict itself is still
    // written.
    updates["raw_message"] = sec::ToJson(*result).dump();
  } catch (const std::exception& e) {
    APP(ctx).Warnf(
        "marshal security result raw message failed, taskID: {}, err: {}",
        task_id, e.what());
  }
  // Only a row that was not stopped is updated. The returned flag closes the gap between the check
  // above and this write.
  auto written = store.UpdateActiveTask(ctx, task_id, std::move(updates));
  if (!written) {
    return base::Fail(base::Wrap(std::move(written).error(),
                                 "update security result failed"));
  }
  // Stopped between the check and the write.
  if (!*written) return base::Fail(Stopped());
  // The directory name, not the name in the skill's header, is used in the broadcast and the
  // notices.
  const std::string name = fs::path(skill_dir).filename().string();
  mods::deskhub::BroadcastSkillSecuritySuccess(ctx, name, result->JwConfidence,
                                               result->JwDescribe);
  // Only "safe" enables the skill. Any other text, known or not, takes the branch that notifies
  // and disables.
  if (base::EqualFold(result->JwConfidence, "safe")) {
    if (auto st = ms::enableUserSkillDir(skill_dir); !st) {
      // Written to `last_error` alone, so the row keeps its status "done" and its verdict.
      Update(ctx, store, task_id,
             {{"last_error", fmt::format("auto enable failed: {}, err: {}",
                                         name, st.error().message())}});
    }
  } else {
    sendSkillSecurityRiskNotification(ctx, task_id, name, result->JwConfidence,
                                      result->JwDescribe);
    if (auto st = ms::disableUserSkillDir(skill_dir); !st) {
      Update(ctx, store, task_id,
             {{"last_error", "auto disable failed: " + st.error().message()}});
      APP(ctx).Warnf("auto disable unsafe skill failed: {}, err: {}", name,
                     st.error().message());
    }
  }
  if (const auto* client = clients::rererora::RereroraClient()) {
    (void)client->App.SkillRefresh(ctx);
  }
  return base::Ok();
}

// Asks for the remote task's state until it is done, failed, stopped, timed out or cancelled.
// `task_id` names the local row, `remote_id` the service's task.
base::Result<sec::SecurityResult> pollSecurityTaskUntilDone(
    const base::Context& ctx, SecTaskStore& store, const std::string& task_id,
    const std::string& remote_id, const std::string& skill_name,
    const std::string& content_sha) {
  constexpr int kMaxErrors = 3;
  const auto t = GetSecurityScanTimings();
  const auto start = base::Clock::now();
  int errors = 0;
  int polls = 0;
  std::string last_status;
  // The stop decision is read before every request, so a stopped scan ends at the next round and
  // not at the timeout.
  while (!shouldStopSecurityTask(ctx, store, task_id)) {
    if (base::Clock::now() - start > t.pollTimeout) {
      return base::Fail("security scan timeout: exceeded 10 minutes");
    }
    auto reply = sec::GetSecurityTaskResult(ctx, remote_id);
    if (!reply) {
      // Only errors in a row count. Two errors, one good reply and another error leave the counter
      // at 1, while a third error in a row ends the poll.
      ++errors;
      APP(ctx).Warnf("poll security task error ({}/{}), taskID: {}, err: {}",
                     errors, kMaxErrors, remote_id, reply.error().message());
      if (errors >= kMaxErrors) {
        return base::Fail(base::WrapAs(
            reply.error(),
            fmt::format("poll security task failed after {} consecutive "
                        "errors: {}",
                        errors, reply.error().message())));
      }
    } else {
      errors = 0;
      const std::string status =
          base::ToLower(base::TrimmedUnicodeSpace(reply->Data.Status));
      // The row is written only when the status changes, not on each poll. An empty status is
      // ignored.
      if (!status.empty() && status != last_status) {
        Update(ctx, store, task_id, {{"status", status}});
        last_status = status;
      }
      if (status == "done") {
        // A finished task may list results that match neither the hash nor the name. That is an
        // error here, so the run makes another attempt instead of storing a foreign verdict.
        auto picked =
            pickSecurityResult(reply->Data.Results, skill_name, content_sha);
        if (!picked)
          return base::Fail("security task done but result is empty");
        return std::move(*picked);
      }
      if (status == "failed") {
        return base::Fail("security task failed: " + reply->Message);
      }
    }
    ++polls;
    // Failed requests count as polls too. The first three waits are short and later ones long, so
    // a quick scan is noticed early and a slow one is asked about less often.
    if (auto st = base::SleepFor(ctx, polls <= 3 ? t.pollShort : t.pollLong);
        !st) {
      return base::Fail(
          base::Wrap(std::move(st).error(), "security scan canceled"));
    }
  }
  return base::Fail(Stopped());
}

// One full attempt, ended early by any error, which the caller retries unless it is the stop. Both
// ways to a verdict, stored or freshly scanned, end in finalizeSecuritySuccess after the minimum
// duration has passed.
base::Status runLocalSkillSecurityAttempt(const base::Context& ctx,
                                          const Item& item,
                                          const std::string& skill_dir,
                                          const std::string& task_id,
                                          SecTaskStore& store,
                                          const std::string& cache_mode) {
  const auto start = base::Clock::now();
  if (shouldStopSecurityTask(ctx, store, task_id)) return base::Fail(Stopped());
  Update(ctx, store, task_id, {{"status", std::string("processing")}});
  // Owns the temporary archive: it is deleted on every return from this function, so each attempt
  // makes its own.
  auto zip = zipSkillDirToTemp(skill_dir, item.Name);
  if (!zip) {
    return base::Fail(
        base::Wrap(std::move(zip).error(), "zip skill dir failed"));
  }
  Update(ctx, store, task_id, {{"content_sha256", item.ContentSha256}});

  // Starts as a failure, so a cache mode other than the two below skips the lookup. A lookup that
  // fails is treated the same way, and the skill is then submitted.
  base::Result<sec::SecurityResultResp> cached =
      base::Fail("no stored verdict wanted");
  if (cache_mode == kSecurityCacheByHash) {
    cached = sec::GetSecurityResultBySha256(ctx, item.ContentSha256);
  } else if (cache_mode == kSecurityCacheBySlug) {
    cached = sec::GetSecurityResultBySlug(ctx, item.Name, "", "");
  }
  if (cached && !cached->Data.empty()) {
    // Entries that match neither this hash nor this name do not count as a hit, and the attempt
    // goes on to submit the archive.
    if (auto hit =
            pickSecurityResult(cached->Data, item.Name, item.ContentSha256)) {
      if (shouldStopSecurityTask(ctx, store, task_id))
        return base::Fail(Stopped());
      TRY_STATUS(waitSecurityTaskMinDuration(ctx, start));
      APP(ctx).Debugf("skill hit cache, name: {}, contentSha256: {}", item.Name,
                      item.ContentSha256);
      return finalizeSecuritySuccess(ctx, store, task_id, skill_dir, hit);
    }
  }

  sec::SubmitSecurityTaskReq req;
  req.Slug = item.Name;
  auto submitted = sec::SubmitSecurityTaskByFile(ctx, (*zip)->path, req);
  if (!submitted) {
    return base::Fail(base::Wrap(std::move(submitted).error(),
                                 "submit skill security task failed"));
  }
  // A reply can arrive and still refuse the task. Without an id there would be nothing to poll, so
  // a missing one fails as well.
  if (!base::EqualFold(submitted->Code, "success") ||
      submitted->Data.TaskID.empty()) {
    return base::Failf(
        "submit skill security task failed: code: {} message: {}",
        submitted->Code, submitted->Message);
  }
  const std::string remote_id = submitted->Data.TaskID;
  // No task of the service is named so: polling it would ask for another.
  if (base::HasControl(remote_id)) {
    return base::Failf("security task failed: invalid task id {}",
                       base::QuoteText(remote_id));
  }
  APP(ctx).Debugf(
      "submit skill security task success, name: {}, sha256: {}, taskId: {}",
      item.Name, item.ContentSha256, remote_id);
  auto result = pollSecurityTaskUntilDone(ctx, store, task_id, remote_id,
                                          item.Name, item.ContentSha256);
  if (!result) {
    if (result.error().Is(kSecurityTaskStopped)) return base::Fail(Stopped());
    return base::Fail(std::move(result).error());
  }
  // The stop may have been set while the last poll was under way; checking here avoids sitting out
  // the minimum duration for nothing.
  if (shouldStopSecurityTask(ctx, store, task_id)) return base::Fail(Stopped());
  TRY_STATUS(waitSecurityTaskMinDuration(ctx, start));
  return finalizeSecuritySuccess(ctx, store, task_id, skill_dir, *result);
}

// Submits one job of `item` for the operations that report the outcome.
securityScanSubmitResult SubmitOne(const base::Context& ctx, const Item& item,
                                   const std::string& cache_mode) {
  // The callers test the database handle before they get here, since the store is built from it
  // unchecked.
  securityScanJob job{buildLocalTaskID(item.Name), item,
                      SecTaskStore(infra::appdb::DB()), cache_mode};
  return getSecurityScanManager(ctx)->submit(ctx, std::move(job));
}

}  // namespace

// ---- Requesting scans.

base::Status startSkillSecurityScans(const base::Context& ctx,
                                     const std::vector<Item>& items,
                                     const std::string& cache_mode) {
  if (items.empty()) return base::Ok();
  auto db = infra::appdb::DB();
  if (!db) {
    return base::Fail("security check unavailable: desktop db not initialized");
  }
  auto mgr = getSecurityScanManager(ctx);
  for (const auto& item : items) {
    securityScanJob job{buildLocalTaskID(item.Name), item, SecTaskStore(db),
                        cache_mode};
    // A duplicate or rejected job is only logged and the remaining items are still submitted, so
    // an Ok from this function does not mean that every scan was queued.
    const auto r = mgr->submit(ctx, std::move(job));
    if (r == kSubmitDuplicate) {
      APP(ctx).Debugf("skip duplicate in-flight skill security scan, name: {}",
                      item.Name);
    } else if (r == kSubmitRejected) {
      APP(ctx).Warnf("enqueue skill security scan failed, name: {}", item.Name);
    }
  }
  return base::Ok();
}

// Rescans a user skill whose files have changed since the hash in its metadata was written.
// Unchanged skills and names that are not user skills return Ok without a scan.
base::Status CheckConversationSkillSecurity(const base::Context& ctx,
                                            const std::string& name) {
  const std::string wanted = base::TrimmedUnicodeSpace(name);
  if (wanted.empty()) return base::Fail("skill name is required");
  // Only the user halves of the data root hold user skills; walking all of
  // it (the workspace, by default) would also pick up any SKILL.md there.
  std::vector<Item> items;
  // Enabled and disabled skills lie in separate directories, and a disabled one has to be found as
  // well.
  for (const auto& half : {ms::UserSkillDir(), ms::UserDisabledSkillDir()}) {
    TRY(auto listed, ms::listSkillsInDir(ms::JoinPath(half, ms::kSourceUser)));
    items.insert(items.end(), listed.begin(), listed.end());
  }
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) {
    return i.Source == ms::kSourceUser && i.Name == wanted;
  });
  if (it == items.end()) {
    APP(ctx).Debugf("skill {} not found, skip security scan", wanted);
    return base::Ok();
  }
  Item item = *it;
  const std::string dir = fs::path(item.Path).parent_path().string();
  // Computed from the files on disk, unlike `item.ContentSha256`, which came with the listing.
  auto sha = sec::ContentSha256(dir);
  if (!sha) {
    return base::Fail(
        base::Wrap(std::move(sha).error(), "compute content sha256 failed"));
  }
  if (*sha == item.ContentSha256) return base::Ok();
  // The existing metadata is read first and only the hash is changed, so that the other fields are
  // written back as they were.
  auto meta = ms::parseMetadataFile(ms::JoinPath(dir, ms::kMetaFile));
  meta.ContentSha256 = *sha;
  if (auto st = ms::writeSkillMetadata(dir, meta); !st) {
    return base::Fail(
        base::Wrap(std::move(st).error(), "write skill metadata failed"));
  }
  // The job must carry the new hash: it is part of the de-duplication key and is what a stored
  // verdict is looked up by.
  item.ContentSha256 = *sha;
  if (!infra::appdb::DB()) {
    return base::Fail("security check unavailable: desktop db not initialized");
  }
  // A duplicate is fine here, as the same name and content are already being scanned.
  if (SubmitOne(ctx, item, kSecurityCacheByHash) == kSubmitRejected) {
    return base::Fail("enqueue security scan failed");
  }
  return base::Ok();
}

// Goes through all names even after a failure, then returns the failures joined in one text, so
// one bad skill does not keep the others from being checked.
base::Status BatchCheckConversationSkillSecurity(
    const base::Context& ctx, const std::vector<std::string>& names) {
  std::string failed;
  for (const auto& name : names) {
    if (auto st = CheckConversationSkillSecurity(ctx, name); !st) {
      const std::string text =
          fmt::format("skill {} security check failed, err: {}", name,
                      st.error().message());
      APP(ctx).Warn(text);
      failed += text + ". ";
    }
  }
  if (!failed.empty()) return base::Fail(std::move(failed));
  return base::Ok();
}

base::Status RetrySkillSecurityCheck(const base::Context& ctx,
                                     const std::string& name) {
  const std::string wanted = base::TrimmedUnicodeSpace(name);
  if (wanted.empty()) return base::Fail("skill name is required");
  // Lists through the catalogue and matches by name alone, so unlike the conversation check it is
  // not limited to user skills.
  TRY(auto items, ms::ListSkills(ctx, ""));
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const Item& i) { return i.Name == wanted; });
  if (it == items.end()) return base::Fail("skill not found: " + wanted);
  auto db = infra::appdb::DB();
  if (!db) return base::Fail("direduz db not initialized");
  auto latest = SecTaskStore(db).GetLatestTaskBySkillName(ctx, wanted);
  // A skill without any task row is accepted, so a retry can also start its first scan. Other
  // database errors end the call.
  if (!latest && !latest.error().Is(base::sqlite::kRecordNotFound)) {
    return base::Fail(std::move(latest).error());
  }
  // Only a failed scan may be retried: a finished one keeps its verdict and an unfinished one
  // still has its job.
  if (latest && latest->Status != mods::skill::types::kSecTaskStatusFailed) {
    return base::Fail("latest security task is not failed, current status: " +
                      latest->Status);
  }
  const auto r = SubmitOne(ctx, *it, kSecurityCacheByHash);
  // Two retries at nearly the same moment can both see the failed row; the manager's claim lets
  // one through and the other ends here.
  if (r == kSubmitDuplicate)
    return base::Fail("security scan already in progress");
  if (r == kSubmitRejected) return base::Fail("enqueue security scan failed");
  return base::Ok();
}

std::string buildLocalTaskID(const std::string& skill_name) {
  // Strictly increasing, so two ids of one name never meet in the unique
  // task_id column even when the clock does not move between calls.
  static std::atomic<int64_t> last{0};
  return fmt::format("local-{}-{:08x}",
                     base::RisingNow<std::chrono::nanoseconds>(last),
                     base::Fnv1a32(skill_name));
}

// ---- The risk notices' sender.

void setSkillNotifySender(std::shared_ptr<notify::Sender> sender) {
  // A null sender means notices are switched off, and is replaced so that readers always have
  // something to call.
  if (!sender) sender = notify::DisabledClient();
  std::unique_lock l(notify_mu);
  notify_sender = std::move(sender);
}

std::shared_ptr<notify::Sender> getSkillNotifySender() {
  {
    std::shared_lock l(notify_mu);
    if (notify_sender) return notify_sender;
  }
  return notify::DisabledClient();
}

// ---- Start-up.

void resetStalledSecurityTasks(const base::Context& ctx) {
  auto db = infra::appdb::DB();
  if (!db) return;
  // A failure is logged and does not hold up the start.
  auto n = SecTaskStore(db).ResetStalledTasks(ctx);
  if (!n) {
    APP(ctx).Warnf("reset stalled security tasks failed: {}",
                   n.error().message());
    return;
  }
  if (*n > 0) {
    APP(ctx).Infof("reset {} stalled security tasks to failed on startup", *n);
  }
}

// ---- The job run.

bool shouldStopSecurityTask(const base::Context& ctx, SecTaskStore& store,
                            const std::string& task_id) {
  auto row = store.GetTaskByTaskID(ctx, task_id);
  // A row that cannot be read counts as not stopped, so a passing database error does not end a
  // scan.
  if (!row) return false;
  const std::string decision =
      base::ToLower(base::TrimmedUnicodeSpace(row->Decision));
  // Deleting the task and choosing to ignore the risk both stop the scan. The decision is compared
  // trimmed and in lower case.
  return decision == mods::skill::types::kSecTaskDecisionDeleted ||
         decision == kDecisionIgnoreRisk;
}

void runLocalSkillSecurityTask(const base::Context& ctx,
                               const std::string& task_id, const Item& item,
                               SecTaskStore& store,
                               const std::string& cache_mode) {
  // The manager has already stopped: the row is left as it is, with no failure written or
  // broadcast.
  if (ctx.Done()) return;
  const std::string skill_dir = SkillDirOf(item);
  if (base::TrimmedUnicodeSpace(task_id).empty()) {
    APP(ctx).Warnf("skip security scan: empty local task id for {}", item.Name);
    return;
  }
  if (shouldStopSecurityTask(ctx, store, task_id)) {
    APP(ctx).Infof("skip security scan for deleted task, name: {}, taskID: {}",
                   item.Name, task_id);
    return;
  }
  // The first try and three retries, which is why the final message reports kAttempts - 1.
  constexpr int kAttempts = 4;
  const auto t = GetSecurityScanTimings();
  base::Error last_err;
  for (int n = 0; n < kAttempts; ++n) {
    // The retry is recorded before the wait, so the row shows "retrying" and the last error during
    // the pause.
    if (n > 0) {
      (void)store.IncrementRetry(ctx, task_id, last_err.message());
      Update(ctx, store, task_id,
             {{"status", std::string("retrying")},
              {"last_error",
               fmt::format("attempt {} failed: {}", n, last_err.message())}});
      // Doubles each time: one, two and four times `backoffBase` before attempts 1, 2 and 3.
      const auto wait = t.backoffBase * (1 << (n - 1));
      APP(ctx).Debugf(
          "skill security scan retry backoff {} before attempt {}, name: {}",
          internal::DurationText(wait), n, item.Name);
      if (!base::SleepFor(ctx, wait)) return;
    }
    // Each attempt gets its own limit under the job's context, so one that hangs uses up its own
    // time and not that of the next, while the manager's end still cancels it.
    auto [actx, cancel] = base::Context::WithTimeout(ctx, t.attemptTimeout);
    auto st = runLocalSkillSecurityAttempt(actx, item, skill_dir, task_id,
                                           store, cache_mode);
    cancel();
    if (st) {
      APP(ctx).Debugf("skill security scan task attempt {} finished, name: {}",
                      n, item.Name);
      return;
    }
    // The user stopped the scan, so there is no retry and no failure report.
    if (st.error().Is(kSecurityTaskStopped)) return;
    APP(ctx).Warnf(
        "skill security scan task attempt {} failed, name: {}, error: {}", n,
        item.Name, st.error().message());
    last_err = std::move(st).error();
  }
  auto written = store.UpdateActiveTask(
      ctx, task_id,
      {{"status", std::string("failed")},
       {"last_error", fmt::format("security scan failed after {} retries: {}",
                                  kAttempts - 1, last_err.message())}});
  // Only a write that succeeded and changed nothing means a stop. If the write itself failed, the
  // failure is still broadcast.
  if (written && !*written) return;  // stopped meanwhile: nothing to report
  mods::deskhub::BroadcastSkillSecurityFailed(ctx, item.Name,
                                              last_err.message());
}

std::optional<sec::SecurityResult> pickSecurityResult(
    const std::vector<sec::SecurityResult>& results,
    const std::string& skill_name, const std::string& content_sha) {
  // All results are searched by hash before any is compared by name. For skill foo with hash B,
  // the list (foo, A), (bar, B) yields the second entry, since it was made from the same content.
  if (!content_sha.empty()) {
    for (const auto& r : results) {
      if (base::EqualFold(r.Sha256, content_sha)) return r;
    }
  }
  // The fallback by name can return a verdict for other content of the same skill.
  if (!skill_name.empty()) {
    for (const auto& r : results) {
      if (base::EqualFold(r.Slug, skill_name)) return r;
    }
  }
  // Reached when nothing matches; callers have to treat this as no verdict.
  return std::nullopt;
}

TempZip::~TempZip() {
  // An empty path means no file was created, so there is nothing to delete.
  if (!path.empty()) ::unlink(path.c_str());
}

base::Result<std::unique_ptr<TempZip>> zipSkillDirToTemp(
    const std::string& skill_dir, const std::string& skill_name) {
  // The name comes from the skill's own header: it must stay inside one
  // file name of the workspace directory.
  std::string safe;
  // Takes at most 100 bytes and replaces separators and control characters, so "a/b" becomes "a_b"
  // and cannot point into another directory.
  for (char c : skill_name.substr(0, 100)) {
    safe += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
                ? '_'
                : c;
  }
  const std::string dir = mods::WorkspaceDefaultPath();
  auto zip = std::make_unique<TempZip>();
  int fd = -1;
  // A name already in use leads to a new random one, up to 100 times; any other error from open
  // ends the loop at once.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    uint64_t r = 0;
    base::RandomBytes(&r, sizeof r);
    const std::string path = ms::JoinPath(
        dir,
        fmt::format(".skill_security_{}_{}.zip", safe, r % 10'000'000'000ull));
    // O_EXCL makes creation fail if the name exists, so a file or link already there is never
    // written to. Mode 0600 keeps the skill's content readable by its owner only.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Set only once the file is ours. From here on every return, also a failed one, deletes it
      // through the destructor, while someone else's file of the same name is left alone.
      zip->path = path;
    } else if (errno != EEXIST) {
      return base::Fail(base::Wrap(base::PathError("open", path, errno),
                                   "create temp zip failed"));
    }
  }
  // Reached only when all 100 names were taken, hence EEXIST.
  if (fd < 0) {
    return base::Fail(base::Wrap(base::PathError("open", dir, EEXIST),
                                 "create temp zip failed"));
  }
  ::close(fd);
  if (auto st = writeSkillZipToFile(skill_dir, zip->path); !st) {
    return base::Fail(
        base::Wrap(std::move(st).error(), "zip skill dir failed"));
  }
  // The file lives as long as the returned object, so the caller must keep it until the upload is
  // over.
  return zip;
}

// ---- Tests.

void SetSecurityScanTimingsForTest(const SecurityScanTimings& t) {
  std::lock_guard l(timings_mu);
  timings = t;
}

// Returns a copy, so a run keeps the values it read even if a test changes them meanwhile.
SecurityScanTimings GetSecurityScanTimings() {
  std::lock_guard l(timings_mu);
  return timings;
}

}  // namespace halvorn::apis::service::skill
