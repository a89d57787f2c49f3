// What the other end of a TCP connection has read, when that end is a socket
// of this machine (a loopback connection): the kernel keeps both ends, and
// reports the peer's unread bytes (sock_diag). The sending side alone sees a
// peer's reading only when its receive window opens again, tens of KiB or
// more at a time, so a peer reading a few KB a second looks stalled for
// seconds; its receive queue shows every byte it takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/fd.h"

namespace plexor::extension {

// Looks up the bytes waiting unread in the receive queue of a socket's peer
// through one netlink socket, opened at once and kept: a look needs no
// descriptor of its own, so a process short of descriptors still sees its
// peers read. (One opened per look failed exactly then.) Where it cannot be
// opened, each look tries again. Single-threaded.
class PeerQueue {
 public:
  PeerQueue();
  PeerQueue(const PeerQueue&) = delete;
  PeerQueue& operator=(const PeerQueue&) = delete;

  // The bytes waiting unread in the receive queue of `fd`'s peer; nullopt
  // when the peer is not a socket of this machine (or cannot be looked up).
  std::optional<uint32_t> UnreadBytes(int fd);

 private:
  bool open();
  base::Fd nl_;
  uint32_t seq_ = 0;
};

// How long ago `fd` last received data from its peer (TCP_INFO, to the
// millisecond); nullopt when that cannot be told.
std::optional<std::chrono::milliseconds> SinceLastReceived(int fd);

}  // namespace plexor::extension
