/*
 * Runs SQL on one SQLite connection that callers take turns using. Acquire locks the database's
 * mutex and yields a Conn whose heap-allocated state carries the lock and the context; statements
 * and transactions point back to that state, so they must be gone before the Conn is. Control goes
 * from Prepare through the binds to Step, which starts a run, counts its rows and ends it by
 * telling the tracer. Failed SQLite calls pass through MakeError, which turns an interruption by a
 * cancelled context into that context's own error.
 */
#include "base/sqlite/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "base/strings.h"

namespace base::sqlite {

namespace internal {

// The connection as held by one Conn: the lock, the context whose end
// interrupts statements, and whether that interruption is suspended (a
// rollback must run even for a cancelled context).
struct ConnState {
  Database* db;
  std::unique_lock<std::timed_mutex> lock;
  Context ctx;
  bool ignore_ctx = false;

  ConnState(Database* d, std::unique_lock<std::timed_mutex> l, Context c)
      : db(d), lock(std::move(l)), ctx(std::move(c)) {
    // SQLite keeps this raw pointer, so the state must stay at one address; Conn holds it through
    // a unique_ptr, and moving a Conn does not move the state. The callback runs about every 1000
    // virtual machine instructions, which is how a running statement notices a cancellation.
    sqlite3_progress_handler(db->db_, 1000, &ConnState::OnProgress, this);
  }
  // The body runs before the members are destroyed, so the handler is removed while the lock is
  // still held. In the other order the next holder could install its handler and then lose it
  // here.
  ~ConnState() { sqlite3_progress_handler(db->db_, 0, nullptr, nullptr); }

  bool Cancelled() const { return !ignore_ctx && ctx.Done(); }
  Result<Statement> Prepare(std::string_view sql);

  static int OnProgress(void* p) {
    return static_cast<ConnState*>(p)->Cancelled() ? 1 : 0;
  }
};

}  // namespace internal

using internal::ConnState;

namespace {

Error ContextError(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return Error("context canceled", &kCanceled);
}

// The error for result code `rc` of the last call on `db`. An interruption
// caused by the caller's context is reported as the context's error.
Error MakeError(sqlite3* db, int rc, const ConnState* conn) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && conn != nullptr && conn->ctx.Done()) {
    return ContextError(conn->ctx);
  }
  std::string msg;
  int ext = rc;
  // The connection's message belongs to its latest failure, so it is used when the codes agree.
  // Otherwise, or without a handle, the generic text for `rc` is taken.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    msg = sqlite3_errmsg(db);
  } else {
    msg = sqlite3_errstr(rc);
  }
  auto detail = std::make_shared<SqliteError>();
  detail->code = rc & 0xff;
  detail->extended_code = ext;
  const ErrorKind* kind =
      (rc & 0xff) == SQLITE_CONSTRAINT ? &kConstraint : &kSqlite;
  return Error(std::move(msg), kind, std::move(detail));
}

Result<int64_t> ExecOn(ConnState* conn, std::string_view sql,
                       std::span<const Value> args);

}  // namespace

Result<Statement> internal::ConnState::Prepare(std::string_view sql) {
  sqlite3* raw_db = db->db_;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(raw_db, sql.data(), static_cast<int>(sql.size()),
                              0, &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(MakeError(raw_db, rc, this));
  if (stmt == nullptr) return Fail("empty SQL statement", &kSqlite);
  // One statement per Prepare: trailing text would be silently ignored.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  // `SELECT 1;` leaves an empty tail and passes; `SELECT 1; DROP TABLE t` leaves ` DROP TABLE t`.
  // The statement has no owner yet, so it is finalized by hand.
  if (!TrimSpace(rest).empty()) {
    sqlite3_finalize(stmt);
    return Fail("more than one SQL statement", &kSqlite);
  }
  return Statement(this, stmt);
}

// ---- Database ----

Result<std::shared_ptr<Database>> Database::Open(
    const std::filesystem::path& path, OpenOptions options) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  // A failed open usually still hands back a handle. The message is read from it before it is
  // closed; closing a null handle does nothing.
  if (rc != SQLITE_OK) {
    Error err = MakeError(raw, rc, nullptr);
    sqlite3_close_v2(raw);
    return Fail(std::move(err));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));

  std::shared_ptr<Database> db(new Database());
  db->db_ = raw;
  db->path_ = path;
  db->tracer_ = std::move(options.tracer);

  // The first statements read the file header, so a file that is not a
  // database is refused here rather than on first use.
  TRY(Conn conn, db->Acquire(Context::Background()));
  if (options.wal) {
    TRY_STATUS(conn.Exec("PRAGMA journal_mode=WAL"));
    TRY_STATUS(conn.Exec("PRAGMA synchronous=NORMAL"));
  } else {
    TRY_STATUS(conn.Exec("PRAGMA schema_version"));
  }
  return db;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Waits in slices of 10 ms, since a mutex wait cannot be woken by a context; a cancellation is
