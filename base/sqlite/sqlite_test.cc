/*
 * Checks the SQLite layer and Migrate against real database files. The fixture makes a fresh
 * temporary directory for a test and removes it afterwards, and OpenDb opens `t.db` in it. A test
 * then takes a Conn, runs statements on it and compares the values, error kinds or trace records
 * that come back. The inner blocks matter: their end gives the connection back, and a later
 * Acquire with a background context would otherwise keep waiting.
 */
#include "base/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sqlite/migrate.h"

namespace base::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / "sqlite_test_XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so `tmpl` must be a writable string and holds the
    // real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Database> OpenDb(OpenOptions opts = {}) {
    auto db = Database::Open(dir_ / "t.db", std::move(opts));
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which this function
    // cannot do. After a failed open the test gets a null pointer.
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  fs::path dir_;
};

TEST_F(SqliteTest, TypedRoundTripAndConstraintKind) {
  auto db = OpenDb();
  auto ctx = Context::Background();
  ASSERT_TRUE(db->Exec(ctx,
                       "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT UNIQUE, "
                       "n INTEGER, f REAL, x TEXT)"));
  {
    auto conn = db->Acquire(ctx);
    ASSERT_TRUE(conn);
    // The length 3 is given because construction from the bare literal would stop at the NUL.
    // Reading back all three bytes shows that both the bind and Text go by length.
    std::string with_nul("a\0b", 3);
    auto n = conn->Exec("INSERT INTO t (k, n, f, x) VALUES (?, ?, ?, ?)",
                        {std::string("one"), int64_t{1} << 40, 2.5, with_nul});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(conn->LastInsertRowId(), 1);

    auto stmt = conn->Prepare("SELECT k, n, f, x, NULL FROM t WHERE k = ?");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->Bind(1, "one"));
    ASSERT_EQ(stmt->Step().value(), true);
    EXPECT_EQ(stmt->Text(0), "one");
    EXPECT_EQ(stmt->Int64(1), int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(stmt->Double(2), 2.5);
    EXPECT_EQ(stmt->Text(3), with_nul);
    EXPECT_TRUE(stmt->IsNull(4));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(stmt->Column(4)));
    EXPECT_EQ(stmt->Step().value(), false);

    auto dup = conn->Exec("INSERT INTO t (k) VALUES (?)", {std::string("one")});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().Is(kConstraint));
    EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"),
              std::string::npos);
    ASSERT_NE(dup.error().As<SqliteError>(), nullptr);
  }
}

TEST_F(SqliteTest, RefusesSmuggledStatementsAndWrongArity) {
  auto db = OpenDb();
  auto conn = db->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (a TEXT)"));
  EXPECT_FALSE(conn->Prepare("SELECT 1; DROP TABLE t"));
  EXPECT_TRUE(conn->Prepare("SELECT 1;"));
  // One placeholder and no values: BindAll refuses before the statement runs, so no row is
  // inserted and the count below is 1.
  EXPECT_FALSE(conn->Exec("INSERT INTO t VALUES (?)", {}));
  // Bound text is data, never SQL.
  ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (?)",
                         {std::string("x'); DROP TABLE t; --")}));
  auto stmt = conn->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(stmt->Step().value());
  EXPECT_EQ(stmt->Int64(0), 1);
}

TEST_F(SqliteTest, CancelledContextInterruptsRunningStatement) {
  auto db = OpenDb();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto conn = db->Acquire(ctx);
  ASSERT_TRUE(conn);
  // The test's own thread is busy inside the statement by then, so the cancellation has to come
  // from another one.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Would run for a very long time without the interruption.
  auto r = conn->Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT count(*) FROM c");
  // The recursion has no end, and count(*) would give its row only after it, so the way out is the
  // progress handler seeing the cancelled context.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().message();

  // An already cancelled context does not even get the connection.
  EXPECT_FALSE(db->Acquire(ctx));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommittedEvenWhenCancelled) {
  auto db = OpenDb();
  auto bg = Context::Background();
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (a INTEGER)"));
  {
    auto conn = db->Acquire(bg);
    // Left uncommitted on purpose: `tx` is declared after `conn`, so it is destroyed first and
    // rolls back while the connection is still held.
    auto tx = conn->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto [ctx, cancel] = Context::WithCancel(bg);
    auto conn = db->Acquire(ctx);
    auto tx = conn->Begin();
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (2)"));
    cancel();
    // Commit fails on the cancelled context, but its rollback must still run, or the Begin in the
    // next block would fail inside an open transaction.
    EXPECT_FALSE(tx->Commit());
  }
  {
    auto conn = db->Acquire(bg);
    auto tx = conn->Begin();
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->Commit());
  }
  auto conn = db->Acquire(bg);
  auto stmt = conn->Prepare("SELECT group_concat(a) FROM t");
  ASSERT_TRUE(stmt->Step().value());
  EXPECT_EQ(stmt->Text(0), "3");
}

