/*
 * Drives the skill security scans end to end against a fake scan service, a fake agent and a real
 * task store in a temporary tree, then checks the four places where a scan leaves traces: the task
 * row, the skill's directory, the desktop notice and the hub message. The fixture points the
 * clients at the fakes, shortens the pipeline's waits and lets a test script what the service
 * answers for each remote task id. A typical test creates a skill, requests its scan, waits until
 * the scan's key can be claimed again and then reads the results. Other tests hold jobs in flight
 * on purpose, with unscripted polls or long waits, to examine the pool, its queue, stopping and
 * duplicates. The last test covers the pure helpers without the fixture.
 */
#include "halvorn/apis/service/skill/security.h"

#include <gmock/gmock.h>

#include <deque>
#include <thread>

#include "base/encoding.h"
#include "base/testing/result_matchers.h"
#include "halvorn/apis/service/skill/files.h"
#include "halvorn/apis/service/skill/skill.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/deskhub/deskhub.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/locks.h"
#include "halvorn/mods/skill/test_fixture.h"
#include "testing/main/eventually.h"
#include "testing/rererora/fake_server.h"
#include "testing/security/fake_scan_service.h"

namespace halvorn::apis::service::skill {
namespace {

namespace fs = std::filesystem;
namespace ms = mods::skill;
namespace tr = testing_support::rererora;
using base::testing::HasError;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using ::testing_support::Eventually;

// Stands in for the desktop notice client. Scans run on worker threads while the test body reads,
// so both sides take the lock and Sent returns a copy.
class RecordingSender : public notify::Sender {
 public:
  base::Status Send(const base::Context&, const notify::Request& r) override {
    std::lock_guard l(mu_);
    sent_.push_back(r);
    return base::Ok();
  }
  std::vector<notify::Request> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<notify::Request> sent_;
};

// A hub client that keeps what it is sent.
class HubClient : public mods::deskhub::Conn {
 public:
  void OnEnd(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    end_ = std::move(fn);
  }
  bool TrySend(base::SharedBytes m) override {
    std::lock_guard l(mu_);
    // Copies the bytes, so the stored message does not depend on the lifetime of the shared
    // buffer.
    messages_.emplace_back(m.view());
    return true;
  }
  // Ends the client: the hub lets go of it.
  void Close() override {
    // The callback is moved out under the lock and run after its release, so it may call back into
    // this client without deadlocking. The closed_ flag makes a second Close do nothing.
    std::function<void()> end;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      end = std::move(end_);
    }
    if (end) end();
  }
  // The properties of the "skill.security" messages.
  std::vector<nlohmann::json> Security() {
    // Parses on request and filters by type, so other messages sent through the hub do not disturb
    // the counts the tests check.
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& m : messages_) {
      auto j = nlohmann::json::parse(m);
      if (j["type"] == "skill.security") out.push_back(j["properties"]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::function<void()> end_;
  std::vector<std::string> messages_;
};

// Builds the service's reply to a poll: the state under "data", with the verdicts beside it.
// Without `results` the list is empty, as for a scan that has not ended.
tr::Reply ScanState(const std::string& status,
                    nlohmann::json results = nlohmann::json::array()) {
  return tr::Reply::Json(
      {{"code", "0"},
       {"message", "state of the scan"},
       {"data", {{"status", status}, {"results", results}}}});
}

// Owns the fakes and the temporary tree for one test. `mu_` guards `script_` and `polls_`, which
// the scan service's handler and the test body both use.
class SecurityScanTest : public ms::SkillTreeTest {
 protected:
  void SetUp() override {
    SkillTreeTest::SetUp();
    OpenStore();
    ws_ = (root_ / "ws").string();
    fs::create_directories(ws_);
    cfg::MutableAppCfg().RereroraWorkspaceDir = ws_;
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = (root_ / "log").string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);

    ::setenv("KESTOV_TREVIK_SECURITY_BASE_URL", scan_.URL().c_str(), 1);
    // Comes after the environment variable is set, so that a client made from here on finds the
    // fake service's address.
    clients::security::ResetSecurityClientForTest();
    // Scan states come from the script of each remote task id; an
    // unscripted poll sees "pending".
    scan_.On("GET", "/v1/skill/security/scan/{id}",
             [this](const tr::Request& r) {
               std::lock_guard l(mu_);
               auto& q = script_[r.Param("id")];
               // Counts the poll before looking at the script, so unscripted polls count too. Once
               // a script is used up the task falls back to "pending", which keeps its job in
               // flight until it is stopped or the 20 s poll timeout passes.
               ++polls_[r.Param("id")];
               if (q.empty()) return ScanState("pending");
               auto reply = q.front();
               q.pop_front();
               return reply;
             });
    agent_.Answer("POST", "/skill/refresh", tr::Reply::Json(true));
    clients::rererora::client::Config agent;
    agent.BaseURL = agent_.URL();
    ASSERT_TRUE(clients::rererora::Startup(ctx_, agent));

    // Short enough for quick tests, yet in the production order. With a base of 20 ms the three
    // back-offs double to 20, 40 and 80 ms, so a scan that fails for good spends about 140 ms
    // waiting. The two 20 s limits stay far above what a test needs, so they do not end a scan by
    // accident.
    SetSecurityScanTimingsForTest({.minAttempt = 30ms,
                                   .backoffBase = 20ms,
                                   .attemptTimeout = 20s,
                                   .pollTimeout = 20s,
                                   .pollShort = 10ms,
                                   .pollLong = 20ms,
                                   .enqueueWait = 100ms,
                                   .notifyTimeout = 2s});
    setSkillNotifySender(sender_);
    mods::deskhub::GlobalHub().Register(hub_);
  }
  void TearDown() override {
    // Must come first: it waits without limit for the workers to end, so no job still uses the hub
    // client, the agent client, the workspace setting or the store while the steps below take them
    // away.
    ResetSecurityScanStateForTest();
    hub_->Close();
    clients::rererora::ResetForTest();
    ::unsetenv("KESTOV_TREVIK_SECURITY_BASE_URL");
    clients::security::ResetSecurityClientForTest();
    cfg::MutableAppCfg().RereroraWorkspaceDir.clear();
    infra::dlog::ResetForTest();
    SkillTreeTest::TearDown();
  }

  // Appends to the replies still waiting for this id; they are served in order, one per poll.
  void Script(const std::string& remote_id, std::vector<tr::Reply> replies) {
    std::lock_guard l(mu_);
    for (auto& r : replies) script_[remote_id].push_back(std::move(r));
  }
  int Polls(const std::string& remote_id) {
    std::lock_guard l(mu_);
    return polls_[remote_id];
  }

  // A user skill of the data root; `enabled` picks its half of the tree.
  Item UserSkill(const std::string& name, bool enabled) {
    const std::string dir =
        ms::JoinPath(enabled ? ms::UserSkillDir() : ms::UserDisabledSkillDir(),
                     "user/" + name);
    Skill(dir, name, "does " + name);
    Item item;
    item.Name = name;
    item.Path = dir + "/SKILL.md";
    // Taken after the files are written, because the fingerprint covers the directory's content.
    // Tests that need a skill without a fingerprint clear the field afterwards.
    item.ContentSha256 = *clients::security::ContentSha256(dir);
    return item;
  }
  std::string EnabledDir(const std::string& name) {
    return ms::JoinPath(ms::UserSkillDir(), "user/" + name);
  }
  std::string DisabledDir(const std::string& name) {
    return ms::JoinPath(ms::UserDisabledSkillDir(), "user/" + name);
  }

  std::vector<mods::skill::types::SecTask> Rows(const std::string& name) {
    auto rows = mods::skill::types::NewSecTaskStore(infra::appdb::DB())
                    .ListTasksBySkillNames(ctx_, {name});
    // A failed query marks the test failed but still returns an empty list, so callers need no
    // check of their own.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<mods::skill::types::SecTask>{};
  }
  // The newest row of the skill ("" fields when it has none).
  mods::skill::types::SecTask Latest(const std::string& name) {
    auto rows = Rows(name);
    return rows.empty() ? mods::skill::types::SecTask{} : rows[0];
  }
  // Waits until no job of the item is queued or running.
  void WaitIdle(const Item& item) {
    // Probes by claiming the item's key and giving it back at once. The item must have the name
    // and fingerprint it was submitted with, apart from case and outer spaces, since they form the
    // key. An item that was not submitted counts as idle immediately, so call this after the
    // request has returned.
    auto mgr = getSecurityScanManager(ctx_);
    ASSERT_TRUE(Eventually([&] {
      if (!mgr->tryStart(scanDedupKey(item), "probe")) return false;
      mgr->finish(scanDedupKey(item), "probe");
      return true;
    }));
  }
  std::string AllLogs() {
    // The log is read from disk, so buffered records have to be written out first.
    infra::dlog::FlushAll();
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "log")) {
      if (e.is_regular_file()) all += Read(e.path().string());
    }
    return all;
  }
  bool WorkspaceHasZip() {
    for (const auto& e : fs::directory_iterator(ws_)) {
      // Matches the prefix of the temporary archive's name, so a leftover archive of whichever
      // skill is found.
      if (e.path().filename().string().starts_with(".skill_security_"))
        return true;
    }
    return false;
  }

