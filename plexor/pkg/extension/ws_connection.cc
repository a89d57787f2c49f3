#include "plexor/pkg/extension/ws_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <array>
#include <atomic>

#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

namespace {
std::atomic<uint64_t> g_next_conn_id{1};
constexpr int kSharedUnsentBytes = 128 * 1024;
// What a shared peer may have unread ahead of the next fed frame: this long
// at the rate it reads, up to a bound; and one frame whatever the rate.
constexpr std::chrono::milliseconds kAheadTime{250};
constexpr uint64_t kMaxAhead = 8 << 20;
// How often a shared peer with something unread is looked at, and the
// shortest span its rate is sampled over.
constexpr std::chrono::milliseconds kLookPeriod{4};
constexpr std::chrono::milliseconds kRateSpan{100};
}  // namespace

base::SharedBytes OutgoingBudget::Share(std::string text) {
  base::SharedBytes shared(std::move(text));
  shared.Charge(meter_);
  CheckOver();
  return shared;
}
WsConnection::WsConnection(websocket::stream<GatheringSocket> ws, Limits limits)
    : ws_(std::move(ws)),
      limits_(limits),
      gate_timer_(ws_.get_executor()),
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
  // A large frame is held once: by its queue entry (shared text by every
  // peer's at once), until the peer takes it.
  ws_.next_layer().WriteLargeDirectly();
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
       queued_bytes_ + f.size() > limits_.max_queued_bytes)) {
    debugLog(
        "Peer not reading, dropping connection ({} frames, {} bytes queued)",
        queue_.size(), queued_bytes_);
    if (f.done) f.done(net::error::no_buffer_space);
    CloseNow();
    return false;
  }
  if (f.kind == Kind::kClose) close_queued_ = true;
  queued_bytes_ += f.size();
  const size_t own = f.own();
  queue_.push_back(std::move(f));
  // Last: past the budget's limit this peer may be the one dropped.
  if (limits_.budget) limits_.budget->Add(own);
  gate_timer_.cancel();  // queued frames do not wait for the peer's reading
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

bool WsConnection::SendShared(std::string head, const base::SharedBytes& body,
                              std::string tail) {
  Frame f{Kind::kText, std::move(head)};
  f.body = body;
  f.tail = std::move(tail);
  return enqueue(std::move(f));
}

void WsConnection::SendPing(std::chrono::milliseconds deadline, Done done) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_ || close_queued_) {
    done(net::error::not_connected);
    return;
  }
  queue_.push_front(
      Frame{Kind::kPing, {}, 0, false, std::move(done), deadline});
  gate_timer_.cancel();
  Wake();
}

void WsConnection::watchPing(uint64_t start, uint64_t end,
                             std::chrono::milliseconds deadline, Done done) {
  auto w = std::make_shared<PingWatch>(ws_.get_executor());
  w->done = std::move(done);
  pings_.push_back(w);
  std::weak_ptr<WsConnection> weak = weak_from_this();
  GatheringSocket& sock = ws_.next_layer();
  sock.WhenSent(start, [weak, w, deadline, end] {
    if (!w->done) return;
    w->timer.expires_after(deadline);
    w->timer.async_wait([weak, w, end](beast::error_code ec) {
      auto s = weak.lock();
      if (!s || ec) return;
      // Late only when the socket refuses it: a busy relay that has not yet
      // handed it over does not make its client a zombie.
      if (s->ws_.next_layer().TakenOrTaking(end)) {
        s->finishPing(w, {});
      } else {
        s->finishPing(w, net::error::timed_out);
      }
    });
  });
  sock.WhenSent(end, [weak, w] {
    if (auto s = weak.lock()) s->finishPing(w, {});
  });
}

void WsConnection::finishPing(const std::shared_ptr<PingWatch>& w,
                              beast::error_code ec) {
  if (!w->done) return;
  Done done = std::move(w->done);
  w->done = nullptr;
  w->timer.cancel();
  std::erase(pings_, w);
  done(ec);
}

