// The rest of a response run by the event loop once its handler has
// returned: an event stream, a WebSocket. Such a response mostly waits (for
// the next event, for the client), and a wait on the loop holds no thread,
// so however many are open, short requests find their threads free. Internal
// to the server (holds Asio types).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

class LoopTakeover {
 public:
  virtual ~LoopTakeover() = default;
  // Runs the response until it ends; the connection closes after it. The
  // server's shutdown ends it by cancelling the request's context and
  // shutting the socket down; a takeover may also be destroyed suspended
  // (with the event loop), after that cancellation.
  virtual boost::asio::awaitable<void> Run(LoopIo& io) = 0;
  // Runs `fn` once the response has ended (at once when it has), from any
  // thread.
  virtual void OnEnd(std::function<void()> fn) = 0;
};

}  // namespace halvorn::apis::webservice