  std::string ws_;
  testing_support::security::FakeScanService scan_;
  tr::FakeServer agent_;
  std::shared_ptr<RecordingSender> sender_ =
      std::make_shared<RecordingSender>();
  std::shared_ptr<HubClient> hub_ = std::make_shared<HubClient>();
  std::mutex mu_;
  std::map<std::string, std::deque<tr::Reply>> script_;
  std::map<std::string, int> polls_;
};

TEST_F(SecurityScanTest, SafeVerdictAfterUploadAndPollsEnablesTheSkill) {
  Item item = UserSkill("pdf", /*enabled=*/false);
  // The fingerprint comes back in upper case while the item holds it in lower case, so the match
  // has to ignore case.
  nlohmann::json verdict = {{"slug", "pdf"},
                            {"sha256", base::ToUpper(item.ContentSha256)},
                            {"jw_confidence", "Safe"},
                            {"jw_describe", "nothing risky"},
                            {"detail", {{"rules", 0}}}};
  // "pending" in either case and "processing" keep the job polling; "done" ends it. Four replies
  // therefore mean exactly four polls.
  Script("task-1", {ScanState("pending"), ScanState("PENDING"),
                    ScanState("processing"), ScanState("done", {verdict})});

  ASSERT_THAT(startSkillSecurityScans(ctx_, {item}, kSecurityCacheByHash),
              IsOk());
  WaitIdle(item);

  ASSERT_EQ(scan_.Uploads().size(), 1u);
  const auto up = scan_.Uploads()[0];
  EXPECT_EQ(up.fields.at("slug"), "pdf");
  EXPECT_THAT(up.file_name, StartsWith(".skill_security_pdf_"));
  EXPECT_THAT(up.file_content, HasSubstr("SKILL.md"));
  // Streamed from the zip on disk, with its length announced.
  EXPECT_EQ(up.content_length, std::to_string(up.body_size));
  EXPECT_EQ(Polls("task-1"), 4);
  EXPECT_FALSE(WorkspaceHasZip());

  auto rows = Rows("pdf");
  ASSERT_EQ(rows.size(), 1u);
  // The row keeps the locally built id; the service's own "task-1" is used for polling and does
  // not replace it.
  EXPECT_THAT(rows[0].TaskID, StartsWith("local-"));
  EXPECT_EQ(rows[0].Status, "done");
  EXPECT_EQ(rows[0].Confidence, "Safe");
  EXPECT_EQ(rows[0].Describe, "nothing risky");
  EXPECT_EQ(rows[0].ContentSHA256, item.ContentSha256);
  EXPECT_EQ(rows[0].RetryCount, 0);
  EXPECT_EQ(nlohmann::json::parse(rows[0].RawMessage)["detail"]["rules"], 0);
  // Index 1 is the place right after the opening brace. Had the object been parsed and written
  // again with sorted keys, "detail" would stand there.
  EXPECT_EQ(rows[0].RawMessage.find("\"slug\""), 1u);  // service key order

  // Safe in any letter case enables; the hub stays quiet for "Safe".
  EXPECT_TRUE(Exists(EnabledDir("pdf") + "/SKILL.md"));
  EXPECT_FALSE(Exists(DisabledDir("pdf")));
  EXPECT_TRUE(sender_->Sent().empty());
  EXPECT_TRUE(hub_->Security().empty());
  EXPECT_TRUE(
      Eventually([&] { return agent_.Count("POST", "/skill/refresh") == 1; }));
}

