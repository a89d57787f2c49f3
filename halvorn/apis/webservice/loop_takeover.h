// The rest of a response run by the event loop once its handler has
// returned: an event stream, a WebSocket. Such a response mostly waits (for
// the next event, for the client), and a wait on the loop holds no thread,
// so however many are open, short requests find their threads free. Internal
// to the server (holds Asio types).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/shared_bytes.h"
#include "halvorn/apis/webservice/server.h"

namespace halvorn::apis::webservice {

struct Conn;

// How the response's body goes out, as its head said.
struct Framing {
  bool chunked = false;  // in chunks, ended by an empty one
  bool discard = false;  // none of it (HEAD, a status without a body)
};

class LoopTakeover;

// What all long-lived responses of a server queue for their clients, under
// one bound (`ServerOptions::max_stream_memory`): every frame counts once
// while some client's queue holds it, and what a relay gathers counts too.
// When bytes must be found room for past the bound, the clients holding the
// most give theirs up: each is ended, and what it alone held leaves the
// count at once. A client within its share (the bound over the number of
// clients) is never ended for it, nor one that holds no more than the one
// asking would. Any thread.
class OutRoom {
 public:
  // `left` runs (without the lock) whenever a client has left.
  explicit OutRoom(size_t limit, std::function<void()> left = nullptr)
      : meter_(std::make_shared<base::ByteMeter>(limit)),
        left_(std::move(left)) {}

  const std::shared_ptr<base::ByteMeter>& meter() const { return meter_; }
  void Join(const std::shared_ptr<LoopTakeover>& t);
  void Leave(const LoopTakeover* t);
  // Ends the clients holding the most (never `asker`, which holds `own`)
  // until `more` bytes fit; false when they still do not.
  bool MakeRoom(const LoopTakeover* asker, size_t own, size_t more);
  size_t clients() const;

 private:
  const std::shared_ptr<base::ByteMeter> meter_;
  const std::function<void()> left_;
  mutable std::mutex mu_;
  std::unordered_map<const LoopTakeover*, std::weak_ptr<LoopTakeover>>
      members_;  // mu_
};

// The connection as a takeover uses it, on the connection's strand.
class LoopIo {
 public:
  LoopIo(Server::Impl& server, Conn& conn, Framing framing, size_t buffered)
      : server_(server), conn_(conn), framing_(framing), buffered_(buffered) {}

  boost::asio::ip::tcp::socket& socket();
  // Bytes the server had read past the request (dropped).
  size_t buffered() const { return buffered_; }
  // A write may wait this long for a client that does not read.
  std::chrono::milliseconds write_timeout() const;
  // The waits on the socket from here on end by `timeout` (the server's
  // sweeper cancels them then), until Unbound.
  void Bound(std::chrono::milliseconds timeout);
  void Unbound();
  // What all takeovers' queues hold together, each frame counted once.
  const std::shared_ptr<OutRoom>& room() const;
  const std::string& remote() const;
  // The connection is a long-lived response from here on: the server's
  // shutdown ends it at once (cancels its socket's waits) rather than
  // waiting for it. False when the shutdown has begun already.
  bool Enter();

  // The buffers that send `frames` as parts of the body, and its end after
  // them when `end`. `heads` keeps the chunks' heads they point into; the
  // frames' own bytes are not copied.
  void Gather(std::span<const base::SharedBytes> frames, bool end,
              std::string& heads,
              std::vector<boost::asio::const_buffer>& out) const;

 private:
  Server::Impl& server_;
  Conn& conn_;
  Framing framing_;
  size_t buffered_;
};

// A response the loop runs: any thread may queue frames for its client,
// wake it, and be told when it ends. What waits for one client is bounded
// in frames where its producer says so, and what waits for all of them
// together by the server's OutRoom, in which a frame shared by many clients
// counts once and past whose bound the clients holding the most are ended.
// A takeover is held by a shared_ptr.
class LoopTakeover : public std::enable_shared_from_this<LoopTakeover> {
 public:
  virtual ~LoopTakeover();
  // Runs the response until it ends; the connection closes after it. The
  // server's shutdown ends it (cancelling its socket's waits, later its
  // request's context); a takeover may also be destroyed suspended (with
  // the event loop), after that cancellation.
  virtual boost::asio::awaitable<void> Run(LoopIo& io) = 0;
  // Runs `fn` once the response has ended (at once when it has), from any
  // thread.
  void OnEnd(std::function<void()> fn);

 protected:
  explicit LoopTakeover(base::Context ctx) : ctx_(std::move(ctx)) {}

