/*
 * Runs SecTaskStore against a real SQLite file that each test gets fresh and migrated in SetUp.
 * Rows are mostly added with small fixed times such as 100 or 300, so the expected order is known
 * and a later write by the store stands out as a much larger clock time. The tests cover defaults
 * and argument checks, ordering, updates, the restart and delete transitions, and cancellation.
 * They read rows back through the store itself, so a fault in reading would show up in many of
 * them.
 */
#include "halvorn/mods/skill/types/sectask.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace halvorn::mods::skill::types {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

class SecTaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sectask_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = sql::Database::Open(dir_ / "direduz.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    // The connection is held only until SetUp returns, so the test body does not compete with it.
    auto conn = db_->Acquire(ctx_);
    ASSERT_TRUE(sql::Migrate(*conn, SecTaskTable()));
  }
  void TearDown() override {
    // The fixture lets go of the database before its directory is removed.
    db_.reset();
    fs::remove_all(dir_);
  }

  // Inserts a row with fixed times so ordering is under the test's control.
  SecTask Add(std::string task_id, std::string skill, std::string status,
              int64_t updated_at, std::string sha = "") {
    // Times must be nonzero to stick, since CreateTask replaces 0 with the clock. The returned
    // copy carries the assigned ID.
    SecTask t;
    t.TaskID = std::move(task_id);
    t.SkillName = std::move(skill);
    t.Status = std::move(status);
    t.ContentSHA256 = std::move(sha);
    t.CreatedAt = updated_at;
    t.UpdatedAt = updated_at;
    auto st = store().CreateTask(ctx_, &t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }

  // Each call makes a new store on the same database, so whatever one call leaves for the next has
  // to be in the table.
  SecTaskStore store() { return NewSecTaskStore(db_); }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::shared_ptr<sql::Database> db_;
};