TEST_F(SecurityScanTest, RiskyStoredVerdictDisablesNotifiesWithoutUpload) {
  Item item = UserSkill("shell", /*enabled=*/true);
  // A result the service already holds for this fingerprint. The "by_hash" lookup finds it, so the
  // job goes straight to the verdict and the upload list stays empty.
  scan_.AddResult({{"slug", "shell"},
                   {"sha256", item.ContentSha256},
                   {"jw_confidence", "caution"},
                   {"jw_describe", "runs downloaded code"}});

  ASSERT_THAT(startSkillSecurityScans(ctx_, {item}, kSecurityCacheByHash),
              IsOk());
  WaitIdle(item);

  EXPECT_TRUE(scan_.Uploads().empty());
  auto rows = Rows("shell");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "done");
  EXPECT_EQ(rows[0].Confidence, "caution");
  // "caution" moves the skill from the enabled half of the tree to the disabled one; both sides
  // are checked, so a copy left behind would fail the test.
  EXPECT_TRUE(Exists(DisabledDir("shell") + "/SKILL.md"));
  EXPECT_FALSE(Exists(EnabledDir("shell")));

  auto sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "skill_security_risk");
  EXPECT_EQ(sent[0].Body,
            "技能 shell 未通过安全检测，已自动禁用：runs downloaded code");
  // The notice's id is derived from the row's id, so notices of different scans can be told apart.
  EXPECT_EQ(sent[0].TaskID, "skill-risk:" + rows[0].TaskID);
  EXPECT_EQ(sent[0].Navigation.Target, "skill_security");
  EXPECT_EQ(sent[0].Navigation.SkillName, "shell");

  // Awaited rather than read at once, so the test does not rely on the message having reached the
  // hub client by the time the key is free.
  ASSERT_TRUE(Eventually([&] { return hub_->Security().size() == 1; }));
  auto msg = hub_->Security()[0];
  EXPECT_EQ(msg["status"], "done");
  EXPECT_EQ(msg["message"], "技能 shell 未通过安全检测，已自动禁用");
  EXPECT_EQ(msg["confidence"], "caution");
}

