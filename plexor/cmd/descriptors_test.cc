// The built relay at a low descriptor limit, with idle connections taking
// every place it has: the extension, which reads steadily, stays, a client
// is answered through it, and a newcomer still gets in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fd.h"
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

// A connection that sends nothing; -1 when refused.
base::Fd Idle(int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return {};
  }
  return fd;
}

// What a request for the extension's status gets within 20 s ("" for nothing):
// a relay short of descriptors leaves a newcomer unanswered.
std::string StatusWithin20s(int port) {
  base::Fd fd = Idle(port);
  if (!fd.valid()) return "";
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req =
      "GET /extension/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
      "close\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) return "";
  char buf[256];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(PlexorDescriptorTest, IdleConnectionsAtTheLimitEndNothingThatWorks) {
  TempDir dir;
  const int port = testing_support::FreePort();
  testing_support::Process relay(
      {"/usr/bin/prlimit", "--nofile=64:64", "--", "/usr/bin/env",
       "XDG_DATA_HOME=" + dir.path().string(),
       (testing_support::BinDir() / "plexor").string(), "-p",
       std::to_string(port)},
      dir.path(), dir.path() / "out");
  ASSERT_TRUE(testing_support::WaitForPort(port, 30s)) << relay.Stderr();
  auto ext = WsPeer::Connect(port, "/extension");
  ASSERT_TRUE(ext);
  ASSERT_TRUE(testing_support::Eventually([&] {
    return HttpRequest(port, boost::beast::http::verb::get, "/extension/status")
               .body == "{\"connected\":true}\n";
  }));
  auto client = WsPeer::Connect(port, "/cdp?connId=c");
  ASSERT_TRUE(client);
  // The extension answers whatever it is asked, at once.
  std::atomic<bool> ext_open{true};
  std::jthread answering([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto text = ext->Read(100ms);
      if (!text) {
        if (ext->closed()) break;
        continue;
      }
      Json req = Json::parse(*text, nullptr, false);
      if (req.contains("id")) {
        ext->SendJson({{"id", req["id"]}, {"result", {{"value", 1}}}});
      }
    }
    ext_open = !ext->closed();
  });

  // A command, so that the relay has seen the extension read before the
  // idle connections come, more than the limit holds. Then, for longer
  // than the extension's write timeout (5 s), the client's commands go
  // through it.
  std::vector<base::Fd> idle;
  for (int i = 0; i < 16; ++i) {
    if (i == 1) {
      for (int j = 0; j < 100; ++j) idle.push_back(Idle(port));
    }
    client->SendJson({{"id", i + 1},
                      {"method", "Runtime.evaluate"},
                      {"params", {{"expression", "1"}}}});
    Json reply = client->ReadJson(30s);
    ASSERT_EQ(reply["id"], i + 1) << reply.dump();
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(ext_open);
  // A newcomer takes the place of a connection that sent nothing.
  EXPECT_NE(StatusWithin20s(port).find("200 OK"), std::string::npos);
  answering.request_stop();
}

}  // namespace
}  // namespace plexor::cmd
