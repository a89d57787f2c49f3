// Hands Asio a socket this program made itself, non-blocking from the start
// (SOCK_NONBLOCK, or accept4 with it) and never duplicated. Asio assumes
// neither of an adopted descriptor: it sets O_NONBLOCK again (an ioctl)
// before the first operation, and before closing it takes the descriptor out
// of epoll (an epoll_ctl) in case a duplicate keeps it open. Where a socket
// is made per query, those two calls are a tenth of the system calls.
// Also the way to open and accept with Asio at all (OpenOwned, AcceptOwned):
// Asio's own open() and accept make descriptors without close-on-exec, which
// every program the process starts would inherit (a spawned program holding
// a daemon's listening socket keeps the port from a restarted daemon).
// Also here, for the same reason: a read buffer whose short read spares the
// next read a failing try (DrainingBuffer).
// For event-loop code only (include from .cc files).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <tuple>
#include <type_traits>

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || defined(BOOST_ASIO_HAS_IOCP)
#error "AssignOwned knows the state flags of Asio's reactive sockets only"
#endif
// The flags are Asio's internals: another release must be read again first.
#if BOOST_VERSION / 100 != 1081
#error "AssignOwned was checked against Boost 1.81's socket state flags only"
#endif

namespace base::net {

namespace internal {
// Clears the reactor's mark that a read should try the socket before
// waiting (defined beside Asio's compiled parts).
void WaitBeforeFirstRead(boost::asio::detail::reactor::per_descriptor_data d);
// Whether the next read tries the socket before waiting (for tests).
bool ReadTriesFirst(boost::asio::detail::reactor::per_descriptor_data d);
// Whether a read that came back short may mark the socket drained: not
// while the loop has reported the peer's end. Called inside the operation,
// under the descriptor's lock.
bool ShortReadDrains(boost::asio::detail::reactor::per_descriptor_data d);
}  // namespace internal

// Takes over `fd`, which must be non-blocking and this socket's only
// descriptor; on failure the caller still owns it.
template <typename Socket>
boost::system::error_code AssignOwned(
    Socket& sock, const typename Socket::protocol_type& protocol, int fd) {
  boost::system::error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) return ec;
  // Asio keeps these facts in the socket's state flags, reachable through
  // the protected implementation of a derived class.
  struct Access : Socket {
    static auto& State(Socket& s) {
      return (s.*&Access::impl_).get_implementation().state_;
    }
  };
  namespace ops = boost::asio::detail::socket_ops;
  auto& state = Access::State(sock);
  state = static_cast<ops::state_type>((state | ops::internal_non_blocking) &
                                       ~ops::possible_dup);
  return ec;
}

// Opens `sock` for `protocol`, close-on-exec and non-blocking from its
// creation; it must be closed. In place of Asio's open().
template <typename Socket>
boost::system::error_code OpenOwned(
    Socket& sock, const typename Socket::protocol_type& protocol) {
  int fd = ::socket(protocol.family(),
                    protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec = AssignOwned(sock, protocol, fd);
  if (ec) ::close(fd);
  return ec;
}

// The same for a listening socket: close-on-exec from its creation.
template <typename Protocol, typename Executor>
boost::system::error_code OpenOwned(
    boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor,
    const Protocol& protocol) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC,
                    protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Accepts the next connection onto `sock` (closed, made on the executor it
// is to run on), close-on-exec and non-blocking from its creation
// (accept4); in place of Asio's async_accept, with its errors. Waits on the
// loop while none is pending.
template <typename Acceptor, typename Socket>
boost::asio::awaitable<boost::system::error_code> AcceptOwned(
    Acceptor& acceptor, Socket& sock) {
  boost::system::error_code ec;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  while (!ec) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd =
        ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                  &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      using Protocol = typename Socket::protocol_type;
      Protocol protocol = [&] {
        if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>) {
          return peer.ss_family == AF_INET6 ? Protocol::v6() : Protocol::v4();
        } else {
          return Protocol(peer.ss_family, 0);
        }
      }();
      ec = AssignOwned(sock, protocol, fd);
      if (ec) ::close(fd);
      co_return ec;
    }
    // The peer gave up before it was taken (ECONNABORTED, or EPROTO for a
    // failed handshake): the next one, as Asio does.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return boost::system::error_code(errno,
                                          boost::system::system_category());
    std::tie(ec) = co_await acceptor.async_wait(
        Acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return ec;
}