TEST_F(SecurityScanTest, FailedLookupsAndUnusableUploadsRetryThenFail) {
  // "by_hash" without a fingerprint cannot look up anything: it uploads.
  Item item = UserSkill("calc", /*enabled=*/true);
  item.ContentSha256.clear();
  // The reply's code says "success" but the task id is empty. Without an id there is nothing to
  // poll, so the attempt counts as failed.
  scan_.Answer("POST", "/v1/skill/security/upload",
               tr::Reply::Json({{"code", "success"},
                                {"message", "queued"},
                                {"data", {{"task_id", ""}}}}));

  ASSERT_THAT(startSkillSecurityScans(ctx_, {item}, kSecurityCacheByHash),
              IsOk());
  WaitIdle(item);

  // Four uploads are the first attempt plus three retries, which is why the row's RetryCount is 3
  // and not 4.
  EXPECT_EQ(scan_.Count("POST", "/v1/skill/security/upload"), 4u);
  auto rows = Rows("calc");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "failed");
  EXPECT_EQ(rows[0].RetryCount, 3);
  EXPECT_EQ(rows[0].LastError,
            "security scan failed after 3 retries: submit skill security task "
            "failed: code: success message: queued");
  // A final failure is announced to the interface, unlike a "safe" verdict, about which the hub
  // stays silent.
  ASSERT_TRUE(Eventually([&] { return hub_->Security().size() == 1; }));
  EXPECT_EQ(hub_->Security()[0]["status"], "failed");
  EXPECT_EQ(hub_->Security()[0]["name"], "calc");
  // The skill stays where it was.
  EXPECT_TRUE(Exists(EnabledDir("calc") + "/SKILL.md"));
  EXPECT_EQ(agent_.Count("POST", "/skill/refresh"), 0u);
}

// A task id holding control characters names no task: it is never polled
// (cut at the NUL it would poll another) and fails like a failed task; the
// logs keep one line per record.
TEST_F(SecurityScanTest, TaskIdWithControlCharactersFailsUnpolled) {
  Item item = UserSkill("odd", /*enabled=*/false);
  item.ContentSha256.clear();
  // The explicit length of 13 keeps the NUL: "rt" is 2 characters, the NUL 1 and "other-task" 10.
  // Without it the string would end after "rt". The tail imitates the start of a log record on a
  // line of its own.
  const std::string id =
      std::string("rt\0other-task", 13) + "\r\n2024-01-01T00:00:00.000\tERROR";
  // Makes a wrong poll visible: an id cut at the NUL would ask for "rt", receive a "safe" verdict
  // and move the skill to the enabled half, which the checks below would catch.
  Script("rt",
         {ScanState("done", {{{"slug", "odd"}, {"jw_confidence", "safe"}}})});
  scan_.Answer("POST", "/v1/skill/security/upload",
               tr::Reply::Json({{"code", "success"},
                                {"message", "queued"},
                                {"data", {{"task_id", id}}}}));

  ASSERT_THAT(startSkillSecurityScans(ctx_, {item}, kSecurityCacheByHash),
              IsOk());
  WaitIdle(item);

  EXPECT_EQ(scan_.Count("POST", "/v1/skill/security/upload"), 4u);
  EXPECT_EQ(scan_.Count("GET", "/v1/skill/security/scan/{id}"), 0u);
  auto rows = Rows("odd");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "failed");
  // The error quotes the id with its control characters escaped, so NUL, CR, LF and tab appear as
  // visible text.
  EXPECT_THAT(
      rows[0].LastError,
      HasSubstr("security task failed: invalid task id "
                "\"rt\\x00other-task\\r\\n2024-01-01T00:00:00.000\\tERROR\""));
  EXPECT_TRUE(Exists(DisabledDir("odd") + "/SKILL.md"));
  const std::string logs = AllLogs();
  EXPECT_EQ(logs.find('\0'), std::string::npos);
  EXPECT_EQ(logs.find("\n2024-01-01"), std::string::npos);
}

TEST_F(SecurityScanTest, ThreePollErrorsInARowFailTheAttemptTwoDoNot) {
  Item item = UserSkill("net", /*enabled=*/false);
  // Carries a fingerprint but no slug, so the fingerprint is all it can be matched by.
  const nlohmann::json verdict = {{"sha256", item.ContentSha256},
                                  {"jw_confidence", "safe"}};
  const auto err = tr::Reply::Raw(500, "busy");
  // Three failed polls in a row use up the attempt. The retry uploads again and so gets a new
  // remote id, "task-2".
  Script("task-1", {err, err, err});
  // Any valid state sets the error count back to zero: two errors, "processing", two more errors,
  // then "done". That is four errors in six polls, yet never three in a row, so the attempt
  // succeeds.
  Script("task-2", {err, err, ScanState("processing"), err, err,
                    ScanState("done", {verdict})});

  ASSERT_THAT(startSkillSecurityScans(ctx_, {item}, kSecurityCacheBySlug),
              IsOk());
  WaitIdle(item);

  EXPECT_EQ(scan_.Uploads().size(), 2u);
  EXPECT_EQ(Polls("task-1"), 3);
  EXPECT_EQ(Polls("task-2"), 6);
  // A retry works on the same row: one row with RetryCount 1, and the first attempt's error is
  // gone after the success.
  auto rows = Rows("net");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "done");
  EXPECT_EQ(rows[0].RetryCount, 1);
  EXPECT_EQ(rows[0].LastError, "");
  EXPECT_TRUE(Exists(EnabledDir("net")));
  EXPECT_THAT(AllLogs(),
              HasSubstr("poll security task error (3/3), taskID: task-1"));
}

