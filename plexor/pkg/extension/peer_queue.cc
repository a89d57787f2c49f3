#include "plexor/pkg/extension/peer_queue.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plexor::extension {

namespace {

// A socket address's port and address in the form inet_diag_sockid takes.
bool PutAddress(const sockaddr_storage& sa, __be16* port, __be32 addr[4]) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    *port = in.sin_port;
    std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    *port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
    return true;
  }
  return false;
}

}  // namespace

PeerQueue::PeerQueue() { open(); }

bool PeerQueue::open() {
  if (nl_.valid()) return true;
  nl_ = base::Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          NETLINK_SOCK_DIAG));
  return nl_.valid();
}

std::optional<uint32_t> PeerQueue::UnreadBytes(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) {
    return std::nullopt;
  }
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = ++seq_;
  msg.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  // The peer's socket: its source is our remote end, its destination us.
  inet_diag_sockid& id = msg.req.id;
  if (!PutAddress(remote, &id.idiag_sport, id.idiag_src) ||
      !PutAddress(local, &id.idiag_dport, id.idiag_dst)) {
    return std::nullopt;
  }
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  if (!open()) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl_.get(), &msg, sizeof msg, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) nl_ = {};
    return std::nullopt;
  }
  // The kernel answers while the request is sent. Answers to earlier looks
  // that were not taken (none should be) are passed over.
  alignas(nlmsghdr) char buf[1024];
  for (;;) {
    ssize_t n = ::recv(nl_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
      // Lost answers (ENOBUFS) leave the socket usable; anything else, a
      // fresh one next time.
      if (n < 0 && errno != EAGAIN && errno != ENOBUFS) nl_ = {};
      return std::nullopt;
    }
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<unsigned>(n))) return std::nullopt;
    if (h->nlmsg_seq != seq_) continue;
    // Not found (the peer is elsewhere) comes as an error message.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;
    }
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return d->idiag_rqueue;
  }
}

std::optional<std::chrono::milliseconds> SinceLastReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace plexor::extension