TEST_F(SqliteTest, TracerSeesStatementTextRowsAndErrorsButNoValues) {
  struct Seen {
    std::string sql;
    int64_t rows;
    bool failed;
  };
  std::vector<Seen> seen;
  OpenOptions opts;
  opts.tracer = [&](const Context&, Clock::time_point, std::string_view sql,
                    int64_t rows, const Error* err) {
    seen.push_back({std::string(sql), rows, err != nullptr});
  };
  auto db = OpenDb(std::move(opts));
  seen.clear();
  auto conn = db->Acquire(Context::Background());
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (a TEXT UNIQUE)"));
  ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (?), (?)",
                         {std::string("secret-1"), std::string("secret-2")}));
  EXPECT_FALSE(
      conn->Exec("INSERT INTO t VALUES (?)", {std::string("secret-1")}));
  {
    // One Step counts one row. The destructor then ends the run and reports it, which gives the
    // fourth record with rows = 1.
    auto stmt = conn->Prepare("SELECT a FROM t");
    ASSERT_TRUE(stmt->Step().value());  // abandoned after one row
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].sql, "INSERT INTO t VALUES (?), (?)");
  EXPECT_EQ(seen[1].rows, 2);
  EXPECT_TRUE(seen[2].failed);
  EXPECT_EQ(seen[3].rows, 1);
  for (const auto& s : seen) EXPECT_EQ(s.sql.find("secret"), std::string::npos);
}

TEST_F(SqliteTest, DamagedFileIsRefusedAndLeftAlone) {
  const std::string junk(4096, 'x');
  std::ofstream(dir_ / "t.db") << junk;
  auto db = Database::Open(dir_ / "t.db");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("not a database"), std::string::npos);
  // Reading the file back shows that the refused open wrote nothing to it.
  std::ifstream in(dir_ / "t.db");
  std::string back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, junk);
}

TEST_F(SqliteTest, ConcurrentWritersShareOneDatabase) {
  auto db = OpenDb();
  auto bg = Context::Background();
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (n INTEGER)"));
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (0)"));
  {
    // The threads join when this vector goes out of scope, so the read below sees all 8 * 50 = 400
    // updates; a lost one would give less.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 50; ++j) {
          ASSERT_TRUE(db->Exec(bg, "UPDATE t SET n = n + 1"));
        }
      });
    }
  }
  auto conn = db->Acquire(bg);
  auto stmt = conn->Prepare("SELECT n FROM t");
  ASSERT_TRUE(stmt->Step().value());
  EXPECT_EQ(stmt->Int64(0), 400);
}

TEST_F(SqliteTest, MigrateCreatesThenAddsMissingColumnsAndIndexes) {
  auto db = OpenDb();
  auto conn = db->Acquire(Context::Background());
  ASSERT_TRUE(
      conn->Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"));
  ASSERT_TRUE(conn->Exec("INSERT INTO items (name) VALUES ('kept')"));

  // `code` has a separate form for adding because its plain one is NOT NULL without a default,
  // which the existing row could not meet. `tries` carries its default already, so that field
  // stays empty.
  TableDef def{
      "items",
      {{"id", "integer PRIMARY KEY AUTOINCREMENT", ""},
       {"name", "text", ""},
       {"code", "varchar(64) NOT NULL", "varchar(64) NOT NULL DEFAULT ''"},
       {"tries", "integer NOT NULL DEFAULT 3", ""}},
      {{"idx_items_code", {"code"}, false},
       {"idx_items_name", {"name"}, true}}};
  ASSERT_TRUE(Migrate(*conn, def));
  ASSERT_TRUE(Migrate(*conn, def));  // idempotent

  auto stmt = conn->Prepare("SELECT name, code, tries FROM items");
  ASSERT_TRUE(stmt->Step().value());
  EXPECT_EQ(stmt->Text(0), "kept");
  EXPECT_EQ(stmt->Text(1), "");
  EXPECT_EQ(stmt->Int64(2), 3);
  stmt->Reset();

  // `code` falls back to '' and `tries` to 3, so the refusal comes from the unique index on `name`
  // that Migrate created.
  auto dup = conn->Exec("INSERT INTO items (name) VALUES ('kept')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kConstraint));

  TableDef bad = def;
  bad.name = "items; DROP TABLE items";
  EXPECT_FALSE(Migrate(*conn, bad));

  // A fresh table is created whole.
  TableDef fresh = def;
  fresh.name = "items2";
  // Index names are shared by a whole SQLite database, not kept per table, so the second table
  // needs its own.
  for (auto& i : fresh.indexes) i.name += "2";
  ASSERT_TRUE(Migrate(*conn, fresh));
  ASSERT_TRUE(conn->Exec("INSERT INTO items2 (name, code) VALUES ('a', 'c')"));
  auto s2 = conn->Prepare("SELECT id, code, tries FROM items2");
  ASSERT_TRUE(s2->Step().value());
  EXPECT_EQ(s2->Int64(0), 1);
  EXPECT_EQ(s2->Int64(2), 3);
}

}  // namespace
}  // namespace base::sqlite
