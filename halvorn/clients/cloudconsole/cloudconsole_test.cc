/*
 * Checks the API path table and the user-level console calls, both what they send and what they
 * make of the answers. The path test needs no server: it gives BuildAPIPaths a map in place of the
 * environment and captures what it prints. The other tests talk to the fixture's fake console,
 * which records each request and gives its ordinary answer until Reply or On sets another for that
 * path. Several bodies are compared as exact text, so key order is part of what they pin down.
 */
#include "halvorn/clients/cloudconsole/cloudconsole.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "halvorn/clients/cloudconsole/test_fixture.h"

namespace halvorn::clients::cloudconsole {
namespace {

namespace fc = testing_support::console;

// The stream is closed before buf and len are read, because open_memstream settles them only on a
// flush or close. The buffer is malloc'ed and belongs to the caller, hence the free after the
// copy.
std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(APIPathsTest, PrefixAndPerKeyOverrides) {
  std::map<std::string, std::string> env = {
      {"KESTOV_TREVIK_CONSOLE_API_PATH_PREFIX", "/gw/v9/"},
      {"KESTOV_TREVIK_CONSOLE_API_PATH_SKILL_DETAIL", "/exact/detail"}};
  // An unset variable reads as an empty string, which BuildAPIPaths takes as no override.
  auto getenv = [&](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  APIPathTable table;
  std::string out =
      Capture([&](std::FILE* f) { table = BuildAPIPaths(getenv, f); });
  // The prefix ends in a slash, yet the joined path has a single one at the seam.
  EXPECT_EQ(table.at(kSkillList), "/gw/v9/console/tool/skill/list");
  EXPECT_EQ(table.at(kSkillDetail), "/exact/detail");  // per key wins
  EXPECT_EQ(table.at(kShareCreate), "/api/kestov/share/create");
  EXPECT_EQ(table.size(), 13u);
  size_t lines = 0;
  // Stepping p one past each hit lets the next find move on; without it the loop would count the
  // same line forever.
  for (size_t p = 0;
       (p = out.find("[Cfg] reset api-path ", p)) != std::string::npos; ++p) {
    ++lines;
  }
  EXPECT_EQ(lines, 14u);  // 13 for the prefix, one for the key
  EXPECT_NE(out.find("[Cfg] reset api-path SKILL_DETAIL to /exact/detail\n"),
            std::string::npos);

  // Without variables: the defaults, silently.
  out = Capture([&](std::FILE* f) {
    table = BuildAPIPaths([](const std::string&) { return std::string(); }, f);
  });
  EXPECT_EQ(table, DefaultAPIPaths());
  EXPECT_EQ(out, "");
}

using UserCallsTest = ConsoleTest;

TEST_F(UserCallsTest, GetUserInfo) {
  console().SetUserID("u-42");
  auto info = GetUserInfo(ctx_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Result.NimbraUserID, "u-42");
  EXPECT_TRUE(info->Result.WhiteModules.at("skills"));
  auto reqs = console().RequestsFor(fc::kUserInfoPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"method":"common/userInfo"})");

  // A missing success flag counts as false. The last three bodies fail as unreadable instead: not
  // JSON, a number where the user id must be a string, and an array where an object is needed.
  struct Case {
    std::string body;
    std::string want_prefix;
  };
  const Case cases[] = {
      {R"({"success":false})", "api returned success=false"},
      {R"({"log_id":"x"})", "api returned success=false"},
      {"<html>bad gateway</html>", "parse response failed: "},
      {R"({"success":true,"result":{"nimbraUserId":7}})",
       "parse response failed: "},
      {"[1,2]", "parse response failed: "},
  };
  for (const auto& c : cases) {
    console().Reply(fc::kUserInfoPath, 200, c.body);
    auto got = GetUserInfo(ctx_);
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix))
        << c.body << " -> " << got.error().message();
  }

