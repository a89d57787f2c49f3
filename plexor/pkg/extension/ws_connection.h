// One WebSocket peer with a bounded outgoing queue drained by one writer, so
// a peer that stops reading costs at most the queue bound and never blocks
// the thread: overflow, or a write whose socket takes nothing for the write
// timeout, closes it. A
// peer that every client shares (the extension) takes most of its frames from
// a feed instead, one whenever little that it has not read is ahead, so that
// whoever feeds it chooses the next frame at the last moment: what waits
// ahead of a frame (this side's buffer, the socket's, and the peer's unread
// queue, which the kernel grows to megabytes for a reader that takes large
// reads) is about a quarter of a second at the rate the peer reads, or one
// frame where that is less, however slow the peer. A fed frame is done once
// the peer has read it. The peer is closed only when a write fails or it
// reads nothing of what was written for the write timeout (where its unread
// queue cannot be seen: takes nothing, and sends nothing).
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sequence_checker.h"
#include "base/shared_bytes.h"
#include "plexor/pkg/extension/gathering_socket.h"
#include "plexor/pkg/extension/relay_types.h"

namespace plexor::extension {

// What is queued toward all clients together, text that goes to several of
// them counted once: past its limit, `over` runs (the relay then drops the
// client furthest behind). Single-threaded, like the relay.
class OutgoingBudget {
 public:
  explicit OutgoingBudget(size_t limit)
      : meter_(std::make_shared<base::ByteMeter>(limit)) {}
  void SetOver(std::function<void()> over) { over_ = std::move(over); }
  void Add(size_t n) {
    meter_->Add(n);
    CheckOver();
  }
  void Remove(size_t n) { meter_->Sub(n); }
  size_t total() const { return meter_->used(); }
  size_t limit() const { return meter_->limit(); }
  // Text for several peers, held once and counted while any holds it.
  base::SharedBytes Share(std::string text);

 private:
  void CheckOver() {
    if (total() > limit() && over_) over_();
  }
  std::shared_ptr<base::ByteMeter> meter_;
  std::function<void()> over_;
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Done = std::function<void(beast::error_code)>;
  struct Limits {
    size_t max_queued_bytes;
    size_t max_queued_frames;
    std::chrono::milliseconds write_timeout;
    size_t max_message_bytes;  // 0: no bound
    // Past the queue bounds, full() instead of a close; the write timeout
    // counts from the peer's last progress instead of a write's start.
    bool shared = false;
    // Where a shared peer's unread queue is looked up (sock_diag); none, or
    // where the look-up has never worked, what its side acknowledged counts
    // as read.
    std::shared_ptr<PeerQueue> peer_queue;
    // Set once that fallback has been logged; shared by every connection of
    // the process, so that it is logged once.
    std::shared_ptr<bool> fallback_logged = std::make_shared<bool>(false);
    // Where what is queued here counts with every other client's (none for
    // the extension, whose frames are fed).
    std::shared_ptr<OutgoingBudget> budget;
  };
  // Hands over the next text frame and what to run once it is written (a
  // shared peer's: once the peer has read it) or dropped; false when none
  // waits.
  using Feed = std::function<bool(std::string& text, Done& done)>;

  WsConnection(websocket::stream<GatheringSocket> ws, Limits limits);

  // Where the writer takes frames from once none is queued here (a shared
  // peer's); Wake tells it that the feed has one again.
  void SetFeed(Feed feed) { feed_ = std::move(feed); }
  void Wake();

  // Queues a text frame. False when the connection is closed or the queue
  // overflowed (the connection is then closed). `done`, when given, runs
  // once the frame is written or dropped, its bytes gone either way.
  bool SendText(std::string text, Done done = nullptr);
  // Queues a text frame of `head`, then `body` (shared with other peers,
  // held once), then `tail`.
  bool SendShared(std::string head, const base::SharedBytes& body,
                  std::string tail);
  // Bytes queued here, its share of shared text included.
  size_t queued_bytes() const { return queued_bytes_; }
  // A shared peer's queue is past its bounds: its senders should wait.
  bool full() const {
    return queued_bytes_ >= limits_.max_queued_bytes ||
           queue_.size() >= limits_.max_queued_frames;
  }
  // A ping, written next (once the frame in progress is), ahead of queued
  // frames; `done` runs exactly once: when the socket has taken it, or with
  // net::error::timed_out when it has not within `deadline` of taking
  // everything before it. However much waits for a peer that reads, its
  // ping is not late. (One that reads nothing is cut by the write timeout.)
  void SendPing(std::chrono::milliseconds deadline, Done done);
  // A close frame with code and reason, after what is queued; after it, with
  // `then_close`, the network connection is closed.
  void SendClose(uint16_t code, std::string reason, bool then_close);
  // Plain close of the network connection, no close frame.
  void CloseNow();

