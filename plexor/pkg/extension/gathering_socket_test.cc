#include "plexor/pkg/extension/gathering_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/process/process.h"

namespace plexor::extension {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// A connected pair on loopback: the server end under a gathering WebSocket
// stream, the client end a plain socket.
struct Pair {
  using Body = std::function<net::awaitable<void>()>;

  net::io_context ioc;
  std::optional<websocket::stream<GatheringSocket>> server;
  tcp::socket client{ioc};
  websocket::stream<tcp::socket&> ws_client{client};

  explicit Pair(int client_rcvbuf = 0) {
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    client.open(tcp::v4());
    if (client_rcvbuf > 0) {
      client.set_option(net::socket_base::receive_buffer_size(client_rcvbuf));
    }
    client.connect(acc.local_endpoint());
    server.emplace(acc.accept());
  }

  // Runs each side's body after the WebSocket handshake, for at most `limit`.
  void Run(Body server_body, Body client_body,
           std::chrono::seconds limit = 20s) {
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          auto [ec] = co_await server->async_accept(kAsTuple);
          EXPECT_FALSE(ec);
          if (!ec) co_await server_body();
        },
        net::detached);
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          auto [ec] =
              co_await ws_client.async_handshake("127.0.0.1", "/", kAsTuple);
          EXPECT_FALSE(ec);
          if (!ec) co_await client_body();
        },
        net::detached);
    ioc.run_for(limit);
  }
};

// Whether large writes are copied or go to the socket as they are.
TEST(GatheringSocketTest, ABurstArrivesWholeInOrderAndTheCloseComesAfterIt) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "large writes as they are" : "every write copied");
    Pair p;
    if (direct) p.server->next_layer().WriteLargeDirectly();
    constexpr int kFrames = 300;
    std::vector<std::string> got;
    std::optional<uint16_t> close_code;
    p.Run(
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < kFrames; ++i) {
            // Sizes from a few bytes to past the point that sends at once.
            std::string text(i % 7 == 0 ? 300'000 : 10 + i, 'a' + i % 26);
            text += std::to_string(i);
            auto [ec, n] =
                co_await p.server->async_write(net::buffer(text), kAsTuple);
            EXPECT_FALSE(ec);
          }
          auto [ec] = co_await p.server->async_close(
              websocket::close_reason(websocket::close_code::going_away),
              kAsTuple);
          EXPECT_FALSE(ec);
        },
        [&]() -> net::awaitable<void> {
          p.ws_client.read_message_max(1 << 20);
          for (;;) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await p.ws_client.async_read(buf, kAsTuple);
            if (ec) {
              EXPECT_EQ(ec, websocket::error::closed);
              close_code = p.ws_client.reason().code;
              co_return;
            }
            got.push_back(beast::buffers_to_string(buf.data()));
          }
        });
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      std::string tail = std::to_string(i);
      ASSERT_TRUE(got[i].ends_with(tail)) << i;
      EXPECT_EQ(got[i].size(), (i % 7 == 0 ? 300'000u : 10u + i) + tail.size());
    }
    EXPECT_EQ(close_code, websocket::close_code::going_away);
  }
}

