// The CDP relay: automation clients on /cdp, the browser extension on
// /extension, and the control routes, all on one loopback HTTP server.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace plexor::extension {

// Bytes of one client's commands the relay holds at once, unless set.
inline constexpr size_t kDefaultMaxClientBytes = 256u << 20;

struct RelayOptions {
  std::string host = "127.0.0.1";
  int port = 19228;  // 0 picks a free port
  bool new_tab = false;
  // Process to watch; the relay ends when it is gone (0: none).
  int watch_pid = 0;
  // Base directory of the state and configuration files; empty: getBaseDir().
  std::filesystem::path base_dir;

  std::chrono::milliseconds upkeep_period{30000};
  std::chrono::milliseconds idle_limit{300000};
  std::chrono::milliseconds ping_deadline{100};
  std::chrono::milliseconds extension_wait{10000};
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds watchdog_period{5000};
  std::chrono::milliseconds http_idle_timeout{60000};
  // How long a stopping relay waits for its peers' close replies.
  std::chrono::milliseconds shutdown_grace{500};
  // A client that stops reading loses its connection once this much is
  // queued for it. (The extension, which every client shares, is never
  // dropped for it: its requests wait in their clients' lanes instead.)
  size_t max_queued_bytes = 128u << 20;
  size_t max_queued_frames = 65536;
  // What may wait for all clients together (text going to several held and
  // counted once); past it, the client with the most waiting is dropped.
  size_t max_queued_total_bytes = 128u << 20;
  // Commands of one client running at once; past it the client is not read
  // until one finishes, so a flood cannot swamp the extension's queue.
  size_t max_inflight_per_client = 1024;
  // Bytes of one client's commands waiting for their turn to the extension,
  // with what is read of its next message, that the relay holds at most: at
  // the bound that client is not read until some of them are written (other
  // clients are read on). A message larger than the bound is read on past it
  // once the client has nothing else waiting. The extension takes the
  // clients' commands in turn, sharing its time by bytes.
  size_t max_client_waiting_bytes = 8u << 20;
  // Bytes that all clients' commands waiting for the extension, with what is
  // read of their next messages, hold together: past it, clients are not
  // read until some are written (see client_room.h). A message larger than
  // this is refused.
  size_t max_waiting_bytes = 96u << 20;
  // The pace window of a message that holds room others wait for: one that
  // gains less than a 24th of what it holds in this long (a byte at least)
  // is closed (1008 "message stalled") and its room goes to those waiting.
  std::chrono::milliseconds message_stall_limit{5000};
  // Bytes of one client's commands the relay holds at once (those not yet
  // written to the extension); a command past it is refused with an error.
  size_t max_client_pending_bytes = kDefaultMaxClientBytes;
  // Whether the extension's unread queue is looked up (sock_diag); off, as
  // where that is not allowed, what its side acknowledged counts as read.
  bool look_at_extension_queue = true;
  // Largest WebSocket message accepted from a peer: the extension's own
  // bound. (From a client, also no larger than max_waiting_bytes.)
  size_t max_message_bytes = 64u << 20;
  // Connections (clients, the extension, HTTP requests) open at once; 0: a
  // share of the descriptor limit that leaves a reserve for the rest of the
  // relay (its logs, its session file, its look at the extension). At the
  // bound, a newcomer takes the place of the connection that has waited
  // longest for a request, or, with none, is answered 503 and closed.
  size_t max_connections = 0;
  // Runs once the relay listens and has logged READY.
  std::function<void()> on_ready;
};

// The byte bound of one client's commands from CDP_RELAY_MAX_CLIENT_BYTES's
// value: the default when unset or empty, else a positive count in decimal
// digits alone; anything else is an error saying so.
std::expected<size_t, std::string> MaxClientBytesSetting(const char* value);

// One relay on its own io_context. Listen binds; Run serves on the calling
// thread until Stop or a fatal signal from the watchdog.
class RelayServer {
 public:
  explicit RelayServer(RelayOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  base::Status Listen();
  // The bound port (after Listen).
  int port() const;
  // Serves until Stop(); also ends when the watched process disappears.
  void Run();
  // Thread-safe.
  void Stop();
  // Also stops on SIGINT and SIGTERM (logging "Shutting down...").
  void HandleSignals();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The relay's process entry: logger, server, watchdog of the process named by
// ORVANE_DIREDUZ_RERERORA_PID, interrupt handling. Returns Ok after an
// interrupt or the watched process ending; the serving error otherwise.
// `on_ready` runs once the relay listens.
base::Status Run(const std::string& host, int port, bool new_tab,
                 std::function<void()> on_ready = {});

}  // namespace plexor::extension