void WsConnection::SendClose(uint16_t code, std::string reason,
                             bool then_close) {
  enqueue(Frame{Kind::kClose, std::move(reason), code, then_close, nullptr});
}

// One timer watches every write instead of one per frame. A client is
// closed once its socket has taken nothing of a write in progress for the
// write timeout. A shared peer is looked at instead (look()).
void WsConnection::armWriteWatch() {
  if (watch_armed_ || closed_) return;
  watchUntil(write_deadline_);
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
      s->look();
      return;
    }
    if (!s->in_write_) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= s->write_deadline_ && !s->close_in_write_) {
      // A write is judged by progress, not by its size: the deadline counts
      // from when the socket last took bytes (a large frame takes a steady
      // reader many seconds), and a socket that would take more now is held
      // up by this side, not by the peer.
      GatheringSocket& sock = s->ws_.next_layer();
      s->write_deadline_ = std::max(
          s->write_deadline_, sock.last_sent() + s->limits_.write_timeout);
      if (sock.Writable()) s->write_deadline_ = now + s->limits_.write_timeout;
    }
    if (now >= s->write_deadline_ && s->close_in_write_) {
      // A peer still sending (the rest of a refused message, say) answers
      // the close once done: the deadline counts from what it last sent.
      if (auto since = SinceLastReceived(s->socket().native_handle())) {
        s->write_deadline_ = std::max(s->write_deadline_,
                                      now - *since + s->limits_.write_timeout);
      }
    }
    if (now >= s->write_deadline_) {
      Log("Write timed out: connection {} took nothing written for {} ms; "
          "closed",
          s->id_, s->limits_.write_timeout.count());
      s->CloseNow();
      return;
    }
    s->watchUntil(s->write_deadline_);
  });
}

void WsConnection::lookSoon() {
  if (watch_armed_ || closed_) return;
  watchUntil(std::chrono::steady_clock::now() + kLookPeriod);
}

uint64_t WsConnection::aheadBound() const {
  auto bound = static_cast<uint64_t>(
      rate_ * std::chrono::duration<double>(kAheadTime).count());
  // Nothing ahead lets a frame through, however small the bound.
  return std::clamp<uint64_t>(bound, 1, kMaxAhead);
}

uint64_t WsConnection::look() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_) return 0;
  GatheringSocket::Progress p =
      ws_.next_layer().progress(limits_.peer_queue.get());
  auto now = std::chrono::steady_clock::now();
  // A watch at rest counts the peer's silence from its first look.
  if (!watching_) {
    watching_ = true;
    last_progress_ = now;
  }
  // What its side acknowledged, less what waits unread in its queue. Without
  // that queue, acknowledged counts as read; once it could be looked up, a
  // look that fails tells nothing of what it read, and counts nothing
  // against it: its side acknowledging more, or the socket taking more,
  // keeps it as it would without the queue.
  std::optional<uint64_t> read;
  if (p.peer_unread) {
    peer_queue_seen_ = true;
    read = p.acked - std::min<uint64_t>(p.acked, *p.peer_unread);
  } else if (peer_queue_seen_) {
    if (p.acked > acked_) last_progress_ = now;
    last_progress_ = std::max(last_progress_, p.last_send);
  } else {
    if (!*limits_.fallback_logged) {
      *limits_.fallback_logged = true;
      LogHealth(
          "Cannot read the extension's unread queue (sock_diag); counting "
          "what it acknowledged as read");
    }
    read = p.acked;
  }
  acked_ = std::max(acked_, p.acked);
  if (read && *read > consumed_) {
    consumed_ = *read;
    last_progress_ = now;
  }
  // Where its unread queue shows what it reads, only reading counts: a peer
  // that sends (pings, say) but reads nothing is no less stalled. Without
  // that queue, the socket taking bytes counts too.
  if (!peer_queue_seen_) last_progress_ = std::max(last_progress_, p.last_send);
  while (!awaited_.empty() && awaited_.front().end <= consumed_) {
    Done done = std::move(awaited_.front().done);
    awaited_.pop_front();
    if (done) done({});
    if (closed_) return 0;
  }
  const uint64_t ahead = p.written - std::min(p.written, consumed_);
  // The rate is sampled only while the peer had something to read.
  if (ahead == 0) {
    rate_mark_.reset();
  } else if (!rate_mark_) {
    rate_mark_ = now;
    rate_mark_bytes_ = consumed_;
  } else if (now - *rate_mark_ >= kRateSpan) {
    double sample = static_cast<double>(consumed_ - rate_mark_bytes_) /
                    std::chrono::duration<double>(now - *rate_mark_).count();
    rate_ = rate_ == 0 ? sample : 0.7 * rate_ + 0.3 * sample;
    rate_mark_ = now;
    rate_mark_bytes_ = consumed_;
  }
  // A writer held back while the peer ran dry: the bound is too small for
  // it, whatever the samples say (a fast peer empties it between looks).
  // Twice what held it back, so that a fast peer soon has room.
  if (gated_ && ahead == 0) {
    rate_ =
        std::max(rate_, 2 * static_cast<double>(gated_ahead_) /
                            std::chrono::duration<double>(kAheadTime).count());
  }
  if (gated_ && ahead < aheadBound()) gate_timer_.cancel();
  if (ahead == 0 && !in_write_) {
    // Nothing unread: the watch rests until the next write.
    watching_ = false;
    return 0;
  }
  if (now - last_progress_ >= limits_.write_timeout) {
    debugLog("Peer took nothing written for {} ms, closing connection {}",
             limits_.write_timeout.count(), id_);
    CloseNow();
    return 0;
  }
  lookSoon();
  return ahead;
}

