#include "quivel/proxy.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "base/flags.h"
#include "base/net/accept_shortage.h"
#include "base/net/io_deadline.h"
#include "base/net/own_socket.h"
#include "base/net/relay_async.h"
#include "base/net/try_asio.h"
#include "base/signals.h"
#include "base/thread.h"
#include "quivel/log.h"

namespace quivel {
namespace {

namespace asio = boost::asio;
using Stream = asio::generic::stream_protocol::socket;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr uint16_t kRedirectPort = 9999;
constexpr auto kVsockDialTimeout = std::chrono::seconds(30);
// Each connection costs six descriptors (two sockets, two pipes).
constexpr int kMaxConnections = 4096;

std::string errnoText(int err) { return std::strerror(err); }

Destination fromSockaddr(const sockaddr_in& sa) {
  Destination d;
  std::memcpy(d.ip.data(), &sa.sin_addr.s_addr, 4);
  d.port = ntohs(sa.sin_port);
  return d;
}

base::Result<sockaddr_in> parseIPv4(std::string_view address) {
  auto bad = [&] {
    return base::Fail(fmt::format("invalid IPv4 address {:?}", address));
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  uint64_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(),
                                   port_text.data() + port_text.size(), port);
  if (port_text.empty() || end != port_text.data() + port_text.size())
    return bad();
  if (ec == std::errc::result_out_of_range || port > 65535)
    return base::Fail(
        fmt::format("port {} is out of range (0 to 65535)", port_text));
  if (ec != std::errc()) return bad();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) host = "0.0.0.0";
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return bad();
  return sa;
}

base::Status setOne(int fd, int level, int name, std::string_view what) {
  int one = 1;
  if (::setsockopt(fd, level, name, &one, sizeof one) != 0)
    return base::Fail(fmt::format("set {}: {}", what, errnoText(errno)));
  return {};
}

}  // namespace

std::string Destination::address() const {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::array<uint8_t, 6> relayHeader(const Destination& d) {
  return {d.ip[0],
          d.ip[1],
          d.ip[2],
          d.ip[3],
          uint8_t(d.port >> 8),
          uint8_t(d.port & 0xff)};
}

base::Result<base::Fd> listenTProxy(std::string_view address) {
  TRY(sockaddr_in sa, parseIPv4(address));
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail("socket: " + errnoText(errno));
  TRY_STATUS(setOne(fd.get(), SOL_IP, IP_TRANSPARENT, "IP_TRANSPARENT"));
  TRY_STATUS(setOne(fd.get(), SOL_IP, IP_FREEBIND, "IP_FREEBIND"));
  TRY_STATUS(setOne(fd.get(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return base::Fail(
        fmt::format("listen tcp4 {}: bind: {}", address, errnoText(errno)));
  if (::listen(fd.get(), SOMAXCONN) != 0)
    return base::Fail(
        fmt::format("listen tcp4 {}: listen: {}", address, errnoText(errno)));
  return fd;
}

base::Result<Destination> getOriginalDst(int fd) {
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  socklen_t plen = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &plen) != 0 ||
      type != SOCK_STREAM || protocol != IPPROTO_TCP)
    return base::Fail("not a TCPConn");
  sockaddr_in sa{};
  len = sizeof sa;
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &sa, &len) != 0)
    return base::Fail("getsockopt SO_ORIGINAL_DST: " + errnoText(errno));
  return fromSockaddr(sa);
}

namespace {

// Every connection is served on one event loop on the main thread; each
// holds its two sockets and a splice pipe per direction, no thread.
class Proxy {
 public:
  Proxy(const Upstream& up, base::net::SocketAddress host)
      : up_(up), host_(host) {}

