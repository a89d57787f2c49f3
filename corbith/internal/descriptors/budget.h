// The descriptors that the services a guest drives keep open for it (9P
// connections and open files, relayed connections, DNS connections), bounded
// from the process's RLIMIT_NOFILE for all the VMs together. Each kind has a
// share of its own, so that no mix of them takes what another needs or what
// the rest of the process keeps for itself: the control pipe and its clients,
// the listeners, the logs, the descriptors a 9P walk passes through.
// Relayed connections also hold kernel buffers, which the host's TCP shares
// with every other program: their share is bounded by those as well.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/log_throttle.h"

namespace corbith::internal::descriptors {

class Budget {
 public:
  enum Share : size_t {
    kNinePConnections,  // a 9P connection's socket
    kNinePFiles,        // an opened 9P fid
    kRelayConnections,  // a relayed connection
    kDNSConnections,    // a DNS proxy connection
    kShares,
  };
  // Descriptors one of each holds: a relayed connection, the guest's socket,
  // the one dialled and a splice pipe (two descriptors) for each direction; a
  // DNS connection, its socket and that of its lookup.
  static constexpr std::array<size_t, kShares> kCost = {1, 1, 6, 2};

  // The send and receive buffer the relay asks for on each of a relayed
  // connection's two sockets. The kernel grants twice that (it counts its
  // own bookkeeping in them), and a connection's two splice pipes hold up
  // to 64 KiB each: kRelayKernelBytes in all, whoever stops reading.
  static constexpr int kRelaySocketBuffer = 256 << 10;
  static constexpr size_t kRelayKernelBytes =
      4 * 2 * size_t{kRelaySocketBuffer} + 2 * (64 << 10);

  // How many of each may be held at once, by all VMs together.
  struct Bounds {
    size_t limit;  // the RLIMIT_NOFILE they are made from
    std::array<size_t, kShares> shares;
    size_t files_per_connection;  // opened fids of one 9P connection
    // What relayed connections may hold in kernel buffers, all together.
    size_t relay_memory = 0;

    size_t operator[](Share s) const { return shares[s]; }
  };
  // From a soft limit: a quarter of it (at least 64) stays for the rest of
  // the process. What is left is shared out in descriptors, in twelfths: 1
  // for 9P connections, 4 for open files (one connection may hold half of
  // them), 5 for relayed connections and 2 for DNS connections; relayed
  // connections also no more than `relay_memory` holds at kRelayKernelBytes
  // each.
  static Bounds BoundsFor(size_t limit,
                          size_t relay_memory = RelayMemoryOfHost());
  // Half of the kernel's TCP memory pressure mark (the second figure of
  // net.ipv4.tcp_mem), read once: what the relays of all VMs together may
  // hold in kernel buffers, so that no guest can bring the host's TCP under
  // pressure. Without that file, a 32nd of the memory (the kernel's own
  // default for the mark is about a 16th).
  static size_t RelayMemoryOfHost();

  // The process's one budget; its bounds follow the soft limit as it is at
  // each request.
  static std::shared_ptr<Budget> ForProcess();
  // A budget of fixed bounds.
  explicit Budget(Bounds bounds) : fixed_(bounds) {}

  // One of a share, given back when it goes (a connection's, held by its
  // task however the task ends, even unstarted).
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept
        : budget_(std::move(o.budget_)), share_(o.share_) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (budget_) budget_->Give(share_);
    }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class Budget;
    Place(std::shared_ptr<Budget> budget, Share share)
        : budget_(std::move(budget)), share_(share) {}
    std::shared_ptr<Budget> budget_;
    Share share_ = kShares;
  };
  // One of `share` from `budget`; none when all are held.
  static Place TakePlace(std::shared_ptr<Budget> budget, Share share);

  // Takes one of `share`; false when all are held.
  bool Take(Share share);
  void Give(Share share) { held_[share].fetch_sub(1); }
  // Takes an open file for a 9P connection that holds `conn_held`; false when
  // that would pass either its bound or the connection's.
  bool TakeFile(size_t conn_held);

  Bounds bounds() const;
  size_t held(Share share) const { return held_[share].load(); }

  // Refusals of each share are logged at most once per `every` (10 s) for
  // the whole process (a guest that gives back one and asks for two would
  // otherwise write a line per round): whether this refusal gets its line,
  // and how many went unlogged since the last one.
  bool LogRefusal(Share share, size_t* unlogged);
  // Changes the interval; the counts of unlogged refusals go on.
  void SetLogEvery(std::chrono::steady_clock::duration every);

 private:
  Budget() = default;

  std::optional<Bounds> fixed_;
  std::array<std::atomic<size_t>, kShares> held_{};
  std::array<base::LogThrottle, kShares> refusals_;
};

// The tail of a refusal's log line that tells of those not logged since the
// line before: empty for none.
std::string UnloggedNote(size_t unlogged);

}  // namespace corbith::internal::descriptors