TEST_F(SecurityScanTest, DeletingTheSkillStopsItsJobAtTheNextPoll) {
  Item item = UserSkill("gone", /*enabled=*/true);
  // An unknown cache mode reuses nothing, so the job uploads. Nothing is scripted for "task-1", so
  // it stays "pending" and the job is still running when the skill is cancelled.
  ASSERT_THAT(startSkillSecurityScans(ctx_, {item}, "none-such-mode"), IsOk());
  ASSERT_TRUE(Eventually([&] { return Polls("task-1") >= 1; }));

  ASSERT_THAT(CancelInProgressSecurityTasksForSkill(ctx_, "gone", ""), IsOk());
  WaitIdle(item);

  auto rows = Rows("gone");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "failed");
  EXPECT_EQ(rows[0].Decision, "deleted");
  EXPECT_EQ(rows[0].LastError, "security scan canceled: skill deleted by user");
  // The stopped job ends silently: no interface message, no notice and no refresh of the agent.
  EXPECT_TRUE(hub_->Security().empty());
  EXPECT_TRUE(sender_->Sent().empty());
  EXPECT_EQ(agent_.Count("POST", "/skill/refresh"), 0u);
}

// A skill deleted while its scan still runs (the job asleep between two
// polls), then uploaded again with the same content: the new copy gets a
// scan and a record of its own, never the deleted copy's decision; the
// deleted copy's record is ended, whatever it held.
TEST_F(SecurityScanTest, AnUploadAfterADeleteGetsItsOwnScan) {
  auto t = GetSecurityScanTimings();
  t.pollShort = 1h;  // each job stays in flight after its first poll
  SetSecurityScanTimingsForTest(t);
  // Each pass leaves two jobs in flight, the deleted copy's and the new copy's, so two passes
  // occupy all four workers. A third pass would find no free worker and its upload would not come.
  for (bool risk_ignored : {false, true}) {
    SCOPED_TRACE(risk_ignored ? "risk ignored, then deleted" : "deleted");
    const std::string name = risk_ignored ? "ignored" : "plain";
    Item item = UserSkill(name, /*enabled=*/false);
    // The service's list grows across both passes, so uploads are counted from here: the first
    // pass goes from 0 to 2, the second from 2 to 4.
    const size_t uploads = scan_.Uploads().size();
    ASSERT_THAT(startSkillSecurityScans(ctx_, {item}, kSecurityCacheBySlug),
                IsOk());
    ASSERT_TRUE(Eventually([&] { return scan_.Uploads().size() > uploads; }));
    const std::string first_task = Latest(name).TaskID;
    if (risk_ignored) {
      // Enabling by force while the scan is unfinished records "ignore_risk" on the row. The
      // delete that follows has to replace that decision with "deleted".
      ASSERT_THAT(ms::EnableSkill(ctx_, name, /*force=*/true), IsOk());
      ASSERT_EQ(Latest(name).Decision, "ignore_risk");
    }
    ASSERT_THAT(DeleteSkill(ctx_, name), base::testing::IsOkAndHolds(true));

    Item again = UserSkill(name, /*enabled=*/false);
    // Same name and same content give the same key as the job still asleep. The new scan is
    // accepted because the old row's decision shows its job as stopped, which lets the new job
    // take the key over.
    ASSERT_EQ(again.ContentSha256, item.ContentSha256);
    ASSERT_THAT(startSkillSecurityScans(ctx_, {again}, kSecurityCacheBySlug),
                IsOk());
    ASSERT_TRUE(
        Eventually([&] { return scan_.Uploads().size() == uploads + 2; }));

    auto rows = Rows(name);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].TaskID, first_task);
    EXPECT_EQ(rows[0].Decision, "");
    EXPECT_EQ(rows[1].TaskID, first_task);
    EXPECT_EQ(rows[1].Decision, "deleted");
    auto listed = ms::ListSkills(ctx_, name);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_TRUE((*listed)[0].Security);
    EXPECT_EQ((*listed)[0].Security->TaskID, rows[0].TaskID);
    // Refused because of the new row, which has no decision and is unfinished. Had the old row's
    // decision been carried over, this would not report a running scan.
    EXPECT_THAT(ms::EnableSkill(ctx_, name, /*force=*/false),
                HasError(HasSubstr("is still running")));
  }
}

