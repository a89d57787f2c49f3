// The agent's skill paths in rererora.json at start-up, and the periodic job
// runner.
#include "halvorn/apis/service/skill/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "halvorn/apis/service/skill/sync.h"
#include "halvorn/apis/service/skill/test_import_fixture.h"

namespace halvorn::apis::service::skill {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class StartupTest : public ImportTest {
 protected:
  // The base set-up runs first because it starts the tree that `d_` and `g_` belong to; the
  // variables then point InitInternalSkill at that temporary tree.
  void SetUp() override {
    ImportTest::SetUp();
    setenv("XDG_DATA_HOME", d_.c_str(), 1);
    setenv("XDG_GLOBDATA_HOME", g_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_GLOBDATA_HOME");
    ImportTest::TearDown();
  }
  std::string Config() const { return ws_ + "/rererora.json"; }
  // The order matters: JSON arrays compare element by element, so the tests also pin the global,
  // official, user sequence.
  std::vector<std::string> Defaults() const {
    return {g_ + "/skills", d_ + "/skills/official", d_ + "/skills/user"};
  }
};

TEST_F(StartupTest, AgentSkillPaths) {
  // No configuration exists yet, so this covers creating the file as well as the folders.
  ASSERT_TRUE(InitInternalSkill(ctx_));
  EXPECT_EQ(json::parse(Read(Config())),
            json({{"skills", {{"paths", Defaults()}}}}));
  for (const auto& d : Defaults()) EXPECT_TRUE(Exists(d)) << d;

  // Already complete: not written again.
  const std::string complete =
      json({{"a", 1}, {"skills", {{"paths", Defaults()}}}}).dump();
  Write(Config(), complete);
  ASSERT_TRUE(InitInternalSkill(ctx_));
  EXPECT_EQ(Read(Config()), complete);

  // The first case drops " /mine " as a repeat once trimmed and "" as a blank. The others cover a
  // removed "skillpath", a "skills" of the wrong kind and a null document.
  struct Case {
    std::string in;
    json want;
  } cases[] = {
      {R"({"z":{"b":1,"a":2},"skills":{"paths":["/mine"," /mine ",""]}})",
       json::parse(R"({"skills":{"paths":["/mine"]},"z":{"b":1,"a":2}})")},
      {R"({"skillpath":"/old"})", json({{"skills", {{"paths", Defaults()}}}})},
      {R"({"skills":7})", json({{"skills", {{"paths", Defaults()}}}})},
      {"null", json({{"skills", {{"paths", Defaults()}}}})},
  };
  // The defaults follow the user's own "/mine", since new entries are appended.
  for (const auto& d : Defaults())
    cases[0].want["skills"]["paths"].push_back(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Write(Config(), c.in);
    ASSERT_TRUE(InitInternalSkill(ctx_));
    const std::string text = Read(Config());
    // nlohmann::json sorts object keys, so this comparison cannot see their order; the text search
    // further down checks it.
    EXPECT_EQ(json::parse(text), c.want);
    EXPECT_FALSE(text.ends_with("\n"));
  }
  // Inner key order is kept (z's "b" before "a").
  Write(Config(), cases[0].in);
  ASSERT_TRUE(InitInternalSkill(ctx_));
  EXPECT_NE(Read(Config()).find("\"b\": 1,\n    \"a\": 2"), std::string::npos);

  // Not JSON: left byte for byte, start-up goes on.
  Write(Config(), "{oops");
  ASSERT_TRUE(InitInternalSkill(ctx_));
  EXPECT_EQ(Read(Config()), "{oops");
}

TEST(AppendUniquePaths, Table) {
  // " a " equals "a" after trimming, so nothing is new and nothing was dropped.
  auto [out, changed] = appendUniquePaths({" a ", "b"}, {"a", "b"});
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(changed);
  std::tie(out, changed) = appendUniquePaths({"a", "", "a"}, {"c"});
  EXPECT_EQ(out, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(changed);
}

TEST(CtJobs, RunOnceAtStartThenAfterEachInterval) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> runs{0};
  ASSERT_TRUE(StartCtJobs(
      ctx, {{"fast", 20ms, [&](const base::Context&) -> base::Status {
               // The second run throws, so reaching four runs shows that the loop outlived it.
               if (++runs == 2) throw std::runtime_error("boom");
               return base::Ok();
             }}}));
  ctJob crash{"crash", 1s, [](const base::Context&) -> base::Status {
                throw std::runtime_error("boom");
              }};
  EXPECT_EQ(runCtJob(ctx, crash).error().message(), "ct job crash panic: boom");
  // Waits up to 500 x 10 ms = 5 s, but leaves as soon as four runs are seen.
  for (int i = 0; i < 500 && runs < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(runs, 4);  // a crash does not end the loop
  // Cancelling comes first, because StopSyncCt joins threads that loop until the context is done.
  // The 60 ms afterwards would fit about three more 20 ms rounds.
  cancel();
  StopSyncCt();
  const int after = runs;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs, after);
}

}  // namespace
}  // namespace halvorn::apis::service::skill