  // Serves on `listener` until Stop; `ready` runs on the loop once it
  // accepts.
  base::Status Serve(base::Fd listener, std::function<void()> ready) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len);
    // The first socket makes the loop's own descriptors, which may run
    // short.
    TRY(Acceptor acceptor,
        base::net::TryAsio("event loop", [&] { return Acceptor(io_); }));
    boost::system::error_code ec;
    acceptor.assign(Acceptor::protocol_type(local.ss_family, IPPROTO_TCP),
                    listener.get(), ec);
    if (ec) return base::Fail("accept: " + ec.message());
    (void)listener.Release();
    asio::co_spawn(io_, acceptLoop(acceptor), asio::detached);
    asio::post(io_, std::move(ready));
    io_.run();
    return {};
  }

  // Ends Serve: from any thread.
  void Stop() { io_.stop(); }

 private:
  using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

  asio::awaitable<void> acceptLoop(Acceptor& acceptor) {
    // Out of descriptors or memory: one line for the episode, and accepting
    // again once some are released.
    base::net::AcceptShortage shortage([](std::string_view err) {
      Logf("accept error: {}; accepting again once resources are released",
           err);
    });
    while (true) {
      Stream client(io_);
      boost::system::error_code ec =
          co_await base::net::AcceptOwned(acceptor, client);
      if (ec && co_await shortage.PauseAsync(ec)) continue;
      if (ec) {
        Logf("accept error: {}", ec.message());
        // Whatever else it is, a moment's pause rather than a spin that
        // floods the log.
        asio::steady_timer pause(io_, base::net::AcceptShortage::kPause);
        co_await pause.async_wait(kAwait);
        continue;
      }
      shortage.Accepted();
      if (open_ >= kMaxConnections) {
        if (!limit_told)
          Logf("accept error: {} connections open, closing new ones",
               kMaxConnections);
        limit_told = true;
        continue;  // closed as `client` goes
      }
      ++open_;
      asio::co_spawn(io_, handle(std::move(client)), asio::detached);
    }
  }

  asio::awaitable<void> handle(Stream client) {
    struct Slot {
      Proxy& p;
      ~Slot() {
        if (--p.open_ < kMaxConnections) p.limit_told = false;
      }
    } slot{*this};
    int fd = client.native_handle();
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    Destination dst;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.ss_family == AF_INET)
      dst = fromSockaddr(reinterpret_cast<const sockaddr_in&>(local));
    if (dst.ip[0] == 127 && dst.port == kRedirectPort) {
      auto orig = getOriginalDst(fd);
      if (!orig) {
        Logf("getOriginalDst (REDIRECT) failed: {}", orig.error().message());
        co_return;
      }
      dst = *orig;
    }
    // Otherwise TPROXYed: the local address is the destination itself.

    Stream vsock(io_);
    {
      asio::generic::stream_protocol::endpoint ep(&host_.addr, host_.len);
      boost::system::error_code ec = base::net::OpenOwned(vsock, ep.protocol());
      base::net::IoDeadline limit(vsock, kVsockDialTimeout);
      if (!ec) std::tie(ec) = co_await vsock.async_connect(ep, kAwait);
      if (ec) {
        Logf("vsock dial CID={} port={} failed: {}: {}", up_.cid, up_.port,
             dialText(), limit.Expired() ? "i/o timeout" : ec.message());
        co_return;
      }
    }
    // Six bytes on a fresh connection: the send buffer takes them at once.
    auto header = relayHeader(dst);
    ssize_t n = ::send(vsock.native_handle(), header.data(), header.size(),
                       MSG_NOSIGNAL);
    if (n != ssize_t(header.size())) {
      Logf("write prefix failed: {}",
           n < 0 ? errnoText(errno) : std::string("short write"));
      co_return;
    }
    Logf("relaying client -> vsock CID={} port={}, target {}:{}", up_.cid,
         up_.port, dst.address(), dst.port);
    (void)co_await base::net::RelayBothWaysAsync(client, vsock);
  }

  // How the dial names the host's address, as the blocking dialers do.
  std::string dialText() const {
    if (host_.addr.ss_family == AF_INET) {
      auto& sa = reinterpret_cast<const sockaddr_in&>(host_.addr);
      Destination d = fromSockaddr(sa);
      return fmt::format("dial tcp {}:{}", d.address(), d.port);
    }
    return fmt::format("dial vsock:{}:{}", up_.cid, up_.port);
  }

  Upstream up_;
  base::net::SocketAddress host_;
  asio::io_context io_{1};
  int open_ = 0;
  bool limit_told = false;  // one log line per run of refusals
};

}  // namespace

