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
    auto conn = db_->Acquire(ctx_);
    ASSERT_TRUE(sql::Migrate(*conn, SecTaskTable()));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  // Inserts a row with fixed times so ordering is under the test's control.
  SecTask Add(std::string task_id, std::string skill, std::string status,
              int64_t updated_at, std::string sha = "") {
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

  SecTaskStore store() { return NewSecTaskStore(db_); }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::shared_ptr<sql::Database> db_;
};

TEST_F(SecTaskStoreTest, CreateFillsDefaultsAndRefusesDuplicates) {
  SecTask t;
  t.TaskID = "t1";
  t.SkillName = "pdf";
  t.MaxRetry = 0;
  ASSERT_TRUE(store().CreateTask(ctx_, &t));
  EXPECT_EQ(t.Status, "pending");
  EXPECT_EQ(t.MaxRetry, 3);
  EXPECT_EQ(t.ID, 1u);
  EXPECT_GT(t.CreatedAt, 1'600'000'000'000);
  EXPECT_EQ(t.CreatedAt, t.UpdatedAt);

  auto got = store().GetTaskByTaskID(ctx_, "t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->MaxRetry, 3);
  EXPECT_EQ(got->RetryCount, 0);

  SecTask again;
  again.TaskID = "t1";
  again.SkillName = "other";
  auto dup = store().CreateTask(ctx_, &again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(sql::kConstraint));
}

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
         t.TaskID = "x";
         return store().CreateTask(ctx_, &t);
       }(),
       "skill_name is required"},
      {store().UpdateTaskByTaskID(ctx_, "", {}), "task_id is required"},
      {store().IncrementRetry(ctx_, "", "e"), "task_id is required"},
      {store().MarkInProgressTasksDeletedBySkillName(ctx_, "", "", ""),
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
  EXPECT_EQ(none.GetLatestTasksBySkillNames(ctx_, {}).error().message(),
            "security task db not initialized");
  EXPECT_EQ(none.ResetStalledTasks(ctx_).error().message(),
            "security task db not initialized");
}

TEST_F(SecTaskStoreTest, SingleRowReadsReportNotFoundDistinctly) {
  auto got = store().GetTaskByTaskID(ctx_, "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "record not found");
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
  EXPECT_GT(got->UpdatedAt, 100);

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
  EXPECT_EQ(got->RetryCount, 2);
  EXPECT_EQ(got->LastError, "refused");
  EXPECT_GT(got->UpdatedAt, 100);

  ASSERT_TRUE(store().IncrementRetry(ctx_, "ghost", "x"));
  EXPECT_FALSE(store().GetTaskByTaskID(ctx_, "ghost"));
}

TEST_F(SecTaskStoreTest, LatestReadsOrderByUpdateThenLowestId) {
  Add("a1", "pdf", "passed", 100, "sha1");
  Add("a2", "pdf", "passed", 300, "sha1");
  Add("a3", "pdf", "passed", 300, "sha2");  // same time as a2: a2 wins
  Add("a4", "pdf", "passed", 200, "sha2");
  Add("b1", "docx", "pending", 50);

  EXPECT_EQ(store().GetLatestTaskBySkillName(ctx_, "pdf")->TaskID, "a2");
  EXPECT_EQ(store()
                .GetLatestTaskBySkillNameAndContentSHA(ctx_, "pdf", "sha2")
                ->TaskID,
            "a3");
  EXPECT_EQ(
      store().GetLatestTaskBySkillNameAndContentSHA(ctx_, "pdf", "")->TaskID,
      "a2");

  auto latest =
      store().GetLatestTasksBySkillNames(ctx_, {"pdf", "xlsx", "pdf"});
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ(latest->at("pdf").TaskID, "a2");

  auto list = store().ListTasksBySkillNames(ctx_, {"pdf", "docx"});
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.TaskID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "a3", "a4", "a1", "b1"}));

  EXPECT_TRUE(store().GetLatestTasksBySkillNames(ctx_, {})->empty());
  EXPECT_TRUE(store().ListTasksBySkillNames(ctx_, {})->empty());
}

TEST_F(SecTaskStoreTest, ManyNamesAreQueriedInChunks) {
  std::vector<std::string> names;
  for (int i = 0; i < 1200; ++i) names.push_back("skill" + std::to_string(i));
  Add("x", "skill1100", "passed", 10);
  Add("y", "skill3", "passed", 20);
  auto list = store().ListTasksBySkillNames(ctx_, names);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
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
  EXPECT_EQ(*n, 3);
  for (const char* id : {"p", "q", "r"}) {
    auto t = store().GetTaskByTaskID(ctx_, id);
    EXPECT_EQ(t->Status, "failed");
    EXPECT_EQ(t->LastError, "security scan interrupted: app was restarted");
  }
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "s")->Status, "passed");
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "s")->LastError, "");
  EXPECT_EQ(*store().ResetStalledTasks(ctx_), 0);
}

TEST_F(SecTaskStoreTest, MarkDeletedHonoursContentSha) {
  Add("old", "pdf", "pending", 1, "sha-old");
  Add("new", "pdf", "processing", 2, "sha-new");
  Add("done", "pdf", "passed", 3, "sha-new");
  ASSERT_TRUE(store().MarkInProgressTasksDeletedBySkillName(ctx_, "pdf",
                                                            "sha-new", ""));
  auto n = store().GetTaskByTaskID(ctx_, "new");
  EXPECT_EQ(n->Status, "failed");
  EXPECT_EQ(n->Decision, "deleted");
  EXPECT_EQ(n->LastError, "security scan canceled: skill deleted by user");
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "old")->Status, "pending");
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "done")->Status, "passed");

  ASSERT_TRUE(
      store().MarkInProgressTasksDeletedBySkillName(ctx_, "pdf", "", "gone"));
  EXPECT_EQ(store().GetTaskByTaskID(ctx_, "old")->LastError, "gone");
}

TEST_F(SecTaskStoreTest, CancelledContextAbortsTheOperation) {
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  SecTask t;
  t.TaskID = "c";
  t.SkillName = "pdf";
  auto st = store().CreateTask(ctx, &t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_FALSE(store().GetTaskByTaskID(ctx_, "c"));
}

}  // namespace
}  // namespace halvorn::mods::skill::types
