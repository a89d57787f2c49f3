// HTTP/1.1 server for the engine on Asio: one coroutine per connection with
// deadlines, so an idle or slow connection holds no thread. Before anything
// of a request's body is read, the engine admits it (route, caller check,
// the route's limit on the declared length); a refused body is not read.
// An admitted body is read on the event loop under a time limit, into
// memory counted in a budget shared by all connections or, without room
// there, into a file: whole before the handler starts, or for a relay a
// first part, the rest passed on as it comes. A
// request runs its handler on the thread that read it; handlers may block
// (outbound calls, files), and whenever every thread of the pool is inside a
// handler one more joins, up to a bound, so accepting and reading never wait
// for a blocked handler. A long response (an event stream, a WebSocket) is
// handed to the event loop, and holds no thread while it waits. A thread of its
// own notices clients that leave and cancels their requests. Keep-alive,
// bounded header and body sizes, a graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/apis/webservice/engine.h"

namespace halvorn::apis::webservice {

// What Serve returns after Shutdown: a normal end.
inline constexpr base::ErrorKind kServerClosed{"http: Server closed"};

// The fewest descriptors a server is made to serve with: the rest of the
// process holds about 20 at idle, and its shares are then 16 connections, 8
// spill files and 2 long-lived responses.
inline constexpr uint64_t kFewestDescriptors = 64;
// Fails, saying so, when the process's descriptor limit is below that: for
// a program to look at before it starts anything.
base::Status CheckDescriptorLimit();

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
  // Connections open at once (further ones get 503), the long-lived
  // responses among them (event streams, WebSockets: a further one gets
  // 503), and bodies' spill files open at once (a body that needs one more
  // gets 503). 0: a share of the descriptor limit for each, which leaves the
  // rest of the process a reserve (Server::Bounds).
  size_t max_connections = 0;
  size_t max_streams = 0;
  size_t max_spill_files = 0;
  size_t threads = 0;  // event-loop threads; 0: one per core, 2 to 4
  // Threads when handlers block (on peers, mostly; each takes little of
  // its stack). Above the bounds of the calls that may wait on peers at
  // once (base::curl::PeerGate::Process()), so that requests that call no
  // peer always find a thread.
  size_t max_threads = 1024;
  // Request bodies held in memory at once, across connections. A body
  // takes memory as its bytes arrive; one that finds no room, or whose
  // client sends it slower than `body_min_rate`, goes on into an unlinked
  // file in the spill folder.
  uint64_t max_body_memory = 256ull << 20;
  // Bytes of bodies in those files at once (counted as memory too when the
  // folder is in memory, on tmpfs); a body past it gets 503.
  uint64_t max_body_spill = 4ull << 30;
  // The spill folder; empty: the system's temporary folder, unless that is
  // in memory and `body_spill_disk_dir` is set, which is then made (0700)
  // and used instead.
  std::string body_spill_dir;
  std::string body_spill_disk_dir;
  // How long a spilled body that its handler takes whole in memory may wait
  // for that memory, on the event loop; then 503 with Retry-After.
  std::chrono::milliseconds body_memory_wait{2'000};
  // Bytes queued toward clients of long-lived responses (event streams,
  // WebSockets) at once, a frame that goes to many counted once. Past it, a
  // client that has anything still to take gets no new frame: it misses it
  // or is cut off (its producer says which), or its producer waits for it.
  uint64_t max_stream_memory = 64ull << 20;
  // Gives freed memory back to the system a second after long-lived
  // responses end (base::FreedMemoryReturner): what their clients held
  // leaves no lasting height once they have gone.
  bool return_freed_memory = false;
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

  // Stops accepting, closes idle keep-alive connections, ends long-lived
  // responses (event streams, WebSockets: they have no end of their own to
  // wait for) and waits for requests in progress until `ctx` ends; then
  // cancels the contexts of requests still running and closes their
  // connections. Fails with the
  // context's error when requests were still running at its end.
  base::Status Shutdown(const base::Context& ctx);

  // Connections currently open.
  size_t ConnectionCount() const;
  // What the server holds at most, from its options or its share of the
  // descriptor limit in force when it was made.
  struct Bounds {
    uint64_t descriptor_limit = 0;
    size_t connections = 0;
    size_t streams = 0;
    size_t spill_files = 0;
    std::string spill_dir;
    bool spill_in_memory = false;  // the folder is in memory (tmpfs)
  };
  const Bounds& bounds() const;
  // What request bodies hold now.
  struct BodyLoad {
    uint64_t memory = 0;   // bytes in memory (and spilled to tmpfs)
    uint64_t spilled = 0;  // bytes in spill files
    size_t waiting = 0;    // whole bodies waiting for memory
    size_t files = 0;      // spill files open
    bool operator==(const BodyLoad&) const = default;
  };
  BodyLoad Bodies() const;
  // Bytes long-lived responses hold queued for their clients, a frame that
  // goes to many counted once.
  uint64_t StreamBytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvorn::apis::webservice
