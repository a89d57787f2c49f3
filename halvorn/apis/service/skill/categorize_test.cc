/*
 * Checks skill categorisation end to end against local fakes: parsing of reply bodies first, then
 * single requests, the settings, the background submission and the reconcile pass. The fixture
 * points the client at a fake category service and seeds a gateway token on the fake console. What
 * a request did is then read from the service's recorded requests, from log files under the test
 * root and from the category file. Client settings are read once, so a test that changes an
 * environment variable resets the client before its next request. Submissions run in the
 * background and have to be waited for before their results are checked.
 */
#include "halvorn/apis/service/skill/categorize.h"

#include <gmock/gmock.h>

#include "base/testing/result_matchers.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/clients/cloudconsole/test_fixture.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/skill/category.h"
#include "halvorn/mods/skill/test_fixture.h"
#include "testing/security/fake_category_service.h"

namespace halvorn::apis::service::skill {
namespace {

namespace fs = std::filesystem;
namespace ms = mods::skill;
namespace tr = testing_support::rererora;
using base::testing::HasError;
using base::testing::IsOk;
using mods::skill::types::Item;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The two tokens differ so that the header checks and the log checks can tell which one ended up
// where.
constexpr char kToolToken[] = "wf-0123456789abcdef0123456789abcdef";
constexpr char kGatewayToken[] = "gw-secret-7f3a";

TEST(CategoryParseTest, ReplyShapes) {
  // The rows also pin the precedence: a top-level list beats `answer`, `result` beats `data`, and
  // an empty list in `result` falls through to `message`. A `data` inside `data` is not searched.
  // Padding and blanks survive here because requestSkillCategory, not the parser, removes them.
  struct Case {
    std::string body;
    std::vector<std::string> want;  // empty: an error
  } cases[] = {
      {R"({"category":["文档"]})", {"文档"}},
      {R"({"category":[" a ",""],"answer":"{\"category\":[\"b\"]}"})",
       {" a ", ""}},
      {R"({"answer":" {\"category\":[\"写作\"]} "})", {"写作"}},
      {R"({"answer":"not json","data":"{\"category\":[\"x\",\"y\"]}"})",
       {"x", "y"}},
      {R"({"result":{"category":["r"]},"data":{"category":["d"]}})", {"r"}},
      {R"({"result":{"category":[]},"message":{"category":["m"]}})", {"m"}},
      {R"({"data":{"data":{"category":["too deep"]}}})", {}},
      {R"({"category":[]})", {}},
      {R"({"category":"not a list"})", {}},
      {R"([1,2])", {}},
      {"not json at all", {}},
  };
  for (const auto& c : cases) {
    auto got = parseCategoryFromBody(c.body);
    // An empty `want` stands for failure, so a reply with an empty list has to come back as an
    // error, not as a success with no categories.
    if (c.want.empty()) {
      EXPECT_THAT(got, HasError("no category field in response: " + c.body))
          << c.body;
    } else {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.body;
    }
  }
  // The error quotes at most 256 bytes of the body.
  const std::string long_body(1000, 'z');
  EXPECT_THAT(parseCategoryFromBody(long_body),
              HasError("no category field in response: " +
                       std::string(256, 'z') + "..."));
  // Only the ends of the two values are trimmed; the space inside "reads PDFs" stays.
  EXPECT_EQ(buildFrontmatterQuery(" pdf ", " reads PDFs\n"),
            "name: pdf\ndescription: reads PDFs");
}

class CategorizeTest : public clients::cloudconsole::ConsoleTest,
                       public ms::SkillTree {
 protected:
  using ConsoleTest::ctx_;

  // The environment is set before the client is reset, because the next request reads the settings
  // and keeps them. The fixed device id lets a test compare the header exactly.
  void SetUp() override {
    ConsoleTest::SetUp();
    Start();
    // Logs go to files below the test root, where AllLogs can read them back.
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = (root_ / "log").string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);
    clients::cloudconsole::ResetGatewayTokenCacheForTest();
    console().SetGatewayToken(kGatewayToken,
                              testing_support::console::TimeFromNow(3h));
    ::setenv(kEnvSkillCategoryURL, cat_.Endpoint().c_str(), 1);
    ::setenv(kEnvSkillCategoryToken, kToolToken, 1);
    ResetCategoryClientForTest(
        []() -> base::Result<std::string> { return "device-1"; });
  }
  // The wait comes first: requests still running use the fake service, the log and the skill tree
  // that the following steps take down.
  void TearDown() override {
    WaitCategoryRequestsForTest();
    ::unsetenv(kEnvSkillCategoryURL);
    ::unsetenv(kEnvSkillCategoryToken);
    // Without an argument this also puts the machine's own device-id source back.
    ResetCategoryClientForTest();
    clients::cloudconsole::ResetGatewayTokenCacheForTest();
    infra::dlog::ResetForTest();
    Stop();
    ConsoleTest::TearDown();
  }

  static Item Named(const std::string& name, const std::string& desc = "") {
    Item i;
    i.Name = name;
    i.Description = desc;
    return i;
  }
  // Flushes first, since buffered lines would otherwise be missing from the files. Files are
  // joined in directory order, which is unspecified, so tests should search for text rather than
  // compare positions across files.
  std::string AllLogs() {
    infra::dlog::FlushAll();
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "log")) {
      if (e.is_regular_file()) all += Read(e.path().string());
    }
    return all;
  }

  testing_support::security::FakeCategoryService cat_;
};

