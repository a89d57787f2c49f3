/*
 * Exercises database start-up on real files: first open, repeated start, an older table, the
 * choice of directory and failures. The fixture gives each test a new temporary directory, points
 * XDG_DATA_HOME at it and drops the process-wide handle before and after, since both would
 * otherwise leak from one test into the next.
 */
#include "halvorn/infra/appdb/appdb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::infra::appdb {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

class AppDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, copied to dir_ only
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "appdb_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Stays empty when the variable was unset, which TearDown must tell apart from set but empty.
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_xdg_ = v;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    ResetForTest();
  }
  void TearDown() override {
    // The global handle is let go before its file is deleted.
    ResetForTest();
    if (saved_xdg_) {
      ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(dir_);
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::optional<std::string> saved_xdg_;
};

TEST_F(AppDbTest, OpensMigratesAndServesTheTaskStore) {
  EXPECT_EQ(DB(), nullptr);
  // XDG_DATA_HOME wins over the argument, so "/unused" never becomes part of the path.
  ASSERT_TRUE(Startup(ctx_, DatabaseDir("/unused")));
  EXPECT_TRUE(fs::exists(dir_ / "halvorn" / "direduz.db"));
  auto db = DB();
  ASSERT_NE(db, nullptr);

  auto store = mods::skill::types::NewSecTaskStore(db);
  mods::skill::types::SecTask t;
  t.TaskID = "t1";
  t.SkillName = "pdf";
  ASSERT_TRUE(store.CreateTask(ctx_, &t));

  // A second start-up keeps the handle and only migrates.
  ASSERT_TRUE(Startup(ctx_, DatabaseDir("/unused")));
  // Equal pointers show that the database was not opened again.
  EXPECT_EQ(DB(), db);
  EXPECT_EQ(store.GetTaskByTaskID(ctx_, "t1")->SkillName, "pdf");

  // The file survives a restart of the process.
  ResetForTest();
  ASSERT_TRUE(Startup(ctx_, DatabaseDir("/unused")));
  EXPECT_EQ(mods::skill::types::NewSecTaskStore(DB())
                .GetTaskByTaskID(ctx_, "t1")
                ->TaskID,
            "t1");
}

// The table is made by hand with four columns, and Startup has to bring it up to what the store
// reads.
TEST_F(AppDbTest, OlderTableGainsMissingColumnsAndKeepsRows) {
  fs::create_directories(dir_ / "halvorn");
  {
    // The scope drops this handle before Startup opens the same file.
    auto db = sql::Database::Open(dir_ / "halvorn" / "direduz.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec(ctx_,
                    "CREATE TABLE skill_security_task (id integer PRIMARY "
                    "KEY AUTOINCREMENT, task_id varchar(128) NOT NULL, "
                    "skill_name varchar(255) NOT NULL, status varchar(64) "
                    "NOT NULL)"));
    ASSERT_TRUE(
        (*db)->Exec(ctx_,
                    "INSERT INTO skill_security_task (task_id, skill_name, "
                    "status) VALUES ('old', 'pdf', 'processing')"));
  }
  ASSERT_TRUE(Startup(ctx_, DatabaseDir("/unused")));
  auto store = mods::skill::types::NewSecTaskStore(DB());
  // One row is in "processing", so the count is 1, and that row reads "failed" below.
  EXPECT_EQ(*store.ResetStalledTasks(ctx_), 1);
  auto old = store.GetTaskByTaskID(ctx_, "old");
  ASSERT_TRUE(old) << old.error().message();
  // The hand-made table had no such column, so the value 3 was not part of the inserted row.
  EXPECT_EQ(old->MaxRetry, 3);
  EXPECT_EQ(old->Status, "failed");
}

TEST_F(AppDbTest, WithoutXdgDataHomeTheWorkspaceDirectoryIsUsed) {
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(DatabaseDir(dir_.string()), (dir_ / "halvorn").string());
  ASSERT_TRUE(Startup(ctx_, DatabaseDir(dir_.string())));
  EXPECT_TRUE(fs::exists(dir_ / "halvorn" / "direduz.db"));
}

TEST_F(AppDbTest, FailuresNameTheStepAndLeaveFilesAlone) {
  fs::create_directories(dir_ / "halvorn");
  // 2048 bytes of 'z' have no SQLite header, so opening fails. The temporary stream closes at the
  // end of the statement, which puts the bytes on disk before Startup runs.
  std::ofstream(dir_ / "halvorn" / "direduz.db") << std::string(2048, 'z');
  auto st = Startup(ctx_, DatabaseDir("/unused"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("open desktop sqlite failed: "))
      << st.error().message();
  // An unchanged size shows that the unreadable file was not truncated or replaced.
  EXPECT_EQ(fs::file_size(dir_ / "halvorn" / "direduz.db"), 2048u);
  // The handle is stored only after a successful open, so a failure leaves it null.
  EXPECT_EQ(DB(), nullptr);

  // A regular file stands where the parent directory should be, so "halvorn" cannot be created
  // under it.
  std::ofstream(dir_ / "plain") << "x";
  ::setenv("XDG_DATA_HOME", (dir_ / "plain").c_str(), 1);
  st = Startup(ctx_, DatabaseDir("/unused"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("create desktop db dir failed: "))
      << st.error().message();
}

}  // namespace
}  // namespace halvorn::infra::appdb
