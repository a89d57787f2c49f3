// One WebSocket peer with a bounded outgoing queue drained by one writer, so
// a peer that stops reading costs at most the queue bound and never blocks
// the thread: overflow or a write stuck past the write timeout closes it. A
// peer that every client shares (the extension) takes most of its frames from
// a feed instead, one whenever its writer is free, so that whoever feeds it
// chooses the next frame at the last moment; it is closed only when a write
// fails or the peer takes nothing of what was written for the write timeout.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/sequence_checker.h"
#include "plexor/pkg/extension/gathering_socket.h"
#include "plexor/pkg/extension/relay_types.h"

namespace plexor::extension {

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Done = std::function<void(beast::error_code)>;
  struct Limits {
    size_t max_queued_bytes;
    size_t max_queued_frames;
    std::chrono::milliseconds write_timeout;
    size_t max_message_bytes;
    // Past the queue bounds, full() instead of a close; the write timeout
    // counts from the peer's last progress instead of a write's start.
    bool shared = false;
  };
  // Hands over the next text frame and what to run once it is written or
  // dropped; false when none waits.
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
  // A shared peer's queue is past its bounds: its senders should wait.
  bool full() const {
    return queued_bytes_ >= limits_.max_queued_bytes ||
           queue_.size() >= limits_.max_queued_frames;
  }
  // A ping that must be written within `deadline`; `done` runs exactly once.
  void SendPing(std::chrono::milliseconds deadline, Done done);
  // A close frame with code and reason, after what is queued; after it, with
  // `then_close`, the network connection is closed.
  void SendClose(uint16_t code, std::string reason, bool then_close);
  // Plain close of the network connection, no close frame.
  void CloseNow();

  net::awaitable<beast::error_code> Read(beast::flat_buffer& buf);
  // Empties a buffer that Read filled. One that a large message grew is
  // given back, so that the message's size is not held while the peer stays.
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
  };
  bool enqueue(Frame f);
  // Whether the writer has a frame to write next, queued or fed.
  bool nextFrame(Frame& f);
  net::awaitable<void> writeLoop();
  void armWriteWatch();
  void watchUntil(std::chrono::steady_clock::time_point when);
  std::chrono::steady_clock::duration progressPeriod() const;
  // A shared peer's watch: whether the peer took anything since the last
  // look, closing it once it has taken nothing for the write timeout.
  void checkProgress();
  void onControlFrame(websocket::frame_type kind);

  websocket::stream<GatheringSocket> ws_;
  Limits limits_;
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;
  Feed feed_;
  bool writing_ = false;
  bool closed_ = false;
  bool close_queued_ = false;
  bool in_write_ = false;  // a frame is being written
  std::chrono::steady_clock::time_point write_deadline_;
  // A shared peer's progress at the last look, and when it last moved.
  GatheringSocket::Progress progress_mark_;
  std::chrono::steady_clock::time_point last_progress_;
  bool watch_armed_ = false;
  net::steady_timer write_timer_;
  uint64_t id_;
  base::SequenceChecker sequence_;
};

}  // namespace plexor::extension
