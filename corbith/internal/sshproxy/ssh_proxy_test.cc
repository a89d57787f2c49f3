/*
 * Exercises the proxy over real loopback sockets, with an echo server in the guest's place. The
 * fixture starts that server, picks a port and supplies a dial function; each test then builds a
 * proxy, connects as a client and checks what comes back. Bridges are made and removed on the
 * proxy's own tasks, so the tests first wait for an echo, an end of stream or a polled condition
 * before relying on the count. The cases cover relaying, failed and late dials, stop and restart,
 * thread shortage, taken ports and the port search.
 */
#include "corbith/internal/sshproxy/ssh_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <string>

#include "base/files.h"
#include "base/net/socket.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/echo/echo_server.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"

namespace corbith::internal::sshproxy {
namespace {

using namespace std::chrono_literals;

base::Fd dialLoopback(int port) {
  auto fd = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                               uint16_t(port), 5s);
  EXPECT_TRUE(fd) << fd.error().message();
  // A failed dial is recorded and yields an empty descriptor, so the calling test carries on to
  // its own checks.
  return fd ? std::move(*fd) : base::Fd();
}

// Reads until `n` bytes came, the peer ended or 20 s passed.
std::string readN(const base::Fd& fd, size_t n) {
  std::string out;
  // One deadline covers the whole loop, so a slow trickle of bytes can't extend the wait.
  auto until = base::Clock::now() + 20s;
  while (out.size() < n) {
    auto ready =
        base::net::WaitFd(base::Context::Background(), fd.get(), POLLIN, until);
    if (!ready) break;
    char buf[4096];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got <= 0) break;
    // May go past n, since a read takes up to 4096 bytes; callers compare the whole text, so
    // surplus bytes fail the test too.
    out.append(buf, size_t(got));
  }
  return out;
}

// True when the peer ends the stream within 20 s.
bool seesEnd(const base::Fd& fd) {
  auto until = base::Clock::now() + 20s;
  for (;;) {
    auto ready =
        base::net::WaitFd(base::Context::Background(), fd.get(), POLLIN, until);
    // Running out of time is the only way to get false; data that arrives meanwhile is discarded.
    if (!ready) return false;
    char buf[4096];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    // A reset counts as an end just like an orderly close.
    if (got <= 0) return true;
  }
}

void send(const base::Fd& fd, const std::string& s) {
  // A failed assertion leaves only this helper, not the test that called it.
  ASSERT_EQ(::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL),
            ssize_t(s.size()));
}

template <typename F>
bool eventually(F f) {
  return testing_support::Eventually(f);
}

class SSHProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = testing_support::EchoServer::Start();
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
    auto port =
        FindAvailablePort(testing_support::PortBelowEphemeral(200), 200);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // Dials the echo server, as the VM manager's dial reaches the guest.
  DialFunc toEcho() {
    // Captures the fixture, which outlives the proxies because they are local to the test bodies.
    return [this]() -> base::Result<base::Fd> {
      ++dials_;
      return base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                echo_->port(), 5s);
    };
  }

  std::unique_ptr<testing_support::EchoServer> echo_;
  int port_ = 0;
  std::atomic<int> dials_{0};
};

TEST_F(SSHProxyTest, RelaysBothWaysAndEndsWithEitherSide) {
  auto proxy =
      NewSSHTCPToHvSocketProxy(logger::Logger("SSHProxy"), port_, toEcho());
  ASSERT_TRUE(proxy->Start());

  // The client leaves: the guest side closes and the bridge is forgotten.
  {
    base::Fd c = dialLoopback(port_);
    std::string big(200000, 'x');
    // A repeating alphabet reveals lost or reordered blocks that a run of one letter would hide:
    // dropping one 32768-byte buffer shifts the pattern by 8 letters.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    // Sent from a second thread because the echo returns while sending is still under way; with
    // nobody reading, the buffers could fill in both directions and block everything. The thread
    // is joined before the socket closes.
    std::jthread writer([&] { send(c, "SSH-2.0-client\r\n" + big); });
    // The greeting is 16 bytes with its line end, so 200016 bytes are expected.
    EXPECT_EQ(readN(c, 16 + big.size()), "SSH-2.0-client\r\n" + big);
    EXPECT_EQ(proxy->BridgeCount(), 1u);
  }
  EXPECT_TRUE(echo_->WaitEnded(1, 20s));
  // Polled, because the entry is erased by a copy task some time after the sockets end.
  EXPECT_TRUE(eventually([&] { return proxy->BridgeCount() == 0; }));

  // The guest leaves: the client's connection closes the same way.
  base::Fd c = dialLoopback(port_);
  send(c, "ping");
  EXPECT_EQ(readN(c, 4), "ping");
  echo_->CloseAll();
  EXPECT_TRUE(seesEnd(c));
  EXPECT_TRUE(eventually([&] { return proxy->BridgeCount() == 0; }));
}

