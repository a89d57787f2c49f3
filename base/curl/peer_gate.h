// A bound on the calls that wait for one peer's answer at once. Callers
// block on their calls, each on a thread of its own; a peer that stops
// answering would otherwise gather every thread that calls it, however
// many come. Past the bound a call fails at once instead of waiting too.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace base::curl {

// A call refused because too many already wait on its peer.
inline constexpr ErrorKind kPeerBusy{"peer busy"};

class PeerGate {
 public:
  // 0: no bound.
  explicit PeerGate(size_t max_waiting) : max_waiting_(max_waiting) {}
  PeerGate(const PeerGate&) = delete;
  PeerGate& operator=(const PeerGate&) = delete;

  // A call's place in the wait; given back by Release or on destruction.
  class Ticket {
   public:
    Ticket(PeerGate* gate, std::string peer)
        : gate_(gate), peer_(std::move(peer)) {}
    Ticket(Ticket&& o) noexcept
        : gate_(std::exchange(o.gate_, nullptr)), peer_(std::move(o.peer_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { Release(); }
    // The answer has begun: the call no longer counts as waiting.
    void Release();

   private:
    PeerGate* gate_;
    std::string peer_;
  };

  // A place among the calls that wait on the peer of `url`, or nullopt when
  // the bound is reached.
  std::optional<Ticket> Enter(std::string_view url);

  size_t max_waiting() const { return max_waiting_; }

  // The peer a URL leads to: its scheme, host and port, lower-case, without
  // user information.
  static std::string PeerOf(std::string_view url);

 private:
  const size_t max_waiting_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> waiting_;
};

}  // namespace base::curl
