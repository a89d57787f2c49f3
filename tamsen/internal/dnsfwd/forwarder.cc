#include "tamsen/internal/dnsfwd/forwarder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/strings.h"
#include "tamsen/internal/logger/logger.h"

namespace tamsen::dnsfwd {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using Bytes = std::vector<uint8_t>;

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

std::string AddressText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

Bytes Length(size_t n) {
  return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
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

Forwarder::Forwarder(Options options) : options_(std::move(options)) {
  if (!options_.dial_vsock) {
    base::net::VsockMap map = options_.vsock;
    options_.dial_vsock = [map](const base::Context& ctx) {
      return base::net::DialVsockPort(ctx, map, kHostCid, kHostVsockPort,
                                      kHostTimeout);
    };
  }
  if (!options_.dial_fallback) options_.dial_fallback = DialUdp;
  if (!options_.now) {
    options_.now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

Forwarder::~Forwarder() {
  Stop();
  tasks_.reset();  // joins the query and connection tasks
}

int64_t Forwarder::Now() const { return options_.now(); }

base::Status Forwarder::Start(const base::Context& ctx) {
  auto sa = ParseAddress(options_.listen);
  if (!sa) return std::unexpected(base::Wrap(sa.error(), "resolve udp addr"));
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
  // Port 0 picks one port for both listeners: the UDP socket's, tried again
  // with another when that TCP port is taken.
  const int attempts = sa->sin_port == 0 ? 20 : 1;
  base::Fd udp;
  sockaddr_in bound{};
  base::Result<std::unique_ptr<base::net::Listener>> tcp;
  for (int i = 0; i < attempts; ++i) {
    udp = base::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp.valid() ||
        ::bind(udp.get(), reinterpret_cast<const sockaddr*>(&*sa),
               sizeof *sa) != 0)
      return std::unexpected(
          base::Wrap(SysFail("bind", errno).error(), "listen udp 53"));
    socklen_t len = sizeof bound;
    ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    tcp = base::net::Listener::Tcp(ip, ntohs(bound.sin_port));
    if (tcp) break;
  }
  if (!tcp) return std::unexpected(base::Wrap(tcp.error(), "listen tcp 53"));

  auto [child, cancel] = base::Context::WithCancel(ctx);
  udp_conn_ = std::make_shared<const base::Fd>(std::move(udp));
  tcp_lis_ = std::move(*tcp);
  port_ = ntohs(bound.sin_port);
  cancel_ = cancel;
  tasks_ = std::make_unique<base::TaskGroup>(child);
  started_ = true;
  udp_loop_ = std::jthread([this, child] { UdpLoop(child); });
  tcp_loop_ = std::jthread([this, child] { TcpLoop(child); });
  logger::Info("dnsfwd started", "listen", AddressText(bound),
               "host_vsock_port", kHostVsockPort, "fallback_servers",
               "[" + base::Join(options_.fallbacks, " ") + "]");
  return base::Ok();
}

void Forwarder::Stop() {
  std::call_once(stop_once_, [this] {
    if (!started_) return;
    cancel_();
    if (tcp_lis_) tcp_lis_->Close();
    if (udp_loop_.joinable()) udp_loop_.join();
    if (tcp_loop_.joinable()) tcp_loop_.join();
    udp_conn_.reset();
    tcp_lis_.reset();
    logger::Info("dnsfwd stopped");
  });
}

void Forwarder::UdpLoop(base::Context ctx) {
  std::shared_ptr<const base::Fd> udp = udp_conn_;
  try {
    Bytes buf(kMaxMessage);
    while (true) {
      // The wait ends when Stop cancels the context.
      auto ready =
          base::net::WaitFd(ctx, udp->get(), POLLIN, Clock::time_point::max());
      if (!ready) {
        if (!ctx.Done()) logger::Warn("dnsfwd udp read", "err", ready.error());
        return;
      }
      sockaddr_in client{};
      socklen_t len = sizeof client;
      ssize_t n = ::recvfrom(udp->get(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&client), &len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED)
          continue;
        if (!ctx.Done())
          logger::Warn("dnsfwd udp read", "err",
                       SysFail("read udp", errno).error());
        return;
      }
      Bytes query(buf.begin(), buf.begin() + n);
      tasks_->Go(
          [this, udp, client, q = std::move(query)](const base::Context& c) {
            HandleUdpQuery(c, udp, client, q);
          });
    }
  } catch (...) {
    logger::Error("dnsfwd udpLoop recovered from panic", "panic", PanicText());
  }
}

void Forwarder::TcpLoop(base::Context ctx) {
  try {
    while (true) {
      auto conn = tcp_lis_->Accept();
      if (!conn) {
        if (!ctx.Done()) logger::Warn("dnsfwd tcp accept", "err", conn.error());
        return;
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ::getpeername(conn->get(), reinterpret_cast<sockaddr*>(&peer), &len);
      auto shared = std::make_shared<base::Fd>(std::move(*conn));
      tasks_->Go(
          [this, shared, client = AddressText(peer)](const base::Context& c) {
            HandleTcpConn(c, std::move(*shared), client);
          });
    }
  } catch (...) {
    logger::Error("dnsfwd tcpLoop recovered from panic", "panic", PanicText());
  }
}

void Forwarder::HandleUdpQuery(const base::Context& ctx,
                               std::shared_ptr<const base::Fd> udp,
                               sockaddr_in client, Bytes query) {
  try {
    auto answer = Exchange(ctx, query);
    Bytes out;
    if (answer) {
      out = std::move(*answer);
    } else {
      logger::Warn("dnsfwd udp exchange failed (vsock + fallback all down)",
                   "client", AddressText(client), "err", answer.error());
      out = ServFailFor(query);
      if (out.empty()) return;
    }
    if (::sendto(udp->get(), out.data(), out.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&client), sizeof client) < 0)
      logger::Debug("dnsfwd udp write back", "client", AddressText(client),
                    "err", SysFail("write udp", errno).error());
  } catch (...) {
    logger::Error("dnsfwd handleUDPQuery recovered from panic", "panic",
                  PanicText());
  }
}

void Forwarder::HandleTcpConn(const base::Context& ctx, base::Fd conn,
                              std::string client) {
  try {
    while (true) {
      uint8_t len_bytes[2];
      auto read = base::net::ReadFull(ctx, conn, len_bytes,
                                      Clock::now() + kIdleTimeout);
      if (!read) {
        if (!read.error().Is(base::kEof) && !base::net::IsTimeout(read.error()))
          logger::Debug("dnsfwd tcp read len", "err", read.error());
        return;
      }
      size_t len = static_cast<size_t>(len_bytes[0] << 8 | len_bytes[1]);
      if (len == 0 || len > kMaxMessage) return;
      Bytes query(len);
      if (!base::net::ReadFull(ctx, conn, query, Clock::now() + kIdleTimeout))
        return;
      auto answer = Exchange(ctx, query);
      Bytes out;
      if (answer) {
        out = std::move(*answer);
      } else {
        logger::Warn("dnsfwd tcp exchange failed (vsock + fallback all down)",
                     "client", client, "err", answer.error());
        out = ServFailFor(query);
        if (out.empty()) return;
      }
      Bytes framed = Length(out.size());
      framed.insert(framed.end(), out.begin(), out.end());
      if (!base::net::WriteAll(ctx, conn, framed, Clock::now() + kWriteTimeout))
        return;
    }
  } catch (...) {
    logger::Error("dnsfwd handleTCPConn recovered from panic", "panic",
                  PanicText());
  }
}

base::Result<Bytes> Forwarder::Exchange(const base::Context& ctx,
                                        std::span<const uint8_t> query) {
  if (query.empty() || query.size() > kMaxMessage)
    return base::Failf("dns: invalid query size {}", query.size());
  if (!br_.ShouldSkipVsock(Now())) {
    auto answer = ExchangeVsock(ctx, query);
    if (answer) {
      br_.RecordSuccess();
      return answer;
    }
    br_.RecordFailure(Now());
    logger::Debug("dnsfwd vsock failed, falling back to public DNS", "err",
                  answer.error());
  }
  return ExchangeFallback(ctx, query);
}

base::Result<Bytes> Forwarder::ExchangeVsock(const base::Context& parent,
                                             std::span<const uint8_t> query) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kHostTimeout);
  auto conn = options_.dial_vsock(ctx);
  if (!conn) return std::unexpected(base::Wrap(conn.error(), "vsock dial"));
  auto deadline = Clock::now() + kHostTimeout;
  if (auto s = base::net::WriteAll(ctx, *conn, Length(query.size()), deadline);
      !s)
    return std::unexpected(base::Wrap(s.error(), "write len"));
  if (auto s = base::net::WriteAll(ctx, *conn, query, deadline); !s)
    return std::unexpected(base::Wrap(s.error(), "write query"));
  uint8_t len_bytes[2];
  if (auto s = base::net::ReadFull(ctx, *conn, len_bytes, deadline); !s)
    return std::unexpected(base::Wrap(s.error(), "read len"));
  size_t len = static_cast<size_t>(len_bytes[0] << 8 | len_bytes[1]);
  if (len == 0 || len > kMaxMessage)
    return base::Failf("invalid resp size {}", len);
  Bytes answer(len);
  if (auto s = base::net::ReadFull(ctx, *conn, answer, deadline); !s)
    return std::unexpected(base::Wrap(s.error(), "read resp"));
  cancel();
  return answer;
}

