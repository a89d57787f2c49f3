// Both ends of one relayed connection, as a relay's peers use it in the
// middle of a transfer: each end sends and reads as fast as the relay lets
// it, until one of them resets the connection (SO_LINGER 0) while the other
// is still sending, as a remote server or a client that gives up does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "base/fd.h"

namespace testing_support {

// The connection a relay makes for the one it took at `from`, accepted on
// `listener`; none when `from` ends first (the relay dropped it, or is gone)
// or `limit` passes (which only bounds a failing test).
base::Fd AcceptRelayed(int listener, int from, std::chrono::milliseconds limit);

// Resets the connection at once (SO_LINGER 0, then close), whatever it
// has still to read or send.
void ResetConnection(base::Fd fd);

// The TCP state of a socket (TCP_ESTABLISHED, TCP_CLOSE_WAIT, TCP_CLOSE
// once reset, ...; netinet/tcp.h), -1 for another kind.
int TcpState(int fd);

// Sends `bytes` and then the end of the stream (a half-close) in one
// segment where the socket is TCP, as a client that sends its last request
// and closes at once: the peer gets the bytes and the end together.
void SendThenEnd(int fd, std::string_view bytes);

// Sends `message` on `fd` again and again, reading nothing, until `bytes`
// are sent or the peer takes nothing more (it is held writing answers that
// nobody reads); then resets the connection while the peer still writes.
void FloodThenReset(base::Fd fd, std::string_view message, size_t bytes);

class TwoWayTraffic {
 public:
  enum End { kA = 0, kB = 1 };

  // Starts a thread for each end; the sockets are made non-blocking.
  TwoWayTraffic(base::Fd a, base::Fd b);
  ~TwoWayTraffic();  // stops and joins both threads, closes what is open
  TwoWayTraffic(const TwoWayTraffic&) = delete;
  TwoWayTraffic& operator=(const TwoWayTraffic&) = delete;

  // Waits until each end has read at least `bytes` from the other: the
  // relay carries both ways. False when that does not happen within `limit`
  // (which only bounds a failing test).
  bool FlowBothWays(uint64_t bytes, std::chrono::milliseconds limit);
  // Resets `end` at once, whatever it has still to read; the other end
  // keeps sending. True once the other end has seen its connection end (an
  // end of stream or an error) within `limit`: the relay passed the end on.
  bool ResetAndWaitForTheOther(End end, std::chrono::milliseconds limit);

 private:
  struct Side {
    base::Fd fd;
    std::atomic<uint64_t> read{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};  // its connection ended under it
    std::jthread thread;
  };
  static void run(Side& s);

  Side sides_[2];
};

}  // namespace testing_support
