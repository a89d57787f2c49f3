// A small RAII layer over the SQLite C API: one connection per Database,
// shared by every thread, prepared statements with typed binds only.
//
// Work on the database happens through a Conn, which holds the connection
// exclusively for one unit of work (a statement, a read loop, a transaction)
// and ties it to a Context: a cancelled context interrupts the statement that
// is running. Statements and transactions must not outlive their Conn.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace base::sqlite {

// A single-row read that matched nothing.
inline constexpr ErrorKind kRecordNotFound{"record not found"};
// A constraint (unique, not null, check, ...) refused a change.
inline constexpr ErrorKind kConstraint{"constraint failed"};
// Any other SQLite failure.
inline constexpr ErrorKind kSqlite{"sqlite"};

// The result codes behind an SQLite error.
struct SqliteError : ErrorDetail {
  int code = 0;           // primary result code
  int extended_code = 0;  // extended result code
};

// NULL, INTEGER, REAL or TEXT.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// Called once per finished statement (all rows read, or reset early).
// `sql` is the statement text with its placeholders, never the bound values.
using Tracer =
    std::function<void(const Context& ctx, Clock::time_point start,
                       std::string_view sql, int64_t rows, const Error* err)>;

struct OpenOptions {
  // How long to wait for a lock held by another process.
  std::chrono::milliseconds busy_timeout{5000};
  // Write-ahead log: readers in other processes do not block the writer.
  bool wal = true;
  Tracer tracer;
};

class Database;
class Statement;
class Transaction;

namespace internal {
struct ConnState;
}

// Exclusive use of the connection. Movable; releases it when destroyed.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  Result<Statement> Prepare(std::string_view sql);
  // Runs one statement with `args` bound to its placeholders in order and
  // gives the number of rows it changed.
  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args = {});
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> args);
  // Starts a transaction; it rolls back unless committed.
  Result<Transaction> Begin(bool immediate = false);

  int64_t LastInsertRowId() const;
  const Context& context() const;

 private:
  friend class Database;
  explicit Conn(std::unique_ptr<internal::ConnState> state);
  std::unique_ptr<internal::ConnState> state_;
};

class Database {
 public:
  // Opens (creating when missing) the database file. The parent directory
  // must exist.
  static Result<std::shared_ptr<Database>> Open(
      const std::filesystem::path& path, OpenOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the connection, giving up when `ctx` ends.
  Result<Conn> Acquire(const Context& ctx);

  // One statement on a freshly acquired connection.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql,
                       std::initializer_list<Value> args = {});

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class Conn;
  friend class Statement;
  friend class Transaction;
  friend struct internal::ConnState;
  Database() = default;

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  Tracer tracer_;
  std::timed_mutex mu_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Placeholders are numbered from 1.
  Status Bind(int index, int64_t v);
  Status Bind(int index, int v) { return Bind(index, static_cast<int64_t>(v)); }
  Status Bind(int index, double v);
  Status Bind(int index, std::string_view v);
  Status Bind(int index, const char* v) {
    return Bind(index, std::string_view(v));
  }
  Status Bind(int index, const std::string& v) {
    return Bind(index, std::string_view(v));
  }
  Status BindNull(int index);
  Status Bind(int index, const Value& v);
  // Binds `args` to placeholders 1..n.
  Status BindAll(std::span<const Value> args);

  // Advances: true when a row is ready to read, false when done.
  Result<bool> Step();
  // Steps to the end and gives the number of rows changed.
  Result<int64_t> Exec();
  // Makes the statement ready to run again; bindings stay.
  void Reset();

  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  // Columns are numbered from 0.
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  Value Column(int col) const;

 private:
  friend struct internal::ConnState;
  Statement(internal::ConnState* conn, sqlite3_stmt* stmt);
  void Finish(const Error* err);
  void Release();

  internal::ConnState* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool running_ = false;
  Clock::time_point start_{};
  int64_t rows_ = 0;
};

class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();
  Status Rollback();

 private:
  friend class Conn;
  explicit Transaction(internal::ConnState* conn) : conn_(conn) {}
  internal::ConnState* conn_;
  bool open_ = true;
};

}  // namespace base::sqlite
