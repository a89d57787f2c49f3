// Byte relay between two connected stream sockets, as both ends of the
// guest's outbound TCP relay use it: each direction is copied until its
// source ends, then the write side of its destination is half-closed, so a
// peer that half-closes still gets its answer. A connection that fails
// instead (a reset on either side, or any other error) ends both directions
// at once and is passed on as a reset: the other peer would otherwise wait
// on a half-closed connection for an answer nobody asks for, or take a
// cut stream for a whole one. Bytes move through a pipe with splice(2), so
// they never pass through user space; sockets that cannot splice, or a
// relay that gets no pipe, copy through a buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/fd.h"

namespace base::net {

struct RelayCounts {
  uint64_t a_to_b = 0;
  uint64_t b_to_a = 0;
};

// Copies a to b on a thread of its own and b to a on the caller's thread;
// returns once both directions have ended, then closes both sockets. When
// `ctx` ends first, both sockets are shut down so that the relay ends soon
// after.
RelayCounts RelayBothWays(const Context& ctx, Fd a, Fd b);

// Half-closes the write direction of a socket; other descriptors (pipes,
// files) are left as they are.
void CloseWrite(int fd);

// Has the socket's close reset its connection (SO_LINGER 0) instead of
// ending it in order, whatever it has still to send.
void ResetOnClose(int fd);

// One direction of a relay, moved a step at a time, for callers that wait
// for readiness themselves (an event loop) or block in the calls.
class StreamMover {
 public:
  // `nonblocking`: the sockets are non-blocking and a step that would block
  // says so instead of waiting.
  StreamMover(int from, int to, bool nonblocking);
  StreamMover(const StreamMover&) = delete;
  StreamMover& operator=(const StreamMover&) = delete;

  enum class Step {
    kMoved,      // some bytes were read or written
    kWantRead,   // `from` has nothing to read yet
    kWantWrite,  // `to` takes nothing more yet
    kEnd,        // `from` ended its stream
    kFailed,     // either side failed (a reset, say): the connection is lost
  };
  Step Next();
  // Bytes written to `to` so far.
  uint64_t total() const { return total_; }

 private:
  Step readSome();
  Step writeSome();

  int from_;
  int to_;
  bool nonblocking_;
  struct Unmap {
    void operator()(char* p) const;
  };

  // The pipe that splice moves bytes through; none when splice is not
  // available for these sockets (or no pipe could be had): then `buf_`.
  Fd pipe_r_;
  Fd pipe_w_;
  bool splice_ = true;
  // A mapping of its own, whose pages count only once bytes land in them
  // and go back to the system with the mover, whatever the allocator would
  // keep (in a descriptor shortage, when no pipe can be had, there are many).
  std::unique_ptr<char, Unmap> buf_;
  size_t off_ = 0;      // buffer: first byte not yet written
  size_t pending_ = 0;  // bytes read and not yet written (pipe or buffer)
  uint64_t total_ = 0;
};

}  // namespace base::net
