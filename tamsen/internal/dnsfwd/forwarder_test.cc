#include "tamsen/internal/dnsfwd/forwarder.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/dns/message.h"
#include "base/files.h"
#include "testing/dns/fake_dns.h"
#include "testing/process/process.h"

namespace tamsen::dnsfwd {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using testing_support::dns::AnswerA;
using testing_support::dns::Bytes;
using testing_support::dns::FakeDnsStream;
using testing_support::dns::FakeDnsUdp;
using testing_support::dns::Query;

// A UDP client of the forwarder.
class UdpClient {
 public:
  explicit UdpClient(uint16_t port)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              0);
  }
  // The answer, or nullopt when none comes within `wait`.
  std::optional<Bytes> Ask(const Bytes& query,
                           std::chrono::milliseconds wait = 5s) {
    EXPECT_EQ(::send(fd_.get(), query.data(), query.size(), 0),
              static_cast<ssize_t>(query.size()));
    if (!base::net::WaitFd(base::Context::Background(), fd_.get(), POLLIN,
                           Clock::now() + wait))
      return std::nullopt;
    Bytes buf(65536);
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  base::Fd fd_;
};

base::Fd DialTcp(uint16_t port) {
  auto fd =
      base::net::DialTcp(base::Context::Background(), "127.0.0.1", port, 5s);
  EXPECT_TRUE(fd);
  return fd ? std::move(*fd) : base::Fd();
}