void WsConnection::CloseNow() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_) return;
  closed_ = true;
  write_timer_.cancel();
  gate_timer_.cancel();
  auto pending = std::move(queue_);
  queue_.clear();
  queued_bytes_ = 0;
  for (auto& f : pending) {
    if (limits_.budget) limits_.budget->Remove(f.own());
    if (f.done) f.done(net::error::operation_aborted);
  }
  auto awaited = std::move(awaited_);
  awaited_.clear();
  for (auto& a : awaited) {
    if (a.done) a.done(net::error::operation_aborted);
  }
  for (auto pings = pings_; auto& w : pings) {
    finishPing(w, net::error::operation_aborted);
  }
  beast::error_code ec;
  beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close(ec);
}

bool WsConnection::nextFrame(Frame& f) {
  if (!queue_.empty()) {
    f = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= f.size();
    in_write_own_ = f.own();
    return true;
  }
  if (!feed_ || close_queued_) return false;
  f.kind = Kind::kText;
  return feed_(f.data, f.done);
}

net::awaitable<void> WsConnection::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) break;
    // A shared peer is fed only while little that it has not read is ahead.
    // What it had read at the last look bounds that from above: a fresh look
    // (system calls) only when that bound is past the limit.
    uint64_t ahead = 0;
    while (limits_.shared && feed_ && queue_.empty() && !close_queued_ &&
           !closed_ && ws_.next_layer().written() - consumed_ >= aheadBound() &&
           (ahead = look()) >= aheadBound()) {
      gated_ = true;
      gated_ahead_ = ahead;
      gate_timer_.expires_at(net::steady_timer::time_point::max());
      co_await gate_timer_.async_wait(kAsTuple);
      gated_ = false;
    }
    const bool fed = queue_.empty();
    Frame f;
    if (closed_ || !nextFrame(f)) break;
    write_deadline_ = std::chrono::steady_clock::now() + limits_.write_timeout;
    in_write_ = true;
    close_in_write_ = f.kind == Kind::kClose;
    if (limits_.shared) {
      lookSoon();
    } else {
      armWriteWatch();
    }
    beast::error_code ec;
    switch (f.kind) {
      case Kind::kText: {
        ws_.text(true);
        if (!f.body.empty() || !f.tail.empty()) {
          const std::array<net::const_buffer, 3> parts{
              net::buffer(f.data),
              net::buffer(f.body.view().data(), f.body.size()),
              net::buffer(f.tail)};
          auto [e, n] = co_await ws_.async_write(parts, kAsTuple);
          ec = e;
        } else {
          auto [e, n] = co_await ws_.async_write(net::buffer(f.data), kAsTuple);
          ec = e;
        }
        break;
      }
      case Kind::kPing: {
        const uint64_t start = ws_.next_layer().written();
        auto [e] = co_await ws_.async_ping({}, kAsTuple);
        ec = e;
        if (!ec) {
          if (closed_) {
            f.done(net::error::operation_aborted);
          } else {
            watchPing(start, ws_.next_layer().written(), f.deadline,
                      std::move(f.done));
          }
          f.done = nullptr;
        }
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
    close_in_write_ = false;
    if (limits_.budget) limits_.budget->Remove(std::exchange(in_write_own_, 0));
    f.body = {};  // its share of shared text goes now
    if (limits_.shared && fed && !ec) {
      if (closed_) {
        if (f.done) f.done(net::error::operation_aborted);
      } else {
        awaited_.push_back({ws_.next_layer().written(), std::move(f.done)});
        lookSoon();
      }
    } else if (f.done) {
      f.done(ec);
    }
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
  // The one reader of the extension keeps a buffer for the ordinary large
  // message (a screenshot's result): a new one each time costs its pages.
  constexpr size_t kKeep = 16 << 20;
  buf.consume(buf.size());
  if (buf.capacity() > kKeep) buf.shrink_to_fit();
}

net::awaitable<beast::error_code> WsConnection::Read(beast::flat_buffer& buf) {
  // A large message is read a part at a time, each its own turn of the
  // loop: the relay's other work goes on between them.
  constexpr size_t kPart = 256 << 10;
  beast::error_code ec;
  do {
    auto [e, n] = co_await ws_.async_read_some(buf, kPart, kAsTuple);
    ec = e;
    // Room for the rest of the frame at once, not a part at a time.
    if (!ec && !ws_.is_message_done()) {
      buf.reserve(buf.size() + ws_.read_size_hint(1));
    }
  } while (!ec && !ws_.is_message_done());
  // A shared peer whose reading cannot be seen is alive while it sends.
  if (!ec && limits_.shared && !peer_queue_seen_) {
    last_progress_ = std::chrono::steady_clock::now();
  }
  co_return ec;
}

net::awaitable<bool> WsConnection::WaitUnread(net::steady_timer& wake) {
  auto self = shared_from_this();
  struct Watch {
    net::cancellation_signal stop;
    bool waiting = true;  // the wait below has not returned
    bool woke = false;
    bool gone = false;
  };
  if (closed_) co_return true;
  auto watch = std::make_shared<Watch>();
  if (watch_hang_up_) {
    // Errors and hang-ups alone wake this wait (and urgent data); bytes to
    // read do not.
    socket().async_wait(tcp::socket::wait_error,
                        net::bind_cancellation_slot(
                            watch->stop.slot(),
                            [this, self, watch, &wake](beast::error_code ec) {
                              if (!watch->waiting)
                                return;  // `wake` may be gone
                              watch->woke = true;
                              if (ec) {
                                watch->gone = closed_;
                              } else {
                                pollfd p{socket().native_handle(), 0, 0};
                                watch->gone =
                                    ::poll(&p, 1, 0) == 1 &&
                                    (p.revents & (POLLERR | POLLHUP)) != 0;
                              }
                              wake.cancel();
                            }));
  }
  co_await wake.async_wait(kAsTuple);
  watch->waiting = false;
  watch->stop.emit(net::cancellation_type::terminal);
  // Woken by urgent data, which stays until read: this wait would wake at
  // once from now on.
  if (watch->woke && !watch->gone && !closed_) watch_hang_up_ = false;
  co_return watch->gone || closed_;
}

net::awaitable<beast::error_code> WsConnection::ReadSome(
    beast::flat_buffer& buf, size_t limit) {
  auto [ec, n] = co_await ws_.async_read_some(buf, limit, kAsTuple);
  co_return ec;
}

}  // namespace plexor::extension
