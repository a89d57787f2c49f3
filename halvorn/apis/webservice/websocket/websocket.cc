#include "halvorn/apis/webservice/websocket/websocket.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <vector>

#include "base/host.h"
#include "base/strings.h"
#include "halvorn/apis/webservice/loop_takeover.h"

namespace halvorn::apis::webservice::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// host[:port] of an origin such as "https://Example.test:8080".
std::string OriginHost(const std::string& origin) {
  auto scheme = origin.find("://");
  std::string rest =
      scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

// A WebSocket run by the event loop on the connection's own socket: it
// answers the handshake, then reads (and drops) what the peer sends while
// it writes the queued messages.
class LoopConn final : public Conn, public LoopTakeover {
 public:
  LoopConn(http::request<http::empty_body> request, std::string remote,
           base::Context ctx, size_t limit)
      : LoopTakeover(std::move(ctx)),
        request_(std::move(request)),
        remote_(std::move(remote)),
        limit_(limit) {}

  const std::string& RemoteAddr() const override { return remote_; }

  // Bounded in messages, and in bytes by the server's bound: a peer that
  // stops reading must not pin memory, nor hold messages others have long
  // had.
  bool TrySend(base::SharedBytes message) override {
    return Offer(std::move(message), limit_);
  }

  void Close() override { CloseQueue(); }

  void OnEnd(std::function<void()> fn) override {
    LoopTakeover::OnEnd(std::move(fn));
  }

  asio::awaitable<void> Run(LoopIo& io) override;

 private:
  const http::request<http::empty_body> request_;
  const std::string remote_;
  const size_t limit_;
};

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// with its operator new here (GCC bug 109224), a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> LoopConn::Run(LoopIo& io) {
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  tcp::socket& sock = io.socket();
  asio::steady_timer timer(sock.get_executor());
  beast::websocket::stream<tcp::socket&> ws(sock);
  // Also when the loop goes away with this suspended.
  struct End {
    LoopConn& c;
    ~End() { c.Finish(); }
  } end_at_exit{*this};
  if (!Begin(io, timer)) co_return;
  // Frames sent before the handshake's answer would be lost with the
  // server's buffer: such a client is not served.
  if (io.buffered() > 0) co_return;

  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::response_type& res) {
        res.set(http::field::server, "halvorn");
      }));
  ws.read_message_max(1 << 20);
  io.Bound(io.write_timeout());
  auto [accept_ec] = co_await ws.async_accept(request_, kAsTuple);
  io.Unbound();
  if (accept_ec) co_return;
  ws.text(true);

  // What the peer sends is read and dropped; its leaving (or a failure)
  // ends the connection.
  beast::flat_buffer in;
  bool reading = true, left = false;
  std::function<void()> read_next = [&] {
    ws.async_read(in, [&](beast::error_code ec, size_t) {
      in.clear();
      if (!ec) {
        read_next();
        return;
      }
      reading = false;
      left = true;
      timer.cancel();
    });
  };
  read_next();

  std::vector<base::SharedBytes> current;
  while (!left) {
    const Next next = Take(current, 1);
    if (next == Next::kEnd || next == Next::kClose) break;
    if (next == Next::kWait) {
      timer.expires_at(asio::steady_timer::time_point::max());
      (void)co_await timer.async_wait(kAsTuple);
      continue;
    }
    io.Bound(io.write_timeout());
    auto [ec, n] =
        co_await ws.async_write(asio::buffer(current.front().view()), kAsTuple);
    io.Unbound();
    Written(current);
    if (ec) break;
  }
  // The connection closes: the pending read returns before the stream goes.
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.cancel(ignored);
  while (reading) {
    timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(kAsTuple);
  }
}

#pragma GCC diagnostic pop

// Whether `key` is a handshake key: 16 bytes in base64.
bool validKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char ch : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' &&
        ch != '/') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool OriginAllowed(const std::string& origin, const std::string& host,
                   const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;
  if (base::EqualFold(OriginHost(origin), host)) return true;
  for (const auto& a : allowed) {
    if (base::EqualFold(a, origin)) return true;
  }
  return false;
}

base::Result<std::shared_ptr<Conn>> Upgrade(RequestContext& c,
                                            const UpgradeOptions& options) {
  if (options.loopback_listen_host &&
      !base::LoopbackHostAllowed(c.Host(), *options.loopback_listen_host)) {
    c.AbortWithStatus(403);
    return base::Failf("websocket: request host not allowed: {}", c.Host());
  }
  const std::string origin = c.GetHeader("Origin");
  if (!OriginAllowed(origin, c.Host(), options.allowed_origins)) {
    c.AbortWithStatus(403);
    return base::Failf("websocket: request origin not allowed: {}", origin);
  }
  if (!base::ContainsFold(c.GetHeader("Connection"), "upgrade") ||
      !base::EqualFold(c.GetHeader("Upgrade"), "websocket") ||
      c.Method() != "GET") {
    c.AbortWithStatus(400);
    return base::Fail(
        "websocket: the client is not using the websocket protocol");
  }
  // The rest of what the handshake checks, answered here as the others:
  // the loop answers the handshake after the handler has returned.
  if (!validKey(base::TrimmedSpace(c.GetHeader("Sec-WebSocket-Key")))) {
    c.AbortWithStatus(400);
    return base::Fail("websocket handshake: bad Sec-WebSocket-Key");
  }
  if (base::TrimmedSpace(c.GetHeader("Sec-WebSocket-Version")) != "13") {
    c.Header("Sec-WebSocket-Version", "13");
    c.AbortWithStatus(426);
    return base::Fail("websocket handshake: bad Sec-WebSocket-Version");
  }

  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(c.RequestURI());
  req.version(11);
  req.set(http::field::host, c.Host());
  for (const auto& [name, value] : c.RequestHeader().entries()) {
    req.insert(name, value);
  }
  auto conn = std::make_shared<LoopConn>(std::move(req), c.RemoteAddr(),
                                         c.Ctx(), options.send_queue);
  TRY_STATUS(c.Writer().TakeOver(conn));
  c.Abort();
  return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace halvorn::apis::webservice::websocket
