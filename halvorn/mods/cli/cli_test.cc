/*
 * Tests the request cache on its own, then the credential sync between a fake console and a fake
 * agent. The fixture points the process-wide proxy options and agent client at the fakes, and a
 * test changes the proxy port to choose between a refused connection and a console that answers.
 */
#include "halvorn/mods/cli/cli.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/clients/rererora/rererora.h"
#include "testing/console/fake_console.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::mods::cli {
namespace {

using nlohmann::json;
using testing_support::console::FakeConsole;
using testing_support::rererora::FakeAgent;

TEST(RequestCacheTest, OnlyTheLatestRegistrationIsKnown) {
  // The cache is shared by the whole process, so the test empties it before and after.
  ClearAll();
  SetRequestMapping("gh", "r1");
  ClearAll();
  SetRequestMapping("gh", "r2");
  EXPECT_FALSE(GetSourceByRequestID("r1"));
  EXPECT_EQ(GetSourceByRequestID("r2"), "gh");

  // A new id for the same source replaces the old one in both directions.
  SetRequestMapping("gh", "r3");
  EXPECT_FALSE(GetSourceByRequestID("r2"));
  SetRequestMapping("az", "r4");
  // Removing one id must leave the other source's mapping alone.
  ClearByRequestID("r3");
  EXPECT_FALSE(GetSourceByRequestID("r3"));
  EXPECT_EQ(GetSourceByRequestID("r4"), "az");
  ClearAll();
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CredentialSyncTest : public ::testing::Test {
 protected:
  // The fakes are members, so they are already built when this body asks for their addresses.
  CredentialSyncTest() {
    clients::rererora::ResetForTest();
    (void)clients::rererora::Startup(base::Context::Background(),
                                     {.BaseURL = agent_.URL()});
    UseProxyPort(console_.Port());
  }
  // Runs before the fakes are destroyed, so the process-wide settings do not outlive what they
  // point to.
  ~CredentialSyncTest() override {
    clients::proxy::SetProxyClientOptions({});
    clients::rererora::ResetForTest();
  }
  // The target domain stays the console's; the port alone decides whether a connection is
  // accepted.
  void UseProxyPort(int port) {
    clients::proxy::SetProxyClientOptions(
        {.proxy_host = "127.0.0.1:" + std::to_string(port),
         .target_domain = console_.Origin()});
  }
  void ListAnswers(const json& items) {
    console_.Reply(
        testing_support::console::kCLIListPath, 200,
        json{{"code", 0}, {"message", "ok"}, {"result", items}}.dump());
  }

  FakeAgent agent_;
  FakeConsole console_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CredentialSyncTest, ReloadsOnlyActiveCredentialsInOneCall) {
  ListAnswers(json::array(
      {{{"appName", "gh"}, {"stovikURL", "s://gh"}, {"status", "active"}},
       {{"appName", "az"}, {"stovikURL", "s://az"}, {"status", "expired"}},
       {{"appName", "gc"}, {"stovikURL", "s://gc"}, {"status", "active"}}}));
  ASSERT_TRUE(reloadCLIAuth(ctx_));
  auto calls = agent_.Requests("POST", "/cli/auth_reload");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Json(), json::parse(R"({"data_source":[
              {"source":"gh","stovik_url":"s://gh"},
              {"source":"gc","stovik_url":"s://gc"}]})"));

  // The capital in "Active" makes it no match, so the reload succeeds with nothing to send and the
  // agent's count stays at 1.
  ListAnswers(json::array(
      {{{"appName", "az"}, {"stovikURL", "s://az"}, {"status", "Active"}}}));
  ASSERT_TRUE(reloadCLIAuth(ctx_));
  EXPECT_EQ(agent_.Count("POST", "/cli/auth_reload"), 1u);
}

TEST_F(CredentialSyncTest, StartupRetriesOnlyRefusedConnections) {
  std::vector<base::Clock::duration> waits;
  // Notes the wait and returns at once, so the 15 s of back-off below cost no time.
  auto record = [&](const base::Context&, base::Clock::duration d) {
    waits.push_back(d);
    return base::Status{};
  };
  UseProxyPort(ClosedPort());
  auto refused = SyncAtStartup(ctx_, record);
  EXPECT_EQ(refused.Attempt, 5);
  ASSERT_TRUE(refused.Err);
  using std::chrono::seconds;
  // Five attempts have four waits between them, doubling from 1 s; none follows the last attempt.
  EXPECT_EQ(waits, (std::vector<base::Clock::duration>{
                       seconds(1), seconds(2), seconds(4), seconds(8)}));

  waits.clear();
  UseProxyPort(console_.Port());
  // The console is reached here and reports its failure in the body, which is not a refused
  // connection: one attempt, no waits.
  console_.Reply(testing_support::console::kCLIListPath, 200,
                 R"({"code":500,"message":"down"})");
  auto failed = SyncAtStartup(ctx_, record);
  EXPECT_EQ(failed.Attempt, 1);
  EXPECT_TRUE(failed.Err);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace halvorn::mods::cli
