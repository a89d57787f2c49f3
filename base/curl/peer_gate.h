// Bounds on the calls that wait for peers' answers at once. Callers block
// on their calls, each on a thread of its own: a peer that stops answering
// would otherwise gather every thread that calls it, however many come, and
// waits on all peers together could take every thread there is. So the
// calls waiting on one peer are bounded, and so are those waiting on any;
// past a bound a call fails at once (kPeerBusy) instead of waiting too.
// Every transfer enters a gate as it starts (base::curl::Transfer), so no
// client can leave its calls uncounted.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace base::curl {

// A call refused because too many already wait on its peer, or on peers.
inline constexpr ErrorKind kPeerBusy{"peer busy"};

class PeerGate {
 public:
  struct Bounds {
    size_t per_peer = 0;  // calls waiting on one peer; 0: no bound
    size_t total = 0;     // calls waiting on any peer; 0: no bound
  };
  explicit PeerGate(Bounds bounds) : bounds_(bounds) {}
  PeerGate(const PeerGate&) = delete;
  PeerGate& operator=(const PeerGate&) = delete;

  // The gate of the process, which every transfer enters unless its policy
  // names another: 512 calls per peer, so that a burst to one slow peer
  // (hundreds of callers) is served, and 768 in all, below the HTTP
  // server's thread bound, so that requests that call no peer always find a
  // thread.
  static PeerGate& Process();

  // A call's place in the wait; given back by Release or on destruction.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept
        : gate_(std::exchange(o.gate_, nullptr)), peer_(std::move(o.peer_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { Release(); }
    // The answer has begun: the call no longer counts as waiting.
    void Release();

   private:
    friend class PeerGate;  // only Enter hands out a place
    Ticket(PeerGate* gate, std::string peer)
        : gate_(gate), peer_(std::move(peer)) {}

    PeerGate* gate_;
    std::string peer_;
  };

  // Why a call was refused: the bound reached, and the peer it would call.
  struct Refusal {
    bool total = false;  // the bound for all peers, else the peer's own
    size_t bound = 0;
    std::string peer;
    // What the caller is told: the bound and the busy peer.
    std::string Text() const;
  };

  // A place among the calls that wait on the peer of `url`, or the bound
  // that is reached.
  std::expected<Ticket, Refusal> Enter(std::string_view url);

  const Bounds& bounds() const { return bounds_; }
  // Calls waiting on any peer now.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return total_;
  }

  // The peer a URL leads to as the transport dials it: scheme, host and
  // effective port, lower-case, without user information or a trailing dot
  // of the host ("http://H.:80/x" and "http://h/" are one peer); without a
  // scheme, http.
  static std::string PeerOf(std::string_view url);

 private:
  const Bounds bounds_;
  std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> waiting_;
};

}  // namespace base::curl
