// Long responses written by the event loop (event streams): the handler
// sends the head, opens the stream, hands it to whatever produces its events
// and returns. A stream that waits for its next event then holds no thread,
// so however many are open, short requests are served at once.
//
//   (void)OpenStream(c, {}, [&](const std::shared_ptr<ResponseStream>& s) {
//     auto sub = broker.Subscribe([s](const Event& e) {
//       (void)s->Send(Frame(e));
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
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::webservice {

// Bytes waiting to go out past which a stream's client is behind.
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

  // Queues `bytes` (whole frames) after what is queued; false once the
  // stream has ended or is closing: nothing more goes out.
  virtual bool Send(std::string bytes) = 0;
  // Whether kStreamBehind bytes or more wait to go out. A producer that can
  // wait (a relay) stops until WhenCaughtUp; one that cannot (a publisher)
  // drops what its client cannot take.
  virtual bool Behind() const = 0;
  // Runs `fn` once when less than half of kStreamBehind waits (at once when
  // that holds now); never when the stream ends first.
  virtual void WhenCaughtUp(std::function<void()> fn) = 0;
  // Ends the response once what is queued has gone out.
  virtual void Close() = 0;
  // Runs `fn` once the stream has ended, however it ended (at once when it
  // has). Nothing is sent after that.
  virtual void OnEnd(std::function<void()> fn) = 0;
};

struct StreamOptions {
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
