// A TCP socket under a WebSocket stream whose writes leave in bursts. On
// loopback a send costs the sender the receiver's side too, so a send per
// frame dominated the relay's time, while several messages often arrive in one
// read. Here a write copies its bytes into a pending buffer and completes at
// once. When no send is in flight the buffer goes out at once; otherwise it
// grows until that send completes and then leaves in one send, so the frames
// written meanwhile share a system call and a lone reply never waits. Once the
// buffer is past a bound, a write waits for the send in flight: a peer that
// stops reading still holds up its writer, which is what the connection's
// write watch relies on. Reads go straight to the socket. Single-threaded,
// like the relay.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

namespace plexor::extension {

class GatheringSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  explicit GatheringSocket(socket_type sock)
      : st_(std::make_shared<State>(std::move(sock))) {}
  GatheringSocket(GatheringSocket&&) noexcept = default;
  GatheringSocket& operator=(GatheringSocket&&) = delete;
  // A send in flight keeps the state alive; closing ends it, as destroying a
  // plain socket would, so a peer that never reads cannot hold the socket.
  ~GatheringSocket() {
    if (!st_) return;
    boost::system::error_code ec;
    st_->sock.close(ec);
  }

  executor_type get_executor() noexcept { return st_->sock.get_executor(); }
  socket_type& next_layer() noexcept { return st_->sock; }
  const socket_type& next_layer() const noexcept { return st_->sock; }

  // `last` (already framed) is the final bytes the peer gets: later writes
  // complete without sending anything. For replacing a reply the WebSocket
  // stream is about to make by itself; its teardown sends `last`.
  void SendLastAndSeal(std::string_view last) {
    st_->pending.append(last);
    st_->sealed = true;
    State::Send(st_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return st_->sock.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code,
                                                   std::size_t)>(
        [st = st_](auto handler, const ConstBuffers& b) {
          State::Write(st, b, std::move(handler));
        },
        token, buffers);
  }

  // A WebSocket close ends with a teardown of the next layer: send what is
  // pending first, then tear the socket down as a plain one would be. Only
  // the asynchronous form exists: a blocking one could not wait for a send
  // in flight.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, GatheringSocket& s,
                             Handler&& handler) {
    auto st = s.st_;
    State::WhenSent(st, [st, role, h = std::forward<Handler>(handler)](
                            boost::system::error_code) mutable {
      boost::beast::websocket::async_teardown(role, st->sock, std::move(h));
    });
  }

 private:
  // While a send is in flight, writes gather up to this many bytes before
  // they wait for it.
  static constexpr std::size_t kGatherMax = 256 * 1024;

  struct State {
    explicit State(socket_type s)
        : sock(std::move(s)), sent(sock.get_executor()) {
      sent.expires_at(boost::asio::steady_timer::time_point::max());
    }

    socket_type sock;
    std::string pending;
    std::string out;  // the bytes of the send in flight
    bool sending = false;
    bool sealed = false;
    boost::system::error_code error;
    // Cancelled when a send completes: wakes a write that waits for it.
    boost::asio::steady_timer sent;

    template <class ConstBuffers, class Handler>
    static void Write(const std::shared_ptr<State>& st, const ConstBuffers& b,
                      Handler handler) {
      namespace net = boost::asio;
      if (st->sealed) {
        auto ex =
            net::get_associated_executor(handler, st->sock.get_executor());
        net::post(ex, boost::beast::bind_front_handler(
                          std::move(handler), boost::system::error_code{},
                          net::buffer_size(b)));
        return;
      }
      std::size_t n = net::buffer_size(b);
      if (st->sending && !st->error && st->pending.size() + n > kGatherMax) {
        // At most one write waits: the stream above writes one at a time,
        // and keeps `b` alive until the handler runs.
        st->sent.async_wait(
            [st, b, h = std::move(handler)](boost::system::error_code) mutable {
              Write(st, b, std::move(h));
            });
        return;
      }
      auto ex = net::get_associated_executor(handler, st->sock.get_executor());
      if (st->error) {
        net::post(ex, boost::beast::bind_front_handler(std::move(handler),
                                                       st->error, 0));
        return;
      }
      std::size_t at = st->pending.size();
      st->pending.resize(at + n);
      net::buffer_copy(net::buffer(st->pending.data() + at, n), b);
      Send(st);
      net::post(ex, boost::beast::bind_front_handler(
                        std::move(handler), boost::system::error_code{}, n));
    }

    static void Send(const std::shared_ptr<State>& st) {
      if (st->sending || st->pending.empty()) return;
      if (st->error) {
        st->pending.clear();
        return;
      }
      st->sending = true;
      st->out.swap(st->pending);  // `out` was empty: `pending` starts afresh
      boost::asio::async_write(
          st->sock, boost::asio::buffer(st->out),
          [st](boost::system::error_code ec, std::size_t) { Sent(st, ec); });
    }

    static void Sent(const std::shared_ptr<State>& st,
                     boost::system::error_code ec) {
      st->sending = false;
      // One huge frame should not pin its size for the connection's lifetime.
      if (st->out.capacity() > kGatherMax) {
        st->out = std::string();
      } else {
        st->out.clear();
      }
      if (ec && !st->error) st->error = ec;
      // What was written meanwhile goes now, before a waiting write adds to
      // it.
      Send(st);
      st->sent.cancel();
    }

    // Runs `fn` once nothing is pending or in flight.
    template <class Fn>
    static void WhenSent(const std::shared_ptr<State>& st, Fn fn) {
      if (!st->sending && (st->pending.empty() || st->error)) {
        st->pending.clear();
        boost::asio::post(st->sock.get_executor(),
                          [f = std::move(fn)]() mutable { f({}); });
        return;
      }
      Send(st);
      st->sent.async_wait(
          [st, f = std::move(fn)](boost::system::error_code) mutable {
            WhenSent(st, std::move(f));
          });
    }
  };

  std::shared_ptr<State> st_;
};

}  // namespace plexor::extension
