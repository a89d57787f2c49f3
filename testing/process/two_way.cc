#include "testing/process/two_way.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testing/main/eventually.h"

namespace testing_support {

base::Fd AcceptRelayed(int listener, int from,
                       std::chrono::milliseconds limit) {
  // Bytes `from` has to read (a greeting) do not count; its end does.
  pollfd p[2] = {{listener, POLLIN, 0}, {from, POLLRDHUP, 0}};
  if (::poll(p, 2, int(limit.count())) <= 0 || !(p[0].revents & POLLIN))
    return {};
  return base::Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void ResetConnection(base::Fd fd) {
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

int TcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

void SendThenEnd(int fd, std::string_view bytes) {
  // Corked, the bytes wait for the end, which then goes out with them.
  int on = 1, off = 0;
  const bool corked =
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  if (corked) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

void FloodThenReset(base::Fd fd, std::string_view message, size_t bytes) {
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += message;
  // Whole messages: each send goes on where the last one stopped.
  for (size_t sent = 0; sent < bytes;) {
    size_t at = sent % chunk.size();
    ssize_t n = ::send(fd.get(), chunk.data() + at, chunk.size() - at,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    // A second without room: the peer has stopped reading.
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;
  }
  ResetConnection(std::move(fd));
}

TwoWayTraffic::TwoWayTraffic(base::Fd a, base::Fd b) {
  sides_[kA].fd = std::move(a);
  sides_[kB].fd = std::move(b);
  for (Side& s : sides_) {
    ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
    s.thread = std::jthread([&s] { run(s); });
  }
}

TwoWayTraffic::~TwoWayTraffic() {
  for (Side& s : sides_) s.stop = true;
  for (Side& s : sides_) {
    if (s.thread.joinable()) s.thread.join();
  }
}

void TwoWayTraffic::run(Side& s) {
  // What it sends is never looked at; the pace is the relay's, held by the
  // sockets' buffers, with no backlog to catch up on.
  std::vector<char> out(64 * 1024, 'x');
  std::vector<char> in(64 * 1024);
  const int fd = s.fd.get();
  while (!s.stop) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) continue;  // a look at `stop` now and then
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n > 0) {
        s.read += uint64_t(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        s.ended = true;
        return;
      }
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        s.ended = true;
        return;
      }
    }
  }
}

bool TwoWayTraffic::FlowBothWays(uint64_t bytes,
                                 std::chrono::milliseconds limit) {
  return Eventually(
      [&] { return sides_[kA].read >= bytes && sides_[kB].read >= bytes; },
      limit);
}

bool TwoWayTraffic::ResetAndWaitForTheOther(End end,
                                            std::chrono::milliseconds limit) {
  Side& s = sides_[end];
  s.stop = true;
  s.thread.join();
  ResetConnection(std::move(s.fd));
  Side& other = sides_[1 - end];
  return Eventually([&] { return other.ended.load(); }, limit);
}

}  // namespace testing_support
