#include "base/net/own_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/net/await.h"

namespace base::net {
namespace {

namespace asio = boost::asio;
using Datagram = asio::generic::datagram_protocol::socket;
using namespace std::chrono_literals;

// A socket whose first read waits for readiness still gets its data however
// the data's arrival falls around the registration, the loop's polls and
// the read: a datagram sent before the assignment, right after it, after a
// poll has seen it (the read then tries the socket first), or only once the
// read waits.
TEST(OwnSocketTest, AFreshSocketsFirstReadGetsDataWheneverItCame) {
  enum When { kBeforeAssign, kAfterAssign, kAfterAPoll, kWhileWaiting };
  for (When when : {kBeforeAssign, kAfterAssign, kAfterAPoll, kWhileWaiting}) {
    SCOPED_TRACE(when);
    int sv[2];
    ASSERT_EQ(
        ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv),
        0);
    Fd peer(sv[1]);
    auto send = [&] { ASSERT_EQ(::send(peer.get(), "dns", 3, 0), 3); };
    asio::io_context io(1);
    Datagram sock(io);
    if (when == kBeforeAssign) send();
    ASSERT_FALSE(
        AssignFresh(sock, asio::generic::datagram_protocol(AF_UNIX, 0), sv[0]));
    if (when == kAfterAssign) send();
    std::string got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (when == kAfterAPoll) {
            send();
            asio::steady_timer pause(io, 20ms);  // the loop polls meanwhile
            co_await pause.async_wait(kAwait);
          }
          char buf[8];
          auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), kAwait);
          if (!ec) got.assign(buf, n);
        },
        asio::detached);
    asio::steady_timer later(io, 20ms);
    if (when == kWhileWaiting) later.async_wait([&](auto) { send(); });
    io.run_for(2s);
    EXPECT_EQ(got, "dns");
  }
}

// After a draining read came back short, the next read waits for the loop
// instead of trying the socket first, and still gets the bytes that come
// next wherever they fall: before that read starts, after a poll has seen
// them, or while it waits. A read that filled its buffer leaves the next one
// trying first, since more may be waiting.
TEST(OwnSocketTest, AShortDrainingReadWaitsNextTimeAndMissesNothing) {
  using Stream = asio::generic::stream_protocol::socket;
  struct Access : Stream {
    static auto Data(Stream& s) {
      return (s.*&Access::impl_).get_implementation().reactor_data_;
    }
  };
  enum When { kBeforeRead, kAfterAPoll, kWhileWaiting };
  for (When when : {kBeforeRead, kAfterAPoll, kWhileWaiting}) {
    SCOPED_TRACE(when);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           0, sv),
              0);
    Fd peer(sv[1]);
    auto send = [&](std::string_view s) {
      ASSERT_EQ(::send(peer.get(), s.data(), s.size(), 0),
                static_cast<ssize_t>(s.size()));
    };
    asio::io_context io(1);
    Stream sock(io);
    ASSERT_FALSE(
        AssignOwned(sock, asio::generic::stream_protocol(AF_UNIX, 0), sv[0]));
    std::vector<std::string> got;
    bool tries_after_short = true, tries_after_full = false;
    asio::steady_timer later(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          char buf[4];
          auto read = [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await sock.async_read_some(
                Draining(sock, asio::buffer(buf)), kAwait);
            got.emplace_back(ec ? "error" : std::string(buf, n));
          };
          send("full");
          co_await read();
          tries_after_full = internal::ReadTriesFirst(Access::Data(sock));
          send("ab");
          co_await read();
          tries_after_short = internal::ReadTriesFirst(Access::Data(sock));
          if (when == kBeforeRead) send("cd");
          if (when == kAfterAPoll) {
            send("cd");
            asio::steady_timer pause(io, 20ms);  // the loop polls meanwhile
            co_await pause.async_wait(kAwait);
          }
          if (when == kWhileWaiting) {
            later.expires_after(20ms);
            later.async_wait([&](auto) { send("cd"); });
          }
          co_await read();
        },
        asio::detached);
    io.run_for(2s);
    EXPECT_TRUE(tries_after_full);
    EXPECT_FALSE(tries_after_short);
    EXPECT_EQ(got, (std::vector<std::string>{"full", "ab", "cd"}));
  }
}

// An end of stream that comes with a read's last bytes is seen by the next
// read, though that read came back short and the report of the end may have
// been used up with the bytes': on the first short read of a connection and
// on a later one, whether the bytes and the end came before the read, after
// a poll had seen them, or while it waited.
TEST(OwnSocketTest, AnEndThatCameWithTheBytesIsSeenAfterAShortRead) {
  using Stream = asio::generic::stream_protocol::socket;
  enum When { kBeforeRead, kAfterAPoll, kWhileWaiting };
  for (bool first : {true, false}) {
    for (When when : {kBeforeRead, kAfterAPoll, kWhileWaiting}) {
      SCOPED_TRACE(testing::Message()
                   << "first short read " << first << ", when " << when);
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX,
                             SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv),
                0);
      Fd peer(sv[1]);
      auto sendAndEnd = [&](std::string_view s) {
        ASSERT_EQ(::send(peer.get(), s.data(), s.size(), 0),
                  static_cast<ssize_t>(s.size()));
        ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
      };
      asio::io_context io(1);
      Stream sock(io);
      ASSERT_FALSE(
          AssignOwned(sock, asio::generic::stream_protocol(AF_UNIX, 0), sv[0]));
      std::vector<std::string> got;
      asio::steady_timer later(io);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            char buf[4];
            auto read = [&]() -> asio::awaitable<void> {
              auto [ec, n] = co_await sock.async_read_some(
                  Draining(sock, asio::buffer(buf)), kAwait);
              got.emplace_back(ec == asio::error::eof ? "eof"
                               : ec                   ? ec.message()
                                                      : std::string(buf, n));
            };
            if (!first) {
              EXPECT_EQ(::send(peer.get(), "ab", 2, 0), 2);
              co_await read();
            }
            if (when == kBeforeRead) sendAndEnd("cd");
            if (when == kAfterAPoll) {
              sendAndEnd("cd");
              asio::steady_timer pause(io, 20ms);  // the loop polls meanwhile
              co_await pause.async_wait(kAwait);
            }
            if (when == kWhileWaiting) {
              later.expires_after(20ms);
              later.async_wait([&](auto) { sendAndEnd("cd"); });
            }
            co_await read();
            co_await read();
            io.stop();
          },
          asio::detached);
      io.run_for(20s);  // a bound for a read that never ends
      std::vector<std::string> want = {"cd", "eof"};
      if (!first) want.insert(want.begin(), "ab");
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace base::net