base::Result<Bytes> Forwarder::ExchangeFallback(
    const base::Context& ctx, std::span<const uint8_t> query) {
  if (options_.fallbacks.empty())
    return std::unexpected(
        base::Wrap(base::Error("no fallback server configured"),
                   "all fallback DNS unreachable"));
  base::Error last;
  for (const std::string& server : options_.fallbacks) {
    auto answer = FallbackUdp(ctx, server, query);
    if (answer) {
      logger::Debug("dnsfwd fallback ok", "server", server);
      return answer;
    }
    logger::Debug("dnsfwd fallback server failed", "server", server, "err",
                  answer.error());
    last = answer.error();
  }
  return std::unexpected(base::Wrap(last, "all fallback DNS unreachable"));
}

base::Result<Bytes> Forwarder::FallbackUdp(const base::Context& parent,
                                           const std::string& server,
                                           std::span<const uint8_t> query) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kFallbackTimeout);
  TRY(base::Fd conn, options_.dial_fallback(ctx, server));
  auto deadline = Clock::now() + kFallbackTimeout;
  if (::send(conn.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0)
    return SysFail("write udp " + server, errno);
  TRY_STATUS(base::net::WaitFd(ctx, conn.get(), POLLIN, deadline));
  Bytes answer(kMaxMessage);
  ssize_t n = ::recv(conn.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (n < 0) return SysFail("read udp " + server, errno);
  answer.resize(static_cast<size_t>(n));
  cancel();
  return answer;
}

}  // namespace tamsen::dnsfwd