// Under RunLoop, what one pass of the loop writes leaves when no handler is
// ready any more, with nothing else needed to push it out.
TEST(GatheringSocketTest, UnderRunLoopAPassesFramesLeaveWhenTheLoopIsIdle) {
  Pair p;
  net::steady_timer watchdog(p.ioc);
  watchdog.expires_after(20s);
  watchdog.async_wait([&](beast::error_code ec) {
    if (!ec) p.ioc.stop();
  });
  auto unread = [&] {
    char c;
    return ::recv(p.client.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  };
  ssize_t before_idle = 0;
  std::vector<std::string> got;
  net::co_spawn(
      p.ioc,
      [&]() -> net::awaitable<void> {
        auto [aec] = co_await p.server->async_accept(kAsTuple);
        if (aec) co_return;
        for (const char* text : {"one", "two", "three"}) {
          auto [ec, n] = co_await p.server->async_write(
              net::buffer(std::string_view(text)), kAsTuple);
          EXPECT_FALSE(ec);
        }
        before_idle = unread();
      },
      net::detached);
  net::co_spawn(
      p.ioc,
      [&]() -> net::awaitable<void> {
        auto [hec] =
            co_await p.ws_client.async_handshake("127.0.0.1", "/", kAsTuple);
        if (hec) co_return;
        for (int i = 0; i < 3; ++i) {
          beast::flat_buffer buf;
          auto [ec, n] = co_await p.ws_client.async_read(buf, kAsTuple);
          if (ec) break;
          got.push_back(beast::buffers_to_string(buf.data()));
        }
        watchdog.cancel();
      },
      net::detached);
  GatheringSocket::RunLoop(p.ioc);
  EXPECT_EQ(before_idle, -1) << "sent before the pass ended";
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

// When the peer closes, the stream answers and tears the socket down at once:
// the answer must leave before the teardown, even while other work keeps the
// loop busy.
TEST(GatheringSocketTest, APeersCloseIsAnsweredBeforeTheTeardown) {
  Pair p;
  std::function<void(int)> busy = [&](int left) {
    if (left > 0) net::post(p.ioc, [&busy, left] { busy(left - 1); });
  };
  busy(20'000);
  std::optional<beast::error_code> server_read, client_close;
  p.Run(
      [&]() -> net::awaitable<void> {
        beast::flat_buffer buf;
        auto [ec, n] = co_await p.server->async_read(buf, kAsTuple);
        server_read = ec;
      },
      [&]() -> net::awaitable<void> {
        auto [ec] = co_await p.ws_client.async_close(
            websocket::close_code::normal, kAsTuple);
        client_close = ec;
      },
      5s);
  EXPECT_EQ(server_read, websocket::error::closed);
  ASSERT_TRUE(client_close.has_value());
  EXPECT_FALSE(*client_close) << client_close->message();
}

// A peer that stops reading holds the writer back once the socket is full;
// closing the lowest layer, as a connection's hard close does, then ends the
// stuck write with an error and closes the socket.
TEST(GatheringSocketTest, AStuckPeerHoldsTheWriterUntilTheSocketIsClosed) {
  Pair p(/*client_rcvbuf=*/4096);
  int written = 0;
  bool handshake_done = false;
  std::optional<beast::error_code> write_error;
  net::co_spawn(
      p.ioc,
      [&]() -> net::awaitable<void> {
        auto [aec] = co_await p.server->async_accept(kAsTuple);
        if (aec) co_return;
        handshake_done = true;
        std::string frame(64 * 1024, 'x');
        for (;;) {
          auto [ec, n] =
              co_await p.server->async_write(net::buffer(frame), kAsTuple);
          if (ec) {
            write_error = ec;
            co_return;
          }
          ++written;
        }
      },
      net::detached);
  // The client sends its handshake by hand and then never reads.
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  net::write(p.client, net::buffer(req));
  p.ioc.run_for(500ms);
  ASSERT_TRUE(handshake_done);
  int stalled_at = written;
  p.ioc.run_for(300ms);
  EXPECT_EQ(written, stalled_at) << "writes went on while nothing was read";
  EXPECT_LT(written, 1000);
  EXPECT_FALSE(write_error);

  beast::error_code ec;
  beast::get_lowest_layer(*p.server).close(ec);
  p.ioc.run_for(200ms);
  EXPECT_TRUE(write_error.has_value()) << "the stuck write never ended";

  // The client drains what was sent and then sees the end, not silence.
  p.client.native_non_blocking(false);
  timeval limit{5, 0};  // a socket left open fails the test instead of hanging
  setsockopt(p.client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
             sizeof limit);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::recv(p.client.native_handle(), buf.data(), buf.size(), 0)) >
         0) {
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "recv: " << strerror(errno);
}

// A peer on this machine is seen taking every byte it reads, however far
// its receive window is from opening again.
TEST(GatheringSocketTest, ProgressCountsEveryByteALocalPeerReads) {
  Pair p(/*client_rcvbuf=*/64 * 1024);
  int fd = beast::get_lowest_layer(*p.server).native_handle();
  std::string data(10'000, 'x');
  ASSERT_EQ(::send(fd, data.data(), data.size(), 0),
            static_cast<ssize_t>(data.size()));
  PeerQueue queue;
  EXPECT_EQ(queue.UnreadBytes(fd), 10'000u);
  char buf[300];
  ASSERT_EQ(::recv(p.client.native_handle(), buf, sizeof buf, 0), 300);
  EXPECT_EQ(queue.UnreadBytes(fd), 9'700u);
  EXPECT_EQ(p.server->next_layer().progress(&queue).peer_unread, 9'700u);
  ASSERT_EQ(::recv(p.client.native_handle(), buf, 1, 0), 1);
  EXPECT_EQ(p.server->next_layer().progress(&queue).peer_unread, 9'699u);
  EXPECT_FALSE(p.server->next_layer().progress(nullptr).peer_unread)
      << "not looked at";

  // The look needs no descriptor of its own: a process short of them still
  // sees its peer read.
  if (testing_support::DescriptorShortage::kStageable) {
    testing_support::DescriptorShortage shortage;
    std::optional<uint32_t> unread[3];
    for (auto& u : unread) u = queue.UnreadBytes(fd);
    shortage.Release();
    for (auto& u : unread) EXPECT_EQ(u, 9'699u);
  }
}

}  // namespace
}  // namespace plexor::extension
