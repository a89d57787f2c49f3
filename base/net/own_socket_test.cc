#include "base/net/own_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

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

}  // namespace
}  // namespace base::net
