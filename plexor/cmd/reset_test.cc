// The built relay with peers that reset while it writes to them: each ends
// its own connection, and the relay serves on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "plexor/pkg/extension/test_util.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"

namespace plexor::cmd {
namespace {

using extension::testing::HttpRequest;
using extension::testing::Json;
using extension::testing::TempDir;
using extension::testing::WsPeer;
using namespace std::chrono_literals;

void resetPeer(std::unique_ptr<WsPeer> peer) {
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(peer->socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset,
               sizeof reset);
}

std::string extensionStatus(int port) {
  return HttpRequest(port, boost::beast::http::verb::get, "/extension/status")
      .body;
}

TEST(PlexorResetTest, PeersThatResetWhileItWritesEndOnlyTheirConnection) {
  TempDir dir;
  const int port = testing_support::FreePort();
  testing_support::Process relay(
      {"/usr/bin/env", "XDG_DATA_HOME=" + dir.path().string(),
       (testing_support::BinDir() / "plexor").string(), "-p",
       std::to_string(port)},
      dir.path(), dir.path() / "out");
  ASSERT_TRUE(testing_support::WaitForPort(port, 30s)) << relay.Stderr();
  // Reads nothing past the handshake: what the relay writes to it waits.
  auto connect = [&](const std::string& target) {
    auto p = WsPeer::Connect(port, target, {}, nullptr, /*rcvbuf=*/4096);
    EXPECT_TRUE(p);
    return p;
  };

  // A client that reads nothing while events for it flood in resets.
  auto ext = connect("/extension");
  ASSERT_TRUE(ext);
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return extensionStatus(port) == "{\"connected\":true}\n"; }));
  auto deaf = connect("/cdp?connId=deaf");
  ASSERT_TRUE(deaf);
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 100; ++i) {
    ext->SendJson({{"method", "forwardCDPEvent"},
                   {"params",
                    {{"connId", "deaf"},
                     {"method", "Big.event"},
                     {"params", {{"data", big}}}}}});
  }
  resetPeer(std::move(deaf));

  // The extension resets while the relay writes it a client's commands.
  auto client = connect("/cdp?connId=c");
  ASSERT_TRUE(client);
  client->SendJson({{"id", 1},
                    {"method", "Target.setAutoAttach"},
                    {"params", {{"autoAttach", true}}}});
  Json attach = ext->ReadJson(30s);
  ASSERT_EQ(attach["method"], "attachToTab") << attach.dump();
  ext->SendJson(
      {{"id", attach["id"]},
       {"result",
        {{"targetInfo", {{"targetId", "T1"}, {"title", "t"}, {"url", "u"}}},
         {"chromeTabId", 1}}}});
  const std::string expression(256 * 1024, 'y');
  for (int i = 0; i < 24; ++i) {
    client->SendJson({{"id", 10 + i},
                      {"method", "Runtime.evaluate"},
                      {"params", {{"expression", expression}}}});
  }
  resetPeer(std::move(ext));

  // Serving on: the extension's place is free, a new one takes it, and the
  // relay answers.
  EXPECT_TRUE(testing_support::Eventually([&] {
    return extensionStatus(port) == "{\"connected\":false}\n";
  })) << relay.Stderr();
  auto next = WsPeer::Connect(port, "/extension");
  ASSERT_TRUE(next);
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return extensionStatus(port) == "{\"connected\":true}\n"; }));
  auto other = WsPeer::Connect(port, "/cdp");
  ASSERT_TRUE(other);
  other->SendJson({{"id", 7}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(other->ReadJson(30s)["id"], 7);
  EXPECT_EQ(relay.Wait(0ms), std::nullopt);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(30s), 0) << relay.Stderr();
}

}  // namespace
}  // namespace plexor::cmd
