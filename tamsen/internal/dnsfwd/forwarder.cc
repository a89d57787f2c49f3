#include "tamsen/internal/dnsfwd/forwarder.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>

#include "base/net/accept_shortage.h"
#include "base/net/frame_reader.h"
#include "base/net/io_deadline.h"
#include "base/net/own_socket.h"
#include "base/strings.h"
#include "base/thread.h"
#include "tamsen/internal/logger/logger.h"

namespace tamsen::dnsfwd {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;
using asio::awaitable;
using Stream = asio::generic::stream_protocol::socket;
using Datagram = asio::generic::datagram_protocol::socket;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr auto kHostTimeout = 2s;
constexpr auto kFallbackTimeout = 3s;
constexpr auto kIdleTimeout = 60s;
constexpr auto kWriteTimeout = 2s;

std::unexpected<base::Error> SysFail(std::string_view what, int err) {
  return base::Fail(fmt::format("{}: {}", what, std::strerror(err)),
                    &base::kIo);
}

base::Result<sockaddr_in> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bool ok = colon != std::string_view::npos && colon + 1 < address.size() &&
            address.size() - colon - 1 <= 5;
  uint32_t port = 0;
  if (ok) {
    for (char c : address.substr(colon + 1)) {
      if (c < '0' || c > '9') ok = false;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  std::string host(ok ? address.substr(0, colon) : "");
  if (!ok || port > 65535 ||
      ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return base::Fail(fmt::format("invalid IPv4 address and port {}",
                                  base::QuoteText(address)),
                      &base::kInvalidArgument);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

[[maybe_unused]] std::string AddressText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

std::string AddressText(const udp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The error of a failed socket operation; `expired` says its time limit
// closed the socket.
std::unexpected<base::Error> IoFail(const error_code& ec, bool expired) {
  if (expired) return base::Fail("i/o timeout", &base::kDeadlineExceeded);
  if (ec == asio::error::eof) return base::Fail("EOF", &base::kEof);
  return base::Fail(ec.message(), &base::kIo);
}

// Takes over a connected socket made by a dialer.
template <typename Socket>
base::Status Adopt(Socket& sock, base::Fd fd) {
  int family = AF_UNSPEC;
  socklen_t len = sizeof family;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &family, &len);
  error_code ec;
  sock.assign(typename Socket::protocol_type(family, 0), fd.get(), ec);
  if (ec) return base::Fail(ec.message(), &base::kIo);
  (void)fd.Release();  // the socket owns it now
  return base::Ok();
}

std::string PanicText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool Breaker::ShouldSkipVsock(int64_t now) {
  int64_t until = open_until_.load();
  if (until == 0) return false;
  if (now < until) return true;
  // One caller wins the expired period and probes the host.
  return !open_until_.compare_exchange_strong(until, 0);
}

void Breaker::RecordFailure(int64_t now) {
  if (fails_.fetch_add(1) + 1 >= kThreshold)
    open_until_.store(now + kOpenNanos);
}

void Breaker::RecordSuccess() {
  fails_.store(0);
  open_until_.store(0);
}

std::vector<std::string> DefaultFallbacks() {
  return {"8.8.8.8:53", "1.1.1.1:53"};
}

base::Status CheckAddress(std::string_view address) {
  TRY(sockaddr_in sa, ParseAddress(address));
  (void)sa;
  return base::Ok();
}

base::Result<base::Fd> DialUdp(const base::Context& ctx,
                               const std::string& address) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  TRY(sockaddr_in sa, ParseAddress(address));
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysFail("dial udp " + address, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) !=
      0)
    return SysFail("dial udp " + address, errno);
  return fd;
}

Bytes ServFailFor(std::span<const uint8_t> query) {
  if (query.size() < 12) return {};
  Bytes out(query.begin(), query.end());
  out[2] |= 0x80;
  out[3] = static_cast<uint8_t>((out[3] & 0xF0) | 0x82);
  std::fill(out.begin() + 6, out.begin() + 12, 0);
  return out;
}

// The event loop and everything that runs on it. Coroutines make their
// sockets on the executor they run on, so an exchange also runs on a loop
// of its own (Exchange before Start).
struct Forwarder::Loop {
  explicit Loop(Forwarder& f) : fwd(f), udp_sock(io), acceptor(io) {}

  // A slot of the in-flight limit, given back when it goes.
  class Slot {
   public:
    explicit Slot(Loop* l) : loop_(l) {}
    Slot(Slot&& o) noexcept : loop_(std::exchange(o.loop_, nullptr)) {}
    ~Slot() {
      if (loop_ != nullptr) --loop_->fwd.in_flight_;
    }

   private:
    Loop* loop_;
  };
  std::optional<Slot> TryAcquire() {
    if (fwd.in_flight_.load() >= kMaxInFlight) {
      if (!busy_logged) {
        busy_logged = true;
        logger::Warn("dnsfwd busy: queries beyond the limit get SERVFAIL",
                     "limit", kMaxInFlight);
      }
      return std::nullopt;
    }
    busy_logged = false;
    ++fwd.in_flight_;
    return Slot(this);
  }

  template <typename F>
  void Spawn(F&& coroutine, const char* panic_message) {
    asio::co_spawn(io, std::forward<F>(coroutine),
                   [panic_message](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (...) {
                       logger::Error(panic_message, "panic", PanicText());
                     }
                   });
  }

  // Ends both loops: called on the loop when the forwarder's context ends.
  void Close() {
    error_code ignored;
    udp_sock.close(ignored);
    acceptor.close(ignored);
  }

  awaitable<void> UdpLoop() {
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } done{udp_done};
    try {
      Bytes buf(kMaxMessage);
      while (true) {
        udp::endpoint client;
        auto [ec, n] = co_await udp_sock.async_receive_from(asio::buffer(buf),
                                                            client, kAwait);
        if (ec == asio::error::connection_refused) continue;
        if (ec) {
          if (!ctx.Done())
            logger::Warn("dnsfwd udp read", "err", IoFail(ec, false).error());
          co_return;
        }
        Bytes query(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
        auto slot = TryAcquire();
        if (!slot) {
          Bytes fail = ServFailFor(query);
          if (!fail.empty()) {
            error_code send_ec;
            udp_sock.send_to(asio::buffer(fail), client, 0, send_ec);
          }
          continue;
        }
        Spawn(HandleUdpQuery(std::move(*slot), client, std::move(query)),
              "dnsfwd handleUDPQuery recovered from panic");
      }
    } catch (...) {
      logger::Error("dnsfwd udpLoop recovered from panic", "panic",
                    PanicText());
    }
  }

  awaitable<void> HandleUdpQuery(Slot slot, udp::endpoint client, Bytes query) {
    auto answer = co_await Exchange(query);
    Bytes out;
    if (answer) {
      out = std::move(*answer);
    } else {
      logger::Warn("dnsfwd udp exchange failed (vsock + fallback all down)",
                   "client", AddressText(client), "err", answer.error());
      out = ServFailFor(query);
      if (out.empty()) co_return;
    }
    auto [ec, n] =
        co_await udp_sock.async_send_to(asio::buffer(out), client, kAwait);
    if (ec)
      logger::Debug("dnsfwd udp write back", "client", AddressText(client),
                    "err", IoFail(ec, false).error());
  }

  awaitable<void> TcpLoop() {
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } done{tcp_done};
    base::net::AcceptShortage shortage([](std::string_view err) {
      logger::Warn(
          "dnsfwd tcp accept failed; accepting again once resources are "
          "released",
          "err", err);
    });
    try {
      while (true) {
        tcp::socket conn(io);
        error_code ec = co_await base::net::AcceptOwned(acceptor, conn);
        if (ec == asio::error::connection_aborted) continue;
        if (ec && !ctx.Done() && co_await shortage.PauseAsync(ec)) continue;
        if (ec) {
          if (!ctx.Done())
            logger::Warn("dnsfwd tcp accept", "err", IoFail(ec, false).error());
          co_return;
        }
        shortage.Accepted();
        if (tcp_clients >= kMaxTcpClients) {
          if (!tcp_busy_logged) {
            tcp_busy_logged = true;
            logger::Warn("dnsfwd busy: refusing TCP clients beyond the limit",
                         "limit", kMaxTcpClients);
          }
          continue;  // closed as it goes
        }
        tcp_busy_logged = false;
        error_code peer_ec;
        tcp::endpoint peer = conn.remote_endpoint(peer_ec);
        std::string client =
            fmt::format("{}:{}", peer.address().to_string(), peer.port());
        Spawn(HandleTcpConn(std::move(conn), std::move(client)),
              "dnsfwd handleTCPConn recovered from panic");
      }
    } catch (...) {
      logger::Error("dnsfwd tcpLoop recovered from panic", "panic",
                    PanicText());
    }
  }

  awaitable<void> HandleTcpConn(tcp::socket conn, std::string client) {
    ++tcp_clients;
    struct Count {
      int& n;
      ~Count() { --n; }
    } count{tcp_clients};
    base::net::FrameReader in(kMaxMessage);
    while (true) {
      base::net::Frame frame;
      {
        base::net::IoDeadline limit(conn, kIdleTimeout);
        frame = co_await in.Next(conn);
        if (frame.ec) {
          if (!frame.in_message && frame.ec != asio::error::eof &&
              !limit.Expired())
            logger::Debug("dnsfwd tcp read len", "err",
                          IoFail(frame.ec, false).error());
          co_return;
        }
      }
      Bytes query(frame.message.begin(), frame.message.end());
      base::Result<Bytes> answer =
          base::Fail("dns: too many queries in flight");
      if (auto slot = TryAcquire()) answer = co_await Exchange(query);
      Bytes out;
      if (answer) {
        out = std::move(*answer);
      } else {
        logger::Warn("dnsfwd tcp exchange failed (vsock + fallback all down)",
                     "client", client, "err", answer.error());
        out = ServFailFor(query);
        if (out.empty()) co_return;
      }
      uint8_t prefix[2] = {static_cast<uint8_t>(out.size() >> 8),
                           static_cast<uint8_t>(out.size())};
      base::net::IoDeadline limit(conn, kWriteTimeout);
      std::array<asio::const_buffer, 2> bufs = {asio::buffer(prefix),
                                                asio::buffer(out)};
      auto [ec, n] = co_await asio::async_write(conn, bufs, kAwait);
      if (ec) co_return;
    }
  }

  awaitable<base::Result<Bytes>> Exchange(const Bytes& query) {
    if (query.empty() || query.size() > kMaxMessage)
      co_return base::Failf("dns: invalid query size {}", query.size());
    if (!fwd.br_.ShouldSkipVsock(fwd.Now())) {
      auto answer = co_await ExchangeVsock(query);
      if (answer) {
        fwd.br_.RecordSuccess();
        co_return answer;
      }
      fwd.br_.RecordFailure(fwd.Now());
      logger::Debug("dnsfwd vsock failed, falling back to public DNS", "err",
                    answer.error());
    }
    co_return co_await ExchangeFallback(query);
  }

  // Opens the host connection without waiting: through the dialer slot
  // when one is set, else to the host's address (a TCP connect on the
  // loopback map goes on while the query is queued behind it). Sets `tcp`
  // for the loopback map. Kept out of the coroutine, whose frame would
  // otherwise hold the address and every error built here.
  base::Status Dial(Stream& sock, bool& tcp) {
    if (fwd.options_.dial_vsock) {
      auto [c, cancel] = base::Context::WithTimeout(ctx, kHostTimeout);
      base::ScopedCancel end_dial(std::move(cancel));
      auto conn = fwd.options_.dial_vsock(c);
      if (!conn) return std::unexpected(base::Wrap(conn.error(), "vsock dial"));
      if (auto s = Adopt(sock, std::move(*conn)); !s)
        return std::unexpected(base::Wrap(s.error(), "vsock dial"));
      return {};
    }
    if (auto err = ctx.Err())
      return std::unexpected(base::Wrap(*err, "vsock dial"));
    if (!host_addr)
      return std::unexpected(base::Wrap(host_addr.error(), "vsock dial"));
    asio::generic::stream_protocol::endpoint ep(&host_addr->addr,
                                                host_addr->len);
    int family = ep.protocol().family();
    tcp = family == AF_INET || family == AF_INET6;
    auto sys_error = [] {
      return error_code(errno, boost::system::system_category());
    };
    error_code ec;
    base::Fd fd(
        ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) ec = sys_error();
    if (!ec && tcp) {
      // The client speaks first and last: the handshake's acknowledgement
      // rides on the query, and the answer needs none, since the
      // connection ends with a reset once the answer is read.
      int off = 0;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
      // TCP queues the query behind a connect in progress, so the write
      // goes out without waiting for the connect first (on loopback the
      // handshake has mostly ended when connect returns).
      if (::connect(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) !=
              0 &&
          errno != EINPROGRESS)
        ec = sys_error();
    }
    // The answer cannot come before the query: its read waits at once.
    if (!ec) ec = base::net::AssignFresh(sock, ep.protocol(), fd.get());
    if (ec)
      return std::unexpected(
          base::Wrap(IoFail(ec, false).error(), "vsock dial"));
    (void)fd.Release();  // the socket owns it now
    return {};
  }

  awaitable<base::Result<Bytes>> ExchangeVsock(const Bytes& query) {
    auto ex = co_await asio::this_coro::executor;
    Stream sock(ex);
    // The whole exchange, the connect included, runs under the limit.
    base::net::IoDeadline limit(sock, kHostTimeout);
    bool tcp = false;  // the loopback stand-in for vsock
    if (auto dialed = Dial(sock, tcp); !dialed)
      co_return std::unexpected(dialed.error());
    if (!tcp && !fwd.options_.dial_vsock) {
      // A vsock refuses writes before it is connected.
      auto [cec] =
          co_await sock.async_connect(asio::generic::stream_protocol::endpoint(
                                          &host_addr->addr, host_addr->len),
                                      kAwait);
      if (cec)
        co_return std::unexpected(
            base::Wrap(IoFail(cec, limit.Expired()).error(), "vsock dial"));
    }
    // Length and query leave in one gathered write: the same bytes on the
    // stream as two writes, without waiting on the peer's acknowledgement.
    uint8_t prefix[2] = {static_cast<uint8_t>(query.size() >> 8),
                         static_cast<uint8_t>(query.size())};
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(prefix),
                                              asio::buffer(query)};
    if (auto [ec, n] = co_await asio::async_write(sock, bufs, kAwait); ec)
      co_return std::unexpected(
          base::Wrap(IoFail(ec, limit.Expired()).error(),
                     n == 0 ? "vsock dial" : "write query"));
    base::net::FrameReader in(kMaxMessage);
    base::net::Frame frame = co_await in.Next(sock);
    if (frame.ec == asio::error::message_size)
      co_return base::Failf("invalid resp size {}", frame.length);
    if (frame.ec)
      co_return std::unexpected(
          base::Wrap(IoFail(frame.ec, limit.Expired()).error(),
                     frame.in_message ? "read resp" : "read len"));
    Bytes answer(frame.message.begin(), frame.message.end());
    if (tcp) {
      // A vsock keeps nothing once closed. A TCP connection closed first
      // by this side would hold its port in TIME_WAIT for a minute, and
      // with one connection per query the whole port range fills up: the
      // kernel then hands out a port only as a TIME_WAIT entry turns a
      // second old, which caps the road at about 14,000 queries a second.
      // The exchange is complete, so a reset loses nothing. (Set and
      // closed here: the socket's destructor would clear the option.)
      error_code ignored;
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      sock.close(ignored);
    }
    co_return answer;
  }

