#include "corbith/internal/dnsproxy/server.h"

#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "base/dns/message.h"
#include "base/fd.h"
#include "base/net/accept_shortage.h"
#include "base/net/await.h"
#include "base/net/frame_reader.h"
#include "base/net/io_deadline.h"
#include "base/net/own_socket.h"
#include "base/net/try_asio.h"
#include "base/strings.h"
#include "base/thread.h"

namespace corbith::internal::dnsproxy {
namespace {

using namespace std::chrono_literals;
using base::Clock;
namespace dns = base::dns;
namespace asio = boost::asio;
using asio::awaitable;
using Stream = asio::generic::stream_protocol::socket;
using base::net::kAwait;
using boost::system::error_code;
using logger::Logger;

constexpr uint32_t kTtl = 60;
constexpr size_t kMaxQuery = 4096;
constexpr size_t kMaxFramed = 65535;
constexpr auto kLookupTimeout = 5s;
constexpr auto kIdleTimeout = 60s;
constexpr auto kWriteTimeout = 5s;
constexpr auto kAcceptRetryPause = 100ms;
constexpr int kAcceptRun = 16;

// A connection's number; its text, "dns-conn-N", is made only for a log line.
struct ConnId {
  uint64_t n;
};

// One answer record as the lookups give it.
struct Rec {
  uint16_t type = 0;
  Bytes addr{};
  std::string target{};
  uint16_t pref = 0;
  std::string txt{};
};

struct Found {
  std::vector<Rec> records;
  uint8_t rcode = dns::kRcodeSuccess;
  std::optional<base::Error> err;
};

std::string WithDot(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

uint8_t MapLookupError(const std::optional<base::Error>& err) {
  if (!err) return dns::kRcodeSuccess;
  const LookupError* detail = err->As<LookupError>();
  return detail != nullptr && detail->not_found ? dns::kRcodeNXDomain
                                                : dns::kRcodeServFail;
}

Found Failed(base::Error err) {
  Found l;
  l.err = std::move(err);
  l.rcode = MapLookupError(l.err);
  return l;
}

// Names in record data, too long to encode, are left out.
void AddNames(Found& l, uint16_t type, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    std::string target = WithDot(n);
    if (dns::Encodable(target))
      l.records.push_back({.type = type, .target = std::move(target)});
  }
}

// The records of each lookup's result. Plain functions, so that the
// coroutines below keep little in their frames: one coroutine holding every
// case's temporaries outgrew the allocator's per-thread cache.
Found FromIPs(base::Result<std::vector<Bytes>> ips, uint16_t type) {
  if (!ips) return Failed(ips.error());
  Found l;
  const size_t size = type == dns::kTypeA ? 4 : 16;
  for (Bytes& ip : *ips)
    if (ip.size() == size)
      l.records.push_back({.type = type, .addr = std::move(ip)});
  return l;
}

Found FromNames(const base::Result<std::vector<std::string>>& names,
                uint16_t type) {
  if (!names) return Failed(names.error());
  Found l;
  AddNames(l, type, *names);
  return l;
}

Found FromCNAME(const base::Result<std::string>& cname,
                const std::string& name) {
  if (!cname) return Failed(cname.error());
  Found l;
  if (cname->empty() || dns::DropDot(*cname) == name) return l;
  std::string target = WithDot(*cname);
  if (!dns::Encodable(target)) {
    l.rcode = dns::kRcodeServFail;
    l.err = base::Error("dns: name " + target + " cannot be encoded");
    return l;
  }
  l.records.push_back({.type = dns::kTypeCNAME, .target = std::move(target)});
  return l;
}

Found FromMX(const base::Result<std::vector<MX>>& mxs) {
  if (!mxs) return Failed(mxs.error());
  Found l;
  for (const MX& mx : *mxs) {
    std::string host = WithDot(mx.host);
    if (dns::Encodable(host))
      l.records.push_back(
          {.type = dns::kTypeMX, .target = std::move(host), .pref = mx.pref});
  }
  return l;
}

Found FromTXT(const base::Result<std::vector<std::string>>& txts) {
  if (!txts) return Failed(txts.error());
  Found l;
  for (const std::string& t : *txts)
    l.records.push_back({.type = dns::kTypeTXT, .txt = t});
  return l;
}

Found InvalidPTR() {
  Found l;
  l.rcode = dns::kRcodeFormErr;
  l.err = base::Error("invalid PTR name");
  return l;
}

// One small coroutine per kind of lookup.
awaitable<Found> LookupIPs(Resolver& r, const base::Context& ctx,
                           const std::string& name, uint16_t type) {
  co_return FromIPs(
      co_await r.LookupIP(ctx, type == dns::kTypeA ? "ip4" : "ip6", name),
      type);
}

awaitable<Found> LookupNames(Resolver& r, const base::Context& ctx,
                             const std::string& name, uint16_t type) {
  if (type == dns::kTypeNS)
    co_return FromNames(co_await r.LookupNS(ctx, name), type);
  std::string ip = IpFromArpa(name);
  if (ip.empty()) co_return InvalidPTR();
  co_return FromNames(co_await r.LookupAddr(ctx, ip), type);
}

awaitable<Found> LookupCNAME(Resolver& r, const base::Context& ctx,
                             const std::string& name) {
  co_return FromCNAME(co_await r.LookupCNAME(ctx, name), name);
}

awaitable<Found> LookupMX(Resolver& r, const base::Context& ctx,
                          const std::string& name) {
  co_return FromMX(co_await r.LookupMX(ctx, name));
}

awaitable<Found> LookupTXT(Resolver& r, const base::Context& ctx,
                           const std::string& name) {
  co_return FromTXT(co_await r.LookupTXT(ctx, name));
}

awaitable<Found> NotImplemented() {
  Found l;
  l.rcode = dns::kRcodeNotImp;
  co_return l;
}

// Not a coroutine itself: the caller awaits the lookup's own.
awaitable<Found> LookupByType(Resolver& r, const base::Context& ctx,
                              const std::string& name, uint16_t type) {
  switch (type) {
    case dns::kTypeA:
    case dns::kTypeAAAA:
      return LookupIPs(r, ctx, name, type);
    case dns::kTypeNS:
    case dns::kTypePTR:
      return LookupNames(r, ctx, name, type);
    case dns::kTypeCNAME:
      return LookupCNAME(r, ctx, name);
    case dns::kTypeMX:
      return LookupMX(r, ctx, name);
    case dns::kTypeTXT:
      return LookupTXT(r, ctx, name);
    default:
      return NotImplemented();
  }
}

base::Status WriteResource(dns::Builder& b, const std::string& owner,
                           const Rec& rec) {
  switch (rec.type) {
    case dns::kTypeA: {
      std::array<uint8_t, 4> a;
      std::copy(rec.addr.begin(), rec.addr.end(), a.begin());
      return b.AddA(owner, kTtl, a);
    }
    case dns::kTypeAAAA: {
      std::array<uint8_t, 16> a;
      std::copy(rec.addr.begin(), rec.addr.end(), a.begin());
      return b.AddAAAA(owner, kTtl, a);
    }
    case dns::kTypeCNAME:
    case dns::kTypeNS:
    case dns::kTypePTR:
      return b.AddNameRecord(owner, rec.type, kTtl, rec.target);
    case dns::kTypeMX:
      return b.AddMX(owner, kTtl, rec.pref, rec.target);
    case dns::kTypeTXT:
      return b.AddTXT(owner, kTtl, {rec.txt});
    default:
      return base::Fail("unsupported resource type");
  }
}

base::Result<Bytes> BuildResponse(const std::vector<Rec>& records,
                                  uint8_t rcode, const dns::Header& query,
                                  const dns::Question& question) {
  dns::Header h{.id = query.id,
                .qr = true,
                .opcode = query.opcode,
                .rd = query.rd,
                .ra = true,
                .rcode = rcode};
  dns::Builder b(h);
  TRY_STATUS(b.AddQuestion(question));
  if (rcode == dns::kRcodeSuccess) {
    std::string owner = WithDot(std::string(dns::DropDot(question.name)));
    for (const Rec& rec : records) TRY_STATUS(WriteResource(b, owner, rec));
  }
  Bytes out = b.Finish();
  // The 2-byte length prefix cannot carry more.
  if (out.size() > kMaxFramed)
    return base::Failf("dns: answer of {} bytes is too large", out.size());
  return out;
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
}  // namespace corbith::internal::dnsproxy

template <>
struct fmt::formatter<corbith::internal::dnsproxy::ConnId>
    : fmt::formatter<uint64_t> {
  auto format(corbith::internal::dnsproxy::ConnId id,
              format_context& ctx) const {
    ctx.advance_to(fmt::format_to(ctx.out(), "dns-conn-"));
    return fmt::formatter<uint64_t>::format(id.n, ctx);
  }
};

namespace corbith::internal::dnsproxy {

using descriptors::Budget;

std::string IpFromArpa(std::string_view name) {
  constexpr std::string_view kSuffix = ".in-addr.arpa";
  if (name.size() <= 12 || !name.ends_with(kSuffix)) return "";
  std::vector<std::string> labels =
      base::Split(name.substr(0, name.size() - kSuffix.size()), ".");
  if (labels.size() != 4) return "";
  return labels[3] + "." + labels[2] + "." + labels[1] + "." + labels[0];
}

Bytes BuildErrorResponse(std::span<const uint8_t> query, uint8_t rcode) {
  auto h = dns::ParseHeader(query);
  auto q = dns::ParseFirstQuestion(query);
  if (h && q) {
    if (auto built = BuildResponse({}, rcode, *h, *q)) return *built;
  }
  Bytes out(12, 0);
  if (query.size() >= 2) {
    out[0] = query[0];
    out[1] = query[1];
  }
  out[2] = 0x80;
  out[3] = rcode & 0x0F;
  return out;
}

awaitable<Resolved> ResolveAsync(Resolver& resolver,
                                 std::span<const uint8_t> query) {
  auto h = dns::ParseHeader(query);
  if (!h)
    co_return Resolved{BuildErrorResponse(query, dns::kRcodeFormErr),
                       h.error()};
  auto q = dns::ParseFirstQuestion(query);
  if (!q)
    co_return Resolved{BuildErrorResponse(query, dns::kRcodeFormErr),
                       q.error()};
  std::string name(dns::DropDot(q->name));
  if (name.empty())
    co_return Resolved{BuildErrorResponse(query, dns::kRcodeFormErr),
                       base::Error("dns: protocol error")};
  Found l;
  {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), kLookupTimeout);
    base::ScopedCancel end_lookup(std::move(cancel));
    l = co_await LookupByType(resolver, ctx, name, q->type);
  }
  auto built = BuildResponse(l.records, l.rcode, *h, *q);
  if (!built)
    co_return Resolved{BuildErrorResponse(query, dns::kRcodeServFail),
                       built.error()};
  co_return Resolved{std::move(*built), std::move(l.err)};
}

Resolved Resolve(Resolver& resolver, std::span<const uint8_t> query) {
  asio::io_context io(1);
  auto done =
      asio::co_spawn(io, ResolveAsync(resolver, query), asio::use_future);
  io.run();
  return done.get();
}

struct Server::Loop {
  explicit Loop(Server& s) : server(s), acceptor(io) {}

