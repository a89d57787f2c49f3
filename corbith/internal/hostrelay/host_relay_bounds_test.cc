// What one guest can make the host spend or reach through the relay: the
// host's own addresses, threads and connection counts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/net/socket.h"
#include "corbith/internal/hostrelay/host_relay.h"
#include "corbith/internal/hostrelay/relay_header.h"
#include "corbith/internal/logger/logger.h"
#include "testing/process/netns.h"
#include "testing/process/process.h"
#include "testing/process/two_way.h"

namespace corbith::internal::hostrelay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Shell;

// A guest connection that has sent its header and `body`, half-closed.
base::Fd guestSend(uint16_t relay_port, const std::string& data) {
  auto c = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                              relay_port, 5s);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return {};
  // A relay that never answers fails the test instead of hanging it.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(c->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(::write(c->get(), data.data(), data.size()), ssize_t(data.size()));
  return std::move(*c);
}

std::string roundTrip(uint16_t relay_port, const std::string& data) {
  base::Fd c = guestSend(relay_port, data);
  ::shutdown(c.get(), SHUT_WR);
  return testing_support::ReadToEnd(c.get());
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Answers each connection with what it received once it half-closes. By
// default one connection at a time on one thread, so that it adds no threads
// of its own; `concurrent` serves each on a thread of its own, for tests
// that must not depend on the order in which the relay dials.
class Echo {
 public:
  explicit Echo(const std::string& host, uint16_t port = 0,
                bool concurrent = false) {
    auto l = base::net::Listener::Tcp(host, port);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::jthread([this, concurrent] {
      while (auto c = listener_->Accept()) {
        if (concurrent) {
          served_.emplace_back([fd = std::move(*c)] { echo(fd.get()); });
        } else {
          echo(c->get());
        }
      }
    });
  }
  ~Echo() {
    if (listener_) listener_->Close();
  }
  uint16_t port() const { return uint16_t(listener_->port()); }

 private:
  static void echo(int fd) {
    std::string got = testing_support::ReadToEnd(fd);
    (void)!::write(fd, got.data(), got.size());
  }

  std::unique_ptr<base::net::Listener> listener_;
  std::vector<std::jthread> served_;  // joined after the accepting thread
  std::jthread thread_;
};

// Accepts and holds connections without reading them.
class Holder {
 public:
  Holder() {
    auto l = base::net::Listener::Tcp("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::jthread([this] {
      while (auto c = listener_->Accept()) {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*c));
      }
    });
  }
  ~Holder() { listener_->Close(); }
  size_t count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // The `i`th connection held; take() hands it over, leaving it unheld.
  int fd(size_t i) {
    std::lock_guard lock(mu_);
    return held_.at(i).get();
  }
  base::Fd take(size_t i) {
    std::lock_guard lock(mu_);
    return std::move(held_.at(i));
  }
  void closeAll() {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  // Writes to every connection held until none takes more; the bytes sent.
  uint64_t floodAll() {
    std::lock_guard lock(mu_);
    uint64_t sent = 0;
    for (auto& c : held_) sent += flood(c.get());
    return sent;
  }
  static uint64_t flood(int fd) {
    static const std::string chunk(64 << 10, 'f');
    uint64_t sent = 0;
    ssize_t n;
    while ((n = ::send(fd, chunk.data(), chunk.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
      sent += uint64_t(n);
    return sent;
  }
  uint16_t port() const { return uint16_t(listener_->port()); }

 private:
  std::unique_ptr<base::net::Listener> listener_;
  std::jthread thread_;
  std::mutex mu_;
  std::vector<base::Fd> held_;
};

// The IPv4 TCP connections of this host that `pick` chooses by their local
// and remote ports, and the bytes the kernel holds queued on them: written
// and not yet acknowledged, or received and not yet read (/proc/net/tcp).
struct Queued {
  size_t sockets = 0;
  uint64_t bytes = 0;
};
Queued queuedOn(
    const std::function<bool(uint16_t local, uint16_t remote)>& pick) {
  Queued q;
  std::string table = base::ReadFile("/proc/net/tcp").value_or("");
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the head
  while (std::getline(lines, line)) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", local, remote,
                    &state, &tx, &rx) != 5 ||
        state != 1)  // established
      continue;
    auto port = [](const char* addr) {
      return uint16_t(std::strtoul(std::strchr(addr, ':') + 1, nullptr, 16));
    };
    if (!pick(port(local), port(remote))) continue;
    ++q.sockets;
    q.bytes += tx + rx;
  }
  return q;
}

bool waitFor(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms))
    if (cond()) return true;
  return cond();
}

class HostRelayBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("hostrelaybounds");
    log_file_.emplace((dir_ / "vm-manager.log").string());
    saved_dial_ = dialTarget;
  }
  void TearDown() override {
    dialTarget = saved_dial_;
    ::unsetenv("KESTOV_VSOCK_TCP_BASE");
    ::unsetenv("CORBITH_RELAY_MAX_CONNECTIONS");
    log_file_.reset();
    fs::remove_all(dir_);
  }
  // A relay on a free mapped port; its dials all reach `port` on loopback.
  std::shared_ptr<VMHostRelay> startRelay(
      VMPortRange range, uint16_t port,
      std::shared_ptr<descriptors::Budget> budget = nullptr) {
    int p = testing_support::FreePort();
    relay_port_ = uint16_t(p);
    ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(p - 1025).c_str(), 1);
    dialTarget = [port](const base::Context& ctx, std::string_view,
                        std::string_view, base::Clock::duration t) {
      return base::net::DialTcp(ctx, "127.0.0.1", port, t);
    };
    auto relay = VMHostRelay::New("vm-runtime-id", range);
    if (budget) relay->SetBudget(std::move(budget));
    auto s = relay->Start();
    EXPECT_TRUE(s) << s.error().message();
    return relay;
  }
  std::string logText() {
    return base::ReadFile(dir_ / "vm-manager.log").value_or("");
  }

  fs::path dir_;
  std::optional<logger::ScopedLogFile> log_file_;
  uint16_t relay_port_ = 0;
  DialFunc saved_dial_;
};

// A dial of the host's own non-loopback address reaches its loopback
// listeners just as 127.0.0.1 does, so the range applies to it, including
// to addresses and local routes that appear while the relay runs.
TEST_F(HostRelayBoundsTest, HostOwnAddressesAreHeldToTheRange) {
  constexpr int kVsockBase = 20000;  // every port is free in the namespace
  std::string log_line;
  std::string refused = testing_support::InPrivateNetwork([&] {
    // A dummy interface where the kernel has them, else an empty bridge.
    ASSERT_TRUE(
        Shell("(ip link add relaytest0 type dummy || "
              "ip link add relaytest0 type bridge) && "
              "ip addr add 198.18.0.1/24 dev relaytest0 && "
              "ip link set relaytest0 up"));
    Echo out_of_range("0.0.0.0", 9500), in_range("0.0.0.0", 8050);
    ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(kVsockBase).c_str(), 1);
    auto relay = VMHostRelay::New("vm-runtime-id", {8000, 8100});
    ASSERT_TRUE(relay->Start());
    uint16_t port = kVsockBase + 1025;
    EXPECT_EQ(roundTrip(port, header(198, 18, 0, 1, 9500) + "a"), "");
    EXPECT_EQ(roundTrip(port, header(198, 18, 0, 1, 8050) + "b"), "b");
    // Added after the start.
    ASSERT_TRUE(Shell("ip addr add 198.18.1.1/24 dev relaytest0"));
    EXPECT_EQ(roundTrip(port, header(198, 18, 1, 1, 9500) + "c"), "");
    EXPECT_EQ(roundTrip(port, header(198, 18, 1, 1, 8050) + "d"), "d");
    // A local route makes a whole range the host's own (AnyIP), with no
    // address on any interface.
    ASSERT_TRUE(Shell("ip route add local 198.51.100.0/24 dev lo"));
    EXPECT_EQ(roundTrip(port, header(198, 51, 100, 23, 9500) + "e"), "");
    EXPECT_EQ(roundTrip(port, header(198, 51, 100, 23, 8050) + "f"), "f");
    relay.reset();
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_NE(logText().find("[WARN ] [VMHostRelay] rejected "
                           "target=198.18.0.1:9500 "
                           "(loopbackAllowedRange=[8000,8100]): closing "
                           "connection"),
            std::string::npos);
  EXPECT_NE(logText().find("rejected target=198.18.1.1:9500"),
            std::string::npos);
  EXPECT_NE(logText().find("rejected target=198.51.100.23:9500"),
            std::string::npos);
}

// Open connections cost the host no thread each.
TEST_F(HostRelayBoundsTest, RelayedConnectionsTakeNoThreadEach) {
  Holder target;
  auto relay = startRelay({8000, 8100}, target.port());
  int before = threadCount();
  std::vector<base::Fd> guests;
  for (int i = 0; i < 40; ++i)
    guests.push_back(guestSend(relay_port_, header(127, 0, 0, 1, 8000)));
  ASSERT_TRUE(waitFor([&] { return target.count() == 40; }));
  EXPECT_LE(threadCount(), before + 2);
  target.closeAll();
  for (auto& g : guests) EXPECT_EQ(testing_support::ReadToEnd(g.get()), "");
}

// Beyond the limit of the settings a connection is closed at once; one log
// line tells of it, however many follow, and a slot freed serves again.
TEST_F(HostRelayBoundsTest, ConnectionsBeyondTheLimitAreRefused) {
  ::setenv("CORBITH_RELAY_MAX_CONNECTIONS", "3", 1);
  Echo echo("127.0.0.1", 0, /*concurrent=*/true);
  auto relay = startRelay({8000, 8100}, echo.port());
  std::vector<base::Fd> open;
  // Each is answered once it half-closes.
  for (int i = 0; i < 3; ++i)
    open.push_back(guestSend(relay_port_, header(127, 0, 0, 1, 8000) + "x"));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(roundTrip(relay_port_, header(127, 0, 0, 1, 8000) + "y"), "");
  std::string log = logText();
  size_t at = log.find("[WARN ] [VMHostRelay] connection limit of 3 reached");
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("connection limit", log.find('\n', at)), std::string::npos)
      << log;
  for (auto& c : open) {
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(testing_support::ReadToEnd(c.get()), "x");
  }
  open.clear();
  EXPECT_TRUE(waitFor([&] {
    return roundTrip(relay_port_, header(127, 0, 0, 1, 8000) + "z") == "z";
  }));
}

