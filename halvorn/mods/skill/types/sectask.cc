/*
 * Keeps security-scan task rows in one SQLite table and moves them through their states by plain
 * SQL. Public methods check the database and their arguments first, then take a connection; reads
 * share one column list and one row reader, and updates by task id share UpdateWhere. Recency
 * rests on updated_at, which writes take from one rising clock unless a new row brings its own
 * time, with the lowest id winning ties. A decision of "deleted" or "ignore_risk" closes a row to
 * UpdateActiveTask and IncrementRetry, while UpdateTaskByTaskID still reaches it.
 */
#include "halvorn/mods/skill/types/sectask.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "base/rising_clock.h"

namespace halvorn::mods::skill::types {

namespace sql = base::sqlite;

namespace {

constexpr char kNoDb[] = "security task db not initialized";
constexpr char kStalledError[] = "security scan interrupted: app was restarted";
constexpr char kDeletedError[] =
    "security scan canceled: skill deleted by user";
// Bound parameters per IN (...) list, well below SQLite's limit.
constexpr size_t kNamesPerQuery = 500;

// ReadRow reads these columns by position, so a column added or moved here must be added or moved
// there too. The trailing space lets callers append their WHERE text directly.
constexpr char kSelect[] =
    "SELECT id, task_id, skill_name, skill_path, source_url, content_sha256, "
    "status, confidence, describe, raw_message, retry_count, max_retry, "
    "last_error, decision, created_at, updated_at FROM skill_security_task ";

// Unix ms, strictly increasing in the process: rows are ordered by
// updated_at, and a row written after another, within the same millisecond
// too, must come out newer (a new upload's row after the deleted copy's).
int64_t NowMs() {
  // One counter serves all stores and threads of the process. It is not saved, so the strict rise
  // holds within one run only.
  static std::atomic<int64_t> last{0};
  return base::RisingNow<std::chrono::milliseconds>(last);
}

// The indexes 0 to 15 follow the order of kSelect, so this works only on statements that begin
// with it.
SecTask ReadRow(const sql::Statement& s) {
  SecTask t;
  t.ID = static_cast<uint64_t>(s.Int64(0));
  t.TaskID = s.Text(1);
  t.SkillName = s.Text(2);
  t.SkillPath = s.Text(3);
  t.SourceURL = s.Text(4);
  t.ContentSHA256 = s.Text(5);
  t.Status = s.Text(6);
  t.Confidence = s.Text(7);
  t.Describe = s.Text(8);
  t.RawMessage = s.Text(9);
  t.RetryCount = s.Int64(10);
  t.MaxRetry = s.Int64(11);
  t.LastError = s.Text(12);
  t.Decision = s.Text(13);
  t.CreatedAt = s.Int64(14);
  t.UpdatedAt = s.Int64(15);
  return t;
}

// Works on a connection the caller already holds, which lets RowsOfSkills run several queries on
// the same one. An error in the middle of reading returns the error alone and drops the rows read
// so far.
base::Result<std::vector<SecTask>> Query(sql::Conn& conn,
                                         const std::string& text,
                                         std::span<const sql::Value> args) {
  TRY(sql::Statement stmt, conn.Prepare(text));
  TRY_STATUS(stmt.BindAll(args));
  std::vector<SecTask> out;
  while (true) {
    TRY(bool row, stmt.Step());
    if (!row) break;
    out.push_back(ReadRow(stmt));
  }
  return out;
}

// The `where` text goes into the statement as it is, so callers pass fixed SQL and hand over
// values through `args`. Only the first row is read, which makes the ORDER BY in `where` decide
// which match is returned.
base::Result<SecTask> QueryOne(const std::shared_ptr<sql::Database>& db,
                               const base::Context& ctx,
                               const std::string& where,
                               std::initializer_list<sql::Value> args) {
  TRY(sql::Conn conn, db->Acquire(ctx));
  TRY(sql::Statement stmt, conn.Prepare(kSelect + where));
  TRY_STATUS(
      stmt.BindAll(std::span<const sql::Value>(args.begin(), args.size())));
  TRY(bool row, stmt.Step());
  // No match is an error of its own kind, so callers can tell a missing row from a failed query.
  if (!row) return base::Fail("record not found", &sql::kRecordNotFound);
  return ReadRow(stmt);
}

// Rows of the given skills, newest first, in as many queries as the name
// count needs; ties keep the lowest id first.
base::Result<std::vector<SecTask>> RowsOfSkills(
    const std::shared_ptr<sql::Database>& db, const base::Context& ctx,
    const std::vector<std::string>& skill_names) {
  // Duplicates are removed from a sorted copy. Otherwise a name given twice could fall into two
  // different queries and its rows would be returned twice.
  std::vector<std::string> names = skill_names;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  TRY(sql::Conn conn, db->Acquire(ctx));
  std::vector<SecTask> out;
  for (size_t at = 0; at < names.size(); at += kNamesPerQuery) {
    // The last query takes what is left: 1200 distinct names give n = 500, 500 and 200.
    size_t n = std::min(kNamesPerQuery, names.size() - at);
    std::string text = kSelect;
    text += "WHERE skill_name IN (";
    // One placeholder per name: n = 3 gives "?,?,?". The loop condition keeps n at 1 or more, so
    // the list is never empty.
    for (size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ",?";
    text += ") ORDER BY updated_at DESC, id ASC";
    std::vector<sql::Value> args(names.begin() + at, names.begin() + at + n);
    TRY(auto rows, Query(conn, text, args));
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  }
  // Each query sorts only its own rows, so joined results of several queries need sorting again.
  // The comparison must match the ORDER BY above, or the order would change once the count passes
  // 500. With a single query the order from SQLite already stands.
  if (names.size() > kNamesPerQuery) {
    std::stable_sort(out.begin(), out.end(),
                     [](const SecTask& a, const SecTask& b) {
                       if (a.UpdatedAt != b.UpdatedAt)
                         return a.UpdatedAt > b.UpdatedAt;
                       return a.ID < b.ID;
                     });
  }
  return out;
}

}  // namespace

// The definition is built on first use and shared afterwards. UpdateWhere also takes its permitted
// column names from here, so a new column becomes updatable as soon as it is listed; kSelect,
// ReadRow and the INSERT need their own change. The index on task_id is the unique one, which is
// what makes a second row with the same task_id fail.
const sql::TableDef& SecTaskTable() {
  static const sql::TableDef table{
      SecTask::TableName(),
      {
          {"id", "integer PRIMARY KEY AUTOINCREMENT", ""},
          {"task_id", "varchar(128) NOT NULL",
           "varchar(128) NOT NULL DEFAULT ''"},
          {"skill_name", "varchar(255) NOT NULL",
           "varchar(255) NOT NULL DEFAULT ''"},
          {"skill_path", "varchar(2048)", ""},
          {"source_url", "varchar(2048)", ""},
          {"content_sha256", "varchar(128)", ""},
          {"status", "varchar(64) NOT NULL", "varchar(64) NOT NULL DEFAULT ''"},
          {"confidence", "varchar(64)", ""},
          {"describe", "text", ""},
          {"raw_message", "text", ""},
          {"retry_count", "integer NOT NULL DEFAULT 0", ""},
          {"max_retry", "integer NOT NULL DEFAULT 3", ""},
          {"last_error", "text", ""},
          {"decision", "varchar(64)", ""},
          {"created_at", "integer", ""},
          {"updated_at", "integer", ""},
      },
      {
          {"idx_skill_security_task_task_id", {"task_id"}, true},
          {"idx_skill_security_task_skill_name", {"skill_name"}, false},
          {"idx_skill_security_task_content_sha256", {"content_sha256"}, false},
          {"idx_skill_security_task_status", {"status"}, false},
      }};
  return table;
}

base::Status SecTaskStore::CreateTask(const base::Context& ctx, SecTask* task) {
  if (!db_) return base::Fail(kNoDb);
  if (task == nullptr) return base::Fail("task is nil");
  if (task->TaskID.empty()) return base::Fail("task_id is required");
  if (task->SkillName.empty()) return base::Fail("skill_name is required");
  // These two defaults are written into the caller's task before the insert, so they remain there
  // even when the insert fails.
  if (task->Status.empty()) task->Status = kSecTaskStatusPending;
  if (task->MaxRetry <= 0) task->MaxRetry = kSecTaskDefaultMaxRetry;
  // One reading serves both times, so a row created without times has equal created_at and
  // updated_at. A nonzero time from the caller is kept.
  int64_t now = NowMs();
  // The times are filled in on a copy, and the caller sees them and the ID only after the insert
  // has succeeded.
  SecTask row = *task;
  if (row.CreatedAt == 0) row.CreatedAt = now;
  if (row.UpdatedAt == 0) row.UpdatedAt = now;

  TRY(sql::Conn conn, db_->Acquire(ctx));
  // An ID of 0 is bound as NULL, which makes SQLite assign the next id; any other ID is inserted
  // as given.
  sql::Value id =
      row.ID == 0 ? sql::Value{} : sql::Value{static_cast<int64_t>(row.ID)};
  TRY_STATUS(conn.Exec(
      "INSERT INTO skill_security_task (id, task_id, skill_name, skill_path, "
      "source_url, content_sha256, status, confidence, describe, raw_message, "
      "retry_count, max_retry, last_error, decision, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, row.TaskID, row.SkillName, row.SkillPath, row.SourceURL,
       row.ContentSHA256, row.Status, row.Confidence, row.Describe,
       row.RawMessage, row.RetryCount, row.MaxRetry, row.LastError,
       row.Decision, row.CreatedAt, row.UpdatedAt}));
  // SQLite keeps the last inserted rowid per connection, so it has to be read from the connection
  // that ran the INSERT, before that is given up.
  task->ID = static_cast<uint64_t>(conn.LastInsertRowId());
  task->CreatedAt = row.CreatedAt;
  task->UpdatedAt = row.UpdatedAt;
  return {};
}

namespace {

// A decision that stops a running scan; a stopped row keeps what the stop
// wrote.
constexpr char kRowActive[] =
    " AND lower(trim(coalesce(decision, ''))) NOT IN ('deleted', "
    "'ignore_risk')";

}  // namespace

// Builds one UPDATE from the column map and returns the number of rows it changed. `extra` is
// appended after the task_id condition, so it must be empty or begin with " AND", and it cannot
// bring bound values of its own.
base::Result<int64_t> SecTaskStore::UpdateWhere(const base::Context& ctx,
                                                const std::string& task_id,
                                                SecTaskUpdates updates,
                                                std::string_view extra) {
  if (!db_) return base::Fail(kNoDb);
  if (task_id.empty()) return base::Fail("task_id is required");
  // This replaces any updated_at the caller passed. It also means the map is never empty, so an
  // update without columns still gives a valid SET list and just renews the time.
  updates["updated_at"] = NowMs();

  // Column names become part of the statement, so only the table's own
  // columns are accepted.
  static const std::set<std::string> allowed = [] {
    std::set<std::string> s;
    for (const auto& c : SecTaskTable().columns) {
      // Leaving out id keeps an update from changing a row's primary key.
      if (c.name != "id") s.insert(c.name);
    }
    return s;
  }();
  std::string text = "UPDATE skill_security_task SET ";
  std::vector<sql::Value> args;
  // Text and values grow in the same pass, so each placeholder meets its value. A map holding only
  // status gives "SET status = ?, updated_at = ? WHERE task_id = ?", in the map's name order.
  for (auto& [column, value] : updates) {
    if (!allowed.contains(column)) {
      // One unknown column refuses the whole update before a connection is taken, so no part of it
      // is written.
      return base::Failf("unknown column {:?} for skill_security_task", column);
    }
    if (!args.empty()) text += ", ";
    text += column + " = ?";
    args.push_back(value);
  }
  text += " WHERE task_id = ?";
  text += extra;
  // The task_id placeholder stands after all SET placeholders, so its value must be added last.
  args.push_back(task_id);
  TRY(sql::Conn conn, db_->Acquire(ctx));
  return conn.Exec(text, args);
}

// The row count is dropped, so an unknown task_id counts as success. Callers that need to know
// whether a row was hit can use UpdateActiveTask.
base::Status SecTaskStore::UpdateTaskByTaskID(const base::Context& ctx,
                                              const std::string& task_id,
                                              SecTaskUpdates updates) {
  TRY_STATUS(UpdateWhere(ctx, task_id, std::move(updates), ""));
  return {};
}

base::Result<bool> SecTaskStore::UpdateActiveTask(const base::Context& ctx,
                                                  const std::string& task_id,
                                                  SecTaskUpdates updates) {
  TRY(int64_t n, UpdateWhere(ctx, task_id, std::move(updates), kRowActive));
  // False covers both a task that does not exist and one whose decision stopped it; the two are
  // not told apart.
  return n > 0;
}

base::Status SecTaskStore::IncrementRetry(const base::Context& ctx,
                                          const std::string& task_id,
                                          const std::string& last_error) {
  if (!db_) return base::Fail(kNoDb);
  if (task_id.empty()) return base::Fail("task_id is required");
  // The addition happens inside SQLite, so two callers at once cannot both read the same count and
  // lose a step. A missing or stopped row is left alone and still gives success. max_retry is not
  // compared here; that limit is up to the caller.
  TRY_STATUS(db_->Exec(ctx,
                       std::string("UPDATE skill_security_task SET retry_count "
                                   "= retry_count + 1, last_error = ?, "
                                   "updated_at = ? WHERE task_id = ?") +
                           kRowActive,
                       {last_error, NowMs(), task_id}));
  return {};
}

base::Result<SecTask> SecTaskStore::GetTaskByTaskID(
    const base::Context& ctx, const std::string& task_id) {
  if (!db_) return base::Fail(kNoDb);
  if (task_id.empty()) return base::Fail("task_id is required");
  return QueryOne(db_, ctx, "WHERE task_id = ? ORDER BY id ASC LIMIT 1",
                  {task_id});
}

// Rows decided "deleted" are not filtered out, so the latest row may belong to a deleted copy and
// callers must look at Decision.
base::Result<SecTask> SecTaskStore::GetLatestTaskBySkillName(
    const base::Context& ctx, const std::string& skill_name) {
  if (!db_) return base::Fail(kNoDb);
  if (skill_name.empty()) return base::Fail("skill_name is required");
  return QueryOne(
      db_, ctx, "WHERE skill_name = ? ORDER BY updated_at DESC, id ASC LIMIT 1",
      {skill_name});
}

base::Result<std::map<std::string, SecTask>>
SecTaskStore::GetLatestTasksBySkillNames(
    const base::Context& ctx, const std::vector<std::string>& skill_names) {
  if (!db_) return base::Fail(kNoDb);
  std::map<std::string, SecTask> out;
  if (skill_names.empty()) return out;
  TRY(auto rows, RowsOfSkills(db_, ctx, skill_names));
  // Rows arrive newest first and try_emplace keeps the first entry for a key, so each skill ends
  // up with its latest row. Rows at times 300 and 200 for one skill leave the one at 300. Names
  // without rows are absent from the map.
  for (auto& row : rows) {
    std::string name = row.SkillName;
    out.try_emplace(std::move(name), std::move(row));
  }
  return out;
}

base::Result<std::vector<SecTask>> SecTaskStore::ListTasksBySkillNames(
    const base::Context& ctx, const std::vector<std::string>& skill_names) {
  if (!db_) return base::Fail(kNoDb);
  if (skill_names.empty()) return std::vector<SecTask>{};
  return RowsOfSkills(db_, ctx, skill_names);
}

base::Result<SecTask> SecTaskStore::GetLatestTaskBySkillNameAndContentSHA(
    const base::Context& ctx, const std::string& skill_name,
    const std::string& content_sha) {
  if (!db_) return base::Fail(kNoDb);
  if (skill_name.empty()) return base::Fail("skill_name is required");
  // Without a hash the search widens to the skill's rows of any content instead of failing.
  if (content_sha.empty()) return GetLatestTaskBySkillName(ctx, skill_name);
  return QueryOne(db_, ctx,
                  "WHERE skill_name = ? AND content_sha256 = ? "
                  "ORDER BY updated_at DESC, id ASC LIMIT 1",
                  {skill_name, content_sha});
}

// Nothing here tells a stalled row from one being scanned right now, so it has to run before new
// scans start. Returns how many rows were failed; rows in other states keep their status, error
// and time.
base::Result<int64_t> SecTaskStore::ResetStalledTasks(
    const base::Context& ctx) {
  if (!db_) return base::Fail(kNoDb);
  return db_->Exec(
      ctx,
      "UPDATE skill_security_task SET status = ?, last_error = ?, "
      "updated_at = ? WHERE status IN (?, ?, ?)",
      {kSecTaskStatusFailed, kStalledError, NowMs(), kSecTaskStatusPending,
       kSecTaskStatusProcessing, kSecTaskStatusRetrying});
}

// A row in progress becomes "failed" with the error text, while a finished row keeps its status
// and last_error and changes only in decision and time. Rows already decided "deleted" are
// skipped, so repeating the call does not make them look newer. An "ignore_risk" decision is
// overwritten.
base::Status SecTaskStore::MarkTasksDeletedBySkillName(
    const base::Context& ctx, const std::string& skill_name,
    const std::string& content_sha, const std::string& last_error) {
  if (!db_) return base::Fail(kNoDb);
  if (skill_name.empty()) return base::Fail("skill_name is required");
  // In SET, `status` is the row's value before the update.
  std::string text =
      "UPDATE skill_security_task SET decision = ?, updated_at = ?, "
      "last_error = CASE WHEN status IN (?, ?, ?) THEN ? ELSE last_error END, "
      "status = CASE WHEN status IN (?, ?, ?) THEN ? ELSE status END "
      "WHERE skill_name = ? AND lower(trim(coalesce(decision, ''))) != ?";
  // The values follow the placeholders from left to right. The three in-progress statuses appear
  // twice because both CASE expressions test them.
  std::vector<sql::Value> args{
      kSecTaskDecisionDeleted,
      NowMs(),
      kSecTaskStatusPending,
      kSecTaskStatusProcessing,
      kSecTaskStatusRetrying,
      last_error.empty() ? std::string(kDeletedError) : last_error,
      kSecTaskStatusPending,
      kSecTaskStatusProcessing,
      kSecTaskStatusRetrying,
      kSecTaskStatusFailed,
      skill_name,
      kSecTaskDecisionDeleted};
  // The hash condition is the last text added, so its value goes at the end. An empty hash leaves
  // it out and ends the skill's rows of every content.
  if (!content_sha.empty()) {
    text += " AND content_sha256 = ?";
    args.push_back(content_sha);
  }
  TRY(sql::Conn conn, db_->Acquire(ctx));
  TRY_STATUS(conn.Exec(text, args));
  return {};
}

}  // namespace halvorn::mods::skill::types
