// Server-side WebSocket connections taken over from an HTTP request: text
// frames out through a bounded queue (a message sent to many connections is
// held once), frames in discarded. The event loop
// runs the connection once the handler has returned, so an open one holds
// no thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/shared_bytes.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/apis/webservice/stream.h"

namespace halvorn::apis::webservice::websocket {

// One upgraded connection, run by the event loop: it reads and discards
// frames and writes queued messages in order until it ends (the peer
// leaving, a read or write failure, a write that waits past the server's
// write time limit, Close, the server's shutdown). Every function may be
// called from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual const std::string& RemoteAddr() const = 0;
  // Runs `fn` once the connection has ended (at once when it has).
  virtual void OnEnd(std::function<void()> fn) = 0;
  // Queues one text frame; false when the queue is full (`send_queue`
  // messages wait), no room is made for it in the server's bound on what
  // long-lived responses hold (as for a stream's Offer), or it is closed.
  virtual bool TrySend(base::SharedBytes message) = 0;
  // Closes the queue; what was queued is still written, then the connection
  // closes.
  virtual void Close() = 0;
};

struct UpgradeOptions {
  // Origins allowed besides requests without Origin and same-host ones.
  std::vector<std::string> allowed_origins;
  // When set, the Host must be a loopback name or this listen host: a page
  // whose name was rebound to 127.0.0.1 sends its own name and its own
  // origin, which the origin rule alone would take for the same host.
  std::optional<std::string> loopback_listen_host;
  // Messages waiting to be sent, the one being written included; their
  // bytes count in the server's bound.
  size_t send_queue = 256;
};

// An Origin is accepted when absent, when its host and port equal the Host
// header (letter case ignored, any scheme), or when it is listed.
bool OriginAllowed(const std::string& origin, const std::string& host,
                   const std::vector<std::string>& allowed);

// Checks the WebSocket handshake and hands the connection to the event
// loop, which answers it once the handler has returned. On failure the
// request has already been answered with an error status (400, 426 for an
// unsupported version, 403 for a refused origin, or 503 when the server's
// long-lived responses have taken all their places).
base::Result<std::shared_ptr<Conn>> Upgrade(RequestContext& c,
                                            const UpgradeOptions& options);

}  // namespace halvorn::apis::webservice::websocket