  awaitable<base::Result<Bytes>> ExchangeFallback(const Bytes& query) {
    const std::vector<std::string>& servers = fwd.options_.fallbacks;
    if (servers.empty())
      co_return std::unexpected(
          base::Wrap(base::Error("no fallback server configured"),
                     "all fallback DNS unreachable"));
    base::Error last;
    for (const std::string& server : servers) {
      auto answer = co_await FallbackUdp(server, query);
      if (answer) {
        logger::Debug("dnsfwd fallback ok", "server", server);
        co_return answer;
      }
      logger::Debug("dnsfwd fallback server failed", "server", server, "err",
                    answer.error());
      last = answer.error();
    }
    co_return std::unexpected(base::Wrap(last, "all fallback DNS unreachable"));
  }

  awaitable<base::Result<Bytes>> FallbackUdp(const std::string& server,
                                             const Bytes& query) {
    base::Result<base::Fd> conn = [&] {
      auto [c, cancel] = base::Context::WithTimeout(ctx, kFallbackTimeout);
      base::ScopedCancel end_dial(std::move(cancel));
      return fwd.options_.dial_fallback(c, server);
    }();
    if (!conn) co_return std::unexpected(conn.error());
    Datagram sock(co_await asio::this_coro::executor);
    if (auto s = Adopt(sock, std::move(*conn)); !s)
      co_return std::unexpected(s.error());
    base::net::IoDeadline limit(sock, kFallbackTimeout);
    if (auto [ec, n] = co_await sock.async_send(asio::buffer(query), kAwait);
        ec)
      co_return IoFail(ec, limit.Expired());
    Bytes answer(kMaxMessage);
    auto [ec, n] = co_await sock.async_receive(asio::buffer(answer), kAwait);
    if (ec) co_return IoFail(ec, limit.Expired());
    answer.resize(n);
    co_return answer;
  }

