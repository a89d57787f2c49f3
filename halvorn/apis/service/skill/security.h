// Security scans of installed skills: the operations that request them
// (imports, the re-scan of edited user skills before a conversation, the
// user's retry), the bounded pool of scan workers they feed, and what one
// scan job does: zip the skill, reuse a stored verdict or upload and poll,
// record the verdict in the task row, tell the interface, enable a safe
// skill or disable a risky one with a desktop notice.
//
// Start-up:  resetStalledSecurityTasks(ctx); setSkillNotifySender(sender);
//            InitSecurityScanManager(app_ctx);
// Shutdown:  StopSecurityScanManager(2s) (skill.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "halvorn/clients/security/security.h"
#include "halvorn/mods/skill/types/sectask.h"
#include "halvorn/mods/skill/types/types.h"
#include "halvorn/notify/notify.h"

namespace halvorn::apis::service::skill {

using mods::skill::types::Item;
using mods::skill::types::SecTaskStore;

// Cache modes of a scan: reuse a stored verdict found by content
// fingerprint, or by skill name; "none" marks trusted installs, which are
// never scanned. Anything else: no reuse.
inline constexpr char kSecurityCacheByHash[] = "by_hash";
inline constexpr char kSecurityCacheBySlug[] = "by_slug";
inline constexpr char kSecurityCacheNone[] = "none";

inline constexpr char kDecisionIgnoreRisk[] = "ignore_risk";

// The error of every step that finds its job stopped (row deleted or its
// risk ignored); it ends the job without further row changes.
inline constexpr base::ErrorKind kSecurityTaskStopped{
    "skill security task stopped"};

// ---- Requesting scans.

// One job per item (Name, Path: its SKILL.md or directory, ContentSha256).
// Duplicates and rejected submissions are logged, not returned: the only
// failure is a closed store.
base::Status startSkillSecurityScans(const base::Context& ctx,
                                     const std::vector<Item>& items,
                                     const std::string& cache_mode);
// Re-scans a user skill of the data root whose content changed since its
// last scan; nothing for an unchanged or unknown one.
base::Status CheckConversationSkillSecurity(const base::Context& ctx,
                                            const std::string& name);
// Every name is tried; the failures' texts, each followed by ". ", make
// the error.
base::Status BatchCheckConversationSkillSecurity(
    const base::Context& ctx, const std::vector<std::string>& names);
// Scans the skill again when its latest scan failed (or it has none).
base::Status RetrySkillSecurityCheck(const base::Context& ctx,
                                     const std::string& name);

// "local-<unix ns>-<FNV-1a 32 of the name, 8 hex digits>"; distinct on
// every call.
std::string buildLocalTaskID(const std::string& skill_name);

// ---- The risk notices' sender (null: a disabled client).
void setSkillNotifySender(std::shared_ptr<notify::Sender> sender);
std::shared_ptr<notify::Sender> getSkillNotifySender();

// ---- Start-up.

// Fails every scan row a previous run left unfinished; nothing without an
// open store.
void resetStalledSecurityTasks(const base::Context& ctx);
// Installs a new process-wide manager on `ctx` and stops the one it
// replaces (2 s at most).
void InitSecurityScanManager(const base::Context& ctx);

// ---- One job and the pool that runs them.

struct securityScanJob {
  std::string taskID;
  Item item;
  SecTaskStore store{nullptr};
  std::string cacheMode;
};

using securityScanSubmitResult = std::string;
inline constexpr char kSubmitEnqueued[] = "enqueued";
inline constexpr char kSubmitDuplicate[] = "duplicate";
inline constexpr char kSubmitRejected[] = "rejected";

// Name and fingerprint, trimmed and lower-cased, joined by "|".
std::string scanDedupKey(const Item& item);

class securityScanManager {
 public:
  static constexpr size_t kQueue = 128;
  static constexpr int kWorkers = 4;

  explicit securityScanManager(const base::Context& parent);
  ~securityScanManager();
  securityScanManager(const securityScanManager&) = delete;
  securityScanManager& operator=(const securityScanManager&) = delete;