TEST_F(CategorizeTest, RequestCarriesBothTokensAndTheQuery) {
  // Of the three entries, one is padded and one is blank, so two trimmed names are expected in
  // their original order.
  cat_.SetCategories("pdf", {" 文档 ", "", "办公"});
  auto got = requestSkillCategory(ctx_, Named("pdf", "reads PDFs"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre("文档", "办公"));

  const auto req = cat_.LastRequest();
  EXPECT_EQ(req.path, testing_support::security::FakeCategoryService::kPath);
  // The tool's bearer travels in a header of its own, as `authorization` is taken by the gateway
  // token.
  EXPECT_EQ(req.Header("x-wrenfield-authorization"),
            std::string("Bearer ") + kToolToken);
  EXPECT_EQ(req.Header("authorization"),
            std::string("Bearer ") + kGatewayToken);
  EXPECT_EQ(req.Header("x-kestov-device-id"), "device-1");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  const auto body = req.Json();
  EXPECT_EQ(body["query"], "name: pdf\ndescription: reads PDFs");
  EXPECT_EQ(body["inputs"], nlohmann::json::object());
  for (const char* k :
       {"from_end_conversation_id", "from_end_trace_id", "from_end_user_id"}) {
    EXPECT_EQ(body[k].get<std::string>().size(), 36u) << k;
  }
  // Keys in sorted order.
  EXPECT_LT(req.body.find("from_end_conversation_id"), req.body.find("inputs"));
  // Order is checked on the raw text: nlohmann::json sorts keys itself, so a parsed body could not
  // show the order that was sent.
  EXPECT_LT(req.body.find("inputs"), req.body.find("query"));
}

TEST_F(CategorizeTest, RefusedRepliesAreShortAndLogNoToken) {
  cat_.Answer("POST", testing_support::security::FakeCategoryService::kPath,
              tr::Reply::Raw(500, std::string(1000, 'e')));
  EXPECT_THAT(
      requestSkillCategory(ctx_, Named("pdf")),
      HasError("unexpected status 500: " + std::string(256, 'e') + "..."));
  const std::string logs = AllLogs();
  EXPECT_THAT(logs,
              HasSubstr("wrenfield engine categorize skill failed: POST " +
                        cat_.Endpoint()));
  // The log gives the full body length, 1000, while the returned error quotes just the first 256
  // bytes.
  EXPECT_THAT(logs, HasSubstr("status=500, bodyLen=1000"));
  EXPECT_THAT(logs, Not(HasSubstr(kToolToken)));
  EXPECT_THAT(logs, Not(HasSubstr(kGatewayToken)));

  // No gateway token: nothing is sent.
  clients::cloudconsole::ResetGatewayTokenCacheForTest();
  // With the cache emptied and the console answering 500, no gateway token can be had. The
  // unchanged request count proves that the token is fetched before anything goes to the category
  // service.
  console().Reply(testing_support::console::kGatewayTokenPath, 500, "down");
  const size_t before = cat_.RequestCount();
  EXPECT_THAT(requestSkillCategory(ctx_, Named("pdf")),
              HasError(::testing::StartsWith("get gateway token: ")));
  EXPECT_EQ(cat_.RequestCount(), before);
}

TEST_F(CategorizeTest, EndpointAndTokenSettings) {
  // Without a tool token no tool bearer is sent, and one line says so.
  ::unsetenv(kEnvSkillCategoryToken);
  ResetCategoryClientForTest(
      []() -> base::Result<std::string> { return "device-1"; });
  cat_.SetCategories("a", {"x"});
  ASSERT_TRUE(requestSkillCategory(ctx_, Named("a")));
  // The second request is what gives the check for a single log line its meaning.
  ASSERT_TRUE(requestSkillCategory(ctx_, Named("a")));
  EXPECT_FALSE(cat_.LastRequest().HasHeader("x-wrenfield-authorization"));
  const std::string logs = AllLogs();
  const std::string line =
      "KESTOV_SKILL_CATEGORY_TOKEN is not set: skill categorisation requests "
      "carry no tool token";
  ASSERT_NE(logs.find(line), std::string::npos);
  // Searching again from one past the first match finds nothing, so the line was logged once for
  // two requests.
  EXPECT_EQ(logs.find(line, logs.find(line) + 1), std::string::npos);

  // An endpoint must be https, or plain http to loopback.
  for (const char* bad :
       {"http://categories.example/x", "ftp://127.0.0.1/x",
        "https://user:pw@categories.example/x", "/relative"}) {
    ::setenv(kEnvSkillCategoryURL, bad, 1);
    // Each round needs a reset, or the client would keep the settings of the round before. The
    // values cover plain http to a remote host, a foreign scheme, credentials in the URL and a
    // missing host.
    ResetCategoryClientForTest();
    EXPECT_THAT(requestSkillCategory(ctx_, Named("a")),
                HasError(HasSubstr("KESTOV_SKILL_CATEGORY_URL")))
        << bad;
  }

  // Unset: the desk gateway origin and the tool path.
  ::unsetenv(kEnvSkillCategoryURL);
  // The two trailing slashes check that joining the origin and the tool path copes with them.
  cfg::MutableAppCfg().DeskGatewayDomain = cat_.URL() + "//";
  ResetCategoryClientForTest(
      []() -> base::Result<std::string> { return "device-1"; });
  const size_t before = cat_.RequestCount();
  EXPECT_TRUE(requestSkillCategory(ctx_, Named("a")));
  EXPECT_EQ(cat_.RequestCount(), before + 1);
  // The configuration is shared by the process, so the change must not outlive this test.
  cfg::MutableAppCfg().DeskGatewayDomain.clear();
}

TEST_F(CategorizeTest, TenItemsRunFourAtATimeAndLandInTheFile) {
  std::vector<Item> items;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "s" + std::to_string(i);
    // s9 gets no categories, so its request fails and nine of the ten names reach the file.
    if (i != 9) cat_.SetCategories(name, {"cat" + std::to_string(i)});
    items.push_back(Named(name));
  }
  // Held by the service, four requests are open at once and no more.
  cat_.HoldAnswers(true);
  SubmitCategoryRequestsAsync(ctx_, items);
  EXPECT_TRUE(cat_.WaitForDelayed(4));
  // While four answers are held, a count of exactly 4 shows that the other six requests have not
  // been sent.
  EXPECT_EQ(cat_.RequestCount(), 4u);
  // Holding is switched off before the waiting answers are released, so that the remaining six are
  // not held in turn.
  cat_.HoldAnswers(false);
  cat_.EndDelays();
  WaitCategoryRequestsForTest();

  EXPECT_EQ(cat_.RequestCount(), 10u);
  EXPECT_EQ(cat_.MaxDelayed(), 4u);
  auto file = ms::LoadSkillCategories();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 9u);
  EXPECT_THAT(file->at("s3"), ElementsAre("cat3"));
  EXPECT_EQ(file->count("s9"), 0u);
  const std::string logs = AllLogs();
  EXPECT_THAT(logs, HasSubstr("save skill category ok, name=s3, "
                              "categories=[cat3]"));
  // An empty list is not an answer.
  EXPECT_THAT(logs, HasSubstr("request skill category failed, name=s9, "
                              "err=no category field in response"));
}

