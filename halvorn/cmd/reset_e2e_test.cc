// The built server with peers that reset while it writes to them: a client
// taking a large answer relayed from the agent, and an agent taking a large
// request body. Each ends its own exchange; the server serves on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/net/socket.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "testing/process/process.h"
#include "testing/process/two_way.h"
#include "testing/rererora/fake_agent.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::rererora::Reply;

base::Fd dial(int port) {
  auto c = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                              uint16_t(port), 5s);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : base::Fd();
}

// Reads `bytes` of what comes (or what there is before the end), at most
// `limit` apart.
void readSome(int fd, size_t bytes, std::chrono::milliseconds limit) {
  char buf[64 * 1024];
  for (size_t got = 0; got < bytes;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    got += size_t(n);
  }
}

TEST(HalvornResetTest, PeersThatResetWhileItWritesEndOnlyTheirExchange) {
  testing_support::TempHome home("halvorn_reset_");
  // The agent: a large answer for the client side, and for the upload side
  // a listener that reads a little of each request and resets it.
  testing_support::rererora::FakeAgent agent;
  agent.Answer("GET", "/sandbox/big", Reply::Pattern(uint64_t{256} << 20));
  int reset_port = 0;
  base::Fd resetting(testing_support::ListenLoopback(&reset_port));
  ASSERT_TRUE(resetting.valid());
  std::atomic<bool> stop{false};
  std::jthread resetter([&] {
    while (!stop) {
      pollfd p{resetting.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      base::Fd c(::accept4(resetting.get(), nullptr, nullptr, SOCK_CLOEXEC));
      readSome(c.get(), 256 * 1024, 10s);
      testing_support::ResetConnection(std::move(c));
    }
  });

  auto start = [&](const std::string& agent_url) {
    int port = testing_support::FreePort();
    auto p = std::make_unique<Process>(
        std::vector<std::string>{
            (testing_support::BinDir() / "halvorn").string(), "-port",
            std::to_string(port), "-rererora-base-url", agent_url, "-log-dir",
            "log", "-log-stdout=false"},
        home.dir(), home.dir() / ("out-" + std::to_string(port)));
    EXPECT_TRUE(testing_support::WaitForPort(port, 30s)) << p->Stderr();
    return std::pair{std::move(p), port};
  };
  auto serving = [](int port) {
    return halvorn::apis::webservice::testutil::Get(
               "http://127.0.0.1:" + std::to_string(port) + "/health")
        .status;
  };

  {
    // Clients that reset while the server writes them the agent's answer.
    auto [p, port] = start(agent.URL());
    const std::string get =
        "GET /rererora/sandbox/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
      base::Fd c = dial(port);
      ASSERT_EQ(::send(c.get(), get.data(), get.size(), MSG_NOSIGNAL),
                ssize_t(get.size()));
      readSome(c.get(), 4 << 20, 30s);
      testing_support::ResetConnection(std::move(c));
    }
    EXPECT_EQ(serving(port), 200);
    EXPECT_EQ(p->Wait(0ms), std::nullopt);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(90s), 0) << p->Stderr();
  }
  {
    // An agent that resets while the server writes it a client's upload.
    auto [p, port] = start("http://127.0.0.1:" + std::to_string(reset_port));
    const std::string put = fmt::format(
        "PUT /rererora/sandbox/up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
        64 << 20);
    for (int i = 0; i < 3; ++i) {
      base::Fd c = dial(port);
      ASSERT_EQ(::send(c.get(), put.data(), put.size(), MSG_NOSIGNAL),
                ssize_t(put.size()));
      // The body until the server answers or takes no more for a while.
      testing_support::FloodThenReset(std::move(c), std::string(4096, 'b'),
                                      64 << 20);
    }
    EXPECT_EQ(serving(port), 200);
    EXPECT_EQ(p->Wait(0ms), std::nullopt);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(90s), 0) << p->Stderr();
  }
  stop = true;
}

}  // namespace