TEST_F(SecurityScanTest, AtMostFourScansRunAndTheRestWaitInTheQueue) {
  std::vector<Item> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back(UserSkill("s" + std::to_string(i), /*enabled=*/true));
  }
  ASSERT_THAT(startSkillSecurityScans(ctx_, items, kSecurityCacheBySlug),
              IsOk());
  // The rows exist as soon as the request returns, also for the two skills still waiting in the
  // queue.
  for (const auto& it : items) EXPECT_EQ(Rows(it.Name).size(), 1u);

  // Every upload polls "pending" until told otherwise: four run, two wait.
  ASSERT_TRUE(Eventually([&] { return scan_.Uploads().size() == 4; }));
  // Gives a fifth scan time to show itself; the wait above would also succeed if more were about
  // to start.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scan_.Uploads().size(), 4u);

  // A running skill again, even written otherwise: no second row.
  Item again = items[0];
  // The key is trimmed and lower-cased, so " S0 " with an upper-case fingerprint gives the key of
  // "s0". The duplicate is found before a row is created under either spelling.
  again.Name = " S0 ";
  again.ContentSha256 = base::ToUpper(items[0].ContentSha256);
  EXPECT_EQ(getSecurityScanManager(ctx_)->submit(
                ctx_, {buildLocalTaskID("s0"), again,
                       SecTaskStore(infra::appdb::DB()), kSecurityCacheBySlug}),
            kSubmitDuplicate);
  EXPECT_EQ(Rows("s0").size(), 1u);
  EXPECT_EQ(Rows(" S0 ").size(), 0u);

  // One verdict frees one worker for the fifth.
  const std::string first = scan_.Uploads()[0].fields.at("slug");
  // Which skill was uploaded first depends on how the workers race, so the verdict's slug is taken
  // from the upload itself.
  Script("task-1",
         {ScanState("done", {{{"slug", first}, {"jw_confidence", "safe"}}})});
  ASSERT_TRUE(Eventually([&] { return scan_.Uploads().size() == 5; }));
  for (const auto& it : items) {
    if (it.Name == first) WaitIdle(it);
  }
  // Once its scan ended, the same skill is accepted again.
  EXPECT_THAT(RetrySkillSecurityCheck(ctx_, first),
              HasError("latest security task is not failed, current status: "
                       "done"));
  Item same = *std::find_if(items.begin(), items.end(),
                            [&](const Item& i) { return i.Name == first; });
  // "enqueued" means accepted, not started: the other workers are still busy, so this job takes
  // its turn in the queue.
  EXPECT_EQ(getSecurityScanManager(ctx_)->submit(
                ctx_, {buildLocalTaskID(first), same,
                       SecTaskStore(infra::appdb::DB()), kSecurityCacheBySlug}),
            kSubmitEnqueued);
}

TEST_F(SecurityScanTest, AFullQueueRejectsAfterTheWaitAndRecordsWhy) {
  // Skills without files fail their first attempt at once and then sit in
  // a long back-off: four workers busy, the queue fills.
  auto t = GetSecurityScanTimings();
  t.backoffBase = 60s;
  SetSecurityScanTimingsForTest(t);
  auto mgr = getSecurityScanManager(ctx_);
  // Each number gives a different name and thus a different key, so no job is turned away as a
  // duplicate.
  auto job = [&](int i) {
    Item item;
    item.Name = "missing" + std::to_string(i);
    item.Path = (root_ / "nowhere" / item.Name / "SKILL.md").string();
    return securityScanJob{buildLocalTaskID(item.Name), item,
                           SecTaskStore(infra::appdb::DB()),
                           kSecurityCacheByHash};
  };
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(mgr->submit(ctx_, job(i)), kSubmitEnqueued);
  // Waiting for four "retrying" rows proves that the workers have taken these jobs out of the
  // queue. Otherwise some could still occupy queue places and the count below would not be exact.
  ASSERT_TRUE(Eventually([&] {
    int retrying = 0;
    for (int i = 0; i < 4; ++i) {
      retrying += Latest("missing" + std::to_string(i)).Status == "retrying";
    }
    return retrying == 4;
  }));
  // Jobs 4 to 131 fill the 128 places exactly, so job 132 is the first without room and gives up
  // after the 100 ms wait.
  for (int i = 4; i < 4 + 128; ++i) {
    ASSERT_EQ(mgr->submit(ctx_, job(i)), kSubmitEnqueued) << i;
  }
  EXPECT_EQ(mgr->submit(ctx_, job(132)), kSubmitRejected);
  // The pending row is created before the wait for room, so even a rejected job leaves a record
  // with its reason.
  auto rows = Rows("missing132");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "failed");
  EXPECT_EQ(rows[0].LastError, "skill security scan enqueue timeout");

  // A requester that gives up while waiting, and a stopped manager, are
  // recorded too.
  t.enqueueWait = 20s;
  // With 20 s to wait for room, the cancellation after 50 ms is what ends the submission, not the
  // timeout.
  SetSecurityScanTimingsForTest(t);
  auto [gone, cancel] = base::Context::WithCancel(ctx_);
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_EQ(mgr->submit(gone, job(133)), kSubmitRejected);
  EXPECT_EQ(Latest("missing133").LastError,
            "skill security scan enqueue canceled: request context canceled");
  // Succeeds within 30 s although the workers are in a 60 s back-off, so stopping has to interrupt
  // that wait.
  EXPECT_TRUE(StopSecurityScanManager(30s));
  EXPECT_EQ(mgr->submit(ctx_, job(134)), kSubmitRejected);
  EXPECT_EQ(Latest("missing134").LastError,
            "skill security scan enqueue canceled: manager stopped");
  // The back-off ended with the manager: the rows stay for the next start.
  EXPECT_EQ(Latest("missing0").Status, "retrying");
}

