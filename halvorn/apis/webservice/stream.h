// Long responses written by the event loop (event streams): the handler
// sends the head, opens the stream, hands it to whatever produces its events
// and returns. A stream that waits for its next event then holds no thread,
// so however many are open, short requests are served at once.
//
//   (void)OpenStream(c, {}, [&](const std::shared_ptr<ResponseStream>& s) {
//     auto sub = broker.Subscribe([s](const Event& e) {
//       (void)s->Offer(e.StreamFrame());  // one frame for all streams
//     });
//     s->OnEnd(sub.cancel);
//   });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/shared_bytes.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::webservice {

// Bytes waiting behind those being written past which a client of a
// long-lived response is behind: a producer that can wait for its client (a
// relay) stops until it has caught up.
inline constexpr size_t kStreamBehind = 256 * 1024;

// The rest of a response, written in order from the event loop. It ends
// when its producer closes it, when the client leaves (or closes its
// sending side), when a write fails or waits past the write time limit for
// a client that does not read, and when the server shuts down; the
// request's context is then cancelled. Every function may be called from
// any thread.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;

  // Queues `frame` (whole frames) after what is queued, whatever the
  // client's pace: for a producer that stops while Behind, whose frames are
  // this client's alone. Such bytes count in the server's bound on what
  // long-lived responses hold; past it, the clients holding the most (those
  // that do not read) are ended to make room, and when none holds more than
  // this one would, this one is. False once the stream has ended (so ended,
  // too) or is closing: nothing more goes out.
  virtual bool Send(base::SharedBytes frame) = 0;
  bool Send(std::string bytes) {
    return Send(base::SharedBytes(std::move(bytes)));
  }
  // Counts `bytes` that the producer is gathering for this client (an
  // event on its way in, not a frame yet) as Send counts a frame, in place
  // of what it counted before; 0 when it has none. False, with the stream
  // ended, when no room is made for them, as for Send.
  virtual bool Reserve(size_t bytes) = 0;
  // Queues `frame` unless the stream's queue is full (StreamOptions::queue
  // frames wait for the client) or no room is made for it in the server's
  // bound (a frame held for other clients already costs nothing more): for
  // a publisher, which never waits. False, with nothing queued, when the
  // client misses the frame or the stream has ended.
  virtual bool Offer(base::SharedBytes frame) = 0;
  // Whether the client is behind: kStreamBehind bytes or more wait behind
  // what is being written, or anything waits while the server's bound on
  // what all long-lived responses hold is reached. A producer that can wait
  // (a relay) stops until WhenCaughtUp.
  virtual bool Behind() const = 0;
  // Runs `fn` once the client has caught up: nothing waits, or less than
  // half of kStreamBehind does while the server's bound has room (at once
  // when that holds now); never when the stream ends first.
  virtual void WhenCaughtUp(std::function<void()> fn) = 0;
  // Ends the response once what is queued has gone out.
  virtual void Close() = 0;
  // Runs `fn` once the stream has ended, however it ended (at once when it
  // has). Nothing is sent after that.
  virtual void OnEnd(std::function<void()> fn) = 0;
};

struct StreamOptions {
  // Frames that Offer queues for the client at most: a client further
  // behind misses frames.
  size_t queue = 16;
  // Sent after this long without a write, so that an idle stream is seen
  // alive and a client that left is noticed; 0: never.
  std::chrono::milliseconds keep_alive{0};
  std::string keep_alive_text;
};

// Makes the rest of the response a stream and sends its head as the handler
// has set it; the handler then returns. `before_head` runs with the stream
// first, so that a producer it subscribes misses nothing published once the
// client has the head. Fails when the response cannot be handed to the event
// loop ("streaming unsupported"), when all the places of such responses are
// taken (kTooManyStreams: answered 503, `before_head` not run) or the head
// cannot be sent; the stream has then ended (its OnEnd callbacks have run).
using StreamReady = std::function<void(const std::shared_ptr<ResponseStream>&)>;
base::Result<std::shared_ptr<ResponseStream>> OpenStream(
    RequestContext& c, StreamOptions options = {},
    const StreamReady& before_head = nullptr);

}  // namespace halvorn::apis::webservice
