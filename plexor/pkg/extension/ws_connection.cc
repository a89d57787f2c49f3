#include "plexor/pkg/extension/ws_connection.h"

#include <atomic>

#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

namespace {
std::atomic<uint64_t> g_next_conn_id{1};
}

WsConnection::WsConnection(websocket::stream<GatheringSocket> ws, Limits limits)
    : ws_(std::move(ws)),
      limits_(limits),
      write_timer_(ws_.get_executor()),
      id_(g_next_conn_id.fetch_add(1)) {
  ws_.read_message_max(limits_.max_message_bytes);
  ws_.auto_fragment(false);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    onControlFrame(kind);
  });
}

// The stream answers a peer's close by itself, echoing its code; a code
// beyond the range the protocol defines (1000-4999) is refused with 1002
// instead.
void WsConnection::onControlFrame(websocket::frame_type kind) {
  if (kind != websocket::frame_type::close) return;
  uint16_t code = ws_.reason().code;
  if (code < 5000) return;
  debugLog("Peer closed with invalid code {}, answering 1002", code);
  static constexpr char kProtocolError[] = {'\x88', '\x02', '\x03', '\xea'};
  ws_.next_layer().SendLastAndSeal(
      std::string_view(kProtocolError, sizeof kProtocolError));
}

bool WsConnection::enqueue(Frame f) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_ || close_queued_) {
    if (f.done) f.done(net::error::not_connected);
    return false;
  }
  if (!limits_.shared &&
      (queue_.size() >= limits_.max_queued_frames ||
       queued_bytes_ + f.data.size() > limits_.max_queued_bytes)) {
    debugLog(
        "Peer not reading, dropping connection ({} frames, {} bytes queued)",
        queue_.size(), queued_bytes_);
    if (f.done) f.done(net::error::no_buffer_space);
    CloseNow();
    return false;
  }
  if (f.kind == Kind::kClose) close_queued_ = true;
  queued_bytes_ += f.data.size();
  queue_.push_back(std::move(f));
  if (!writing_) {
    writing_ = true;
    net::co_spawn(
        ws_.get_executor(),
        [self = shared_from_this()]() { return self->writeLoop(); },
        net::detached);
  }
  return true;
}

bool WsConnection::SendText(std::string text, Done done) {
  return enqueue(
      Frame{Kind::kText, std::move(text), 0, false, std::move(done)});
}

void WsConnection::SendPing(std::chrono::milliseconds deadline, Done done) {
  // `done` must run once: whichever of the deadline and the write comes
  // first wins.
  struct State {
    explicit State(net::any_io_executor ex) : timer(ex) {}
    net::steady_timer timer;
    Done done;
    bool fired = false;
  };
  auto st = std::make_shared<State>(ws_.get_executor());
  st->done = std::move(done);
  auto finish = [st](beast::error_code ec) {
    if (st->fired) return;
    st->fired = true;
    st->timer.cancel();
    st->done(ec);
  };
  st->timer.expires_after(deadline);
  st->timer.async_wait([finish](beast::error_code ec) {
    if (!ec) finish(net::error::timed_out);
  });
  if (!enqueue(Frame{Kind::kPing, {}, 0, false, finish})) {
    finish(net::error::not_connected);
  }
}

void WsConnection::SendClose(uint16_t code, std::string reason,
                             bool then_close) {
  enqueue(Frame{Kind::kClose, std::move(reason), code, then_close, nullptr});
}

// One timer watches every write instead of one per frame: it fires at the
// deadline it was armed for and closes the connection only when the write in
// progress by then has passed its own deadline; otherwise it re-arms. A
// shared peer's write that has moved bytes since the last check gets a new
// deadline instead: a large frame to a slow reader is no stuck one. (That
// check is at least a timeout old, so a stall is never cut short; the
// socket is asked only then, not for every frame.)
void WsConnection::armWriteWatch() {
  if (watch_armed_ || closed_) return;
  watch_armed_ = true;
  write_timer_.expires_at(write_deadline_);
  write_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto s = weak.lock();
    if (!s) return;
    s->watch_armed_ = false;
    if (ec || s->closed_ || !s->in_write_) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= s->write_deadline_) {
      uint64_t delivered =
          s->limits_.shared ? s->ws_.next_layer().bytes_delivered() : 0;
      if (!s->limits_.shared || delivered == s->progress_mark_) {
        debugLog("Write timed out, closing connection {}", s->id_);
        s->CloseNow();
        return;
      }
      s->progress_mark_ = delivered;
      s->write_deadline_ = now + s->limits_.write_timeout;
    }
    s->armWriteWatch();
  });
}

void WsConnection::CloseNow() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_) return;
  closed_ = true;
  write_timer_.cancel();
  auto pending = std::move(queue_);
  queue_.clear();
  queued_bytes_ = 0;
  for (auto& f : pending) {
    if (f.done) f.done(net::error::operation_aborted);
  }
  beast::error_code ec;
  beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close(ec);
}

net::awaitable<void> WsConnection::writeLoop() {
  auto self = shared_from_this();
  while (!queue_.empty() && !closed_) {
    Frame f = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= f.data.size();
    write_deadline_ = std::chrono::steady_clock::now() + limits_.write_timeout;
    in_write_ = true;
    armWriteWatch();
    beast::error_code ec;
    switch (f.kind) {
      case Kind::kText: {
        ws_.text(true);
        auto [e, n] = co_await ws_.async_write(net::buffer(f.data), kAsTuple);
        ec = e;
        break;
      }
      case Kind::kPing: {
        auto [e] = co_await ws_.async_ping({}, kAsTuple);
        ec = e;
        break;
      }
      case Kind::kClose: {
        websocket::close_reason cr;
        cr.code = f.code;
        cr.reason = f.data;
        auto [e] = co_await ws_.async_close(cr, kAsTuple);
        ec = e;
        break;
      }
    }
    in_write_ = false;
    if (f.done) f.done(ec);
    if (f.kind == Kind::kClose && f.then_close) {
      CloseNow();
      break;
    }
    if (ec && f.kind != Kind::kClose) {
      debugLog("Failed to write message to connection {}: {}", id_,
               ec.message());
      CloseNow();
      break;
    }
  }
  writing_ = false;
}

void WsConnection::Consume(beast::flat_buffer& buf) {
  constexpr size_t kKeep = 1 << 20;
  buf.consume(buf.size());
  if (buf.capacity() > kKeep) buf.shrink_to_fit();
}

net::awaitable<beast::error_code> WsConnection::Read(beast::flat_buffer& buf) {
  auto [ec, n] = co_await ws_.async_read(buf, kAsTuple);
  co_return ec;
}

}  // namespace plexor::extension