  // Creates the job's pending row and queues it, waiting at most the
  // enqueue wait for room.
  securityScanSubmitResult submit(const base::Context& ctx,
                                  securityScanJob job);
  // Cancels the workers and waits for them at most `wait` (<= 0: without
  // limit); false on timeout. Queued jobs are dropped.
  bool stop(std::chrono::milliseconds wait);

  // Claims `key` for the job `task_id`; false while another job holds it.
  bool tryStart(const std::string& key, const std::string& task_id);
  // Releases the claim of `task_id`; a claim taken over since stays.
  void finish(const std::string& key, const std::string& task_id);

 private:
  // A job stopped by its row (skill deleted, risk ignored) may still be
  // queued or winding down, but holds no claim: `task_id` takes `key` over.
  // False when the holder's scan is live.
  bool takeOverStopped(const base::Context& ctx, SecTaskStore& store,
                       const std::string& key, const std::string& task_id);
  void worker(const base::Context& ctx);
  // The workers start with the first job: most runs scan nothing, and four
  // threads made at start-up delayed the server's listening. Fails when not
  // one worker runs.
  base::Status startWorkers();
  // Marks the job's row failed with `failure` and forgets its key.
  securityScanSubmitResult failSubmit(securityScanJob& job,
                                      const std::string& key,
                                      const std::string& failure);

  std::mutex workers_mu_;
  int workers_started_ = 0;  // workers_mu_
  std::mutex mu_;            // queue and stop flag
  std::condition_variable_any room_;
  std::condition_variable_any work_;
  std::deque<securityScanJob> jobs_;
  bool stopped_ = false;

  std::mutex inflight_mu_;
  std::map<std::string, std::string> inflight_;  // key -> task id

  base::TaskGroup workers_;  // last: joined before the rest goes
};

// The process-wide manager; made on a never-cancelled context when start-up
// has not installed one yet.
std::shared_ptr<securityScanManager> getSecurityScanManager(
    const base::Context& ctx);

// True when the row's decision stops its job ("deleted", "ignore_risk"); a
// row that cannot be read does not.
bool shouldStopSecurityTask(const base::Context& ctx, SecTaskStore& store,
                            const std::string& task_id);

// The job run, as a worker calls it.
void runLocalSkillSecurityTask(const base::Context& ctx,
                               const std::string& task_id, const Item& item,
                               SecTaskStore& store,
                               const std::string& cache_mode);

// The first result of the fingerprint (ignoring case, when given), else of
// the name (ignoring case, when given).
std::optional<clients::security::SecurityResult> pickSecurityResult(
    const std::vector<clients::security::SecurityResult>& results,
    const std::string& skill_name, const std::string& content_sha);

// The skill directory zipped into the default workspace directory; the
// returned clean-up deletes it.
struct TempZip {
  std::string path;
  ~TempZip();
  TempZip() = default;
  TempZip(const TempZip&) = delete;
  TempZip& operator=(const TempZip&) = delete;
};
base::Result<std::unique_ptr<TempZip>> zipSkillDirToTemp(
    const std::string& skill_dir, const std::string& skill_name);

// ---- Tests.

// The waits of the pipeline, shortened by tests; defaults as in production.
struct SecurityScanTimings {
  std::chrono::milliseconds minAttempt{3000};
  std::chrono::milliseconds backoffBase{2000};  // 2 s, 4 s, 8 s
  std::chrono::milliseconds attemptTimeout{600'000};
  std::chrono::milliseconds pollTimeout{600'000};
  std::chrono::milliseconds pollShort{5000};  // after the first three polls
  std::chrono::milliseconds pollLong{15'000};
  std::chrono::milliseconds enqueueWait{2000};
  std::chrono::milliseconds notifyTimeout{8000};
};
void SetSecurityScanTimingsForTest(const SecurityScanTimings& t);
SecurityScanTimings GetSecurityScanTimings();
// Stops (without limit) and forgets the process-wide manager and the sender.
void ResetSecurityScanStateForTest();

}  // namespace halvorn::apis::service::skill
