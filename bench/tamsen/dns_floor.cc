// The guest DNS road's system calls with nothing else: the floor under the
// forwarder and the proxy. Per query it makes the calls that the wire asks
// for (a fresh host connection, the query framed in one write, the answer,
// a reset; on the host a fresh upstream socket per lookup), with the
// answer passed on as the upstream sent it: no parsing, no lookup logic, no
// time limits. bench/dns/run measures it beside the road and dnsmasq, so
// the road's ratio can be read against what its wire alone allows on the
// machine at hand.
//
// Usage: dns_floor serve UPSTREAM (IPv4:port); prints the UDP port it
// answers on and serves until standard input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr size_t kMaxMessage = 4096;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Registered as Asio registers a socket: readable and writable, edge
// triggered.
void Watch(int ep, int fd, void* what) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
  ev.data.ptr = what;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

// What an epoll event is about.
struct HostConn;
struct Watched {
  enum Kind { kListener, kConn, kUpstream } kind;
  HostConn* conn = nullptr;
};

// One guest connection on the host side, and its upstream socket while the
// lookup runs.
struct HostConn {
  int tcp = -1;
  int udp = -1;
  bool asked = false;
  Watched as_conn{Watched::kConn, this};
  Watched as_upstream{Watched::kUpstream, this};
};

class Proxy {
 public:
  Proxy(int listener, sockaddr_in upstream)
      : listener_(listener), upstream_(upstream) {}

  void Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    Watched self{Watched::kListener};
    Watch(ep_, listener_, &self);
    epoll_event events[64];
    while (true) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        auto* w = static_cast<Watched*>(events[i].data.ptr);
        switch (w->kind) {
          case Watched::kListener:
            Accept();
            break;
          case Watched::kConn:
            Read(w->conn);
            break;
          case Watched::kUpstream:
            Answer(w->conn);
            break;
        }
      }
    }
  }

 private:
  void Accept() {
    while (true) {
      int fd =
          ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto* c = new HostConn{.tcp = fd};
      Watch(ep_, fd, &c->as_conn);
      Read(c);
    }
  }

  void Read(HostConn* c) {
    if (c->udp >= 0) return;  // its lookup is running
    ssize_t r = ::recv(c->tcp, buf_, sizeof buf_, 0);
    if (r < 0 && errno == EAGAIN) return;
    if (r > 2 && !c->asked) {
      c->asked = true;
      Ask(c, buf_ + 2, static_cast<size_t>(r - 2));
      return;
    }
    ::close(c->tcp);  // the guest's reset, or its end of stream
    delete c;
  }

  void Ask(HostConn* c, const uint8_t* query, size_t len) {
    c->udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c->udp, reinterpret_cast<sockaddr*>(&upstream_),
              sizeof upstream_);
    Watch(ep_, c->udp, &c->as_upstream);
    ::send(c->udp, query, len, 0);
  }

  void Answer(HostConn* c) {
    if (c->udp < 0) return;
    ssize_t r = ::recv(c->udp, buf_ + 2, kMaxMessage, 0);
    if (r <= 0) return;
    ::close(c->udp);
    c->udp = -1;
    buf_[0] = static_cast<uint8_t>(r >> 8);
    buf_[1] = static_cast<uint8_t>(r);
    ::send(c->tcp, buf_, static_cast<size_t>(r) + 2, MSG_NOSIGNAL);
    Read(c);  // the next query or the end, tried at once as Asio does
  }

  int listener_;
  sockaddr_in upstream_;
  int ep_ = -1;
  uint8_t buf_[kMaxMessage + 2];
};

// One query on its way through the guest side.
struct GuestQuery {
  int tcp;
  sockaddr_in client;
};

void Forward(int udp, uint16_t host_port) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, udp, &ev);
  sockaddr_in host = Loopback(host_port);
  uint8_t buf[kMaxMessage + 2];
  epoll_event events[64];
  while (true) {
    int n = ::epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      auto* q = static_cast<GuestQuery*>(events[i].data.ptr);
      if (q == nullptr) {
        while (true) {
          sockaddr_in client{};
          socklen_t len = sizeof client;
          ssize_t r = ::recvfrom(udp, buf + 2, kMaxMessage, 0,
                                 reinterpret_cast<sockaddr*>(&client), &len);
          if (r < 0) break;
          int fd =
              ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          int off = 0;
          ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
          ::connect(fd, reinterpret_cast<sockaddr*>(&host), sizeof host);
          Watch(ep, fd, new GuestQuery{fd, client});
          buf[0] = static_cast<uint8_t>(r >> 8);
          buf[1] = static_cast<uint8_t>(r);
          ::send(fd, buf, static_cast<size_t>(r) + 2, MSG_NOSIGNAL);
        }
      } else if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        ssize_t r = ::recv(q->tcp, buf, sizeof buf, 0);
        if (r < 0 && errno == EAGAIN) continue;
        linger reset{1, 0};
        ::setsockopt(q->tcp, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(q->tcp);
        if (r > 2)
          ::sendto(udp, buf + 2, static_cast<size_t>(r - 2), 0,
                   reinterpret_cast<sockaddr*>(&q->client), sizeof q->client);
        delete q;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* colon = argc == 3 ? std::strchr(argv[2], ':') : nullptr;
  if (colon == nullptr || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: dns_floor serve UPSTREAM (IPv4:port)\n");
    return 2;
  }
  sockaddr_in upstream{};
  upstream.sin_family = AF_INET;
  upstream.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
  if (::inet_pton(
          AF_INET,
          std::string(argv[2], static_cast<size_t>(colon - argv[2])).c_str(),
          &upstream.sin_addr) != 1) {
    std::fprintf(stderr, "dns_floor: bad upstream %s\n", argv[2]);
    return 2;
  }
  int listener =
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in any = Loopback(0);
  int off = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("dns_floor: listen");
    return 1;
  }
  ::setsockopt(listener, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::perror("dns_floor: bind");
    return 1;
  }
  int rcvbuf = 1 << 20;
  ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Thread names as the road's, so the bench reads their CPU time alike.
  std::thread proxy([listener, upstream] {
    ::pthread_setname_np(::pthread_self(), "dnsproxy");
    Proxy(listener, upstream).Run();
  });
  std::thread forwarder([udp, port = PortOf(listener)] {
    ::pthread_setname_np(::pthread_self(), "dnsfwd");
    Forward(udp, port);
  });
  proxy.detach();
  forwarder.detach();
  std::printf("%d\n", PortOf(udp));
  std::fflush(stdout);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  return 0;
}