int Main(int argc, char** argv) {
  // SIGINT and SIGTERM end the proxy cleanly, through a waiter thread: they
  // are blocked here, before any thread exists, so every thread inherits
  // the mask. Taking them also takes them back from a shell that started the
  // proxy in the background with SIGINT ignored.
  sigset_t shutdown_signals = base::BlockShutdownSignals();

  base::FlagSet flags(argc > 0 ? argv[0] : "quivel");
  std::string listen;
  uint64_t cid = 0, port = 0;
  flags.String("listen", &listen, "0.0.0.0:9999", "透明代理监听地址");
  flags.Uint("vsock-cid", &cid, 2,
             "宿主机 vsock CID（Apple Virtualization.framework 固定为 2）");
  flags.Uint("vsock-port", &port, 1025, "宿主机 vsock 监听端口");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.Parse(args);
  // Both are 32-bit when dialled; a larger value would silently wrap.
  if (parsed.outcome == base::FlagSet::Outcome::kOk &&
      (cid > UINT32_MAX || port > UINT32_MAX)) {
    parsed.outcome = base::FlagSet::Outcome::kError;
    parsed.error = fmt::format("invalid value for flag -{}: value out of range",
                               cid > UINT32_MAX ? "vsock-cid" : "vsock-port");
  }
  if (parsed.outcome != base::FlagSet::Outcome::kOk) {
    std::string out;
    if (parsed.outcome == base::FlagSet::Outcome::kError)
      out = parsed.error + "\n";
    out += flags.Usage();
    (void)!::write(STDERR_FILENO, out.data(), out.size());
    return parsed.outcome == base::FlagSet::Outcome::kHelp ? 0 : 2;
  }
  // Only a run that serves makes the log folder.
  std::jthread file_log = setupFileLog(LogDir());

  auto map = base::net::VsockMapFromEnv();
  if (!map) {
    Logf("vsock map failed: {}", map.error().message());
    return 1;
  }
  Upstream up{.map = *map, .cid = uint32_t(cid), .port = uint32_t(port)};
  auto host = base::net::VsockPortAddress(up.map, up.cid, up.port);
  if (!host) {
    Logf("vsock map failed: {}", host.error().message());
    return 1;
  }
  auto fd = listenTProxy(listen);
  if (!fd) {
    Logf("listen {} failed: {}", listen, fd.error().message());
    return 1;
  }
  Proxy proxy(up, *host);
  auto waiter = base::StartThread([&proxy, shutdown_signals] {
    auto sig = base::WaitSignal(shutdown_signals);
    if (!sig) return;
    Logf("received signal {}, shutting down", base::SignalName(*sig));
    proxy.Stop();
  });
  if (!waiter) {
    // The blocked signals could not end the proxy.
    Logf("signal waiter not started: {}", waiter.error().message());
    std::_Exit(1);
  }
  int code = 0;
  // Said once the proxy serves: its event loop runs and accepts.
  auto listening = [&] {
    if (up.map.tcp) {
      // The loopback map stands in for vsock: the line names where it goes.
      Logf(
          "quivel listening on {}, forwarding to vsock port={} through "
          "127.0.0.1:{} (KESTOV_VSOCK_TCP_BASE={})",
          listen, up.port, up.map.tcp_base + up.port, up.map.tcp_base);
    } else {
      Logf("quivel listening on {}, forwarding to vsock CID={} port={}", listen,
           up.cid, up.port);
    }
  };
  if (auto served = proxy.Serve(std::move(*fd), listening); !served) {
    Logf("listen {} failed: {}", listen, served.error().message());
    code = 1;
  }
  // The waiter may still wait for a signal; open connections end with the
  // process. Every log line is written already.
  std::_Exit(code);
}

}  // namespace quivel
