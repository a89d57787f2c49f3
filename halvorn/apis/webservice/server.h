// HTTP/1.1 server for the engine on Asio: one coroutine per connection with
// deadlines, so an idle or slow connection holds no thread. Request bodies
// are read on the event loop before the handler runs, as far as the route
// reads ahead (most whole), under a time limit for the whole body. A
// request runs its handler on the thread that read it; handlers may block
// (outbound calls, files, long event streams), and whenever every thread of
// the pool is inside a handler one more joins, up to a bound, so accepting
// and reading never wait for a blocked handler. A thread of its own notices
// clients that leave and cancels their requests. Keep-alive, bounded header
// and body sizes, a graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/apis/webservice/engine.h"

namespace halvorn::apis::webservice {

// What Serve returns after Shutdown: a normal end.
inline constexpr base::ErrorKind kServerClosed{"http: Server closed"};

struct ServerOptions {
  size_t max_header_bytes = 64 * 1024;               // larger heads get 431
  uint64_t max_body_bytes = 512ull << 20;            // larger bodies get 413
  std::chrono::milliseconds idle_timeout{120'000};   // keep-alive wait
  std::chrono::milliseconds header_timeout{10'000};  // a whole request head
  std::chrono::milliseconds read_timeout{60'000};    // silence in a body
  // A whole request body, plus a second for every `body_min_rate` bytes
  // received; a late body gets 408 and its connection closes.
  std::chrono::milliseconds body_timeout{30'000};
  uint64_t body_min_rate = 16 * 1024;
  std::chrono::milliseconds write_timeout{60'000};  // a stalled client
  size_t max_connections = 16384;                   // further ones get 503
  size_t threads = 0;        // event-loop threads; 0: one per core, 2 to 4
  size_t max_threads = 256;  // threads when handlers block
  // Handlers that may wait on their threads for request body bytes at once
  // (relays of large bodies, or past what a route reads ahead); a further
  // one that would wait gets 503.
  size_t max_body_readers = 32;
};

class Server {
 public:
  explicit Server(const Engine& engine, ServerOptions options = {});
  // Shuts down (without grace) and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; port 0 picks a free port.
  base::Status Listen(std::string_view host, int port);
  // The bound port, 0 before Listen.
  int port() const;

  // Accepts connections until Shutdown; then fails with kServerClosed.
  base::Status Serve();

  // Stops accepting, closes idle keep-alive connections and waits for
  // requests in progress until `ctx` ends; then cancels the contexts of
  // requests still running and closes their connections. Fails with the
  // context's error when requests were still running at its end.
  base::Status Shutdown(const base::Context& ctx);

  // Connections currently open.
  size_t ConnectionCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvorn::apis::webservice