  Forwarder& fwd;
  // Only the loop's thread touches its sockets once it runs (Stop and the
  // exchanges of other threads post to it), so the reactor needs no locks.
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      io.get_executor()};
  udp::socket udp_sock;
  tcp::acceptor acceptor;
  base::Context ctx = base::Context::Background();
  base::Result<base::net::SocketAddress> host_addr;
  std::promise<void> udp_done, tcp_done;
  int tcp_clients = 0;
  bool busy_logged = false, tcp_busy_logged = false;
};

Forwarder::Forwarder(Options options) : options_(std::move(options)) {
  if (!options_.dial_fallback) options_.dial_fallback = DialUdp;
  if (!options_.now) {
    options_.now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  loop_ = std::make_unique<Loop>(*this);
  loop_->host_addr =
      base::net::VsockPortAddress(options_.vsock, kHostCid, kHostVsockPort);
}

Forwarder::~Forwarder() {
  Stop();
  on_done_ = {};
  // Exchanges and TCP clients still open are dropped with the loop.
  loop_->io.stop();
  if (thread_.joinable()) thread_.join();
  loop_.reset();
}

int64_t Forwarder::Now() const { return options_.now(); }

base::Status Forwarder::Start(const base::Context& ctx) {
  auto sa = ParseAddress(options_.listen);
  if (!sa) return std::unexpected(base::Wrap(sa.error(), "resolve udp addr"));
  // Port 0 picks one port for both listeners: the UDP socket's, tried again
  // with another when that TCP port is taken.
  const int attempts = sa->sin_port == 0 ? 20 : 1;
  base::Fd udp;
  sockaddr_in bound{};
  Loop& l = *loop_;
  error_code tcp_ec;
  for (int i = 0; i < attempts; ++i) {
    udp = base::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp.valid() ||
        ::bind(udp.get(), reinterpret_cast<const sockaddr*>(&*sa),
               sizeof *sa) != 0)
      return std::unexpected(
          base::Wrap(SysFail("bind", errno).error(), "listen udp 53"));
    socklen_t len = sizeof bound;
    ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    tcp::endpoint ep(asio::ip::address_v4(ntohl(bound.sin_addr.s_addr)),
                     ntohs(bound.sin_port));
    tcp_ec = {};
    error_code ignored;
    l.acceptor.close(ignored);
    tcp_ec = base::net::OpenOwned(l.acceptor, ep.protocol());
    if (!tcp_ec)
      l.acceptor.set_option(tcp::acceptor::reuse_address(true), tcp_ec);
    if (!tcp_ec) l.acceptor.bind(ep, tcp_ec);
    if (!tcp_ec)
      l.acceptor.listen(asio::socket_base::max_listen_connections, tcp_ec);
    if (!tcp_ec) break;
  }
  if (tcp_ec) {
    error_code ignored;
    l.acceptor.close(ignored);
    return std::unexpected(
        base::Wrap(base::Error(fmt::format("bind: {}", tcp_ec.message())),
                   "listen tcp 53"));
  }
  // Room for a burst of queries while the loop is busy.
  int rcvbuf = 1 << 20;
  ::setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  error_code ec;
  l.udp_sock.assign(udp::v4(), udp.get(), ec);
  if (ec) {
    error_code ignored;
    l.acceptor.close(ignored);
    return std::unexpected(
        base::Wrap(base::Error(ec.message(), &base::kIo), "listen udp 53"));
  }
  (void)udp.Release();

  auto [child, cancel] = base::Context::WithCancel(ctx);
  port_ = ntohs(bound.sin_port);
  cancel_ = cancel;
  l.ctx = child;
  started_ = true;
  l.Spawn(l.UdpLoop(), "dnsfwd udpLoop recovered from panic");
  l.Spawn(l.TcpLoop(), "dnsfwd tcpLoop recovered from panic");
  Loop* loop = loop_.get();
  on_done_ =
      child.OnDone([loop] { asio::post(loop->io, [loop] { loop->Close(); }); });
  auto thread = base::StartThread([loop] {
    ::pthread_setname_np(::pthread_self(), "dnsfwd");
    loop->io.run();
  });
  if (!thread) {
    on_done_ = {};
    loop->Close();  // never run: nothing else touches it
    started_ = false;
    return base::Fail(base::Wrap(thread.error(), "dnsfwd"));
  }
  thread_ = std::move(*thread);
  logger::Info("dnsfwd started", "listen", AddressText(bound),
               "host_vsock_port", kHostVsockPort, "fallback_servers",
               "[" + base::Join(options_.fallbacks, " ") + "]");
  return base::Ok();
}

void Forwarder::Stop() {
  std::call_once(stop_once_, [this] {
    if (!started_) return;
    cancel_();
    loop_->udp_done.get_future().wait();
    loop_->tcp_done.get_future().wait();
    logger::Info("dnsfwd stopped");
  });
}

base::Result<Bytes> Forwarder::Exchange(const base::Context& ctx,
                                        std::span<const uint8_t> query) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  Bytes q(query.begin(), query.end());
  if (started_)
    return asio::co_spawn(loop_->io, loop_->Exchange(q), asio::use_future)
        .get();
  // Not started: a loop of its own on this thread.
  asio::io_context io;
  auto result = asio::co_spawn(io, loop_->Exchange(q), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace tamsen::dnsfwd