TEST_F(SecTaskStoreTest, CreateFillsDefaultsAndRefusesDuplicates) {
  SecTask t;
  t.TaskID = "t1";
  t.SkillName = "pdf";
  // The struct starts with 3, so 0 is set here to make CreateTask apply the default itself.
  t.MaxRetry = 0;
  ASSERT_TRUE(store().CreateTask(ctx_, &t));
  EXPECT_EQ(t.Status, "pending");
  EXPECT_EQ(t.MaxRetry, 3);
  EXPECT_EQ(t.ID, 1u);
  // The bound proves the unit: a current Unix time in seconds would be about a thousand times
  // smaller and fail.
  EXPECT_GT(t.CreatedAt, 1'600'000'000'000);
  EXPECT_EQ(t.CreatedAt, t.UpdatedAt);

  auto got = store().GetTaskByTaskID(ctx_, "t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->MaxRetry, 3);
  EXPECT_EQ(got->RetryCount, 0);

  // Only the task_id repeats; the skill name differs, so the constraint error comes from the
  // unique index on task_id.
  SecTask again;
  again.TaskID = "t1";
  again.SkillName = "other";
  auto dup = store().CreateTask(ctx_, &again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(sql::kConstraint));
}

// Several calls break more than one rule at once, and the expected text shows which check runs
// first. With no database and a null task, the database message wins.
TEST_F(SecTaskStoreTest, ArgumentChecksComeFirstAndInOrder) {
  SecTaskStore none(nullptr);
  SecTask t;
  struct Case {
    base::Status got;
    const char* want;
  } cases[] = {
      {none.CreateTask(ctx_, nullptr), "security task db not initialized"},
      {none.UpdateTaskByTaskID(ctx_, "", {}),
       "security task db not initialized"},
      {store().CreateTask(ctx_, nullptr), "task is nil"},
      {store().CreateTask(ctx_, &t), "task_id is required"},
      {[&] {
         // Braced initialisers run from top to bottom, so the case above still sees an empty
         // TaskID. Setting it here moves the same task on to the skill_name check.
         t.TaskID = "x";
         return store().CreateTask(ctx_, &t);
       }(),
       "skill_name is required"},
      {store().UpdateTaskByTaskID(ctx_, "", {}), "task_id is required"},
      {store().IncrementRetry(ctx_, "", "e"), "task_id is required"},
      {store().MarkTasksDeletedBySkillName(ctx_, "", "", ""),
       "skill_name is required"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "").error().message(),
            "task_id is required");
  EXPECT_EQ(store().GetLatestTaskBySkillName(ctx_, "").error().message(),
            "skill_name is required");
  // The database check comes even before the shortcut for an empty name list, which would
  // otherwise return an empty map.
  EXPECT_EQ(none.GetLatestTasksBySkillNames(ctx_, {}).error().message(),
            "security task db not initialized");
  EXPECT_EQ(none.ResetStalledTasks(ctx_).error().message(),
            "security task db not initialized");
}

TEST_F(SecTaskStoreTest, SingleRowReadsReportNotFoundDistinctly) {
  auto got = store().GetTaskByTaskID(ctx_, "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "record not found");
  // The error kind is checked besides the text, because callers branch on the kind.
  EXPECT_TRUE(got.error().Is(sql::kRecordNotFound));
  EXPECT_TRUE(store()
                  .GetLatestTaskBySkillNameAndContentSHA(ctx_, "pdf", "abc")
                  .error()
                  .Is(sql::kRecordNotFound));
}

TEST_F(SecTaskStoreTest, UpdateSetsColumnsAndRefusesUnknownOnes) {
  Add("t1", "pdf", "pending", 100);
  ASSERT_TRUE(store().UpdateTaskByTaskID(ctx_, "t1",
                                         {{"status", std::string("passed")},
                                          {"confidence", std::string("high")},
                                          {"retry_count", int64_t{2}}}));
  auto got = store().GetTaskByTaskID(ctx_, "t1");
  EXPECT_EQ(got->Status, "passed");
  EXPECT_EQ(got->Confidence, "high");
  EXPECT_EQ(got->RetryCount, 2);
  // The row was added with time 100 and the update named no updated_at, so the larger value comes
  // from the store.
  EXPECT_GT(got->UpdatedAt, 100);

  // Column names are pasted into the statement, so one that carries SQL has to be refused before
  // anything runs. The status read afterwards shows that nothing was written.
  auto bad = store().UpdateTaskByTaskID(
      ctx_, "t1", {{"status = 'x' --", std::string("y")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "t1")->Status, "passed");

  // No matching row and an empty map are both fine.
  EXPECT_TRUE(store().UpdateTaskByTaskID(ctx_, "nope", {}));
}

TEST_F(SecTaskStoreTest, IncrementRetryCountsInTheDatabase) {
  Add("t1", "pdf", "retrying", 100);
  ASSERT_TRUE(store().IncrementRetry(ctx_, "t1", "timeout"));
  ASSERT_TRUE(store().IncrementRetry(ctx_, "t1", "refused"));
  auto got = store().GetTaskByTaskID(ctx_, "t1");
  // Two calls add up to 2, while last_error holds only the text of the second.
  EXPECT_EQ(got->RetryCount, 2);
  EXPECT_EQ(got->LastError, "refused");
  EXPECT_GT(got->UpdatedAt, 100);

  // A retry on an unknown task succeeds without creating a row for it.
  ASSERT_TRUE(store().IncrementRetry(ctx_, "ghost", "x"));
  EXPECT_FALSE(store().GetTaskByTaskID(ctx_, "ghost"));
}

// Times and ids are chosen to disagree. a2 and a3 share time 300, so the lower id decides, and a4
// has the highest id of the pdf rows but the older time 200.
TEST_F(SecTaskStoreTest, LatestReadsOrderByUpdateThenLowestId) {
  Add("a1", "pdf", "passed", 100, "sha1");
  Add("a2", "pdf", "passed", 300, "sha1");
  Add("a3", "pdf", "passed", 300, "sha2");  // same time as a2: a2 wins
  Add("a4", "pdf", "passed", 200, "sha2");
  Add("b1", "docx", "pending", 50);

  EXPECT_EQ(store().GetLatestTaskBySkillName(ctx_, "pdf")->TaskID, "a2");
  // Limited to sha2, the candidates are a3 at 300 and a4 at 200, so a3 wins although a2 leads for
  // the skill as a whole.
  EXPECT_EQ(store()
                .GetLatestTaskBySkillNameAndContentSHA(ctx_, "pdf", "sha2")
                ->TaskID,
            "a3");
  // An empty hash falls back to the latest row of any content.
  EXPECT_EQ(
      store().GetLatestTaskBySkillNameAndContentSHA(ctx_, "pdf", "")->TaskID,
      "a2");

  // "pdf" is given twice and "xlsx" has no rows, so the map must hold exactly one entry.
  auto latest =
      store().GetLatestTasksBySkillNames(ctx_, {"pdf", "xlsx", "pdf"});
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ(latest->at("pdf").TaskID, "a2");

  auto list = store().ListTasksBySkillNames(ctx_, {"pdf", "docx"});
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.TaskID);
  // The order runs across skills, by time 300, 300, 200, 100, 50, and is not grouped by name.
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "a3", "a4", "a1", "b1"}));

  EXPECT_TRUE(store().GetLatestTasksBySkillNames(ctx_, {})->empty());
  EXPECT_TRUE(store().ListTasksBySkillNames(ctx_, {})->empty());
}

TEST_F(SecTaskStoreTest, ManyNamesAreQueriedInChunks) {
  std::vector<std::string> names;
  // 1200 names exceed the 500 allowed per query, so the store needs three queries and has to join
  // their rows.
  for (int i = 0; i < 1200; ++i) names.push_back("skill" + std::to_string(i));
  Add("x", "skill1100", "passed", 10);
  Add("y", "skill3", "passed", 20);
  auto list = store().ListTasksBySkillNames(ctx_, names);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // y has time 20 and x has time 10, so y comes first although it was inserted second.
  EXPECT_EQ((*list)[0].TaskID, "y");
  EXPECT_EQ(store().GetLatestTasksBySkillNames(ctx_, names)->size(), 2u);
}

