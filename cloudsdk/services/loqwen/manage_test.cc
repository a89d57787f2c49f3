/*
 * Runs the log-service client against a fake service in the same process and checks both
 * directions of the traffic. The fixture gives each test its own service and a client holding the
 * same key pair, so the service can verify signatures. A test makes a call, then reads the newest
 * recorded request to check its method, path, query or body. To check decoding, it first registers
 * a canned answer for a method and path and then inspects what the client returns.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cloudsdk/services/loqwen/loqwen.h"
#include "testing/logservice/fake_log_service.h"

namespace cloudsdk::services::loqwen {
namespace {

using testing_support::logservice::FakeLogService;
using testing_support::logservice::Received;

// The fake service and the client are built from this same pair. If they differed, the signature
// check in the operation table would fail.
constexpr char kManageAk[] = "AKIDMANAGEMANAGEMANAGE01";
constexpr char kManageSk[] = "managesecretmanagesecret";

// State shared by the tests below. googletest builds a new fixture for each test, so recorded
// requests and canned answers do not carry over from one test to another.
class LoqwenManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is already constructed as a member at this point, so its endpoint is known. A
    // client that cannot be created stops the test here through value().
    cli_ = NewClient(kManageAk, kManageSk, svc_.Endpoint()).value();
  }
  // Returns the newest request by value, so a later call does not change a copy already taken.
  Received Last() {
    auto all = svc_.Requests();
    EXPECT_FALSE(all.empty());
    // EXPECT_FALSE records the failure but does not stop the function, and calling back() on an
    // empty vector is undefined. The blank record lets the caller's own checks fail normally
    // instead.
    return all.empty() ? Received{} : all.back();
  }
  // Declared before the client so that it is destroyed after it, since members are destroyed in
  // reverse order.
  FakeLogService svc_{kManageAk, kManageSk};
  std::shared_ptr<Client> cli_;
};

// Every operation: its method, path and whether a body goes out; each
// request is signed.
TEST_F(LoqwenManageTest, EveryOperationSendsItsRow) {
  // One line of the table: the call to make and what the service should then have received. The
  // body flag records only whether any bytes were sent; their content is checked in a later test.
  struct Row {
    std::function<bool(Client&)> call;
    std::string method, path;
    bool body;
  };
  // The operations return different result types, some with a value and some with only a status.
  // This reduces them to one bool so that they fit a single function type.
  auto ok = [](const auto& r) { return r.has_value(); };
  const Row rows[] = {
      {[&](Client& c) {
         // Requests are filled by position, and fields that are not listed keep their defaults.
         // The values are short because only the ones that end up in a path matter to this table.
         return ok(c.CreateProject({"p", "d"}));
       },
       "POST", "/v1/project", true},
      {[&](Client& c) {
         return ok(c.UpdateProject({"u", "d", true}));
       },
       "PUT", "/v1/project", true},
      {[&](Client& c) { return ok(c.DescribeProject({"u1"})); }, "GET",
       "/v1/project/u1", false},
      {[&](Client& c) { return ok(c.DeleteProject({"u1"})); }, "DELETE",
       "/v1/project/u1", false},
      {[&](Client& c) { return ok(c.ListProject({})); }, "POST",
       "/v1/project/list", true},
      {[&](Client& c) {
         return ok(c.CreateLogStoreV2({"p", "s"}));
       },
       "POST", "/v1/logstore", true},
      {[&](Client& c) {
         // The store name "s" is in the expected path but the project "p" is not, because the
         // project travels in the query and path is compared without it.
         return ok(c.UpdateLogStoreV2({"p", "s"}));
       },
       "PUT", "/v1/logstore/s", true},
      {[&](Client& c) {
         return ok(c.DescribeLogStoreV2({"p", "s"}));
       },
       "GET", "/v1/logstore/s", false},
      {[&](Client& c) {
         return ok(c.DeleteLogStoreV2({"p", "s"}));
       },
       "DELETE", "/v1/logstore/s", false},
      {[&](Client& c) { return ok(c.ListLogStore(nullptr)); }, "GET",
       "/v1/logstore", false},
      {[&](Client& c) { return ok(c.ListLogStoreV2({})); }, "POST",
       "/v2/logstore/list", true},
      {[&](Client& c) { return ok(c.GetLogStoreByProjects({})); }, "POST",
       "/v1/logstore/batch", true},
      {[&](Client& c) { return ok(c.BindResource({})); }, "POST",
       "/v1/logstore/bind", true},
      {[&](Client& c) { return ok(c.UnBindResource({})); }, "POST",
       "/v1/logstore/unbind", true},
      {[&](Client& c) {
         return ok(c.ListLogStreamV2({"p", "s"}));
       },
       "GET", "/v1/logstore/s/logstream", false},
      {[&](Client& c) {
         return ok(c.PullLogRecordV2({"p", "s"}));
       },
       "GET", "/v1/logstore/s/logrecord", false},
      {[&](Client& c) {
         // Pulling and querying share one method and path, so this row looks the same as the one
         // before it. They differ in their query parameters.
         return ok(c.QueryLogRecordV2({"p", "s"}));
       },
       "GET", "/v1/logstore/s/logrecord", false},
      {[&](Client& c) {
         return ok(c.CreateIndexV2({"p", "s"}));
       },
       "POST", "/v1/logstore/s/index", true},
      {[&](Client& c) {
         return ok(c.UpdateIndexV2({"p", "s"}));
       },
       "PUT", "/v1/logstore/s/index", true},
      {[&](Client& c) {
         return ok(c.DeleteIndexV2({"p", "s"}));
       },
       "DELETE", "/v1/logstore/s/index", false},
      {[&](Client& c) {
         return ok(c.DescribeIndexV2({"p", "s"}));
       },
       "GET", "/v1/logstore/s/index", false},
      {[&](Client& c) { return ok(c.CreateFastQueryV2({"f"})); }, "POST",
       "/v1/fastquery", true},
      {[&](Client& c) { return ok(c.UpdateFastQueryV2({"f"})); }, "PUT",
       "/v1/fastquery/f", true},
      {[&](Client& c) { return ok(c.DescribeFastQueryV2({"f"})); }, "GET",
       "/v1/fastquery/f", false},
      {[&](Client& c) { return ok(c.DeleteFastQueryV2({"f"})); }, "DELETE",
       "/v1/fastquery/f", false},
      {[&](Client& c) {
         return ok(c.ListFastQueryV2({"p", "s"}));
       },
       "GET", "/v1/fastquery", false},
      {[&](Client& c) { return ok(c.CreateLogShipperV2({"n"})); }, "POST",
       "/v1/logshipper", true},
      {[&](Client& c) { return ok(c.UpdateLogShipperV2({"i1"})); }, "PUT",
       "/v1/logshipper/i1", true},
      {[&](Client& c) { return ok(c.GetLogShipperV2({"i1"})); }, "GET",
       "/v1/logshipper/i1", false},
      {[&](Client& c) { return ok(c.ListLogShipperV2({})); }, "GET",
       "/v1/logshipper", false},
      {[&](Client& c) { return ok(c.ListLogShipperRecordV2({"i1"})); }, "GET",
       "/v1/logshipper/i1/record", false},
      {[&](Client& c) { return ok(c.DeleteLogShipperV2({"i1"})); }, "DELETE",
       "/v1/logshipper/i1", false},
      {[&](Client& c) { return ok(c.BulkDeleteLogShipperV2({{"i1"}})); },
       "DELETE", "/v1/logshipper", true},
      {[&](Client& c) {
         // The id "i1" selects the path, while the whole request, id included, forms the body.
         return ok(c.UpdateLogShipperStatusV2({"i1", "on"}));
       },
       "PUT", "/v1/logshipper/i1/status", true},
      {[&](Client& c) { return ok(c.BulkUpdateLogShipperStatusV2({})); }, "PUT",
       "/v1/logshipper/status/batch", true},
      {[&](Client& c) { return ok(c.CreateDownloadTask({})); }, "POST",
       "/v2/logstore/download", true},
      {[&](Client& c) { return ok(c.DescribeDownloadTask({"d1"})); }, "GET",
       "/v2/logstore/download/d1", false},
      {[&](Client& c) { return ok(c.GetDownloadTaskLink({"d1"})); }, "GET",
       "/v2/logstore/download/link/d1", false},
      {[&](Client& c) { return ok(c.DeleteDownloadTask({"d1"})); }, "DELETE",
       "/v2/logstore/download/d1", false},
      {[&](Client& c) { return ok(c.ListDownloadTask({})); }, "POST",
       "/v2/logstore/download/list", true},
      {[&](Client& c) { return ok(c.CreateLogStore("s", 7)); }, "POST",
       "/v1/logstore", true},
      {[&](Client& c) { return ok(c.CreateIndex("s", true, {})); }, "POST",
       "/v1/logstore/s/index", true},
      {[&](Client& c) { return ok(c.CreateFastQuery(nullptr)); }, "POST",
       "/v1/fastquery", true},
      {[&](Client& c) {
         // A null record still counts as having a body, because the client sends the JSON text
         // null rather than nothing.
         return ok(c.SetSingleLogShipperStatus("i1", nullptr));
       },
       "PUT", "/v1/logshipper/i1/status", true},
  };
  // The rows run in order on one client. A failed call ends the test at once, since Last() would
  // then describe an earlier request, while a mismatch in method, path or body is reported and the
  // loop goes on.
  for (const auto& row : rows) {
    ASSERT_TRUE(row.call(*cli_)) << row.method << " " << row.path;
    Received r = Last();
    EXPECT_EQ(r.method, row.method) << row.path;
    EXPECT_EQ(r.path, row.path) << row.method;
    // Compares presence with expectation in both directions, so a stray body on a GET fails just
    // as a missing one on a POST does.
    EXPECT_EQ(!r.body.empty(), row.body) << row.method << " " << row.path;
    EXPECT_TRUE(r.signature.ok) << row.path << ": " << r.signature.problem;
  }
}

TEST_F(LoqwenManageTest, QueryRules) {
  // The largest accepted limit, one above it, zero and a negative. The last three still succeed
  // but lose the parameter: 1001 is neither reduced to 1000 nor refused.
  for (int64_t limit : {1000, 1001, 0, -1}) {
    PullLogRecordArgs a;
    a.Limit = limit;
    ASSERT_TRUE(cli_->PullLogRecord("s", &a));
    Received r = Last();
    EXPECT_EQ(r.Query("project"), "default");
    EXPECT_EQ(r.HasQuery("limit"), limit == 1000) << limit;
    if (limit == 1000) {
      EXPECT_EQ(r.Query("limit"), "1000");
    }
  }

  // An empty record and a null one give different queries. The four parameters below must be
  // present and empty for the record, while null leaves only the project.
  QueryLogRecordArgs empty;
  ASSERT_TRUE(cli_->QueryLogRecord("s", &empty));
  Received q = Last();
  for (const char* k :
       {"logStreamName", "query", "startDateTime", "endDateTime"})
    EXPECT_TRUE(q.HasQuery(k) && q.Query(k).empty()) << k;
  EXPECT_FALSE(q.HasQuery("samplePercentage"));
  ASSERT_TRUE(cli_->QueryLogRecord("s", nullptr));
  EXPECT_EQ(Last().raw_query, "project=default");
  QueryLogRecordArgs sampled;
  // A quarter has an exact binary form, so its text is exactly 0.25 and the comparison does not
  // depend on rounding.
  sampled.SamplePercentage = 0.25;
  // Querying has no cap at 1000, so 5000 goes out here although pulling drops 1001.
  sampled.Limit = 5000;
  ASSERT_TRUE(cli_->QueryLogRecord("s", &sampled));
  EXPECT_EQ(Last().Query("samplePercentage"), "0.25");
  EXPECT_EQ(Last().Query("limit"), "5000");

  // Name pattern n*, no ordering, page 2 and page size 0. The zero size is treated as unset and
  // left out, while the page number is sent.
  QueryConditions cond{"n*", "", "", 2, 0};
  ASSERT_TRUE(cli_->ListFastQuery(&cond));
  Received fq = Last();
  EXPECT_FALSE(fq.HasQuery("project"));
  EXPECT_FALSE(fq.HasQuery("logStoreName"));
  EXPECT_EQ(fq.Query("namePattern"), "n*");
  EXPECT_EQ(fq.Query("pageNo"), "2");
  EXPECT_FALSE(fq.HasQuery("pageSize"));

  // With no condition the shipper list has no query at all, not even the default project.
  ASSERT_TRUE(cli_->ListLogShipper(nullptr));
  EXPECT_TRUE(Last().raw_query.empty());
}

TEST_F(LoqwenManageTest, BodiesAsTheServiceExpectsThem) {
  // Reads the newest request each time it is called, so it must come after the operation it is
  // meant to check.
  auto body = [&] { return Last().body; };
  ASSERT_TRUE(cli_->UpdateLogShipperStatusV2({"i1", "running"}));
  EXPECT_EQ(body(), R"({"logShipperID":"i1","status":"running"})");
  SetSingleShipperStatusCondition cond{"stopped"};
  ASSERT_TRUE(cli_->SetSingleLogShipperStatus("i1", &cond));
  EXPECT_EQ(body(), R"({"desiredStatus":"stopped"})");
  ASSERT_TRUE(cli_->SetSingleLogShipperStatus("i1", nullptr));
  // The text null, four characters, is expected here and not an empty string.
  EXPECT_EQ(body(), "null");

  ASSERT_TRUE(cli_->CreateLogStore("s", 7));
  EXPECT_FALSE(Last().HasQuery("project"));
  // Compared as a whole string, so the key order matters too. It also shows which unset fields are
  // still written, such as shardCount at 0, and that tags and index are not.
  EXPECT_EQ(
      body(),
      R"({"creationDateTime":"","lastModifiedTime":"","project":"",)"
      R"("logStoreName":"s","retention":7,"enableHotRetention":false,)"
      R"("hotRetention":0,"shardCount":0,"disableShardAutoSplit":false})");
  ASSERT_TRUE(cli_->UpdateLogStore("s", 9));
  // The update names its project in the query, which the create just above does not.
  EXPECT_EQ(Last().Query("project"), "default");
  EXPECT_EQ(
      body(),
      R"({"creationDateTime":"","lastModifiedTime":"","project":"",)"
      R"("logStoreName":"","retention":9,"enableHotRetention":false,)"
      R"("hotRetention":0,"shardCount":0,"disableShardAutoSplit":false})");
  CreateLogStoreRequest v2{"p", "s"};
  v2.Tags = {{"k", "<v>"}};
  ASSERT_TRUE(cli_->CreateLogStoreV2(v2));
  EXPECT_NE(
      body().find(R"("tags":[{"tagKey":"k","tagValue":"\u003cv\u003e"}])"),
      std::string::npos);
  EXPECT_EQ(body().find("\"index\""), std::string::npos);

  // Three levels, built from the inside out because each holds a copy of the one below. Only the
  // middle one turns on dynamic mapping, so the expected text shows the key written when true and
  // left out when false, and an empty fields map left out of the leaf.
  LogField leaf{"text", false, "", false, {}, false};
  LogField mid{"object", false, "", false, {{"leaf", leaf}}, true};
  LogField top{"object", false, "", false, {{"mid", mid}}, false};
  ASSERT_TRUE(cli_->CreateIndex("s", true, {{"top", top}}));
  EXPECT_EQ(
      body(),
      R"({"fulltext":true,"caseSensitive":false,"separators":"","includeChinese":false,)"
      R"("fields":{"top":{"type":"object","caseSensitive":false,"separators":"",)"
      R"("includeChinese":false,"fields":{"mid":{"type":"object","caseSensitive":false,)"
      R"("separators":"","includeChinese":false,"fields":{"leaf":{"type":"text",)"
      R"("caseSensitive":false,"separators":"","includeChinese":false}},)"
      R"("dynamicMapping":true}}}}})");

  ASSERT_TRUE(cli_->UpdateFastQueryV2({"my query", "q"}));
  // The space is escaped in the path but kept as it is in the body.
  EXPECT_EQ(Last().path, "/v1/fastquery/my%20query");
  EXPECT_NE(body().find(R"("fastQueryName":"my query")"), std::string::npos);
  // A blank id is not refused by the client; the path simply ends in a slash.
  ASSERT_TRUE(cli_->DescribeProject({""}));
  EXPECT_EQ(Last().path, "/v1/project/");
}

TEST_F(LoqwenManageTest, AnswersAndTheirEnvelopes) {
  // Status 200 with a code of Failed and no project under result. The client goes by the status,
  // so this is a success with an empty optional.
  svc_.Answer("GET", "/v1/project/u1", 200,
              R"({"code":"Failed","result":{"other":1}})");
  auto none = cli_->DescribeProject({"u1"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  svc_.Answer("GET", "/v1/project/u2", 200,
              R"({"result":{"project":{"uuid":"u2","name":"n","top":true}}})");
  auto found = cli_->DescribeProject({"u2"});
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->Name, "n");
  EXPECT_TRUE((*found)->Top);

  // The answer has no task id, and the call still succeeds with an empty string.
  svc_.Answer("POST", "/v2/logstore/download", 200, R"({"code":"x"})");
  auto uuid = cli_->CreateDownloadTask({});
  ASSERT_TRUE(uuid);
  EXPECT_EQ(*uuid, "");
  svc_.Answer("POST", "/v1/logshipper", 200, R"({"logShipperID":"sh-9"})");
  EXPECT_EQ(cli_->CreateLogShipperV2({}).value(), "sh-9");

  // The row mixes a number, a text and a null, and extra is a key the client does not know. None
  // of these may make decoding fail.
  svc_.Answer("GET", "/v1/logstore/s/logrecord", 200,
              R"({"resultSet":{"columns":["a"],"rows":[[1,"x",null]]},)"
              R"("datasetScanInfo":{"statistics":{"scanCount":3,)"
              R"("histogram":{"counts":[1,2]}}},"nextMarker":"m2","extra":1})");
  auto q = cli_->QueryLogRecord("s", nullptr);
  ASSERT_TRUE(q) << q.error().message();
  // Tested with ASSERT because the next check dereferences it.
  ASSERT_TRUE(q->ResultSet_);
  EXPECT_EQ(q->ResultSet_->Rows[0][1], "x");
  EXPECT_EQ(q->DataSetScanInfo_->Statistics_->Histogram_->Counts.size(), 2u);
  EXPECT_EQ(q->NextMarker, "m2");

  // A value of the wrong type is the decoder's error; a refusal is the
  // service error.
  svc_.Answer("GET", "/v1/logstore/bad", 200, R"({"retention":"seven"})");
  EXPECT_FALSE(cli_->DescribeLogStore("bad"));
  svc_.Answer("GET", "/v1/logstore/gone", 404,
              R"({"code":"NoSuchLogStore","message":"gone"})");
  // A 404 becomes an error whose message keeps the service's code, so callers can tell which
  // refusal it was.
  auto gone = cli_->DescribeLogStore("gone");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("NoSuchLogStore"), std::string::npos);
}

}  // namespace
}  // namespace cloudsdk::services::loqwen