  // --- The client's queue; from any thread. ---
  // Queues `frame` whatever the client's pace, for a producer that stops
  // while Behind (until WhenCaughtUp) and whose frames are this client's
  // alone. False once ended or closing, and when no room can be made for
  // it (the response then ends).
  bool Push(base::SharedBytes frame);
  // Counts `bytes` that the producer gathers for this client in the bound,
  // in place of what it counted so far. False, with the response ended,
  // when no room can be made for them or it has ended.
  bool Reserve(size_t bytes);
  // Queues `frame` unless `max_frames` frames wait for the client already
  // or no room can be made for it. False, with nothing queued, then and
  // once ended or closing.
  bool Offer(base::SharedBytes frame, size_t max_frames);
  // kStreamBehind bytes or more wait behind what is being written, or any
  // frame waits while the bound is reached.
  bool Behind() const;
  // Runs `fn` once caught up (nothing waits, or under half of
  // kStreamBehind does while the bound has room); never when the response
  // ends first.
  void WhenCaughtUp(std::function<void()> fn);
  // Takes nothing more; what is queued still goes out.
  void CloseQueue();

  // --- The loop's side, on the connection's strand. ---
  // Run's start: the bound counts what is queued from now on, wakes cancel
  // `timer` (the loop's wait for work), and the request's end (the server
  // shutting down, or its context ended otherwise) sets `ended_` and
  // cancels the socket's waits. False when the response is over before it
  // begins (the server shuts down).
  bool Begin(LoopIo& io, boost::asio::steady_timer& timer);
  enum class Next { kWrite, kWait, kClose, kEnd };
  // What the loop does next: write the frames put into `batch` (at most
  // `max`; held until Written), wait for more, end the response after what
  // was queued (closed), or end it now.
  Next Take(std::vector<base::SharedBytes>& batch, size_t max);
  // The frames of `batch` have gone out: lets go of them, and tells a
  // producer that waits for its client to catch up.
  void Written(std::vector<base::SharedBytes>& batch);
  // On the strand: the loop's wait for work ends now.
  void Wake() {
    if (timer_ != nullptr) timer_->cancel();
  }
  // Run's end, also when the loop goes away with Run suspended: nothing
  // more is queued, goes out or is posted, and the OnEnd callbacks run.
  // Without mu_.
  void Finish();

  const base::Context& ctx() const { return ctx_; }

  mutable std::mutex mu_;
  bool ended_ = false;  // under mu_: nothing more goes out

 private:
  friend class OutRoom;

  // What a client holds, for the room to rank it; any thread.
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  int64_t progress() const { return progress_.load(std::memory_order_relaxed); }
  // The room ends this client for room: what it holds leaves the bound at
  // once. Takes mu_.
  void Evict(size_t used, size_t limit);

  // Under mu_.
  size_t waitingFramesLocked() const;
  size_t heldLocked() const { return queued_ + in_flight_ + reserved_; }
  // What `frame` adds to the bound when this client holds it.
  size_t costLocked(const base::SharedBytes& frame) const;
  // Room for `more` bytes of this client's: at once when they fit, else
  // made by the room without mu_ (released and taken again). False when
  // none can be made, or the client ended meanwhile.
  bool roomLocked(std::unique_lock<std::mutex>& lock, size_t more);
  // The client is past its bound: nothing more goes out.
  void endLocked();
  // Lets go of every frame and reservation: out of the bound at once.
  void releaseLocked();
  bool behindLocked() const;
  bool caughtUpLocked() const;
  void queueLocked(base::SharedBytes frame);
  void heldChangedLocked() {
    held_.store(heldLocked(), std::memory_order_relaxed);
  }
  // The loop looks at its work again. Nothing is posted before Begin (Run
  // looks first) or after Finish (the loop may be gone).
  void wakeLocked();

  const base::Context ctx_;
  // Under mu_.
  std::deque<base::SharedBytes> queue_;
  std::vector<base::SharedBytes> writing_;  // taken, not yet Written
  size_t queued_ = 0;                       // bytes in queue_
  size_t in_flight_ = 0;                    // bytes in writing_
  size_t reserved_ = 0;                     // gathered by the producer
  bool closing_ = false;
  std::function<void()> caught_up_;
  std::shared_ptr<OutRoom> room_;  // Begin on: frames held count in it
  std::string remote_;
  std::optional<boost::asio::any_io_executor> strand_;  // Begin to Finish
  bool wake_posted_ = false;
  bool finished_ = false;  // the OnEnd callbacks have run
  std::vector<std::function<void()>> on_end_;
  // Read by the room without mu_.
  std::atomic<size_t> held_{0};
  std::atomic<int64_t> progress_{0};  // when a write last went out
  // The strand only.
  boost::asio::steady_timer* timer_ = nullptr;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  base::CallbackHandle on_cancel_;
};

}  // namespace halvorn::apis::webservice
