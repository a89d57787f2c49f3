#include "plexor/pkg/extension/ws_connection.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace plexor::extension {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A ping is late only when the socket will not take it. A relay whose loop
// is too busy to hand it over in time (a large message being read, a starved
// machine) does not take a client that reads for a zombie.
TEST(WsConnectionTest, APingIsNotLateWhileTheLoopIsBusy) {
  net::io_context ioc;
  tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ioc);
  client.connect(acc.local_endpoint());
  // The client reads until the connection ends, on a thread of its own.
  std::jthread peer([&client] {
    websocket::stream<tcp::socket&> ws(client);
    beast::error_code ec;
    ws.handshake("127.0.0.1", "/", ec);
    for (beast::flat_buffer buf; !ec; buf.clear()) ws.read(buf, ec);
  });
  websocket::stream<GatheringSocket> server(acc.accept());

  std::shared_ptr<WsConnection> conn;
  std::promise<beast::error_code> pinged;
  bool done = false;  // the loop's own
  // Handlers that keep the loop's pass going, as a busy relay's do, until
  // the ping is settled.
  int busy = 0;
  std::function<void()> hog = [&] {
    std::this_thread::sleep_for(2ms);
    if (!done && ++busy < 200) net::post(ioc, hog);
  };
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto [ec] =
            co_await server.async_accept(net::as_tuple(net::use_awaitable));
        if (ec) {
          pinged.set_value(ec);
          co_return;
        }
        // The handshake's answer leaves once the loop is idle: before the
        // ping, which then is the only thing the socket has to take.
        net::steady_timer idle(ioc, 50ms);
        co_await idle.async_wait(net::as_tuple(net::use_awaitable));
        conn = std::make_shared<WsConnection>(
            std::move(server), WsConnection::Limits{1 << 20, 1024, 30s, 0});
        conn->SendPing(1ms, [&](beast::error_code ec) {
          done = true;
          pinged.set_value(ec);
        });
        net::post(ioc, hog);
      },
      net::detached);
  std::jthread loop([&ioc] { GatheringSocket::RunLoop(ioc); });
  auto result = pinged.get_future();
  const bool settled = result.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(settled);
  if (settled) {
    EXPECT_FALSE(result.get()) << "the ping was taken as late";
  }
  net::post(ioc, [&] {
    if (conn) conn->CloseNow();
    conn.reset();
    ioc.stop();
  });
}

}  // namespace
}  // namespace plexor::extension
