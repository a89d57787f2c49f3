#include "base/net/relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace base::net {
namespace {

// Copies until the source ends or either side fails.
uint64_t copyStream(int from, int to) {
  char buf[64 * 1024];
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    for (ssize_t off = 0; off < n;) {
      ssize_t w =
          ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return total;
      off += w;
    }
    total += static_cast<uint64_t>(n);
  }
}

}  // namespace

void CloseWrite(int fd) { ::shutdown(fd, SHUT_WR); }

RelayCounts RelayBothWays(const Context& ctx, Fd a, Fd b) {
  RelayCounts counts;
  int fa = a.get();
  int fb = b.get();
  // Both descriptors stay open until this returns, so the hook never shuts
  // down a number that has been reused.
  auto hook = ctx.OnDone([fa, fb] {
    ::shutdown(fa, SHUT_RDWR);
    ::shutdown(fb, SHUT_RDWR);
  });
  std::jthread copier;
  try {
    copier = std::jthread([&] {
      counts.a_to_b = copyStream(fa, fb);
      CloseWrite(fb);
    });
  } catch (const std::system_error&) {
    return counts;  // no thread to spare: both sockets close unused
  }
  counts.b_to_a = copyStream(fb, fa);
  CloseWrite(fa);
  copier.join();
  return counts;
}

}  // namespace base::net