Bytes Framed(const Bytes& msg) {
  Bytes out = {static_cast<uint8_t>(msg.size() >> 8),
               static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// Reads one framed message; nullopt when the stream ends first.
std::optional<Bytes> ReadFramed(const base::Fd& fd) {
  auto ctx = base::Context::Background();
  uint8_t len[2];
  if (!base::net::ReadFull(ctx, fd, len, Clock::now() + 5s))
    return std::nullopt;
  Bytes msg(static_cast<size_t>(len[0] << 8 | len[1]));
  if (!base::net::ReadFull(ctx, fd, msg, Clock::now() + 5s))
    return std::nullopt;
  return msg;
}

// An answer of exactly `size` bytes that starts like a DNS answer.
Bytes SizedAnswer(const Bytes& query, size_t size) {
  Bytes a = AnswerA(query, {});
  a.resize(size, 0xAB);
  return a;
}

struct Fixture {
  explicit Fixture(Options o) : fwd(std::move(o)) {
    auto s = fwd.Start(base::Context::Background());
    EXPECT_TRUE(s) << s.error().message();
  }
  Forwarder fwd;
};

// Options that reach the host double on `host_port` and the given fallbacks.
Options To(uint16_t host_port, std::vector<std::string> fallbacks) {
  Options o;
  o.listen = "127.0.0.1:0";
  o.fallbacks = std::move(fallbacks);
  o.dial_vsock = [host_port](const base::Context& ctx) {
    return base::net::DialTcp(ctx, "127.0.0.1", host_port, 2s);
  };
  return o;
}

// Options that reach the host double on `host_port` through the loopback
// vsock map (the real dialer), with no fallbacks.
Options OnTheMap(uint16_t host_port) {
  Options o;
  o.listen = "127.0.0.1:0";
  o.fallbacks = {};
  o.vsock = {.tcp = true, .tcp_base = static_cast<uint32_t>(host_port - 1034)};
  return o;
}

TEST(ForwarderTest, HostAnswersPassThroughByteForByteOverUdpAndTcp) {
  FakeDnsStream host([](const Bytes& q) { return SizedAnswer(q, 1500); });
  FakeDnsUdp fallback([](const Bytes& q) {
    return AnswerA(q, {{9, 9, 9, 9}});
  });
  Fixture f(To(host.port(), {fallback.address()}));

  Bytes q1 = Query(0x1111, "a.example.", base::dns::kTypeA);
  UdpClient udp(f.fwd.port());
  auto a = udp.Ask(q1);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, SizedAnswer(q1, 1500));  // longer than 512 and not cut

  // Two framed queries written back to back: two answers in order, each
  // over a fresh host connection.
  Bytes q2 = Query(0x2222, "b.example.", base::dns::kTypeAAAA);
  base::Fd conn = DialTcp(f.fwd.port());
  Bytes both = Framed(q1);
  Bytes f2 = Framed(q2);
  both.insert(both.end(), f2.begin(), f2.end());
  ASSERT_TRUE(base::net::WriteAll(base::Context::Background(), conn, both,
                                  Clock::now() + 5s));
  EXPECT_EQ(ReadFramed(conn), SizedAnswer(q1, 1500));
  EXPECT_EQ(ReadFramed(conn), SizedAnswer(q2, 1500));
  EXPECT_EQ(host.connections(), 3);
  EXPECT_EQ(fallback.queries(), 0);
  EXPECT_EQ(f.fwd.breaker().fails(), 0);
}

TEST(ForwarderTest, RefusedHostAnswersFallBackToThePublicResolvers) {
  // Host answers of 4097 bytes, an empty host answer and a hung-up
  // connection are all host-path failures; the first fallback is down, the
  // second answers.
  int round = 0;
  FakeDnsStream host([&round](const Bytes& q) -> std::optional<Bytes> {
    switch (round++) {
      case 0:
        return SizedAnswer(q, 4097);
      case 1:
        return Bytes{};
      default:
        return std::nullopt;
    }
  });
  FakeDnsUdp down([](const Bytes&) { return std::nullopt; });
  FakeDnsUdp up([](const Bytes& q) { return AnswerA(q, {{9, 9, 9, 9}}); });
  Options o = To(host.port(), {"127.0.0.1:1", up.address()});
  Fixture f(std::move(o));
  UdpClient udp(f.fwd.port());
  for (int i = 0; i < 3; ++i) {
    Bytes q = Query(static_cast<uint16_t>(i), "x.example.", base::dns::kTypeA);
    auto a = udp.Ask(q);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(*a, AnswerA(q, {{9, 9, 9, 9}})) << i;
  }
  EXPECT_EQ(f.fwd.breaker().fails(), 3);
  EXPECT_EQ(up.queries(), 3);
}

TEST(ForwarderTest, BreakerSkipsTheHostFor30sAndProbesOnceAfterwards) {
  int64_t now = 1'000'000'000'000;
  std::atomic<int> dials{0};
  std::atomic<bool> host_up{false};
  FakeDnsStream host([](const Bytes& q) { return AnswerA(q, {{1, 1, 1, 1}}); });
  FakeDnsUdp fallback([](const Bytes& q) {
    return AnswerA(q, {{9, 9, 9, 9}});
  });
  Options o = To(host.port(), {fallback.address()});
  auto real_dial = o.dial_vsock;
  o.dial_vsock = [&](const base::Context& ctx) -> base::Result<base::Fd> {
    ++dials;
    if (!host_up) return base::Fail("connection refused");
    return real_dial(ctx);
  };
  o.now = [&now] { return now; };
  Fixture f(std::move(o));
  auto ask = [&] {
    return f.fwd.Exchange(base::Context::Background(),
                          Query(7, "b.example.", base::dns::kTypeA));
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask());
  EXPECT_EQ(dials, 3);
  EXPECT_EQ(f.fwd.breaker().open_until(), now + 30'000'000'000);
  ASSERT_TRUE(ask());
  now += 29'999'999'999;
  ASSERT_TRUE(ask());
  EXPECT_EQ(dials, 3);  // open: the host is not tried

  now += 1;  // expired: one probe, which fails and reopens at once
  ASSERT_TRUE(ask());
  EXPECT_EQ(dials, 4);
  EXPECT_EQ(f.fwd.breaker().open_until(), now + 30'000'000'000);
  ASSERT_TRUE(ask());
  EXPECT_EQ(dials, 4);

  now += 30'000'000'000;
  host_up = true;
  auto a = ask();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a,
            AnswerA(Query(7, "b.example.", base::dns::kTypeA), {{1, 1, 1, 1}}));
  EXPECT_EQ(f.fwd.breaker().fails(), 0);
  EXPECT_EQ(f.fwd.breaker().open_until(), 0);
  EXPECT_EQ(fallback.queries(), 7);
}

TEST(ForwarderTest, OnlyOneCallerProbesAnExpiredBreaker) {
  Breaker br;
  for (int i = 0; i < 3; ++i) br.RecordFailure(100);
  EXPECT_TRUE(br.ShouldSkipVsock(100));
  int64_t after = 100 + Breaker::kOpenNanos;
  EXPECT_FALSE(br.ShouldSkipVsock(after));  // the probe
  EXPECT_FALSE(br.ShouldSkipVsock(after));  // closed until the probe reports
  br.RecordFailure(after);
  EXPECT_TRUE(br.ShouldSkipVsock(after + 1));
  EXPECT_EQ(br.fails(), 4);
}

TEST(ForwarderTest, WithEverythingDownTheClientGetsServFailOfItsQuery) {
  Options o = To(1, {"127.0.0.1:1"});
  o.dial_vsock = [](const base::Context&) -> base::Result<base::Fd> {
    return base::Fail("down");
  };
  Fixture f(std::move(o));
  UdpClient udp(f.fwd.port());

  // 12-byte header (RD, CD and AD set, counts 1/1/1/1), an 18-byte question.
  Bytes q = {0xAB, 0xCD, 0x01, 0x30, 0, 1, 0, 1, 0, 1, 0, 1};
  Bytes name = {7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 3,
                'c', 'o', 'm', 0,   0,   1,   0,   1,   0xEE};
  q.insert(q.end(), name.begin(), name.end());
  ASSERT_EQ(q.size(), 30u);
  auto a = udp.Ask(q);
  ASSERT_TRUE(a);
  Bytes want = q;
  want[2] = 0x81;  // QR, RD
  want[3] = 0xB2;  // RA, AD, CD, SERVFAIL
  for (int i = 6; i < 12; ++i) want[i] = 0;
  EXPECT_EQ(*a, want);

  // Shorter than a header: nothing comes back, and nothing breaks.
  EXPECT_FALSE(udp.Ask({1, 2, 3, 4, 5}, 300ms));
  EXPECT_TRUE(udp.Ask(q));

  // TCP: the same answer framed; a length of 0 or 4097 ends the connection.
  base::Fd conn = DialTcp(f.fwd.port());
  ASSERT_TRUE(base::net::WriteAll(base::Context::Background(), conn, Framed(q),
                                  Clock::now() + 5s));
  EXPECT_EQ(ReadFramed(conn), want);
  for (Bytes bad : {Bytes{0, 0}, Bytes{0x10, 0x01}}) {
    base::Fd c = DialTcp(f.fwd.port());
    ASSERT_TRUE(base::net::WriteAll(base::Context::Background(), c, bad,
                                    Clock::now() + 5s));
    EXPECT_FALSE(ReadFramed(c));
  }

  auto none = Forwarder(Options{.fallbacks = {}, .dial_vsock = o.dial_vsock})
                  .Exchange(base::Context::Background(), q);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "all fallback DNS unreachable: no fallback server configured");
  auto empty = f.fwd.Exchange(base::Context::Background(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "dns: invalid query size 0");
}

TEST(ForwarderTest, StartFailsCleanlyOnATakenPortAndStopActsOnce) {
  FakeDnsUdp taken([](const Bytes&) { return std::nullopt; });
  Forwarder busy(Options{.listen = taken.address()});
  auto s = busy.Start(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "listen udp 53: bind: Address already in use");
  busy.Stop();

  auto bad = Forwarder(Options{.listen = "localhost:53"})
                 .Start(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("resolve udp addr: "));

  Options o = To(1, {});
  Fixture f(std::move(o));
  uint16_t port = f.fwd.port();
  f.fwd.Stop();
  f.fwd.Stop();
  // Both listeners are closed: the port can be bound again.
  Forwarder again(Options{.listen = "127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(again.Start(base::Context::Background()));
}

// Sockets this host still keeps after closing them (FIN_WAIT, CLOSING or
// TIME_WAIT) whose peer is 127.0.0.1:`port`, from /proc/net/tcp, each as its
// pair of addresses. (Another process may have left some to an earlier
// holder of the port.)
std::set<std::string> ClosedButKeptTo(uint16_t port) {
  std::set<std::string> kept;
  auto table = base::ReadFile("/proc/net/tcp");
  EXPECT_TRUE(table);
  if (!table) return kept;
  std::istringstream in(*table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    unsigned remote_port =
        std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
    unsigned st = std::stoul(state, nullptr, 16);
    // 4, 5: FIN_WAIT1, FIN_WAIT2; 6: TIME_WAIT; 11: CLOSING.
    if (remote_port == port && (st == 4 || st == 5 || st == 6 || st == 11))
      kept.insert(local + " " + remote);
  }
  return kept;
}

// On the loopback map a connection per query must not leave its port in
// TIME_WAIT (a vsock keeps nothing): with the whole range taken the kernel
// would hand out ports only as old entries expire.
TEST(ForwarderTest, HostConnectionsOnTheLoopbackMapLeaveNoPortBehind) {
  FakeDnsStream host([](const Bytes& q) { return AnswerA(q, {{1, 2, 3, 4}}); });
  Fixture f(OnTheMap(host.port()));
  UdpClient udp(f.fwd.port());
  const std::set<std::string> before = ClosedButKeptTo(host.port());
  for (uint16_t id = 1; id <= 3; ++id) {
    Bytes q = Query(id, "kept.example.", base::dns::kTypeA);
    EXPECT_EQ(udp.Ask(q), AnswerA(q, {{1, 2, 3, 4}}));
  }
  EXPECT_EQ(host.connections(), 3);
  EXPECT_EQ(f.fwd.breaker().fails(), 0);
  std::vector<std::string> ours;
  std::ranges::set_difference(ClosedButKeptTo(host.port()), before,
                              std::back_inserter(ours));
  EXPECT_THAT(ours, ::testing::IsEmpty());
}

// Each exchange's time limits end with it: a guest's flood of queries, over
// the host path or, with the host down, the fallback resolvers, leaves the
// daemon no bigger.
TEST(ForwarderTest, ExchangesLeaveNothingBehind) {
  FakeDnsStream host([](const Bytes& q) { return AnswerA(q, {{1, 1, 1, 1}}); });
  FakeDnsUdp fallback([](const Bytes& q) {
    return AnswerA(q, {{9, 9, 9, 9}});
  });
  std::atomic<bool> host_up{true};
  Options o = To(host.port(), {fallback.address()});
  o.dial_vsock = [&, real = o.dial_vsock](
                     const base::Context& ctx) -> base::Result<base::Fd> {
    if (!host_up) return base::Fail("connection refused");
    auto fd = real(ctx);
    // Reset when closed, as a vsock would: thousands of ports must not
    // wait in TIME_WAIT after the test.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    if (fd)
      ::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return fd;
  };
  Fixture f(std::move(o));
  const Bytes q = Query(9, "flood.example.", base::dns::kTypeA);
  auto in_use = [] { return static_cast<long>(mallinfo2().uordblks); };
  for (bool up : {true, false}) {
    host_up = up;
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(f.fwd.Exchange(base::Context::Background(), q));
    const long before = in_use();
    for (int i = 0; i < 2000; ++i)
      ASSERT_TRUE(f.fwd.Exchange(base::Context::Background(), q));
    EXPECT_LT(in_use() - before, 64L << 10) << (up ? "host" : "fallback");
  }
  EXPECT_EQ(fallback.queries(), 2050);
}

// A burst of 3,000 UDP queries while the host answers slowly: the forwarder
// starts no thread per query, exchanges at most kMaxInFlight at once, and
// every query gets an answer: the host's for those it took in, SERVFAIL for
// those beyond the limit.
TEST(ForwarderTest, AFloodOfUdpQueriesIsAnsweredWithinBounds) {
  FakeDnsStream host([](const Bytes& q) { return AnswerA(q, {{1, 2, 3, 4}}); });
  host.SetDelay(300ms);
  Fixture f(OnTheMap(host.port()));
  const int threads_before = testing_support::ThreadCount();

  base::Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int big = 8 << 20;
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(f.fwd.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  constexpr int kQueries = 3000;
  std::map<uint16_t, int> rcode_of;  // by query ID
  std::atomic<int> received{0};
  std::jthread reader([&] {
    Bytes buf(4096);
    while (static_cast<int>(rcode_of.size()) < kQueries &&
           base::net::WaitFd(base::Context::Background(), client.get(), POLLIN,
                             Clock::now() + 10s)) {
      ssize_t n = ::recv(client.get(), buf.data(), buf.size(), 0);
      if (n < 12) continue;
      rcode_of[static_cast<uint16_t>(buf[0] << 8 | buf[1])] = buf[3] & 0x0F;
      ++received;
    }
  });
  int max_threads = 0, max_in_flight = 0;
  for (int i = 0; i < kQueries; ++i) {
    Bytes q =
        Query(static_cast<uint16_t>(i), "flood.example.", base::dns::kTypeA);
    ASSERT_EQ(::send(client.get(), q.data(), q.size(), 0),
              static_cast<ssize_t>(q.size()));
    if (i % 100 == 99) {
      max_threads = std::max(max_threads, testing_support::ThreadCount());
      max_in_flight = std::max(max_in_flight, f.fwd.in_flight());
    }
    // At most 1,000 unanswered: four times the limit, and still little
    // enough that the kernel never drops one for want of buffer while the
    // forwarder is slow to be scheduled.
    for (auto until = Clock::now() + 10s;
         i + 1 - received.load() >= 1000 && Clock::now() < until;)
      std::this_thread::sleep_for(1ms);
  }
  reader.join();

  int answered = 0, refused = 0;
  for (const auto& [id, rcode] : rcode_of) {
    if (rcode == 0) ++answered;
    if (rcode == 2) ++refused;
  }
  EXPECT_EQ(static_cast<int>(rcode_of.size()), kQueries);
  EXPECT_EQ(answered + refused, kQueries);
  // Every query the host took in was answered, and at least a full window.
  EXPECT_EQ(answered, host.queries());
  EXPECT_GE(answered, kMaxInFlight);
  EXPECT_LE(max_in_flight, kMaxInFlight);
  // The test's reader thread is the only new one.
  EXPECT_LE(max_threads, threads_before + 1);
}

}  // namespace
}  // namespace tamsen::dnsfwd