  template <typename F>
  void Spawn(F&& coroutine) {
    asio::co_spawn(io, std::forward<F>(coroutine), [](std::exception_ptr) {});
  }

  // Takes connections with accept4, non-blocking from the start, and waits
  // for the listener only when none is pending. A burst is taken in runs of
  // kAcceptRun before the open connections get their turn: a turn per
  // connection costs the loop a poll of its descriptors each time.
  awaitable<void> AcceptLoop() {
    uint64_t n = 0;
    int run = 0;
    base::net::AcceptShortage shortage([this](std::string_view err) {
      server.logger_.Warn(
          "Accept error: {}; accepting again once resources are released", err);
    });
    while (!stopped) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        error_code ec(errno, boost::system::system_category());
        if (ec == asio::error::would_block) {
          run = 0;
          std::tie(ec) = co_await acceptor.async_wait(
              asio::socket_base::wait_read, kAwait);
          if (!ec) continue;
        } else if (ec == asio::error::interrupted ||
                   ec == asio::error::connection_aborted) {
          continue;
        }
        if (stopped) co_return;
        if (co_await shortage.PauseAsync(ec)) continue;
        server.logger_.Info("Accept error: {}", ec.message());
        // A lasting fault (no descriptors left) would otherwise spin.
        asio::steady_timer pause(io, kAcceptRetryPause);
        co_await pause.async_wait(kAwait);
        continue;
      }
      base::Fd conn(fd);
      shortage.Accepted();
      if (server.open_.load() >= kMaxConnections) {
        if (!busy_logged) {
          busy_logged = true;
          server.logger_.Warn(
              "DNS proxy at its limit of {} connections; closing new ones",
              kMaxConnections);
        }
        continue;  // closed as it goes
      }
      busy_logged = false;
      auto place = takePlace();
      if (!place) continue;  // closed as it goes
      Stream sock(io);
      if (auto ec = base::net::AssignOwned(
              sock, asio::generic::stream_protocol(family, 0), conn.get())) {
        server.logger_.Info("Accept error: {}", ec.message());
        continue;
      }
      (void)conn.Release();  // the socket owns it now
      ++server.open_;        // now, so that a burst of accepts meets the limit
      asio::co_spawn(io, Serve(ConnId{++n}, std::move(sock), std::move(place)),
                     [](std::exception_ptr) {});
      if (++run == kAcceptRun) {
        run = 0;
        co_await asio::post(io, kAwait);
      }
    }
  }

  // A connection's place in the process's descriptor budget; none when
  // refused, which is logged as the budget allows.
  Budget::Place takePlace() {
    if (auto place = Budget::TakePlace(budget, Budget::kDNSConnections))
      return place;
    if (size_t unlogged = 0;
        budget->LogRefusal(Budget::kDNSConnections, &unlogged)) {
      Budget::Bounds b = budget->bounds();
      server.logger_.Warn(
          "DNS connection refused: {} connections held by all VMs (limit {}, "
          "{} descriptors each, from RLIMIT_NOFILE {}){}",
          budget->held(Budget::kDNSConnections), b[Budget::kDNSConnections],
          Budget::kCost[Budget::kDNSConnections], b.limit,
          descriptors::UnloggedNote(unlogged));
    }
    return {};
  }

  // Counted in open_ by the accept loop; `place` goes back with the frame.
  awaitable<void> Serve(ConnId id, Stream sock, Budget::Place place) {
    conns[id.n] = &sock;
    try {
      co_await HandleConn(id, sock);
    } catch (...) {
      server.logger_.Error("DNS handler panic [{}]: {}", id, PanicText());
    }
    conns.erase(id.n);
    error_code ignored;
    sock.close(ignored);
    --server.open_;
  }

  awaitable<void> HandleConn(ConnId id, Stream& sock) {
    const Logger& log = server.logger_;
    base::net::FrameReader in(kMaxQuery);
    while (true) {
      base::net::Frame frame;
      {
        base::net::IoDeadline limit(sock, kIdleTimeout);
        frame = co_await in.Next(sock);
        if (frame.ec == asio::error::message_size) {
          log.Debug("invalid query size {} [{}]", frame.length, id);
          co_return;
        }
        if (frame.ec) {
          if (frame.in_message)
            log.Debug("read query [{}]: {}", id,
                      limit.Expired() ? "i/o timeout" : frame.ec.message());
          // The guest's forwarder resets the connection once it has its
          // answer (a clean end, as end-of-stream is).
          else if (frame.ec != asio::error::eof &&
                   frame.ec != asio::error::connection_reset &&
                   !limit.Expired() && !stopped)
            log.Debug("read length prefix [{}]: {}", id, frame.ec.message());
          co_return;
        }
      }
      std::span<const uint8_t> query = frame.message;
      // The lookup waits on the loop (within its 5 s limit) while the other
      // connections are served.
      Resolved r = co_await ResolveAsync(*server.resolver_, query);
      if (r.err) log.Debug("resolve [{}]: {}", id, r.err->message());
      uint8_t prefix[2] = {static_cast<uint8_t>(r.answer.size() >> 8),
                           static_cast<uint8_t>(r.answer.size())};
      std::array<asio::const_buffer, 2> bufs = {asio::buffer(prefix),
                                                asio::buffer(r.answer)};
      base::net::IoDeadline limit(sock, kWriteTimeout);
      auto [ec, n] = co_await asio::async_write(sock, bufs, kAwait);
      if (ec) {
        std::string why = limit.Expired() ? "i/o timeout" : ec.message();
        if (n < sizeof prefix)
          log.Debug("write length prefix [{}]: {}", id, why);
        else
          log.Debug("write response [{}]: {}", id, why);
        co_return;
      }
    }
  }

  // Ends the accept loop and every connection (run on the loop).
  void Close() {
    stopped = true;
    error_code ignored;
    acceptor.close(ignored);
    if (listener) listener->Close();
    listener.reset();
    for (auto& [id, sock] : conns) sock->close(ignored);
  }

  Server& server;
  // The process's descriptor budget, set by Start; before `io`, whose end
  // ends the connections that hold places in it.
  std::shared_ptr<Budget> budget;
  // Only the loop's thread touches its sockets (Stop posts to it), so the
  // reactor needs no locks; posting from other threads stays safe.
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      io.get_executor()};
  std::unique_ptr<base::net::Listener> listener;
  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor;
  std::unordered_map<uint64_t, Stream*> conns;
  int family = AF_UNSPEC;  // of the listener and its connections
  bool busy_logged = false;
  // Set on the loop, read by the destructor too.
  std::atomic<bool> stopped{false};
};