TEST_F(CategorizeTest, ReconcileSubmitsOnlySkillsWithoutCategory) {
  Skill(ms::JoinPath(ms::UserSkillDir(), "user/has"), "has");
  Skill(ms::JoinPath(ms::UserSkillDir(), "user/lacks"), "lacks");
  Skill(ms::JoinPath(ms::UserDisabledSkillDir(), "user/off"), "off");
  ASSERT_THAT(ms::UpsertSkillCategory("has", {"kept"}), IsOk());
  cat_.SetCategories("lacks", {"new"});
  cat_.SetCategories("off", {"other"});

  ReconcileMissingSkillCategories(ctx_);
  WaitCategoryRequestsForTest();

  // Three skills exist and one has a category, leaving two requests; the disabled skill is
  // included.
  EXPECT_EQ(cat_.RequestCount(), 2u);
  auto file = ms::LoadSkillCategories();
  ASSERT_TRUE(file);
  EXPECT_THAT(file->at("has"), ElementsAre("kept"));
  EXPECT_THAT(file->at("lacks"), ElementsAre("new"));
  EXPECT_THAT(file->at("off"), ElementsAre("other"));
  EXPECT_THAT(AllLogs(), HasSubstr("reconcile skill categories: 2 skill(s) "
                                   "missing, submitting"));

  // A corrupt file: a warning, nothing sent.
  Write(ms::SkillCategoriesPath(), "{not json");
  ReconcileMissingSkillCategories(ctx_);
  WaitCategoryRequestsForTest();
  // An unreadable file must not pass for an empty one: that would submit all three skills and
  // raise the count from 2 to 5.
  EXPECT_EQ(cat_.RequestCount(), 2u);
  EXPECT_THAT(AllLogs(),
              HasSubstr("reconcile skill categories: load categories failed"));
}

}  // namespace
}  // namespace halvorn::apis::service::skill
