#include "plexor/pkg/extension/ws_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>

#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

namespace {
std::atomic<uint64_t> g_next_conn_id{1};
constexpr int kSharedUnsentBytes = 128 * 1024;
}  // namespace

WsConnection::WsConnection(websocket::stream<GatheringSocket> ws, Limits limits)
    : ws_(std::move(ws)),
      limits_(limits),
      write_timer_(ws_.get_executor()),
      id_(g_next_conn_id.fetch_add(1)) {
  ws_.read_message_max(limits_.max_message_bytes);
  ws_.auto_fragment(false);
  if (limits_.shared) {
    // What the kernel holds unsent is ahead of whatever the feed picks
    // next: keep it to a little, not the megabytes the send buffer grows to.
    int lowat = kSharedUnsentBytes;
    ::setsockopt(ws_.next_layer().next_layer().native_handle(), IPPROTO_TCP,
                 TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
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
  Wake();
  return true;
}

void WsConnection::Wake() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (writing_ || closed_) return;
  writing_ = true;
  net::co_spawn(
      ws_.get_executor(),
      [self = shared_from_this()]() { return self->writeLoop(); },
      net::detached);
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

// One timer watches every write instead of one per frame. A client's write
// that is still in progress at its deadline closes the connection. A shared
// peer is instead looked at a few times per write timeout while anything
// written waits for it, and closed once it has taken nothing for the whole
// timeout: a slow reader of a large frame is no stuck one.
void WsConnection::armWriteWatch() {
  if (watch_armed_ || closed_) return;
  if (!limits_.shared) {
    watchUntil(write_deadline_);
    return;
  }
  progress_mark_ = ws_.next_layer().progress();
  last_progress_ = std::chrono::steady_clock::now();
  watchUntil(last_progress_ + progressPeriod());
}

void WsConnection::watchUntil(std::chrono::steady_clock::time_point when) {
  watch_armed_ = true;
  write_timer_.expires_at(when);
  write_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto s = weak.lock();
    if (!s) return;
    s->watch_armed_ = false;
    if (ec || s->closed_) return;
    if (s->limits_.shared) {
      s->checkProgress();
      return;
    }
    if (!s->in_write_) return;
    if (std::chrono::steady_clock::now() >= s->write_deadline_) {
      debugLog("Write timed out, closing connection {}", s->id_);
      s->CloseNow();
      return;
    }
    s->watchUntil(s->write_deadline_);
  });
}

std::chrono::steady_clock::duration WsConnection::progressPeriod() const {
  return std::max<std::chrono::steady_clock::duration>(
      limits_.write_timeout / 8, std::chrono::milliseconds(1));
}

void WsConnection::checkProgress() {
  GatheringSocket::Progress p = ws_.next_layer().progress();
  // Everything taken: the watch rests until the next write.
  if (!p.waiting) return;
  auto now = std::chrono::steady_clock::now();
  // When the socket took bytes is known to the moment; when the peer did,
  // to the look.
  if (p.TakenSince(progress_mark_)) last_progress_ = now;
  last_progress_ = std::max(last_progress_, p.last_send);
  progress_mark_ = p;
  if (now - last_progress_ >= limits_.write_timeout) {
    debugLog("Peer took nothing written for {} ms, closing connection {}",
             limits_.write_timeout.count(), id_);
    CloseNow();
    return;
  }
  watchUntil(
      std::min(now + progressPeriod(), last_progress_ + limits_.write_timeout));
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

bool WsConnection::nextFrame(Frame& f) {
  if (!queue_.empty()) {
    f = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= f.data.size();
    return true;
  }
  if (!feed_ || close_queued_) return false;
  f.kind = Kind::kText;
  return feed_(f.data, f.done);
}

net::awaitable<void> WsConnection::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    Frame f;
    if (closed_ || !nextFrame(f)) break;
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
