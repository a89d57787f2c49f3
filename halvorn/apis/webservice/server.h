// HTTP/1.1 server for the engine: one thread per connection with blocking
// reads and writes, so handlers may block (outbound calls, long event
// streams). Keep-alive, bounded header and body sizes, an idle timeout, a
// bound on concurrent connections and a graceful shutdown.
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
  size_t max_header_bytes = 64 * 1024;              // larger headers get 431
  uint64_t max_body_bytes = 512ull << 20;           // larger bodies get 413
  std::chrono::milliseconds idle_timeout{120'000};  // keep-alive wait
  std::chrono::milliseconds read_timeout{60'000};   // silence mid-request
  std::chrono::milliseconds write_timeout{60'000};  // a stalled client
  size_t max_connections = 1024;                    // further ones get 503
};

class Server {
 public:
  explicit Server(const Engine& engine, ServerOptions options = {});
  // Shuts down (without grace) and joins every connection thread.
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