// noticed after about one slice.
Result<Conn> Database::Acquire(const Context& ctx) {
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(10))) {
    if (ctx.Done()) return Fail(ContextError(ctx));
  }
  // The lock may be won on the first try, before the loop has looked at the context.
  if (ctx.Done()) return Fail(ContextError(ctx));
  return Conn(std::make_unique<ConnState>(this, std::move(lock), ctx));
}

Result<int64_t> Database::Exec(const Context& ctx, std::string_view sql,
                               std::initializer_list<Value> args) {
  TRY(Conn conn, Acquire(ctx));
  return conn.Exec(sql, args);
}

// ---- Conn ----

Conn::Conn(std::unique_ptr<ConnState> state) : state_(std::move(state)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Statement> Conn::Prepare(std::string_view sql) {
  return state_->Prepare(sql);
}

Result<int64_t> Conn::Exec(std::string_view sql, std::span<const Value> args) {
  return ExecOn(state_.get(), sql, args);
}

Result<int64_t> Conn::Exec(std::string_view sql,
                           std::initializer_list<Value> args) {
  return ExecOn(state_.get(), sql,
                std::span<const Value>(args.begin(), args.size()));
}

Result<Transaction> Conn::Begin(bool immediate) {
  TRY_STATUS(Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(state_.get());
}

int64_t Conn::LastInsertRowId() const {
  return sqlite3_last_insert_rowid(state_->db->db_);
}

const Context& Conn::context() const { return state_->ctx; }

namespace {

Result<int64_t> ExecOn(ConnState* conn, std::string_view sql,
                       std::span<const Value> args) {
  TRY(Statement stmt, conn->Prepare(sql));
  TRY_STATUS(stmt.BindAll(args));
  return stmt.Exec();
}

}  // namespace

// ---- Statement ----

Statement::Statement(ConnState* conn, sqlite3_stmt* stmt)
    : conn_(conn), stmt_(stmt) {}

// Taking `stmt_` and `running_` away leaves the source nothing to finalize or report, so a run is
// traced once.
Statement::Statement(Statement&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      running_(std::exchange(o.running_, false)),
      start_(o.start_),
      rows_(o.rows_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    running_ = std::exchange(o.running_, false);
    start_ = o.start_;
    rows_ = o.rows_;
  }
  return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (stmt_ == nullptr) return;
  // A run abandoned midway is still reported. This comes before the finalize because Finish reads
  // the SQL text from the statement.
  if (running_) Finish(nullptr);
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void Statement::Finish(const Error* err) {
  if (!running_) return;
  running_ = false;
  const Tracer& tracer = conn_->db->tracer_;
  if (tracer) tracer(conn_->ctx, start_, sqlite3_sql(stmt_), rows_, err);
}

namespace {
Status BindResult(sqlite3_stmt* stmt, int rc, const ConnState* conn) {
  if (rc == SQLITE_OK) return {};
  return Fail(MakeError(sqlite3_db_handle(stmt), rc, conn));
}
}  // namespace

Status Statement::Bind(int index, int64_t v) {
  return BindResult(stmt_, sqlite3_bind_int64(stmt_, index, v), conn_);
}
Status Statement::Bind(int index, double v) {
  return BindResult(stmt_, sqlite3_bind_double(stmt_, index, v), conn_);
}
// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the call.
// The length is passed, so embedded NULs survive.
Status Statement::Bind(int index, std::string_view v) {
  return BindResult(stmt_,
                    sqlite3_bind_text64(stmt_, index, v.data(), v.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8),
                    conn_);
}
Status Statement::BindNull(int index) {
  return BindResult(stmt_, sqlite3_bind_null(stmt_, index), conn_);
}
Status Statement::Bind(int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return BindNull(index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Bind(index, std::string_view(x));
        } else {
          return Bind(index, x);
        }
      },
      v);
}
Status Statement::BindAll(std::span<const Value> args) {
  int want = sqlite3_bind_parameter_count(stmt_);
  // Too many values are refused as well as too few; SQLite would read an unbound placeholder as
  // NULL. Values count from 0 and placeholders from 1, so args[0] goes to placeholder 1.
  if (static_cast<size_t>(want) != args.size()) {
    return Failf("statement has {} placeholders, {} values given", want,
                 args.size());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    TRY_STATUS(Bind(static_cast<int>(i + 1), args[i]));
  }
  return {};
}

Result<bool> Statement::Step() {
  // Starts a new run, also when the last one has finished: stepping again after false executes the
  // statement a second time. A context cancelled by now fails the run before SQLite is called, and
  // the tracer hears nothing of it.
  if (!running_) {
    if (conn_->Cancelled()) return Fail(ContextError(conn_->ctx));
    running_ = true;
    start_ = Clock::now();
    rows_ = 0;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    ++rows_;
    return true;
  }
  sqlite3* db = sqlite3_db_handle(stmt_);
  if (rc == SQLITE_DONE) {
    // For a write the tracer gets the change count instead of the rows counted by Step.
    if (!sqlite3_stmt_readonly(stmt_)) rows_ = sqlite3_changes64(db);
    Finish(nullptr);
    sqlite3_reset(stmt_);
    return false;
  }
  Error err = MakeError(db, rc, conn_);
  Finish(&err);
  sqlite3_reset(stmt_);
  return Fail(std::move(err));
}

Result<int64_t> Statement::Exec() {
  bool readonly = sqlite3_stmt_readonly(stmt_) != 0;
  while (true) {
    TRY(bool row, Step());
    if (!row) break;
  }
  // After a read, sqlite3_changes64 still holds the count of an earlier write, so a read gives 0
  // instead.
  return readonly ? 0 : sqlite3_changes64(sqlite3_db_handle(stmt_));
}

void Statement::Reset() {
  Finish(nullptr);
  sqlite3_reset(stmt_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string_view Statement::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? std::string_view(n) : std::string_view();
}
bool Statement::IsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int64_t Statement::Int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Statement::Double(int col) const {
  return sqlite3_column_double(stmt_, col);
}
std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Asked after sqlite3_column_text, which may convert the value; the byte count then fits the
  // converted text. For the integer 42 it is 2.
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}
Value Statement::Column(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return Int64(col);
    case SQLITE_FLOAT:
      return Double(col);
    case SQLITE_NULL:
      return std::monostate{};
    default:
      return Text(col);
  }
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& o) noexcept
    : conn_(o.conn_), open_(std::exchange(o.open_, false)) {}

Transaction::~Transaction() {
  if (open_) (void)Rollback();
}

Status Transaction::Commit() {
  if (!open_) return Fail("transaction already finished", &kSqlite);
  // With a cancelled context, Step refuses the COMMIT before it reaches SQLite, so the changes are
  // rolled back below.
  auto r = ExecOn(conn_, "COMMIT", {});
  if (!r) {
    // A failed COMMIT leaves the transaction open; undo it.
    (void)Rollback();
    return Fail(std::move(r).error());
  }
  open_ = false;
  return {};
}

Status Transaction::Rollback() {
  if (!open_) return {};
  // Cleared first, so the destructor does not try again even when ROLLBACK fails.
  open_ = false;
  // SQLite may already have rolled back (an interrupted statement does).
  if (sqlite3_get_autocommit(conn_->db->db_)) return {};
  // Both the check in Step and the progress handler look at this flag. Without it a cancelled
  // context would stop the ROLLBACK, and the connection would go to its next holder inside a
  // transaction.
  conn_->ignore_ctx = true;
  auto r = ExecOn(conn_, "ROLLBACK", {});
  conn_->ignore_ctx = false;
  if (!r) return Fail(std::move(r).error());
  return {};
}

}  // namespace base::sqlite
