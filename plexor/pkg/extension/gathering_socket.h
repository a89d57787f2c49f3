// A TCP socket under a WebSocket stream whose writes leave in bursts. On
// loopback a send costs the sender the receiver's side too, so a send per
// frame dominated the relay's time, while several messages often arrive in one
// read. Here a write copies its bytes into a pending buffer and completes at
// once. Under RunLoop the buffer goes out when the loop has no ready handler
// left, so the frames that one wakeup's messages produce share a system call
// and a lone reply waits for nothing; under a plain run() it goes at once. A
// send in flight holds the buffer back until it completes. Once the buffer is
// past a bound, a write waits for the send in flight: a peer that stops
// reading still holds up its writer, which is what the connection's write
// watch relies on. Where large writes go directly (WriteLargeDirectly), a
// write past that bound with nothing gathered or in flight is not copied: it
// goes to the socket as on a plain one, completing as far as the socket takes
// it. Reads go straight to the socket. Single-threaded, like the relay.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plexor/pkg/extension/peer_queue.h"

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
  // How far the peer has taken what was written: when the socket last took
  // bytes (`last_send`), bytes the peer's side acknowledged (`acked`; the
  // rest waits in the kernel's send buffer), and, when the peer is a socket
  // of this machine, the bytes in its receive queue that it has not read
  // yet. `waiting`: something written is not yet acknowledged. `written`:
  // every byte handed to this layer, sent or not.
  struct Progress {
    std::chrono::steady_clock::time_point last_send;
    uint64_t acked = 0;
    std::optional<uint32_t> peer_unread;
    bool waiting = false;
    uint64_t written = 0;
  };
  // The peer's queue is looked up through `peer` (none: as if it could not
  // be).
  Progress progress(PeerQueue* peer) const noexcept {
    int fd = st_->sock.native_handle();
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) unacked = 0;
    unacked = std::max(unacked, 0);
    return {st_->last_send, st_->bytes_sent - static_cast<uint64_t>(unacked),
            peer ? peer->UnreadBytes(fd) : std::nullopt,
            unacked > 0 || st_->sending || !st_->pending.empty(),
            st_->bytes_in};
  }
  // Every byte handed to this layer so far (of a direct write, as the socket
  // takes it).
  uint64_t written() const noexcept { return st_->bytes_in; }
  // Every byte the socket has taken so far, and when it last took some.
  uint64_t sent() const noexcept { return st_->bytes_sent; }
  std::chrono::steady_clock::time_point last_sent() const noexcept {
    return st_->last_send;
  }
  // Whether the socket would take bytes now.
  bool Writable() const noexcept {
    pollfd p{st_->sock.native_handle(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  }
  // Runs `fn` (posted, never inline) once the socket has taken `offset`
  // bytes: at once when it has. Dropped, not run, if the socket never does.
  void WhenSent(uint64_t offset, std::function<void()> fn) {
    if (st_->bytes_sent >= offset) {
      boost::asio::post(st_->sock.get_executor(), std::move(fn));
      return;
    }
    auto at =
        std::upper_bound(st_->marks.begin(), st_->marks.end(), offset,
                         [](uint64_t o, const auto& m) { return o < m.first; });
    st_->marks.insert(at, {offset, std::move(fn)});
  }
  // Whether the socket has taken `offset` bytes or would take more now,
  // once offered what is gathered: a loop pass that has not ended yet, or a
  // completion that has not run yet, is the writer's delay, not the peer's.
  bool TakenOrTaking(uint64_t offset) {
    if (st_->bytes_sent < offset) State::Send(st_);
    return st_->bytes_sent >= offset || Writable();
  }
  // From now on, writes of kGatherMax bytes or more go to the socket as
  // they are when nothing is gathered or in flight: a large frame is not
  // held twice.
  void WriteLargeDirectly() noexcept { st_->direct = true; }
  socket_type& next_layer() noexcept { return st_->sock; }
  const socket_type& next_layer() const noexcept { return st_->sock; }

  // Runs `ioc` until it stops or runs out of work, sending what the sockets
  // of this thread gathered whenever no handler is ready, and at least every
  // kMaxPass handlers, so that a peer's flood cannot hold back the others.
  static void RunLoop(boost::asio::io_context& ioc) {
    Loop loop;
    for (;;) {
      int n = 0;
      while (n < kMaxPass && ioc.poll_one() > 0) ++n;
      // A send that fits leaves nothing to run: the loop may wait at once.
      loop.FlushAll();
      if (n == kMaxPass) continue;
      if (ioc.stopped() || ioc.run_one() == 0) break;
    }
  }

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
  // Writes gather up to this many bytes; past it they wait for the send in
  // flight.
  static constexpr std::size_t kGatherMax = 256 * 1024;
  static constexpr int kMaxPass = 256;

  struct State;
  // The sockets of this thread with bytes waiting for the end of the pass;
  // null while no RunLoop drives the thread.
  struct Loop {
    Loop() : outer(current) { current = this; }
    ~Loop() {
      FlushAll();
      current = outer;
    }
    void FlushAll() {
      if (dirty.empty()) return;
      auto sockets = std::move(dirty);
      dirty.clear();
      for (auto& st : sockets) {
        st->queued = false;
        State::Send(st);
      }
    }
    Loop* outer;
    std::vector<std::shared_ptr<State>> dirty;
    static inline thread_local Loop* current = nullptr;
  };

  struct State {
    explicit State(socket_type s)
        : sock(std::move(s)), sent(sock.get_executor()) {
      sent.expires_at(boost::asio::steady_timer::time_point::max());
      // Send tries the socket directly first and must not block there.
      boost::system::error_code ec;
      sock.non_blocking(true, ec);
    }

    socket_type sock;
    std::string pending;
    std::string out;  // the bytes of the send in flight
    bool sending = false;
    bool sealed = false;
    bool direct = false;  // large writes go as they are
    bool queued = false;  // in the loop's list
    uint64_t bytes_sent = 0;
    uint64_t bytes_in = 0;  // taken by Write
    // WhenSent's, by offset.
    std::deque<std::pair<uint64_t, std::function<void()>>> marks;
    std::chrono::steady_clock::time_point last_send;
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
      if (st->direct && n >= kGatherMax && !st->sending &&
          st->pending.empty() && !st->error) {
        st->sending = true;
        st->sock.async_write_some(
            b, [st, h = std::move(handler)](boost::system::error_code ec,
                                            std::size_t taken) mutable {
              st->bytes_in += taken;
              Took(st, taken);
              Sent(st, ec);
              h(ec, taken);
            });
        return;
      }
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
      st->bytes_in += n;
      st->pending.resize(at + n);
      net::buffer_copy(net::buffer(st->pending.data() + at, n), b);
      Schedule(st);
      net::post(ex, boost::beast::bind_front_handler(
                        std::move(handler), boost::system::error_code{}, n));
    }

    // Sends at the end of the loop's pass, or at once without a loop.
    static void Schedule(const std::shared_ptr<State>& st) {
      if (st->sending || st->pending.empty()) return;
      Loop* loop = Loop::current;
      if (loop && st->pending.size() < kGatherMax) {
        if (!st->queued) {
          st->queued = true;
          loop->dirty.push_back(st);
        }
        return;
      }
      Send(st);
    }

    static void Send(const std::shared_ptr<State>& st) {
      if (st->sending || st->pending.empty()) return;
      if (st->error) {
        st->pending.clear();
        return;
      }
      // Most sends fit the socket's buffer: made here, they need no
      // completion handler, and so no further pass of the loop.
      boost::system::error_code ec;
      std::size_t n = st->sock.send(boost::asio::buffer(st->pending), 0, ec);
      Took(st, n);
      if (!ec && n == st->pending.size()) {
        Clear(st->pending);
        return;
      }
      if (ec && ec != boost::asio::error::would_block) {
        st->error = ec;
        st->pending.clear();
        return;
      }
      st->pending.erase(0, n);
      // The rest goes when the socket takes it.
      st->sending = true;
      st->out.swap(st->pending);  // `out` was empty: `pending` starts afresh
      SendOut(st, 0);
    }

    static void Took(const std::shared_ptr<State>& st, std::size_t n) {
      if (n == 0) return;
      st->bytes_sent += n;
      st->last_send = std::chrono::steady_clock::now();
      while (!st->marks.empty() && st->marks.front().first <= st->bytes_sent) {
        boost::asio::post(st->sock.get_executor(),
                          std::move(st->marks.front().second));
        st->marks.pop_front();
      }
    }

    // Sends `out` from `at` on, a part at a time, so that the progress seen
    // moves with every part the socket takes.
    static void SendOut(const std::shared_ptr<State>& st, std::size_t at) {
      st->sock.async_write_some(
          boost::asio::buffer(st->out.data() + at, st->out.size() - at),
          [st, at](boost::system::error_code ec, std::size_t n) {
            Took(st, n);
            if (!ec && at + n < st->out.size()) {
              SendOut(st, at + n);
              return;
            }
            Sent(st, ec);
          });
    }

    // One huge frame should not pin its size for the connection's lifetime.
    static void Clear(std::string& buf) {
      if (buf.capacity() > kGatherMax) {
        buf = std::string();
      } else {
        buf.clear();
      }
    }

    static void Sent(const std::shared_ptr<State>& st,
                     boost::system::error_code ec) {
      st->sending = false;
      Clear(st->out);
      if (ec && !st->error) st->error = ec;
      Schedule(st);
      st->sent.cancel();
    }

    // Runs `fn` once nothing is pending or in flight.
    template <class Fn>
    static void WhenSent(const std::shared_ptr<State>& st, Fn fn) {
      Send(st);
      if (!st->sending) {
        st->pending.clear();  // what an error left
        boost::asio::post(st->sock.get_executor(),
                          [f = std::move(fn)]() mutable { f({}); });
        return;
      }
      st->sent.async_wait(
          [st, f = std::move(fn)](boost::system::error_code) mutable {
            WhenSent(st, std::move(f));
          });
    }
  };

  std::shared_ptr<State> st_;
};

}  // namespace plexor::extension
