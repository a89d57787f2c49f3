// Byte relay between two connected stream sockets, as both ends of the
// guest's outbound TCP relay use it: each direction is copied until its
// source ends, then the write side of its destination is half-closed, so a
// peer that half-closes still gets its answer.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/fd.h"

namespace base::net {

struct RelayCounts {
  uint64_t a_to_b = 0;
  uint64_t b_to_a = 0;
};

// Copies a to b on a thread of its own and b to a on the caller's thread;
// returns once both directions have ended, then closes both sockets. Copy
// errors end their direction silently. When `ctx` ends first, both sockets
// are shut down so that the relay ends soon after.
RelayCounts RelayBothWays(const Context& ctx, Fd a, Fd b);

// Half-closes the write direction of a socket; other descriptors (pipes,
// files) are left as they are.
void CloseWrite(int fd);

}  // namespace base::net