TEST_F(SSHProxyTest, FailedDialCostsOnlyThatClient) {
  // Atomic because the dial function reads it on a proxy task while the test sets it.
  std::atomic<bool> guest_up{false};
  auto echo_dial = toEcho();
  auto proxy = NewSSHTCPToHvSocketProxy(
      logger::Logger("SSHProxy"), port_, [&]() -> base::Result<base::Fd> {
        if (!guest_up) return base::Fail("connection refused");
        return echo_dial();
      });
  ASSERT_TRUE(proxy->Start());
  base::Fd early = dialLoopback(port_);
  EXPECT_TRUE(seesEnd(early));
  // No polling needed: a failed dial returns before anything is put in the map.
  EXPECT_EQ(proxy->BridgeCount(), 0u);

  guest_up = true;
  base::Fd c = dialLoopback(port_);
  send(c, "hello");
  EXPECT_EQ(readN(c, 5), "hello");
}

TEST_F(SSHProxyTest, StopClosesEveryBridgeAndStartListensAgain) {
  auto proxy =
      NewSSHTCPToHvSocketProxy(logger::Logger("SSHProxy"), port_, toEcho());
  ASSERT_TRUE(proxy->Start());
  base::Fd a = dialLoopback(port_);
  base::Fd b = dialLoopback(port_);
  send(a, "a");
  send(b, "b");
  // A completed connect proves little, as the system accepts it before the proxy does. An echoed
  // byte shows that the bridge is running, and so already in the map.
  ASSERT_EQ(readN(a, 1), "a");
  ASSERT_EQ(readN(b, 1), "b");
  EXPECT_EQ(proxy->BridgeCount(), 2u);

  proxy->Stop();
  EXPECT_TRUE(seesEnd(a));
  EXPECT_TRUE(seesEnd(b));
  EXPECT_TRUE(echo_->WaitEnded(2, 20s));
  // Exact at once, since Stop empties the map before it returns.
  EXPECT_EQ(proxy->BridgeCount(), 0u);
  // Nothing listens any more; a second Stop is harmless.
  EXPECT_FALSE(base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                  uint16_t(port_), 1s));
  proxy->Stop();

  ASSERT_TRUE(proxy->Start());
  base::Fd c = dialLoopback(port_);
  send(c, "again");
  EXPECT_EQ(readN(c, 5), "again");
}

TEST_F(SSHProxyTest, DialFinishingAfterStopNeverBecomesABridge) {
  // Lets the test wait until the dial is really under way. It counts a single dial, so this test
  // may connect only one client.
  std::latch dialing(1);
  // These are declared ahead of the proxy, whose destructor waits for the dial task that uses
  // them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto echo_dial = toEcho();
  auto proxy = NewSSHTCPToHvSocketProxy(
      logger::Logger("SSHProxy"), port_, [&]() -> base::Result<base::Fd> {
        dialing.count_down();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return echo_dial();
      });
  ASSERT_TRUE(proxy->Start());
  base::Fd c = dialLoopback(port_);
  dialing.wait();
  // The client has no bridge yet, so Stop has nothing to cancel for it; the check after the dial
  // must do the closing.
  proxy->Stop();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(seesEnd(c));
  // Shows that the late dial did reach the echo server and that its stream was closed rather than
  // leaked.
  EXPECT_TRUE(echo_->WaitEnded(1, 20s));
  EXPECT_EQ(proxy->BridgeCount(), 0u);
}