TEST_F(SecurityScanTest, StartUpResetsStalledRowsAndReplacesTheManager) {
  // The last argument orders the rows by age; here it is the same for all four, as just the status
  // decides which are reset.
  AddTask("t-pending", "a", "", "pending", "", 1);
  AddTask("t-processing", "b", "", "processing", "", 1);
  AddTask("t-retrying", "c", "", "retrying", "", 1);
  AddTask("t-done", "d", "", "done", "safe", 1);
  resetStalledSecurityTasks(ctx_);
  for (const char* id : {"t-pending", "t-processing", "t-retrying"}) {
    EXPECT_EQ(Task(id).Status, "failed") << id;
    EXPECT_EQ(Task(id).LastError,
              "security scan interrupted: app was restarted");
  }
  EXPECT_EQ(Task("t-done").Status, "done");
  EXPECT_THAT(AllLogs(),
              HasSubstr("reset 3 stalled security tasks to failed on startup"));

  // A manager made by an early request is replaced by the start-up's one.
  auto early = getSecurityScanManager(ctx_);
  auto [app_ctx, app_cancel] = base::Context::WithCancel(ctx_);
  InitSecurityScanManager(app_ctx);
  auto installed = getSecurityScanManager(ctx_);
  // Holding `early` keeps the replaced manager in memory, so the new one cannot have been given
  // the same address.
  EXPECT_NE(early, installed);
  Item item;
  item.Name = "late";
  // The replaced manager was stopped, so it takes no more jobs even from a caller that still holds
  // it.
  EXPECT_EQ(early->submit(ctx_, {buildLocalTaskID("late"), item,
                                 SecTaskStore(infra::appdb::DB()), ""}),
            kSubmitRejected);
  // The process context ends the workers too.
  app_cancel();
  // The requester's context is still live here; the rejection comes from the manager's own context
  // having ended.
  EXPECT_EQ(installed->submit(ctx_, {buildLocalTaskID("later"), item,
                                     SecTaskStore(infra::appdb::DB()), ""}),
            kSubmitRejected);
  EXPECT_TRUE(StopSecurityScanManager(30s));
}

TEST_F(SecurityScanTest, StopWithoutManagerAndScansWithoutStore) {
  EXPECT_TRUE(StopSecurityScanManager(30s));
  infra::appdb::ResetForTest();
  resetStalledSecurityTasks(ctx_);  // nothing to do, nothing fails
  Item item = UserSkill("x", true);
  // An empty list needs no store and succeeds without one; the same call with an item fails.
  EXPECT_THAT(startSkillSecurityScans(ctx_, {}, kSecurityCacheByHash), IsOk());
  EXPECT_THAT(
      startSkillSecurityScans(ctx_, {item}, kSecurityCacheByHash),
      HasError("security check unavailable: desktop db not initialized"));
  EXPECT_THAT(RetrySkillSecurityCheck(ctx_, "x"),
              HasError("direduz db not initialized"));
  // Without a store there are no rows to cancel, so this succeeds. The name is checked first all
  // the same, as the blank one shows.
  EXPECT_THAT(CancelInProgressSecurityTasksForSkill(ctx_, "x", ""), IsOk());
  EXPECT_THAT(CancelInProgressSecurityTasksForSkill(ctx_, " ", ""),
              HasError("skill name is required"));
}

TEST_F(SecurityScanTest, RetryRules) {
  EXPECT_THAT(RetrySkillSecurityCheck(ctx_, "  "),
              HasError("skill name is required"));
  EXPECT_THAT(RetrySkillSecurityCheck(ctx_, "nope"),
              HasError("skill not found: nope"));
  UserSkill("r", /*enabled=*/true);
  UserSkill("q", /*enabled=*/true);
  // No row at all: a scan starts.
  EXPECT_THAT(RetrySkillSecurityCheck(ctx_, "q"), IsOk());
  EXPECT_EQ(Rows("q").size(), 1u);

  // The rule looks at the newest row alone. "t-old" failed at 5 but "t-new" is done at 10, so the
  // retry is refused until "t-newest" fails at 20.
  AddTask("t-old", "r", "", "failed", "", 5);
  AddTask("t-new", "r", "", "done", "caution", 10);
  EXPECT_THAT(RetrySkillSecurityCheck(ctx_, "r"),
              HasError("latest security task is not failed, current status: "
                       "done"));
  AddTask("t-newest", "r", "", "failed", "", 20);
  EXPECT_THAT(RetrySkillSecurityCheck(ctx_, "r"), IsOk());
  // Three rows added by hand plus the one created by the retry.
  EXPECT_EQ(Rows("r").size(), 4u);
  // The new scan's row is now the latest, and it has not failed.
  EXPECT_THAT(RetrySkillSecurityCheck(ctx_, "r"),
              HasError(StartsWith("latest security task is not failed")));
}

