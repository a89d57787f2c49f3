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

namespace plexor::extension {

// The bytes waiting unread in the receive queue of `fd`'s peer; nullopt when
// the peer is not a socket of this machine (or cannot be looked up).
std::optional<uint32_t> PeerUnreadBytes(int fd);

// How long ago `fd` last received data from its peer (TCP_INFO, to the
// millisecond); nullopt when that cannot be told.
std::optional<std::chrono::milliseconds> SinceLastReceived(int fd);

}  // namespace plexor::extension