TEST_F(SecTaskStoreTest, ResetStalledFailsOnlyInProgressRows) {
  Add("p", "a", "pending", 1);
  Add("q", "a", "processing", 1);
  Add("r", "a", "retrying", 1);
  Add("s", "a", "passed", 1);
  Add("f", "a", "failed", 1);
  auto n = store().ResetStalledTasks(ctx_);
  ASSERT_TRUE(n);
  // Only pending, processing and retrying count as in progress, so three of the five rows change.
  EXPECT_EQ(*n, 3);
  for (const char* id : {"p", "q", "r"}) {
    auto t = store().GetTaskByTaskID(ctx_, id);
    EXPECT_EQ(t->Status, "failed");
    EXPECT_EQ(t->LastError, "security scan interrupted: app was restarted");
  }
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "s")->Status, "passed");
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "s")->LastError, "");
  // The first call left no row in progress, so a second one finds nothing to do.
  EXPECT_EQ(*store().ResetStalledTasks(ctx_), 0);
}

// A delete ends every record of the skill's content: scans in progress
// fail, a verdict or an ignored risk stays readable but is decided
// "deleted"; other contents' rows stay as they are until named.
TEST_F(SecTaskStoreTest, MarkDeletedEndsEveryRowOfTheContent) {
  Add("old", "pdf", "pending", 1, "sha-old");
  Add("new", "pdf", "processing", 2, "sha-new");
  Add("done", "pdf", "done", 3, "sha-new");
  Add("ignored", "pdf", "failed", 4, "sha-new");
  // The row needs a decision and an error text of its own, to show that the delete replaces the
  // first and keeps the second.
  ASSERT_TRUE(store().UpdateTaskByTaskID(
      ctx_, "ignored",
      {{"decision", std::string("ignore_risk")},
       {"last_error", std::string("manually enabled")}}));
  // The empty last argument asks for the default error text, which only the processing row "new"
  // receives; "old" has another hash and is not touched.
  ASSERT_TRUE(store().MarkTasksDeletedBySkillName(ctx_, "pdf", "sha-new", ""));
  struct Want {
    const char *id, *status, *decision, *last_error;
  } wants[] = {
      {"new", "failed", "deleted",
       "security scan canceled: skill deleted by user"},
      {"done", "done", "deleted", ""},
      {"ignored", "failed", "deleted", "manually enabled"},
      {"old", "pending", "", ""},
  };
  for (const auto& w : wants) {
    auto t = store().GetTaskByTaskID(ctx_, w.id);
    ASSERT_TRUE(t) << w.id;
    EXPECT_EQ(t->Status, w.status) << w.id;
    EXPECT_EQ(t->Decision, w.decision) << w.id;
    EXPECT_EQ(t->LastError, w.last_error) << w.id;
  }

  const int64_t ended_at = store().GetTaskByTaskID(ctx_, "new")->UpdatedAt;
  // Without a hash the call covers every content of pdf, but only "old" is still undecided, so
  // only that row takes the text "gone".
  ASSERT_TRUE(store().MarkTasksDeletedBySkillName(ctx_, "pdf", "", "gone"));
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "old")->LastError, "gone");
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "old")->Decision, "deleted");
  // An ended record is not written again.
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "new")->UpdatedAt, ended_at);
}

// Rows are ordered by updated_at in milliseconds: a row created right after
// another was written must still come out as the newer one.
TEST_F(SecTaskStoreTest, ARowWrittenLaterIsTheNewerOneWithinAMillisecond) {
  // Twenty rounds make it likely that several writes fall within one millisecond, where a plain
  // clock would give equal times.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "s" + std::to_string(i);
    SecTask first, second;
    first.TaskID = name + "-first";
    second.TaskID = name + "-second";
    first.SkillName = second.SkillName = name;
    ASSERT_TRUE(store().CreateTask(ctx_, &first));
    // The update renews the first row's time just before the second is created. On a tie the lower
    // id would win and return the first row, so the test passes only if the second time is truly
    // larger.
    ASSERT_TRUE(store().UpdateTaskByTaskID(
        ctx_, first.TaskID, {{"decision", std::string("deleted")}}));
    ASSERT_TRUE(store().CreateTask(ctx_, &second));
    EXPECT_EQ(store().GetLatestTaskBySkillName(ctx_, name)->TaskID,
              second.TaskID);
    EXPECT_EQ(store().ListTasksBySkillNames(ctx_, {name})->front().TaskID,
              second.TaskID);
  }
}

TEST_F(SecTaskStoreTest, CancelledContextAbortsTheOperation) {
  // Only the derived context is cancelled. The fixture's ctx_ stays usable and serves for the read
  // at the end.
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  SecTask t;
  t.TaskID = "c";
  t.SkillName = "pdf";
  auto st = store().CreateTask(ctx, &t);
  // The task has both required fields, so the failure cannot come from an argument check.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  // Reading with the live context shows that the cancelled insert left no row behind.
  EXPECT_FALSE(store().GetTaskByTaskID(ctx_, "c"));
}

}  // namespace
}  // namespace halvorn::mods::skill::types