  net::awaitable<beast::error_code> Read(beast::flat_buffer& buf);
  // Reads at most `limit` (> 0) more bytes of the current message into
  // `buf`, so that a reader can pause mid-message; message_done() tells
  // whether the message is whole.
  net::awaitable<beast::error_code> ReadSome(beast::flat_buffer& buf,
                                             size_t limit);
  bool message_done() const { return ws_.is_message_done(); }
  // Bytes left of the frame being read (of the message, when that is its
  // last frame); at least 1. Only after a read that succeeded, with the
  // message not done.
  size_t frame_left() const { return ws_.read_size_hint(1); }
  // Waits, without reading, until `wake` is cancelled or the peer is gone:
  // its socket reports an error or a hang-up (a reset, as when a client is
  // killed with replies unread), or this side closed it. True when gone. (A
  // clean close behind unread bytes shows only once they are read.)
  net::awaitable<bool> WaitUnread(net::steady_timer& wake);
  // Empties a buffer that Read filled. One that a very large message grew
  // (past 16 MiB) is given back, so that its size is not held while the
  // peer stays.
  static void Consume(beast::flat_buffer& buf);
  bool got_text() const { return ws_.got_text(); }
  bool closed() const { return closed_; }
  // Closed, or a close frame is on its way: nothing more is sent or read.
  bool closing() const { return closed_ || close_queued_; }
  uint64_t id() const { return id_; }
  net::any_io_executor executor() { return ws_.get_executor(); }

 private:
  enum class Kind { kText, kPing, kClose };
  struct Frame {
    Kind kind;
    std::string data;
    uint16_t code = 0;
    bool then_close = false;
    Done done;
    std::chrono::milliseconds deadline{};  // a ping's
    // A text frame's middle and end (after `data`), the middle shared.
    base::SharedBytes body;
    std::string tail;
    size_t size() const { return data.size() + body.size() + tail.size(); }
    // What this frame alone holds.
    size_t own() const { return data.size() + tail.size(); }
  };
  // A ping written to the socket layer, until the socket takes it.
  struct PingWatch {
    explicit PingWatch(net::any_io_executor ex) : timer(ex) {}
    net::steady_timer timer;
    Done done;
  };
  bool enqueue(Frame f);
  // Whether the writer has a frame to write next, queued or fed.
  bool nextFrame(Frame& f);
  tcp::socket& socket() { return ws_.next_layer().next_layer(); }
  net::awaitable<void> writeLoop();
  void armWriteWatch();
  void watchUntil(std::chrono::steady_clock::time_point when);
  // A shared peer's watch, a look every few milliseconds while anything
  // written is unread: what the peer has read (the fed frames it finished
  // are done), how fast it reads, whether the writer may feed it again, and
  // whether it has stalled (then it is closed). Returns the bytes ahead.
  uint64_t look();
  void lookSoon();
  // Bytes ahead past which no fed frame is written.
  uint64_t aheadBound() const;
  void onControlFrame(websocket::frame_type kind);
  // Watches a ping written to bytes [start, end) of the socket layer.
  void watchPing(uint64_t start, uint64_t end,
                 std::chrono::milliseconds deadline, Done done);
  void finishPing(const std::shared_ptr<PingWatch>& w, beast::error_code ec);

  websocket::stream<GatheringSocket> ws_;
  Limits limits_;
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;
  size_t in_write_own_ = 0;  // the frame being written, alone
  std::vector<std::shared_ptr<PingWatch>> pings_;
  Feed feed_;
  bool writing_ = false;
  bool closed_ = false;
  bool close_queued_ = false;
  bool in_write_ = false;  // a frame is being written
  std::chrono::steady_clock::time_point write_deadline_;
  // A close frame is being written: it waits for the peer's answer, which a
  // peer still sending gives only once done.
  bool close_in_write_ = false;
  // Off once a wait for the peer's hang-up woke for something else (urgent
  // data, which stays until read): later waits do not look.
  bool watch_hang_up_ = true;
  // A shared peer: when it last read something or sent a frame, while the
  // watch is on.
  std::chrono::steady_clock::time_point last_progress_;
  bool watching_ = false;
  // Fed frames written, in order, until the peer has read up to `end`.
  struct Awaited {
    uint64_t end;
    Done done;
  };
  std::deque<Awaited> awaited_;
  uint64_t consumed_ = 0;         // bytes the peer has read
  uint64_t acked_ = 0;            // and its side acknowledged, at the last look
  bool peer_queue_seen_ = false;  // a look-up of its queue has worked
  // The peer's reading rate, bytes a second, and the start of the sample
  // being taken (while it had something to read).
  double rate_ = 0;
  uint64_t rate_mark_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> rate_mark_;
  // The writer waits on this for what is ahead to drain; what was ahead
  // when it began to.
  bool gated_ = false;
  uint64_t gated_ahead_ = 0;
  net::steady_timer gate_timer_;
  bool watch_armed_ = false;
  net::steady_timer write_timer_;
  uint64_t id_;
  base::SequenceChecker sequence_;
};

}  // namespace plexor::extension
