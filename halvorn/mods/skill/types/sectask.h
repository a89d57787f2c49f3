// Security-scan task rows of the local store and the operations on them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/migrate.h"
#include "base/sqlite/sqlite.h"

namespace halvorn::mods::skill::types {

inline constexpr char kSecTaskStatusPending[] = "pending";
inline constexpr char kSecTaskStatusProcessing[] = "processing";
inline constexpr char kSecTaskStatusRetrying[] = "retrying";
inline constexpr char kSecTaskStatusFailed[] = "failed";
inline constexpr char kSecTaskDecisionDeleted[] = "deleted";
inline constexpr int64_t kSecTaskDefaultMaxRetry = 3;

// One row of skill_security_task.
struct SecTask {
  uint64_t ID = 0;
  std::string TaskID;
  std::string SkillName;
  std::string SkillPath;
  std::string SourceURL;
  std::string ContentSHA256;
  std::string Status;
  std::string Confidence;
  std::string Describe;
  std::string RawMessage;
  int64_t RetryCount = 0;
  int64_t MaxRetry = kSecTaskDefaultMaxRetry;
  std::string LastError;
  std::string Decision;
  int64_t CreatedAt = 0;  // Unix ms; set on insert when 0
  int64_t UpdatedAt = 0;  // Unix ms; set on insert when 0 and on every update

  static constexpr const char* TableName() { return "skill_security_task"; }
};

// The table as the store expects it; the local store migrates to it.
const base::sqlite::TableDef& SecTaskTable();

// Column name -> new value, for UpdateTaskByTaskID.
using SecTaskUpdates = std::map<std::string, base::sqlite::Value>;

class SecTaskStore {
 public:
  explicit SecTaskStore(std::shared_ptr<base::sqlite::Database> db)
      : db_(std::move(db)) {}

  // Fills empty Status ("pending"), MaxRetry <= 0 (3), ID and the times back
  // into `task`. A task_id that exists already fails with a constraint error.
  base::Status CreateTask(const base::Context& ctx, SecTask* task);
  // Sets the given columns (plus updated_at) on every row of `task_id`.
  // Columns outside the table are refused.
  base::Status UpdateTaskByTaskID(const base::Context& ctx,
                                  const std::string& task_id,
                                  SecTaskUpdates updates);
  // As UpdateTaskByTaskID, but leaves a row alone whose decision stopped
  // its scan ("deleted", "ignore_risk"): a scan that was stopped must not
  // overwrite what the stop wrote. False when no row changed.
  base::Result<bool> UpdateActiveTask(const base::Context& ctx,
                                      const std::string& task_id,
                                      SecTaskUpdates updates);
  // Adds 1 to retry_count and sets last_error, on an active row only.
  base::Status IncrementRetry(const base::Context& ctx,
                              const std::string& task_id,
                              const std::string& last_error);
  // Single-row reads fail with base::sqlite::kRecordNotFound when nothing
  // matches.
  base::Result<SecTask> GetTaskByTaskID(const base::Context& ctx,
                                        const std::string& task_id);
  base::Result<SecTask> GetLatestTaskBySkillName(const base::Context& ctx,
                                                 const std::string& skill_name);
  base::Result<std::map<std::string, SecTask>> GetLatestTasksBySkillNames(
      const base::Context& ctx, const std::vector<std::string>& skill_names);
  // Newest updated_at first.
  base::Result<std::vector<SecTask>> ListTasksBySkillNames(
      const base::Context& ctx, const std::vector<std::string>& skill_names);
  base::Result<SecTask> GetLatestTaskBySkillNameAndContentSHA(
      const base::Context& ctx, const std::string& skill_name,
      const std::string& content_sha);
  // Fails every in-progress row (after a restart nothing is scanning them).
  base::Result<int64_t> ResetStalledTasks(const base::Context& ctx);
  // Ends the records of a deleted skill (of that content when `content_sha`
  // is given): every row gets decision "deleted", so no scan of it goes on
  // and no decision of the deleted copy passes to a new upload; rows still
  // in progress also become "failed" with `last_error` (default: "security
  // scan canceled: skill deleted by user").
  base::Status MarkTasksDeletedBySkillName(const base::Context& ctx,
                                           const std::string& skill_name,
                                           const std::string& content_sha,
                                           const std::string& last_error);

 private:
  base::Result<int64_t> UpdateWhere(const base::Context& ctx,
                                    const std::string& task_id,
                                    SecTaskUpdates updates,
                                    std::string_view extra);

  std::shared_ptr<base::sqlite::Database> db_;
};

inline SecTaskStore NewSecTaskStore(
    std::shared_ptr<base::sqlite::Database> db) {
  return SecTaskStore(std::move(db));
}

}  // namespace halvorn::mods::skill::types
