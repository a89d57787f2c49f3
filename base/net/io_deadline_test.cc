#include "base/net/io_deadline.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/net/await.h"
#include "base/net/own_socket.h"

namespace base::net {
namespace {

namespace asio = boost::asio;
using Stream = asio::generic::stream_protocol::socket;
using namespace std::chrono_literals;

// One end of a socket pair on the loop (made non-blocking here, as the
// programs make theirs) and the other end for the test.
std::pair<Stream, Fd> LoopSocketAndPeer(asio::io_context& io) {
  int sv[2];
  EXPECT_EQ(
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv),
      0);
  Stream s(io);
  EXPECT_FALSE(
      AssignOwned(s, asio::generic::stream_protocol(AF_UNIX, 0), sv[0]));
  return {std::move(s), Fd(sv[1])};
}

// Limits of one loop, started in any order: each closes its own socket when
// it passes, in time order; one that ends first closes nothing; and a limit
// far away that has ended keeps no timer waiting, so run() returns (else
// this test would hang for an hour).
TEST(IoDeadlineTest, LimitsExpireInOrderAndEndedOnesLeaveNothing) {
  asio::io_context io(1);
  std::vector<std::string> seen;
  auto [slow, slow_peer] = LoopSocketAndPeer(io);
  auto [fast, fast_peer] = LoopSocketAndPeer(io);
  auto [answered, answered_peer] = LoopSocketAndPeer(io);
  auto wait = [&](Stream& s, std::chrono::milliseconds limit,
                  std::string name) -> asio::awaitable<void> {
    IoDeadline deadline(s, limit);
    char c;
    co_await s.async_read_some(asio::buffer(&c, 1), kAwait);
    seen.push_back(name + (deadline.Expired() ? " expired" : " read") +
                   (s.is_open() ? " open" : " closed"));
  };
  asio::co_spawn(io, wait(answered, std::chrono::hours(1), "answered"),
                 asio::detached);
  asio::co_spawn(io, wait(slow, 60ms, "slow"), asio::detached);
  asio::co_spawn(io, wait(fast, 20ms, "fast"), asio::detached);
  // The answer comes after the first limit has passed.
  asio::steady_timer later(io, 40ms);
  later.async_wait(
      [&](auto) { ASSERT_EQ(::write(answered_peer.get(), "x", 1), 1); });
  io.run();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "fast expired closed");
  // A loop that stalls past both the answer's timer and the slow limit runs
  // their handlers in one round, in either order.
  std::sort(seen.begin() + 1, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"fast expired closed",
                                            "answered read open",
                                            "slow expired closed"}));
}

}  // namespace
}  // namespace base::net