TEST_F(SecurityScanTest, ConversationCheckRescansEditedUserSkillsOnly) {
  Item item = UserSkill("memo", /*enabled=*/true);
  const std::string dir = EnabledDir("memo");
  // Records the current fingerprint as the last scanned one, so the skill counts as unchanged. The
  // file is added after the fingerprint was taken, so the test relies on _meta.json not being part
  // of it.
  Write(dir + "/_meta.json",
        R"({"version":"1.0","contentSha256":")" + item.ContentSha256 + R"("})");
  // An official skill of the same name is never re-scanned this way.
  Skill(ms::JoinPath(ms::UserSkillDir(), "official/memo"), "memo");

  EXPECT_THAT(CheckConversationSkillSecurity(ctx_, "memo"), IsOk());
  EXPECT_TRUE(Rows("memo").empty());
  EXPECT_THAT(CheckConversationSkillSecurity(ctx_, "unknown"), IsOk());
  // A SKILL.md elsewhere in the data root is no installed skill.
  Skill(d_ + "/project/notes", "notes");
  EXPECT_THAT(CheckConversationSkillSecurity(ctx_, "notes"), IsOk());
  EXPECT_TRUE(Rows("notes").empty());

  Write(dir + "/notes.txt", "edited");
  EXPECT_THAT(CheckConversationSkillSecurity(ctx_, " memo "), IsOk());
  // Computed after the check has updated _meta.json and still equal to the value stored there.
  const std::string sha = *clients::security::ContentSha256(dir);
  auto meta = nlohmann::json::parse(Read(dir + "/_meta.json"));
  // The stored fingerprint moves on to the new content, so the next check of "memo" finds nothing
  // to do; other fields such as the version survive the update.
  EXPECT_EQ(meta["contentSha256"], sha);
  EXPECT_EQ(meta["version"], "1.0");
  auto rows = Rows("memo");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ContentSHA256, sha);

  // Only the failing name makes the batch's error.
  EXPECT_THAT(BatchCheckConversationSkillSecurity(ctx_, {"memo", ""}),
              HasError("skill  security check failed, err: skill name is "
                       "required. "));
  EXPECT_THAT(BatchCheckConversationSkillSecurity(ctx_, {"memo", "unknown"}),
              IsOk());
}

TEST(SecurityScanHelpersTest, TaskIDsKeysAndResultChoice) {
  const std::string a = buildLocalTaskID("pdf");
  const std::string b = buildLocalTaskID("pdf");
  EXPECT_NE(a, b);
  EXPECT_THAT(a, StartsWith("local-"));
  // FNV-1a 32 of "pdf".
  char hex[9];
  // Padded to eight digits, so the suffix has a fixed length: the last nine characters are the
  // dash and the hash. It is equal for both ids; the time part sets them apart.
  std::snprintf(hex, sizeof hex, "%08x", base::Fnv1a32("pdf"));
  EXPECT_EQ(a.substr(a.size() - 9), std::string("-") + hex);

  Item x;
  x.Name = " My-Skill ";
  x.ContentSha256 = "ABC";
  EXPECT_EQ(scanDedupKey(x), "my-skill|abc");
  x.ContentSha256 = "";
  // The bar stays when there is no fingerprint, so such a skill has a key of its own, different
  // from that of the same name with one.
  EXPECT_EQ(scanDedupKey(x), "my-skill|");

  std::vector<clients::security::SecurityResult> results(3);
  results[0].Slug = "other", results[0].Sha256 = "AA";
  results[1].Slug = "PDF", results[1].Sha256 = "bb";
  results[2].Slug = "x", results[2].Sha256 = "cc";
  // The fingerprint wins over the name: "cc" picks the third result although the second one
  // matches "pdf". An unmatched "dd" falls back to the name, ignoring case.
  EXPECT_EQ(pickSecurityResult(results, "pdf", "cc")->Slug, "x");
  EXPECT_EQ(pickSecurityResult(results, "pdf", "dd")->Slug, "PDF");
  EXPECT_EQ(pickSecurityResult(results, "pdf", "")->Slug, "PDF");
  EXPECT_EQ(pickSecurityResult(results, "", "aa")->Slug, "other");
  // Empty arguments are skipped rather than compared, so with neither given there is no result.
  EXPECT_FALSE(pickSecurityResult(results, "", ""));
  EXPECT_FALSE(pickSecurityResult(results, "none", "ee"));
}

}  // namespace
}  // namespace halvorn::apis::service::skill
