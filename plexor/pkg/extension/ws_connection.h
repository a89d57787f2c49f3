// One WebSocket peer with a bounded outgoing queue drained by one writer, so
// a peer that stops reading costs at most the queue bound and never blocks
// the thread: overflow or a write stuck past the write timeout closes it. A
// peer that every client shares (the extension) is instead reported full, for
// its senders to hold back, and is closed only when a write fails or makes no
// progress for the write timeout.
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
    // counts from the write's last progress instead of its start.
    bool shared = false;
  };

  WsConnection(websocket::stream<GatheringSocket> ws, Limits limits);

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
  net::awaitable<void> writeLoop();
  void armWriteWatch();
  void onControlFrame(websocket::frame_type kind);

  websocket::stream<GatheringSocket> ws_;
  Limits limits_;
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool close_queued_ = false;
  bool in_write_ = false;  // a frame is being written
  std::chrono::steady_clock::time_point write_deadline_;
  uint64_t progress_mark_ = 0;  // the peer's bytes at the last check
  bool watch_armed_ = false;
  net::steady_timer write_timer_;
  uint64_t id_;
  base::SequenceChecker sequence_;
};

}  // namespace plexor::extension
