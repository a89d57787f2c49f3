// The guest's DNS forwarder: answers queries on a loopback address (UDP and
// TCP) by passing them unchanged to the host's DNS proxy over vsock port
// 1034, framed as DNS over TCP; when the host path fails, public resolvers
// over UDP answer instead, and when those fail too the client gets a
// SERVFAIL made from its own query. A circuit breaker skips the host path
// for 30 s after repeated failures.
//
// One event loop on one thread serves both listeners and every exchange; at
// most kMaxInFlight queries are exchanged at once, and a query beyond that
// gets the failure answer at once, so a flood costs bounded memory and
// descriptors.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/net/socket.h"

namespace tamsen::dnsfwd {

inline constexpr uint32_t kHostCid = 2;
inline constexpr uint32_t kHostVsockPort = 1034;
inline constexpr size_t kMaxMessage = 4096;
// Queries exchanged at once (each holds a host connection or a UDP socket),
// and TCP clients served at once.
inline constexpr int kMaxInFlight = 256;
inline constexpr int kMaxTcpClients = 256;

// The host-path circuit breaker; lock-free. Times are nanoseconds since the
// Unix epoch.
class Breaker {
 public:
  static constexpr int32_t kThreshold = 3;
  static constexpr int64_t kOpenNanos = 30'000'000'000;

  // True while open; once the open period has passed, exactly one caller
  // gets false (it probes the host) and the breaker reads closed again.
  bool ShouldSkipVsock(int64_t now);
  void RecordFailure(int64_t now);
  void RecordSuccess();

  int32_t fails() const { return fails_.load(); }
  int64_t open_until() const { return open_until_.load(); }

 private:
  std::atomic<int32_t> fails_{0};
  std::atomic<int64_t> open_until_{0};
};

// A connected socket for one exchange. Called on the event loop, so it
// must not wait long; unset, the loop connects to the host on its own.
using DialVsockFunc =
    std::function<base::Result<base::Fd>(const base::Context&)>;
using DialFallbackFunc = std::function<base::Result<base::Fd>(
    const base::Context&, const std::string& address)>;

// The public resolvers tried when the host path fails, in order.
std::vector<std::string> DefaultFallbacks();
// Opens a connected UDP socket to "IPv4:port".
base::Result<base::Fd> DialUdp(const base::Context& ctx,
                               const std::string& address);
// Parses "IPv4:port" (the forms of TAMSEN_DNS_LISTEN and of the fallbacks).
base::Status CheckAddress(std::string_view address);

struct Options {
  std::string listen = "127.0.0.1:53";
  std::vector<std::string> fallbacks = DefaultFallbacks();
  // Where vsock port 1034 of the host is (real vsock or the loopback map).
  base::net::VsockMap vsock{};
  // Replaceable for tests; empty means the real dialers.
  DialVsockFunc dial_vsock{};
  DialFallbackFunc dial_fallback{};
  std::function<int64_t()> now{};  // nanoseconds since the Unix epoch
};

// The failure answer: the query with QR and RA set, RCODE 2 and the
// answer, authority and additional counts zeroed; empty for a query shorter
// than 12 bytes.
std::vector<uint8_t> ServFailFor(std::span<const uint8_t> query);

class Forwarder {
 public:
  explicit Forwarder(Options options = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Opens both listeners and starts the loops under a child of `ctx`.
  base::Status Start(const base::Context& ctx);
  // Only the first call acts: ends the loops and waits for them.
  void Stop();

  // The port both listeners are bound to (after Start).
  uint16_t port() const { return port_; }
  const Breaker& breaker() const { return br_; }

  // One query through the host path, then the fallbacks, on the event loop
  // (after Start; not from the loop itself).
  base::Result<std::vector<uint8_t>> Exchange(const base::Context& ctx,
                                              std::span<const uint8_t> query);

  // Queries being exchanged now.
  int in_flight() const { return in_flight_.load(); }

 private:
  struct Loop;  // the Asio side, kept out of this header
  int64_t Now() const;

  Options options_;
  uint16_t port_ = 0;
  base::CancelFunc cancel_;
  base::CallbackHandle on_done_;
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;
  std::once_flag stop_once_;
  bool started_ = false;
  std::atomic<int> in_flight_{0};
  Breaker br_;
};

}  // namespace tamsen::dnsfwd
