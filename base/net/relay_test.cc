#include "base/net/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/net/relay_async.h"
#include "base/net/socket.h"

namespace base::net {
namespace {

std::pair<Fd, Fd> socketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {Fd(sv[0]), Fd(sv[1])};
}

// Reads until end of stream.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

TEST(RelayBothWaysTest, HalfCloseCarriesTheAnswerBack) {
  auto [client, relay_a] = socketPair();
  auto [relay_b, server] = socketPair();
  RelayCounts counts;
  std::jthread relay([&, a = std::move(relay_a),
                      b = std::move(relay_b)]() mutable {
    counts = RelayBothWays(Context::Background(), std::move(a), std::move(b));
  });
  ASSERT_EQ(::write(client.get(), "ping", 4), 4);
  ::shutdown(client.get(), SHUT_WR);
  // The server sees the request end only through the relayed half-close.
  EXPECT_EQ(readAll(server.get()), "ping");
  std::string big(200000, 'x');
  std::jthread answer([&] {
    ASSERT_EQ(::write(server.get(), big.data(), big.size()),
              ssize_t(big.size()));
    server.Reset();
  });
  EXPECT_EQ(readAll(client.get()), big);
  relay.join();
  EXPECT_EQ(counts.a_to_b, 4u);
  EXPECT_EQ(counts.b_to_a, big.size());
}

TEST(RelayBothWaysTest, EndedContextEndsAnIdleRelay) {
  auto [client, relay_a] = socketPair();
  auto [relay_b, server] = socketPair();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread relay(
      [&, a = std::move(relay_a), b = std::move(relay_b)]() mutable {
        (void)RelayBothWays(ctx, std::move(a), std::move(b));
      });
  cancel();
  relay.join();
  // Both peers see their connection end.
  EXPECT_EQ(readAll(client.get()), "");
  EXPECT_EQ(readAll(server.get()), "");
}

// The blocking relay too: a client that resets while the server stays
// silent ends both directions, and the server's connection is reset, not
// half-closed.
TEST(RelayBothWaysTest, AResetEndsBothDirectionsAndIsPassedOn) {
  auto listener = Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const uint16_t port = uint16_t((*listener)->port());
  auto dial = [&] {
    auto c = DialTcp(Context::Background(), "127.0.0.1", port,
                     std::chrono::seconds(20));
    auto a = (*listener)->Accept();
    EXPECT_TRUE(c && a);
    return std::pair<Fd, Fd>(std::move(*c), std::move(*a));
  };
  auto [client, relay_a] = dial();
  auto [relay_b, server] = dial();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> ended;
  std::jthread relay(
      [&, a = std::move(relay_a), b = std::move(relay_b)]() mutable {
        (void)RelayBothWays(ctx, std::move(a), std::move(b));
        ended.set_value();
      });
  ASSERT_EQ(::send(client.get(), "ping", 4, MSG_NOSIGNAL), 4);
  char got[4];
  ASSERT_EQ(::recv(server.get(), got, 4, MSG_WAITALL), 4);
  ResetOnClose(client.get());
  client.Reset();
  // A bound for a relay that waits on the silent server for good.
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  cancel();
  EXPECT_EQ(::recv(server.get(), got, 4, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

// Both directions at once on one loop thread, each larger than the socket
// and pipe buffers, so every step waits on readiness at some point.
TEST(RelayBothWaysAsyncTest, CarriesBothDirectionsWithHalfClose) {
  namespace asio = boost::asio;
  auto [client, relay_a] = socketPair();
  auto [relay_b, server] = socketPair();
  asio::io_context io;
  StreamSocket a(io, asio::generic::stream_protocol(AF_UNIX, 0),
                 relay_a.Release());
  StreamSocket b(io, asio::generic::stream_protocol(AF_UNIX, 0),
                 relay_b.Release());
  RelayCounts counts;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        counts = co_await RelayBothWaysAsync(a, b);
      },
      asio::detached);
  std::jthread loop([&] { io.run(); });

  std::string up(3 << 20, 'u'), down(5 << 20, 'd');
  up[12345] = 'x';
  down[54321] = 'y';
  std::string got_up, got_down;
  std::jthread at_server([&] {
    std::jthread writer([&] {
      EXPECT_EQ(::write(server.get(), down.data(), down.size()),
                ssize_t(down.size()));
      ::shutdown(server.get(), SHUT_WR);
    });
    got_up = readAll(server.get());
  });
  std::jthread writer([&] {
    EXPECT_EQ(::write(client.get(), up.data(), up.size()), ssize_t(up.size()));
    ::shutdown(client.get(), SHUT_WR);
  });
  got_down = readAll(client.get());
  at_server.join();
  loop.join();  // the relay ended once both sources did
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(counts.a_to_b, up.size());
  EXPECT_EQ(counts.b_to_a, down.size());
}

}  // namespace
}  // namespace base::net
