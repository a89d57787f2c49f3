/*
 * Counts the descriptors held in each share and refuses requests above the share's bound. A
 * request works out the current bounds, then raises an atomic counter only while it is below them,
 * so no lock is needed. What was taken must be given back once, by hand or through a Place.
 */
#include "corbith/internal/descriptors/budget.h"

#include <fmt/format.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace corbith::internal::descriptors {

// Example for a limit of 1024: 256 stay reserved and a twelfth of the other 768 is 64. That gives
// 64 / 1 = 64 9P connections, 256 files, 320 / 6 = 53 relayed connections and 128 / 2 = 64 DNS
// connections.
Budget::Bounds Budget::BoundsFor(size_t limit, size_t relay_memory) {
  // Twelfths of what is left, by share.
  static constexpr std::array<base::DescriptorShare, kShares> kParts = {{
      {.weight = 1, .cost = kCost[kNinePConnections]},
      {.weight = 4, .cost = kCost[kNinePFiles]},
      {.weight = 5, .cost = kCost[kRelayConnections]},
      {.weight = 2, .cost = kCost[kDNSConnections]},
  }};
  std::vector<size_t> shares = base::ShareDescriptors(limit, 64, kParts);
  Bounds b{.limit = limit,
           .shares = {},
           .files_per_connection = 0,
           .relay_memory = relay_memory};
  std::copy(shares.begin(), shares.end(), b.shares.begin());
  b.files_per_connection = b.shares[kNinePFiles] / 2;
  // The smaller of two bounds holds. One connection counts for 2,228,224 bytes, so 64 MiB allows
  // 30, however many descriptors are free.
  b.shares[kRelayConnections] =
      std::min(b.shares[kRelayConnections], relay_memory / kRelayKernelBytes);
  return b;
}

size_t Budget::RelayMemoryOfHost() {
  static const size_t memory = [] {
    std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
    size_t low = 0, pressure = 0;
    long page = ::sysconf(_SC_PAGESIZE);
    // tcp_mem counts pages, not bytes, hence the page size.
    if (in >> low >> pressure && pressure > 0 && page > 0)
      return pressure * size_t(page) / 2;
    struct sysinfo si {};
    if (::sysinfo(&si) == 0) return size_t(si.totalram) * si.mem_unit / 32;
    return size_t{256} << 20;
  }();
  return memory;
}

std::shared_ptr<Budget> Budget::ForProcess() {
  // Made once, never destroyed: holders may give back while the process
  // ends.
  static auto* process = new std::shared_ptr<Budget>(new Budget());
  return *process;
}

// Without fixed bounds the limit is read afresh each time. A lowered limit takes nothing back from
// holders; new requests are refused until the count has fallen below the new bound.
Budget::Bounds Budget::bounds() const {
  if (fixed_) return *fixed_;
  return BoundsFor(static_cast<size_t>(base::DescriptorLimit()));
}

namespace {

// A failed exchange reloads `now`, so the bound is tested again before each try. With 52 held of
// 53, two threads cannot both succeed: the loser sees 53 and is refused. A separate check and
// increment could pass the bound.
bool takeBelow(std::atomic<size_t>& held, size_t bound) {
  size_t now = held.load();
  do {
    if (now >= bound) return false;
  } while (!held.compare_exchange_weak(now, now + 1));
  return true;
}

}  // namespace

bool Budget::Take(Share share) {
  return takeBelow(held_[share], bounds()[share]);
}

Budget::Place Budget::TakePlace(std::shared_ptr<Budget> budget, Share share) {
  // An empty Place has no budget, so its destructor gives nothing back for a refused request.
  if (!budget->Take(share)) return {};
  return Place(std::move(budget), share);
}

// The connection's own bound is tested first, so a connection that has reached it leaves the
// common counter untouched.
bool Budget::TakeFile(size_t conn_held) {
  Bounds b = bounds();
  return conn_held < b.files_per_connection &&
         takeBelow(held_[kNinePFiles], b[kNinePFiles]);
}

bool Budget::LogRefusal(Share share, size_t* unlogged) {
  return refusals_[share].Allow(unlogged);
}

void Budget::SetLogEvery(std::chrono::steady_clock::duration every) {
  for (auto& r : refusals_) r.SetEvery(every);
}

std::string UnloggedNote(size_t unlogged) {
  return base::UnloggedNote(unlogged, "refused");
}

}  // namespace corbith::internal::descriptors
