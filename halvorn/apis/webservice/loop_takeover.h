// The rest of a response run by the event loop once its handler has
// returned: an event stream, a WebSocket. Such a response mostly waits (for
// the next event, for the client), and a wait on the loop holds no thread,
// so however many are open, short requests find their threads free. Internal
// to the server (holds Asio types).
#pragma once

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
  const std::shared_ptr<base::ByteMeter>& meter() const;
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
// (the frames being written plus a small queue), and what waits for all of
// them together is bounded by the server's meter, in which a frame shared
// by many clients counts once. A takeover is held by a shared_ptr.
class LoopTakeover : public std::enable_shared_from_this<LoopTakeover> {
 public:
  virtual ~LoopTakeover() = default;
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
  // while Behind (until WhenCaughtUp). False once ended or closing.
  bool Push(base::SharedBytes frame);
  // Queues `frame` when the client is within its bound: nothing waits for
  // it, or less than kStreamBehind bytes wait behind what is being written,
  // less than `max_frames` frames wait in all, and the frame costs the
  // meter nothing more or the meter has room. False, with nothing queued,
  // past that bound or once ended or closing.
  bool Offer(base::SharedBytes frame, size_t max_frames);
  // kStreamBehind bytes or more wait behind what is being written, or any
  // frame waits while the meter is full.
  bool Behind() const;
  // Runs `fn` once caught up (nothing waits, or under half of
  // kStreamBehind does while the meter has room); never when the response
  // ends first.
  void WhenCaughtUp(std::function<void()> fn);
  // Takes nothing more; what is queued still goes out.
  void CloseQueue();

  // --- The loop's side, on the connection's strand. ---
  // Run's start: the meter counts what is queued from now on, wakes cancel
  // `timer` (the loop's wait for work), and the request's end (the server
  // shutting down, or its context ended otherwise) sets `ended_` and
  // cancels the socket's waits. False when the response is over before it
  // begins (the server shuts down).
  bool Begin(LoopIo& io, boost::asio::steady_timer& timer);
  enum class Next { kWrite, kWait, kClose, kEnd };
  // What the loop does next: write the frames moved into `batch` (at most
  // `max`; counted as waiting until Written), wait for more, end the
  // response after what was queued (closed), or end it now.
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
  // Under mu_.
  size_t waitingFramesLocked() const;
  bool behindLocked() const;
  bool caughtUpLocked() const;
  void queueLocked(base::SharedBytes frame);
  // The loop looks at its work again. Nothing is posted before Begin (Run
  // looks first) or after Finish (the loop may be gone).
  void wakeLocked();

  const base::Context ctx_;
  // Under mu_.
  std::deque<base::SharedBytes> queue_;
  size_t queued_ = 0;            // bytes in queue_
  size_t in_flight_ = 0;         // bytes taken, not yet Written
  size_t in_flight_frames_ = 0;  // their frames
  bool closing_ = false;
  std::function<void()> caught_up_;
  std::shared_ptr<base::ByteMeter> meter_;              // Begin on
  std::optional<boost::asio::any_io_executor> strand_;  // Begin to Finish
  bool wake_posted_ = false;
  bool finished_ = false;  // the OnEnd callbacks have run
  std::vector<std::function<void()>> on_end_;
  // The strand only.
  boost::asio::steady_timer* timer_ = nullptr;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  base::CallbackHandle on_cancel_;
};

}  // namespace halvorn::apis::webservice
