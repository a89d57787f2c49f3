// The assembled agent client, its start-up, the session-title cache and the
// session-directory lookup, against the agent double.
#include "halvorn/clients/rererora/rererora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/rererora/fake_agent.h"

namespace halvorn::clients::rererora {
namespace {

using namespace std::chrono_literals;
namespace fake = ::testing_support::rererora;
using fake::FakeAgent;
using fake::Reply;

// A config pointing at the double. The directory `/ws` shows up percent-encoded as `%2Fws` in the
// request header that the title test reads.
client::Config DoubleConfig(const FakeAgent& agent) {
  client::Config cfg;
  cfg.BaseURL = agent.URL();
  cfg.Directory = "/ws";
  cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
  return cfg;
}

class AgentClientTest : public ::testing::Test {
 protected:
  // The client and its titles belong to the process, so a test could otherwise see what an earlier
  // one left. The reset in the destructor body also joins the sweeper before the fixture's
  // contexts and agent are destroyed.
  AgentClientTest() { ResetForTest(); }
  ~AgentClientTest() override { ResetForTest(); }

  // A failed ASSERT leaves only Start; the test body would still go on.
  void Start() { ASSERT_TRUE(Startup(app_ctx, DoubleConfig(agent))); }

  FakeAgent agent;
  std::pair<base::Context, base::CancelFunc> app =
      base::Context::WithCancel(base::Context::Background());
  // Initialised from `app`, so it has to be declared after it; `app.second` cancels it.
  base::Context app_ctx = app.first;
  base::Context ctx = base::Context::Background();
};

TEST_F(AgentClientTest, EveryServiceSharesOneClient) {
  Client c = CreateRereroraClient(DoubleConfig(agent));
  const client::BaseClient* shared = c.Proxy.get();
  ASSERT_NE(shared, nullptr);
  // Nested services are listed too, since each gets its BaseClient from a brace of its own. The
  // casts to `void*` let one list compare plain addresses.
  for (const void* p :
       {(const void*)c.Global.Client.get(), (const void*)c.Session.Client.get(),
        (const void*)c.Provider.OAuth.Client.get(),
        (const void*)c.Mcp.Auth.Client.get(),
        (const void*)c.Tui.Control.Client.get(),
        (const void*)c.Event.Client.get(), (const void*)c.CLI.Client.get()}) {
    EXPECT_EQ(p, shared);
  }
}

TEST_F(AgentClientTest, StartupBuildsTheProcessClientOnce) {
  EXPECT_EQ(RereroraClient(), nullptr);
  ASSERT_TRUE(Startup(app_ctx, {.Directory = "/home/u/work"}));
  const Client* first = RereroraClient();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Proxy->BaseURL(), "http://127.0.0.1:4096");
  EXPECT_EQ(first->Proxy->Directory(), "/home/u/work");

  // A different base URL is ignored: the call succeeds and the first instance stays.
  ASSERT_TRUE(Startup(app_ctx, {.BaseURL = agent.URL()}));
  EXPECT_EQ(RereroraClient(), first);
  EXPECT_EQ(agent.RequestCount(), 0u) << "start-up never calls the agent";
}

TEST_F(AgentClientTest, TitleLookupBeforeStartup) {
  // The empty id is answered before the client is looked at, so it succeeds even here.
  auto empty = GetSessionTitleCached(ctx, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto early = GetSessionTitleCached(ctx, "ses_1");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "rererora client not initialized");
  auto dir = LookupSessionDirectory(ctx, "ses_1", "");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "rererora client not initialized");
}