// With no thread to spare when a client comes, that client alone is
// refused, with a line, and the bridge goes on accepting.
TEST_F(SSHProxyTest, AClientWithoutAThreadIsRefusedAndTheNextServed) {
  testing_support::cgroup::PidsGroup group;
  if (!group.ok()) GTEST_SKIP() << group.why();
  auto dir = testing_support::MakeTempDir("sshproxy-threads");
  const std::string log_path = (dir / "log").string();
  // The body reports through return codes, a different one for each step, so a failure tells where
  // it stopped.
  int code = testing_support::cgroup::RunInGroup(
      group, [&](testing_support::cgroup::PidsGroup& g) {
        // An inner function, so that the proxy and the scoped log are gone before the log file is
        // read.
        int served = [&] {
          logger::ScopedLogFile log(log_path);
          auto proxy = NewSSHTCPToHvSocketProxy(logger::Logger("SSHProxy"),
                                                port_, toEcho());
          if (!proxy->Start()) return 10;
          // Capping the group at its current size, with the accept task already running, leaves no
          // room for the client's task.
          if (!g.SetMax(g.Current())) return 11;
          base::Fd refused = dialLoopback(port_);
          if (!seesEnd(refused)) return 12;
          // Serving one client takes three more tasks, one to dial and two to copy; ten leaves
          // some slack.
          if (!g.SetMax(g.Current() + 10)) return 13;
          base::Fd later = dialLoopback(port_);
          send(later, "later");
          return readN(later, 5) == "later" ? 0 : 14;
        }();
        if (served != 0) return served;
        std::string text = base::ReadFile(log_path).value_or("");
        // Matched in two pieces because the client's port, which stands between them, differs from
        // run to run.
        return text.find("[WARN ] [SSHProxy] Connection from 127.0.0.1:") !=
                           std::string::npos &&
                       text.find(
                           " refused: start thread: Resource "
                           "temporarily unavailable\n") != std::string::npos
                   ? 0
                   : 15;
      });
  EXPECT_EQ(code, 0) << base::ReadFile(log_path).value_or("");
  std::filesystem::remove_all(dir);
}

TEST_F(SSHProxyTest, StartFailsOnATakenPort) {
  // Stays in scope through the Start below, keeping the port occupied.
  auto taken = base::net::Listener::Tcp("127.0.0.1", uint16_t(port_));
  ASSERT_TRUE(taken);
  auto proxy =
      NewSSHTCPToHvSocketProxy(logger::Logger("SSHProxy"), port_, toEcho());
  auto st = proxy->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("failed to listen on 127.0.0.1:" +
                                    std::to_string(port_) + ": "));
}

TEST(FindAvailablePortTest, SkipsTakenPortsAndGivesUp) {
  // Four ports taken and the fifth free: hold five, then free the fifth.
  testing_support::HeldPorts held = testing_support::HoldConsecutivePorts(
      5, testing_support::PortBelowEphemeral(5));
  ASSERT_NE(held.first, 0) << "no run of 5 free ports";
  const int p = held.first;
  ::close(held.fds.back());
  // Removed from the list as well, so that it no longer names a closed descriptor.
  held.fds.pop_back();

  struct Case {
    int first, count;
    std::optional<int> want;
  } cases[] = {
      {p, 28, p + 4},            // the first free one after the taken ones
      {p, 4, std::nullopt},      // every port of the range taken
      {p + 4, 0, std::nullopt},  // an empty range
      {70000, 3, std::nullopt},  // not a port number
  };
  // With p at 30000, the first case fails on 30000 to 30003 and returns 30004, while the second
  // stops after those four and finds nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(FindAvailablePort(c.first, c.count), c.want)
        << c.first << "+" << c.count;
  }
}

}  // namespace
}  // namespace corbith::internal::sshproxy