Server::Server(logger::Logger logger, std::string vm_guid,
               base::net::VsockMap vsock, std::shared_ptr<Resolver> resolver)
    : logger_(std::move(logger)),
      vm_guid_(std::move(vm_guid)),
      vsock_(vsock),
      resolver_(resolver ? std::move(resolver)
                         : std::make_shared<SystemResolver>()) {}

Server::~Server() {
  if (thread_.joinable()) {
    if (!loop_->stopped) Stop();
    // The loop runs until its last connection has ended (a lookup still
    // running finishes within its limit).
    loop_->work.reset();
    thread_.join();
  }
}

base::Status Server::Start() {
  // The guest dials the host's context; any local context accepts here.
  auto l = base::net::ListenVsockPort(vsock_, VMADDR_CID_ANY, kDnsVsockPort);
  if (!l)
    return std::unexpected(base::Wrap(l.error(), "listen hvsock for dns"));
  if (loop_) return base::Fail("DNS proxy already started");
  TRY(loop_, base::net::TryAsio("listen hvsock for dns", [this] {
        return std::make_unique<Loop>(*this);
      }));
  Loop& loop = *loop_;
  loop.budget = budget_ ? budget_ : Budget::ForProcess();
  int family = AF_UNSPEC;
  socklen_t len = sizeof family;
  ::getsockopt((*l)->fd(), SOL_SOCKET, SO_DOMAIN, &family, &len);
  int dup = ::fcntl((*l)->fd(), F_DUPFD_CLOEXEC, 0);
  error_code ec;
  loop.family = family;
  if (dup >= 0) {
    loop.acceptor.assign(asio::generic::stream_protocol(family, 0), dup, ec);
    if (ec) {
      ::close(dup);
    } else {
      // The accept loop calls accept4 itself and must not block in it.
      loop.acceptor.non_blocking(true, ec);
      error_code ignored;
      if (ec) loop.acceptor.close(ignored);
    }
  }
  if (dup < 0 || ec)
    return base::net::SysFail("listen hvsock for dns",
                              dup < 0 ? errno : ec.value());
  loop.listener = std::move(*l);
  if (family == AF_INET || family == AF_INET6) {
    // Connections accepted here inherit delayed acknowledgement: each query
    // is followed by its answer, which carries the query's ACK instead of a
    // segment of its own (a new connection acknowledges its first data at
    // once otherwise).
    int off = 0;
    ::setsockopt(loop.listener->fd(), IPPROTO_TCP, TCP_QUICKACK, &off,
                 sizeof off);
  }
  port_ = loop.listener->port();
  loop.Spawn(loop.AcceptLoop());
  auto thread = base::StartThread([&loop] {
    ::pthread_setname_np(::pthread_self(), "dnsproxy");
    loop.io.run();
  });
  if (!thread) {
    loop.Close();  // the loop never ran: nothing else touches it
    return base::Fail(base::Wrap(thread.error(), "DNS proxy"));
  }
  thread_ = std::move(*thread);
  logger_.Info("DNS proxy ready: HvSocket port {}, vmID={}", kDnsVsockPort,
               vm_guid_);
  return base::Ok();
}

void Server::Stop() {
  if (thread_.joinable()) {
    // Shared: the loop may still be inside set_value when the wait returns.
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(loop_->io, [loop = loop_.get(), closed] {
      loop->Close();
      closed->set_value();
    });
    closed->get_future().wait();
  }
  logger_.Info("DNS proxy stopped");
}

}  // namespace corbith::internal::dnsproxy
