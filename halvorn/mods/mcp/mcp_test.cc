/*
 * Runs the sync end to end against a fake console and a fake agent, with the configuration
 * directory moved to a temporary one. The fixture points the process-wide proxy and agent clients
 * at the fakes and puts them back afterwards. The tests then compare the file written, the calls
 * each fake received and the waits between attempts.
 */
#include "halvorn/mods/mcp/mcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/clients/rererora/rererora.h"
#include "testing/console/fake_console.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::mods::mcp {
namespace {

using nlohmann::json;
using testing_support::console::FakeConsole;
using testing_support::console::kMcpToolConfigPath;
using testing_support::rererora::FakeAgent;

// Binding with port 0 lets the kernel pick a free port, and getsockname reads back which one.
// Nothing listens there after the close, so a connection to it is refused, the one failure that
// start-up retries.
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

class McpSyncTest : public ::testing::Test {
 protected:
  McpSyncTest() {
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("mcp_sync_" + std::to_string(::getpid()));
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    UseAgent(agent_.URL());
    clients::proxy::SetProxyClientOptions(
        {.proxy_host = "127.0.0.1:" + std::to_string(console_.Port()),
         .target_domain = console_.Origin()});
  }
  ~McpSyncTest() override {
    // Runs before the members are destroyed, so the global clients let go of the fakes while these
    // still exist.
    clients::proxy::SetProxyClientOptions({});
    clients::rererora::ResetForTest();
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  static void UseAgent(const std::string& url) {
    // Drops the client set up before, so that a test can switch to another URL halfway.
    clients::rererora::ResetForTest();
    (void)clients::rererora::Startup(base::Context::Background(),
                                     {.BaseURL = url});
  }
  // A missing file reads as empty text.
  static std::string FileText() {
    std::ifstream in(McpFilePath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  FakeAgent agent_;
  FakeConsole console_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(McpSyncTest, WritesTheConsolesServersSortedAndReloadsTheAgentOnce) {
  // Both the servers and the keys inside them arrive unsorted ("web" before "files", "url" before
  // "type"), so the exact text below proves sorting at both levels.
  console_.Reply(kMcpToolConfigPath, 200, R"({"code":0,"message":"ok",
      "result":{"data":{"web":{"url":"https://w","type":"remote"},
                        "files":{"type":"local","command":["f"]}}}})");
  ASSERT_TRUE(ReloadMcp(ctx_));
  EXPECT_TRUE(McpFilePath().string().starts_with(dir_.string()));
  EXPECT_TRUE(
      McpFilePath().string().ends_with("/global/config/rererora/orvane.json"));
  EXPECT_EQ(FileText(), R"({
  "mcp": {
    "files": {
      "command": [
        "f"
      ],
      "type": "local"
    },
    "web": {
      "type": "remote",
      "url": "https://w"
    }
  }
})");
  EXPECT_EQ(agent_.Count("POST", "/mcp/reload"), 1u);

  // No data at all: the file says so and holds nothing of before; an empty
  // object stays one.
  const struct {
    const char* answer;
    const char* file;
  } cases[] = {
      {R"({"code":0,"result":{}})", R"({"mcp":null})"},
      {R"({"code":0,"result":null})", R"({"mcp":null})"},
      {R"({"code":0,"result":{"data":null}})", R"({"mcp":null})"},
      {R"({"code":0,"result":{"data":{}}})", R"({"mcp":{}})"},
  };
  for (const auto& c : cases) {
    console_.Reply(kMcpToolConfigPath, 200, c.answer);
    ASSERT_TRUE(ReloadMcp(ctx_)) << c.answer;
    // Compared as parsed JSON, since the layout is already pinned above.
    EXPECT_EQ(json::parse(FileText()), json::parse(c.file)) << c.answer;
  }
}

TEST_F(McpSyncTest, AConsoleFailureKeepsTheFileAndNeverCallsTheAgent) {
  console_.Reply(kMcpToolConfigPath, 200,
                 R"({"code":0,"result":{"data":{"a":{}}}})");
  ASSERT_TRUE(ReloadMcp(ctx_));
  std::string before = FileText();
  // The HTTP status is 200; the failure lies only in the non-zero code of the body.
  console_.Reply(kMcpToolConfigPath, 200, R"({"code":7,"message":"denied"})");
  auto st = ReloadMcp(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "get mcp tool config failed: api returned error, code=7, "
            "message=denied");
  EXPECT_EQ(FileText(), before);
  // Still the one reload from the first, successful sync.
  EXPECT_EQ(agent_.Count("POST", "/mcp/reload"), 1u);
}

TEST_F(McpSyncTest, StartupRetriesWhileTheAgentRefusesAndRewritesEachTime) {
  console_.Reply(kMcpToolConfigPath, 200,
                 R"({"code":0,"result":{"data":{"a":{}}}})");
  // Only the agent is unreachable. The console keeps answering, so each attempt gets through the
  // file write before it fails.
  UseAgent("http://127.0.0.1:" + std::to_string(ClosedPort()));
  std::vector<base::Clock::duration> waits;
  // Notes the wait and returns at once, which spares the test 1 + 2 + 4 + 8 = 15 seconds.
  auto record = [&](const base::Context&, base::Clock::duration d) {
    waits.push_back(d);
    return base::Status{};
  };
  auto r = SyncAtStartup(ctx_, record);
  EXPECT_EQ(r.Attempt, 5);
  EXPECT_TRUE(r.Err);
  using std::chrono::seconds;
  // Five attempts have four gaps between them; nothing is waited for after the last.
  EXPECT_EQ(waits, (std::vector<base::Clock::duration>{
                       seconds(1), seconds(2), seconds(4), seconds(8)}));
  // A retry repeats the whole of ReloadMcp, fetch included, and not just the call to the agent.
  EXPECT_EQ(console_.CountFor(kMcpToolConfigPath), 5u);

  // Any other failure ends it at once.
  waits.clear();
  // Now the console itself fails with an HTTP error. It was reached, so this is no refused
  // connection and there is no second attempt.
  console_.Reply(kMcpToolConfigPath, 500, "down");
  EXPECT_EQ(SyncAtStartup(ctx_, record).Attempt, 1);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace halvorn::mods::mcp
