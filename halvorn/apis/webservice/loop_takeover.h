// The rest of a response run by the event loop once its handler has
// returned: an event stream, a WebSocket. Such a response mostly waits (for
// the next event, for the client), and a wait on the loop holds no thread,
// so however many are open, short requests find their threads free. Internal
// to the server (holds Asio types).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace halvorn::apis::webservice {

struct Conn;
struct ServerOptions;

// How the response's body goes out, as its head said.
struct Framing {
  bool chunked = false;  // in chunks, ended by an empty one
  bool discard = false;  // none of it (HEAD, a status without a body)
};

// The connection as a takeover uses it, on the connection's strand.
class LoopIo {
 public:
  LoopIo(Conn& conn, const ServerOptions& opts, Framing framing,
         size_t buffered)
      : conn_(conn), opts_(opts), framing_(framing), buffered_(buffered) {}

  boost::asio::ip::tcp::socket& socket();
  // Bytes the server had read past the request (dropped).
  size_t buffered() const { return buffered_; }
  // A write may wait this long for a client that does not read.
  std::chrono::milliseconds write_timeout() const;
  // The waits on the socket from here on end by `timeout` (the server's
  // sweeper cancels them then), until Unbound.
  void Bound(std::chrono::milliseconds timeout);
  void Unbound();

  // Appends `bytes` to `out` framed as part of the body.
  void Frame(std::string& out, std::string_view bytes) const;
  // Appends the end of the body.
  void End(std::string& out) const;

 private:
  Conn& conn_;
  const ServerOptions& opts_;
  Framing framing_;
  size_t buffered_;
};

// A response the loop runs: any thread may queue work for it and wake it,
// and be told when it ends. A takeover is held by a shared_ptr.
class LoopTakeover : public std::enable_shared_from_this<LoopTakeover> {
 public:
  virtual ~LoopTakeover() = default;
  // Runs the response until it ends; the connection closes after it. The
  // server's shutdown ends it by cancelling the request's context and
  // shutting the socket down; a takeover may also be destroyed suspended
  // (with the event loop), after that cancellation.
  virtual boost::asio::awaitable<void> Run(LoopIo& io) = 0;
  // Runs `fn` once the response has ended (at once when it has), from any
  // thread.
  void OnEnd(std::function<void()> fn);

 protected:
  explicit LoopTakeover(base::Context ctx) : ctx_(std::move(ctx)) {}

  // Run's start, on the connection's strand: wakes cancel `timer` (the
  // loop's wait for work) from now on, and the request's end (the server
  // shutting down) sets `ended_`.
  void Begin(boost::asio::steady_timer& timer);
  // Under mu_: the loop looks at its work again. Nothing is posted before
  // Begin (Run looks first) or after Finish (the loop may be gone).
  void WakeLocked();
  // On the strand: the loop's wait for work ends now.
  void Wake() {
    if (timer_ != nullptr) timer_->cancel();
  }
  // Run's end, also when the loop goes away with Run suspended: nothing
  // more goes out or is posted, and the OnEnd callbacks run. Without mu_.
  void Finish();

  const base::Context& ctx() const { return ctx_; }

  mutable std::mutex mu_;
  bool ended_ = false;  // under mu_: nothing more goes out

 private:
  const base::Context ctx_;
  // Under mu_.
  std::optional<boost::asio::any_io_executor> strand_;  // Begin to Finish
  bool wake_posted_ = false;
  bool finished_ = false;  // the OnEnd callbacks have run
  std::vector<std::function<void()>> on_end_;
  // The strand only.
  boost::asio::steady_timer* timer_ = nullptr;
  base::CallbackHandle on_cancel_;
};

}  // namespace halvorn::apis::webservice