  // The head promises 40 bytes but only 6 follow before the close, so the error must come from
  // reading the body and not from the JSON parser.
  console().On(
      fc::kUserInfoPath, [](const fc::ReceivedRequest&, fc::Conn& conn) {
        conn.Raw("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"succ");
        conn.Close();
      });
  auto cut = GetUserInfo(ctx_);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with(
      "proxy request failed: read response failed: "))
      << cut.error().message();
}

TEST_F(UserCallsTest, ReportUserStsInfo) {
  mods::statistics::types::ReportStatsData report;
  report.Stats.Version = "2";
  report.Stats.Device.DeviceID = "1|windows.abc";
  report.Stats.Device.C.ChatCalls = 4;
  report.DeviceID = "1|windows.abc";
  ASSERT_TRUE(ReportUserStsInfo(ctx_, report));
  auto reports = console().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["version"], "2");
  EXPECT_EQ(reports[0]["device"]["chat_calls"], 4);
  EXPECT_FALSE(reports[0]["device"].contains("version"));
  auto keys = console().RequestsFor(fc::kStsReportPath)[0].body;
  // The device object comes first with its id leading, and a counter that was never set is still
  // written, as 0.
  EXPECT_TRUE(keys.starts_with(
      R"({"device":{"device_id":"1|windows.abc","direduz_launch":0)"))
      << keys;
  EXPECT_NE(
      keys.find(
          R"("user":[],"device_id":"1|windows.abc","version":"2","device_info":{)"),
      std::string::npos)
      << keys;

  // The HTTP status stays 200 here, so the refusal shows only in the envelope's code.
  console().Reply(fc::kStsReportPath, 200,
                  R"({"code":4001,"message":"denied"})");
  auto st = ReportUserStsInfo(ctx_, report);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "report user data failed, code=4001, err=denied");
}

TEST_F(UserCallsTest, DataIndicatorQueryAndMcpConfig) {
  // The initializer runs start, end, user, device, while the body checked below puts the two ids
  // first.
  mods::user::DataQueryRequest q{"2026-01-01", "2026-01-31", "u-1", "d-1"};
  auto got = DataIndicatorQuery(ctx_, q);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Table.ChatCalls, 7);
  EXPECT_EQ(got->Graph.Data.ChatCalls, (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(
      console().RequestsFor(fc::kIndicatorPath)[0].body,
      R"({"user_id":"u-1","device_id":"d-1","start_time":"2026-01-01","end_time":"2026-01-31"})");

  // Code 0 without a result is a success that leaves the totals at 0 and the graph empty.
  console().Reply(fc::kIndicatorPath, 200, R"({"code":0})");
  got = DataIndicatorQuery(ctx_, q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Table.CreateTasks, 0);
  EXPECT_TRUE(got->Graph.XAxis.empty());

  console().Reply(fc::kIndicatorPath, 200, R"({"code":5,"message":"nope"})");
  got = DataIndicatorQuery(ctx_, q);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "api returned error, code=5, message=nope");

  auto mcp = GetMcpToolConfig(ctx_);
  ASSERT_TRUE(mcp) << mcp.error().message();
  ASSERT_TRUE(mcp->Data);
  EXPECT_EQ(mcp->Data->at("search")["type"], "remote");
  EXPECT_EQ(console().RequestsFor(fc::kMcpToolConfigPath)[0].method, "GET");
  // An empty data object is kept apart from none.
  console().Reply(fc::kMcpToolConfigPath, 200,
                  R"({"code":0,"result":{"data":{}}})");
  mcp = GetMcpToolConfig(ctx_);
  ASSERT_TRUE(mcp && mcp->Data);
  EXPECT_TRUE(mcp->Data->empty());
  console().Reply(fc::kMcpToolConfigPath, 200, R"({"code":0,"result":{}})");
  mcp = GetMcpToolConfig(ctx_);
  ASSERT_TRUE(mcp);
  EXPECT_FALSE(mcp->Data);
}

}  // namespace
}  // namespace halvorn::clients::cloudconsole