// AssignOwned for a socket that no data can have reached yet (a datagram
// socket before its first send, a stream before its first write). Asio tries
// every read at once and waits only when that fails; here the first read
// waits for the loop to report the socket readable, saving that failing
// system call. Reads after the first readiness try first as usual. No data
// is missed: the loop reports whatever arrives after registration, and a
// read started after that report tries the socket first. Call it on the
// thread that runs the socket's loop, which must run on that thread alone
// (a report between registration and this call would otherwise be lost).
template <typename Socket>
boost::system::error_code AssignFresh(
    Socket& sock, const typename Socket::protocol_type& protocol, int fd) {
  boost::system::error_code ec = AssignOwned(sock, protocol, fd);
  if (ec) return ec;
  struct Access : Socket {
    static auto& Data(Socket& s) {
      return (s.*&Access::impl_).get_implementation().reactor_data_;
    }
  };
  internal::WaitBeforeFirstRead(Access::Data(sock));
  return ec;
}

// A buffer for a stream read that, when it comes back short of the buffer,
// tells the event loop the socket has been drained: the next read then waits
// for the loop to report new data instead of trying the socket first. Asio
// marks a socket drained only at the end of the stream, so a keep-alive
// peer's next request otherwise costs a read that fails first. Where the
// next bytes usually come before the next read (a peer's end of stream right
// after an answer), the plain read is the cheaper one. No data is missed:
// the mark is set in the same critical section as the read, and the loop
// reports whatever arrives after it (the socket is registered
// edge-triggered). Nor is an end of stream that came with the bytes, whose
// report the read has used up: the first short read has the loop's reports
// tell of the peer's end (EPOLLRDHUP, at once if it is already there), and a
// short read after a report of it leaves the next read trying first.
//
//   co_await sock.async_read_some(base::net::Draining(sock, buf), token);
struct DrainingBuffer : boost::asio::mutable_buffer {
  DrainingBuffer(const boost::asio::mutable_buffer& b,
                 boost::asio::detail::reactor::per_descriptor_data d)
      : boost::asio::mutable_buffer(b), reactor_data(d) {}
  boost::asio::detail::reactor::per_descriptor_data reactor_data;
};
template <typename Socket>
DrainingBuffer Draining(Socket& sock, const boost::asio::mutable_buffer& b) {
  struct Access : Socket {
    static auto Data(Socket& s) {
      return (s.*&Access::impl_).get_implementation().reactor_data_;
    }
  };
  return DrainingBuffer(b, Access::Data(sock));
}

}  // namespace base::net

namespace boost::asio::detail {

// Asio's receive operation, for a DrainingBuffer: a short read of a stream
// reports the socket exhausted unless its peer's end has been reported, as
// Asio's own does for the end of a stream.
template <>
class reactive_socket_recv_op_base<base::net::DrainingBuffer>
    : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec,
                               socket_type socket, socket_ops::state_type state,
                               const base::net::DrainingBuffer& buffer,
                               socket_base::message_flags flags,
                               func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform,
                   complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(),
                                        o->buffer_.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_))
      return not_done;
    if (!stream) return done;
    if (o->bytes_transferred_ == 0) return done_and_exhausted;  // as Asio's
    if (o->bytes_transferred_ < o->buffer_.size() &&
        base::net::internal::ShortReadDrains(o->buffer_.reactor_data))
      return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  base::net::DrainingBuffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