// The relays of all VMs together hold no more connections than their share
// of the process's descriptor budget: one past it is closed at once, the
// refusals get one line in a while, and a place given back serves again.
TEST_F(HostRelayBoundsTest, ConnectionsPastTheBudgetsShareAreRefused) {
  using descriptors::Budget;
  auto budget = std::make_shared<Budget>(Budget::Bounds{
      .limit = 1024, .shares = {0, 0, 3, 0}, .files_per_connection = 0});
  budget->SetLogEvery(std::chrono::hours(1));
  Echo echo("127.0.0.1", 0, /*concurrent=*/true);
  const std::string to = header(127, 0, 0, 1, 8000);
  auto first = startRelay({8000, 8100}, echo.port(), budget);
  const uint16_t first_port = relay_port_;
  auto second = startRelay({8000, 8100}, echo.port(), budget);
  const uint16_t second_port = relay_port_;
  std::vector<base::Fd> open;
  open.push_back(guestSend(first_port, to + "a"));
  open.push_back(guestSend(first_port, to + "b"));
  open.push_back(guestSend(second_port, to + "c"));
  ASSERT_TRUE(
      waitFor([&] { return budget->held(Budget::kRelayConnections) == 3; }));
  for (uint16_t port : {first_port, second_port, first_port})
    EXPECT_EQ(roundTrip(port, to + "y"), "");
  for (size_t i = 0; i < open.size(); ++i) {
    ::shutdown(open[i].get(), SHUT_WR);
    EXPECT_EQ(testing_support::ReadToEnd(open[i].get()),
              std::string(1, "abc"[i]));
  }
  open.clear();
  EXPECT_TRUE(waitFor([&] { return roundTrip(second_port, to + "z") == "z"; }));
  std::string log = logText();
  EXPECT_NE(log.find("[WARN ] [VMHostRelay] connection refused: 3 connections "
                     "relayed by all VMs (limit 3, 6 descriptors each, from "
                     "RLIMIT_NOFILE 1024)\n"),
            std::string::npos)
      << log;
  size_t lines = 0;
  for (size_t at = 0;
       (at = log.find("connection refused", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(log.find("connection limit"), std::string::npos) << log;
  // Relays that go give back the places of connections still relayed.
  open.push_back(guestSend(first_port, to));
  open.push_back(guestSend(second_port, to));
  ASSERT_TRUE(
      waitFor([&] { return budget->held(Budget::kRelayConnections) == 2; }));
  first.reset();
  second.reset();
  EXPECT_EQ(budget->held(Budget::kRelayConnections), 0u);
}

// A connection that fails on either side ends both directions at once and
// passes the reset on, though the other peer stays silent (a server waiting
// for a request): a guest that resets, one that half-closes and then
// resets, a server that resets. The connection's place comes back. (A
// half-close alone keeps the other direction: see the tests above.)
TEST_F(HostRelayBoundsTest, AResetOnEitherSideEndsBothDirections) {
  using descriptors::Budget;
  auto budget = std::make_shared<Budget>(Budget::Bounds{
      .limit = 1024, .shares = {0, 0, 1, 0}, .files_per_connection = 0});
  Holder target;
  auto relay = startRelay({8000, 8100}, target.port(), budget);
  enum Who { kGuest, kGuestAfterAHalfClose, kServer };
  for (Who who : {kGuest, kGuestAfterAHalfClose, kServer}) {
    SCOPED_TRACE(who);
    const size_t i = target.count();
    base::Fd guest = guestSend(
        relay_port_, header(127, 0, 0, 1, 8000) + std::string(100, 'r'));
    ASSERT_TRUE(waitFor([&] { return target.count() == i + 1; }));
    const int server = target.fd(i);
    if (who == kServer) {
      testing_support::ResetConnection(target.take(i));
    } else {
      if (who == kGuestAfterAHalfClose) {
        ::shutdown(guest.get(), SHUT_WR);
        // The relay has read the end: it reaches the server.
        auto got = testing_support::ReadToEnd(
            server, std::chrono::steady_clock::now() + 20s);
        EXPECT_TRUE(got.ended && got.error == 0);
      }
      testing_support::ResetConnection(std::move(guest));
    }
    // The other peer's connection is reset (a half-close would leave it
    // waiting in CLOSE-WAIT).
    const int other = who == kServer ? guest.get() : server;
    EXPECT_TRUE(waitFor([&] {
      return testing_support::TcpState(other) == TCP_CLOSE;
    })) << testing_support::TcpState(other);
    EXPECT_TRUE(
        waitFor([&] { return budget->held(Budget::kRelayConnections) == 0; }));
  }
}

// Guest and destination both write and neither reads: the kernel buffers
// of the relay's sockets hold no more than the budget counts for each
// connection, where the kernel would grow them to megabytes each and a guest
// could bring the host's TCP under memory pressure.
TEST_F(HostRelayBoundsTest, StalledConnectionsHoldBoundedKernelBuffers) {
  using descriptors::Budget;
  constexpr size_t kConns = 16;
  Holder target;
  auto relay = startRelay({8000, 8100}, target.port());
  std::vector<base::Fd> guests;
  for (size_t i = 0; i < kConns; ++i)
    guests.push_back(guestSend(relay_port_, header(127, 0, 0, 1, 8000)));
  ASSERT_TRUE(waitFor([&] { return target.count() == kConns; }));
  auto relays = [&] {
    return queuedOn([&](uint16_t local, uint16_t remote) {
      return local == relay_port_ || remote == target.port();
    });
  };
  // Both ends write until neither takes more and the relay's queues stay as
  // they are.
  uint64_t last = 0;
  for (int quiet = 0, round = 0; quiet < 20 && round < 2000; ++round) {
    uint64_t moved = target.floodAll();
    for (auto& g : guests) moved += Holder::flood(g.get());
    uint64_t now = relays().bytes;
    quiet = moved == 0 && now == last ? quiet + 1 : 0;
    last = now;
    std::this_thread::sleep_for(10ms);
  }
  Queued held = relays();
  EXPECT_EQ(held.sockets, 2 * kConns);
  EXPECT_LE(held.bytes, kConns * Budget::kRelayKernelBytes)
      << held.bytes / kConns / 1024 << " KiB a connection";
  // Every connection is stalled both ways, its buffers full.
  EXPECT_GE(held.bytes, kConns * 2 * size_t{Budget::kRelaySocketBuffer})
      << held.bytes / kConns / 1024 << " KiB a connection";
  guests.clear();
  target.closeAll();
}

// A guest that uses up the host's descriptors through another service makes
// the relay's accepts fail meanwhile; once they are released the relay
// serves again, the connection that waited included, and the episode took
// one log line.
TEST_F(HostRelayBoundsTest, RelayOutlivesAShortageOfDescriptors) {
  if (!testing_support::DescriptorShortage::kStageable)
    GTEST_SKIP() << "the sanitizers need descriptors a shortage takes";
  Echo echo("127.0.0.1");
  auto relay = startRelay({8000, 8100}, echo.port());
  base::Fd waiting = testing_support::DescriptorShortage::ConnectThrough(
      relay_port_, 400ms);  // a few failed accepts
  ASSERT_TRUE(waiting.valid());
  const timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(waiting.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string data = header(127, 0, 0, 1, 8000) + "waited";
  ASSERT_EQ(::write(waiting.get(), data.data(), data.size()),
            ssize_t(data.size()));
  ::shutdown(waiting.get(), SHUT_WR);
  EXPECT_EQ(testing_support::ReadToEnd(waiting.get()), "waited");
  EXPECT_EQ(roundTrip(relay_port_, header(127, 0, 0, 1, 8000) + "later"),
            "later");
  std::string log = logText();
  size_t at = log.find(
      "[ERROR] [VMHostRelay] VMHostRelay accept error: Too many open files; "
      "accepting again once resources are released");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("accept error", log.find('\n', at)), std::string::npos)
      << log;
}

TEST_F(HostRelayBoundsTest, BadConnectionLimitFallsBackToTheDefault) {
  ::setenv("CORBITH_RELAY_MAX_CONNECTIONS", "lots", 1);
  Echo echo("127.0.0.1");
  auto relay = startRelay({8000, 8100}, echo.port());
  EXPECT_EQ(roundTrip(relay_port_, header(127, 0, 0, 1, 8000) + "q"), "q");
  EXPECT_NE(logText().find("CORBITH_RELAY_MAX_CONNECTIONS \"lots\" is not a "
                           "positive number; using 512"),
            std::string::npos)
      << logText();
}

}  // namespace
}  // namespace corbith::internal::hostrelay