TEST_F(AgentClientTest, TitlesAreCleanedAndCachedOnlyWhenPresent) {
  Start();
  // 150 characters with control characters, which must not reach a header.
  std::string long_title = "Line\r\nbreak\x07 \\u000a";
  // The start is 19 characters long, three of them control characters, so 131 'x' bring it to 150.
  long_title += std::string(150 - long_title.size(), 'x');
  agent.PutSession(FakeAgent::MakeSession("ses_1", "/p", long_title));
  agent.PutSession(FakeAgent::MakeSession("ses_2", "/p", ""));

  auto t1 = GetSessionTitleCached(ctx, "ses_1");
  ASSERT_TRUE(t1) << t1.error().message();
  // The limit of 100 also counts the three control characters that are removed: 19 from the start
  // plus 81 'x', which leaves 50. The marker with the rest count comes on top of the limit.
  EXPECT_EQ(*t1,
            "Linebreak \\u000a" + std::string(100 - 19, 'x') + "... (50 left)");
  EXPECT_EQ(agent.Count("GET", "/session/{id}"), 1u);
  EXPECT_EQ(agent.LastRequest().target, "/session/ses_1");
  EXPECT_EQ(agent.LastRequest().Header("x-rererora-directory"), "%2Fws");

  auto again = GetSessionTitleCached(ctx, "ses_1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t1);
  EXPECT_EQ(agent.Count("GET", "/session/{id}"), 1u);

  // No title: nothing cached, so every lookup asks the agent.
  for (int i = 0; i < 2; ++i) {
    auto none = GetSessionTitleCached(ctx, "ses_2");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
  }
  // One request for ses_1 and two for ses_2.
  EXPECT_EQ(agent.Count("GET", "/session/{id}"), 3u);

  // Agent errors come back unchanged and cache nothing.
  agent.Answer("GET", "/session/{id}", Reply::Error(500, "agent down", 3));
  auto failed = GetSessionTitleCached(ctx, "ses_3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "agent down");
  EXPECT_FALSE(GetSessionTitleCached(ctx, "ses_3"));
  // Both failed lookups of ses_3 reached the agent: 3 + 2.
  EXPECT_EQ(agent.Count("GET", "/session/{id}"), 5u);
}

TEST_F(AgentClientTest, SweepRemovesEntriesOlderThanAMinute) {
  Client c = CreateRereroraClient(DoubleConfig(agent));
  agent.PutSession(FakeAgent::MakeSession("ses_1", "/p", "Old"));
  auto now = SessionTitleCache::Clock::now();
  // The lambda reads `now` by reference, so adding to `now` moves the cache's clock without
  // sleeping.
  SessionTitleCache cache([&] { return now; });

  ASSERT_TRUE(cache.Get(ctx, &c, "ses_1"));
  now += 70s;
  agent.PutSession(FakeAgent::MakeSession("ses_1", "/p", "New"));
  auto stale = cache.Get(ctx, &c, "ses_1");  // age is not checked on reads
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, "Old");
  EXPECT_EQ(agent.Count("GET", "/session/{id}"), 1u);

  // The entry is 70 s old here, past the 60 s limit.
  cache.Sweep();
  EXPECT_EQ(cache.size(), 0u);
  auto fresh = cache.Get(ctx, &c, "ses_1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "New");
  EXPECT_EQ(agent.Count("GET", "/session/{id}"), 2u);

  now += 60s;  // exactly 60 s old: kept
  cache.Sweep();
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(AgentClientTest, SweeperEndsWithItsContext) {
  // Each Sweep reads the clock once, so this counts the sweeps begun. Atomic, as the sweeper
  // thread adds to it while the test reads.
  std::atomic<int> ticks{0};
  SessionTitleCache cache([&] {
    ++ticks;
    return SessionTitleCache::Clock::now();
  });
  auto [sweep_ctx, cancel] = base::Context::WithCancel(ctx);
  std::thread sweeper([&, c = sweep_ctx] { cache.RunSweeper(c, 1ms); });
  while (ticks.load() < 3) std::this_thread::sleep_for(1ms);
  cancel();
  sweeper.join();  // hangs here if the sweeper ignored its context

  // The process-wide sweeper runs on the start-up context.
  Start();
  // Cancels the start-up context first, so the sweeper has already been told to end when the reset
  // joins it.
  app.second();
  ResetForTest();  // joins it
}

// The id fills the path while the workspace travels as a query parameter; an unknown id gives the
// agent's error rather than an empty directory.
TEST_F(AgentClientTest, SessionDirectoryLookupAsksTheAgentWithTheWorkspace) {
  Start();
  agent.PutSession(FakeAgent::MakeSession("ses_1", "/home/u/proj", "T"));
  auto dir = LookupSessionDirectory(ctx, "ses_1", "ws_9");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, "/home/u/proj");
  EXPECT_EQ(agent.LastRequest().target, "/session/ses_1?workspace=ws_9");

  auto missing = LookupSessionDirectory(ctx, "ses_x", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: Session not found: ses_x");
}

}  // namespace
}  // namespace halvorn::clients::rererora
