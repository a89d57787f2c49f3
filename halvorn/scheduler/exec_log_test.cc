/*
 * Runs ExecutionLogger against a real file in a temporary directory. The tests mix its own appends
 * with bytes written behind its back, then compare pages, full reads and the raw content with what
 * they expect. Queries placed between the changes matter, because they leave an index in memory
 * that the next step has to extend or discard.
 */
#include "halvorn/scheduler/exec_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/testing/result_matchers.h"

namespace halvorn::scheduler {
namespace {

namespace fs = std::filesystem;
using base::testing::HasError;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Times and duration are fixed, so a record built twice with the same arguments encodes to the
// same line and can serve as the expected content.
ExecutionLog Record(std::string run, std::string job, std::string session = "",
                    std::string status = "ok") {
  ExecutionLog r;
  r.run_id = std::move(run);
  r.job_id = std::move(job);
  r.job_name = "name of " + r.job_id;
  r.session_id = std::move(session);
  r.started_at = 1700000000000;
  r.finished_at = 1700000001500;
  r.status = std::move(status);
  r.duration_ms = 1500;
  return r;
}

std::vector<std::string> RunIDs(const ExecutionLogger::Page& page) {
  std::vector<std::string> out;
  for (const auto& r : page.records) out.push_back(r.run_id);
  return out;
}

// Gives each test its own directory and logger. The "scheduler" subdirectory is not created here,
// so the first Append has to make it.
class ExecLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "execlog-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "scheduler" / "executions.jsonl";
    log_ = std::make_unique<ExecutionLogger>(path_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Plays the part of another writer. The stream closes on return, so the bytes are in the file
  // before the next logger call. It creates no directory, so an Append must have come first.
  void AppendRaw(std::string_view bytes) {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << bytes;
  }
  std::string Content() { return base::ReadFile(path_).value(); }

  fs::path dir_;
  fs::path path_;
  std::unique_ptr<ExecutionLogger> log_;
};

TEST_F(ExecLogTest, RecordLineKeepsKeyOrderAndOmitsEmptyTexts) {
  ExecutionLog r = Record("r1", "j1", "s1", "error");
  r.error = "boom <x>";
  r.model = "p/m";
  EXPECT_EQ(EncodeExecutionLog(r),
            R"({"runId":"r1","jobId":"j1","jobName":"name of j1",)"
            R"("sessionId":"s1","startedAt":1700000000000,)"
            R"("finishedAt":1700000001500,"status":"error","durationMs":1500,)"
            R"("error":"boom \u003cx\u003e","model":"p/m"})");
  // With no session, error, output or model, those keys are absent rather than empty strings.
  EXPECT_EQ(EncodeExecutionLog(Record("r2", "j1")),
            R"({"runId":"r2","jobId":"j1","jobName":"name of j1",)"
            R"("startedAt":1700000000000,"finishedAt":1700000001500,)"
            R"("status":"ok","durationMs":1500})");
}

TEST_F(ExecLogTest, MissingFileIsAnEmptyHistory) {
  auto page = log_->QueryPage("", 10, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_THAT(page->records, IsEmpty());
  EXPECT_EQ(page->total, 0);
  auto latest = log_->LatestByJob();
  ASSERT_THAT(latest, IsOk());
  EXPECT_THAT(*latest, IsEmpty());
  int visited = 0;
  EXPECT_THAT(log_->WalkSessionIDs([&](const std::string&) { ++visited; }),
              IsOk());
  EXPECT_EQ(visited, 0);
  EXPECT_THAT(log_->DeleteByJob("a"), IsOk());
  // Neither the reads nor the deletion may create the file as a side effect.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ExecLogTest, AppendCreatesDirectoryAndFileWithTheirModes) {
  ASSERT_THAT(log_->Append(Record("r1", "a")), IsOk());
  struct stat st;
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // modes depend on it: with a mask of 077, 0755 becomes 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(Content(), EncodeExecutionLog(Record("r1", "a")) + "\n");
}

TEST_F(ExecLogTest, PagesNewestFirstWithFilterOffsetAndLimit) {
  for (auto [run, job] : std::vector<std::pair<const char*, const char*>>{
           {"a1", "A"}, {"b1", "B"}, {"a2", "A"}, {"b2", "B"}, {"a3", "A"}}) {
    ASSERT_THAT(log_->Append(Record(run, job)), IsOk());
  }
  struct Case {
    std::string job;
    int64_t limit, offset;
    int64_t total;
    std::vector<std::string> runs;
  };
  // The total counts all matches whatever the limit and offset. In the first case job A has three
  // records; offset 1 skips a3 and limit 2 takes a2 and a1. An offset equal to the total gives an
  // empty page, not an error.
  const std::vector<Case> cases = {
      {"A", 2, 1, 3, {"a2", "a1"}},
      {"", 0, 0, 5, {"a3", "b2", "a2", "b1", "a1"}},
      {"", -1, 3, 5, {"b1", "a1"}},
      {"B", 10, -4, 2, {"b2", "b1"}},
      {"A", 0, 3, 3, {}},
      {"A", 5, 9, 3, {}},
      {"C", 5, 0, 0, {}},
      {" A", 5, 0, 0, {}},  // the filter is exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job + " " + std::to_string(c.limit) + " " +
                 std::to_string(c.offset));
    auto page = log_->QueryPage(c.job, c.limit, c.offset);
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(RunIDs(*page), c.runs);
  }
  auto page = log_->QueryPage("A", 1, 0);
  ASSERT_THAT(page, IsOk());
  // Compares the whole record, so each field must survive encoding, the file and decoding.
  EXPECT_EQ(page->records.front(), Record("a3", "A"));
}

// Readers skip what is no record; the index follows lines written by
// another hand, a replaced file and a torn last line.
TEST_F(ExecLogTest, PagingFollowsTheFileWhateverChangedIt) {
  ASSERT_THAT(log_->Append(Record("a1", "A")), IsOk());
  // Four lines that are no record: plain text, a blank line, an array, and an object whose jobId
  // is a number.
  AppendRaw("garbage\n\n[1,2]\n{\"jobId\":7}\n");
  ASSERT_THAT(log_->Append(Record("a2", "A")), IsOk());
  auto page = log_->QueryPage("", 0, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(RunIDs(*page), (std::vector<std::string>{"a2", "a1"}));

  // Another writer appends, the last line without its line feed yet.
  AppendRaw(EncodeExecutionLog(Record("b1", "B")) + "\n" +
            EncodeExecutionLog(Record("a3", "A")));
  // The index from the previous query is extended from its old end, and a3 is listed although its
  // line is not terminated.
  page = log_->QueryPage("A", 0, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(RunIDs(*page), (std::vector<std::string>{"a3", "a2", "a1"}));

  // The torn line gets its line feed before the next record, so neither is
  // lost.
  ASSERT_THAT(log_->Append(Record("a4", "A")), IsOk());
  // Append has put a line feed before a4, so the a4 entry must start one byte after the old end of
  // the file. The total of 4 shows that a3 was not counted twice.
  page = log_->QueryPage("A", 2, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->total, 4);
  EXPECT_EQ(RunIDs(*page), (std::vector<std::string>{"a4", "a3"}));

  // Rewritten in place, same size.
  size_t at = Content().find("\"a1\"");
  // The search includes the quotes, so it finds the runId value, and the replacement has the same
  // four bytes.
  ASSERT_NE(at, std::string::npos);
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f << "\"z1\"";
  }
  // Offsets, lengths and job stay the same, so z1 is expected even if the modification time did
  // not visibly change: pages read their records from the file, not from memory.
  page = log_->QueryPage("A", 0, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(RunIDs(*page), (std::vector<std::string>{"a4", "a3", "a2", "z1"}));

  // Truncated by hand.
  ASSERT_THAT(base::WriteFileAtomic(
                  path_, EncodeExecutionLog(Record("c1", "C")) + "\n"),
              IsOk());
  // The file is now shorter than the indexed one, so the old entries must go and a full scan must
  // find c1 alone.
  page = log_->QueryPage("", 0, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(RunIDs(*page), (std::vector<std::string>{"c1"}));
  fs::remove(path_);
  page = log_->QueryPage("", 0, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->total, 0);
}

TEST_F(ExecLogTest, OverlongLineFailsReadersButNotDeletion) {
  ASSERT_THAT(log_->Append(Record("a1", "A", "s1")), IsOk());
  // The output text alone is as long as the cap, so the line with its other members exceeds it.
  std::string huge = "{\"jobId\":\"B\",\"output\":\"" +
                     std::string(ExecutionLogger::kMaxLine, 'x') + "\"}\n";
  AppendRaw(huge);
  ASSERT_THAT(log_->Append(Record("b1", "B")), IsOk());
  // The readable records around the long line do not help: one such line fails the index build and
  // the full read alike.
  EXPECT_THAT(log_->QueryPage("", 10, 0), HasError(HasSubstr("line longer")));
  EXPECT_THAT(log_->LatestByJob(), HasError(HasSubstr("line longer")));

  ASSERT_THAT(log_->DeleteByJob("A"), IsOk());
  EXPECT_EQ(Content(), huge + EncodeExecutionLog(Record("b1", "B")) + "\n");

  // A line of exactly the cap is still read.
  fs::remove(path_);
  ExecutionLog fits = Record("f1", "F");
  std::string line = EncodeExecutionLog(fits);
  // Pads the record to the cap exactly. The 12 bytes of `,"output":""` are subtracted too, because
  // that key appears only once the text is non-empty, and each 'y' encodes to one byte.
  fits.output = std::string(ExecutionLogger::kMaxLine - line.size() -
                                std::string(",\"output\":\"\"").size(),
                            'y');
  ASSERT_EQ(EncodeExecutionLog(fits).size(), ExecutionLogger::kMaxLine);
  ASSERT_THAT(log_->Append(fits), IsOk());
  // The line spans two reads of 1048576 bytes: that many are carried over, and the 1048575 before
  // the line feed bring it to 2097151, which equals the cap and passes.
  auto page = log_->QueryPage("", 0, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(RunIDs(*page), (std::vector<std::string>{"f1"}));
}

TEST_F(ExecLogTest, DeleteByJobKeepsEveryOtherLineByteForByte) {
  // A blank id is refused before the file is looked at; at this point none exists.
  EXPECT_THAT(log_->DeleteByJob("  "), HasError("jobID is required"));
  ASSERT_THAT(log_->Append(Record("a1", "A")), IsOk());
  AppendRaw("not json\n  \n");
  ASSERT_THAT(log_->Append(Record("b1", "B")), IsOk());
  // Spaces around the line and inside the id are trimmed for the comparison, so this line belongs
  // to job A as well.
  AppendRaw("  {\"runId\":\"a2\",\"jobId\":\" A \"}  \n");
  ASSERT_THAT(log_->Append(Record("a3", "A")), IsOk());
  AppendRaw(EncodeExecutionLog(Record("b2", "B")));  // no line feed

  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_THAT(log_->DeleteByJob("nobody"), IsOk());
  struct stat after;
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // Leaves an index with the old offsets in memory, which the deletion must discard for the last
  // query to be right.
  ASSERT_THAT(log_->QueryPage("A", 0, 0), IsOk());  // index in use
  ASSERT_THAT(log_->DeleteByJob(" A "), IsOk());
  // All three records of A are gone, the two lines that are no record remain, and b2 still has no
  // line feed.
  EXPECT_EQ(Content(), "not json\n  \n" +
                           EncodeExecutionLog(Record("b1", "B")) + "\n" +
                           EncodeExecutionLog(Record("b2", "B")));
  auto page = log_->QueryPage("", 0, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(RunIDs(*page), (std::vector<std::string>{"b2", "b1"}));
}

TEST_F(ExecLogTest, LatestByJobAndSessionWalk) {
  ASSERT_THAT(log_->Append(Record("a1", "A", "s1")), IsOk());
  ASSERT_THAT(log_->Append(Record("b1", " B ", " s9 ")), IsOk());
  ASSERT_THAT(log_->Append(Record("a2", "A", "s2", "timeout")), IsOk());
  // A blank session keeps this run from replacing a2 as the latest of A, though it still appears
  // in pages.
  ASSERT_THAT(log_->Append(Record("a3", "A", "  ")), IsOk());
  // A blank job id leaves this run out of LatestByJob, but its session is still walked.
  ASSERT_THAT(log_->Append(Record("x1", " ", "s5")), IsOk());

  auto latest = log_->LatestByJob();
  ASSERT_THAT(latest, IsOk());
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ(latest->at("A").run_id, "a2");
  EXPECT_EQ(latest->at("A").status, "timeout");
  EXPECT_EQ(latest->at("B").run_id, "b1");

  std::vector<std::string> sessions;
  ASSERT_THAT(log_->WalkSessionIDs(
                  [&](const std::string& id) { sessions.push_back(id); }),
              IsOk());
  // File order with trimmed ids; a3 contributes nothing because its session is blank.
  EXPECT_THAT(sessions, ElementsAre("s1", "s9", "s2", "s5"));

  // The full reads leave an index that pages and follows later lines.
  AppendRaw(EncodeExecutionLog(Record("a4", "A")) + "\n");
  // No page was asked for before, so the index used here comes from LatestByJob and is extended by
  // the raw a4 line.
  auto page = log_->QueryPage("A", 0, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(RunIDs(*page), (std::vector<std::string>{"a4", "a3", "a2", "a1"}));
}

}  // namespace
}  // namespace halvorn::scheduler
