#include "corbith/internal/hostrelay/host_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/net/accept_shortage.h"
#include "base/net/own_socket.h"
#include "base/net/relay_async.h"
#include "base/net/try_asio.h"
#include "base/net/worker_pool.h"
#include "base/thread.h"
#include "corbith/internal/logger/logger.h"

namespace corbith::internal::hostrelay {
namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::New("VMHostRelay");
  return l;
}

namespace asio = boost::asio;
using base::net::StreamSocket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDialTimeout = std::chrono::seconds(10);

std::string errnoText(int err) { return std::strerror(err); }

// Whether a destination is this host's own, so that a dial of it reaches
// the host's listeners as a dial of 127.0.0.1 does: the kernel's route to
// it is a local one (RTN_LOCAL). That covers the addresses of the host's
// interfaces and local routes such as `ip route add local 198.51.100.0/24
// dev lo` (AnyIP), as they are at the moment of asking.
class localRoutes {
 public:
  // Opens the route socket. Where the kernel offers none, every destination
  // is held to the range from then on; a shortage of descriptors or memory
  // passes, and fails the relay's start so that it is tried again.
  base::Status Open() {
    nl_ =
        base::Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!nl_.valid()) {
      if (base::net::AcceptShortage::Is(errno))
        return base::net::SysFail("route lookups", errno);
      log().Error(
          "route lookups unavailable ({}): every destination is held to the "
          "allowed port range",
          errnoText(errno));
      return base::Ok();
    }
    // The kernel answers while it takes the request; a lost answer must not
    // hold the loop.
    const timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(nl_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return base::Ok();
  }

  // When the kernel cannot be asked, the answer is yes: the destination is
  // then held to the range, the side that reaches nothing it should not.
  bool isLocal(const uint8_t ip[4]) {
    if (!nl_.valid()) return true;
    struct {
      nlmsghdr nh;
      rtmsg rt;
      alignas(NLMSG_ALIGNTO) char attr[RTA_SPACE(4)];
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.rt);
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nh.nlmsg_seq = ++seq_;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_dst_len = 32;
    auto* dst = reinterpret_cast<rtattr*>(req.attr);
    dst->rta_type = RTA_DST;
    dst->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(dst), ip, 4);
    req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_LENGTH(4);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl_.get(), &req, req.nh.nlmsg_len, 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return true;
    alignas(nlmsghdr) char buf[4096];
    while (true) {
      ssize_t n = ::recv(nl_.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      size_t left = size_t(n);
      for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, left);
           nh = NLMSG_NEXT(nh, left)) {
        if (nh->nlmsg_seq != seq_) continue;  // the answer to an older ask
        if (nh->nlmsg_type == RTM_NEWROUTE)
          return static_cast<rtmsg*>(NLMSG_DATA(nh))->rtm_type == RTN_LOCAL;
        if (nh->nlmsg_type == NLMSG_ERROR) {
          // No route at all: nothing here answers, and the dial fails.
          int err = -static_cast<nlmsgerr*>(NLMSG_DATA(nh))->error;
          return err != ENETUNREACH && err != EHOSTUNREACH;
        }
      }
    }
  }

 private:
  base::Fd nl_;
  uint32_t seq_ = 0;
};

// Cancels the operations of `sock` when `limit` passes first; `expired`
// tells the waiter. (Not asio's awaitable operators: g++ 12 miscompiles
// temporaries inside co_await expressions.)
void armLimit(asio::steady_timer& limit, StreamSocket& sock, bool& expired) {
  limit.async_wait([&sock, &expired](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the operation ended first
    expired = true;
    sock.cancel(ec);
  });
}

// Ends the time limit once the operation is over. A limit that fired at
// the same moment has its handler queued already; it must run while the
// socket and flag it names still exist.
asio::awaitable<void> disarmLimit(asio::steady_timer& limit) {
  if (limit.cancel() == 0) {
    auto exec = co_await asio::this_coro::executor;
    co_await asio::post(exec, asio::use_awaitable);
  }
}

// Bounds what one of a relayed connection's sockets may hold in kernel
// buffers. Left to the kernel, a socket whose peer stops reading grows them
// to megabytes (tcp_wmem, tcp_rmem), which the host's TCP shares with every
// other program; the budget counts kRelayKernelBytes per connection.
void boundBuffers(int fd) {
  const int size = descriptors::Budget::kRelaySocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The connection limit of the settings.
int maxConnections() {
  const char* v = std::getenv("CORBITH_RELAY_MAX_CONNECTIONS");
  if (!v || !*v) return kDefaultMaxConnections;
  int n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec == std::errc() && *end == '\0' && n > 0) return n;
  log().Warn(
      "CORBITH_RELAY_MAX_CONNECTIONS {:?} is not a positive number; "
      "using {}",
      std::string_view(v), kDefaultMaxConnections);
  return kDefaultMaxConnections;
}

base::Result<base::Fd> dialTcp(const base::Context& ctx,
                               std::string_view network,
                               std::string_view address,
                               base::Clock::duration timeout) {
  auto colon = address.rfind(':');
  uint16_t port = 0;
  if (network != "tcp4" || colon == std::string_view::npos ||
      std::from_chars(address.data() + colon + 1,
                      address.data() + address.size(), port)
              .ec != std::errc())
    return base::Fail(fmt::format("dial {} {}: bad address", network, address),
                      &base::kInvalidArgument);
  return base::net::DialTcp(ctx, address.substr(0, colon), port, timeout);
}

}  // namespace

DialFunc dialTarget = dialTcp;

Target parseTargetPrefix(std::span<const uint8_t, kTargetPrefixSize> prefix) {
  Target t;
  std::memcpy(t.ip, prefix.data(), 4);
  t.address = fmt::format("{}.{}.{}.{}", t.ip[0], t.ip[1], t.ip[2], t.ip[3]);
  t.port = uint16_t(prefix[4] << 8 | prefix[5]);
  return t;
}

base::Result<uint32_t> parseServiceGUID(std::string_view guid) {
  constexpr std::string_view kSuffix = "-facb-11e6-bd58-64006a7986d3";
  uint32_t port = 0;
  auto bad = [&] {
    return base::Fail(fmt::format("invalid service GUID {:?}", guid),
                      &base::kInvalidArgument);
  };
  if (guid.size() != 8 + kSuffix.size() || guid.substr(8) != kSuffix)
    return bad();
  auto [end, ec] = std::from_chars(guid.data(), guid.data() + 8, port, 16);
  if (ec != std::errc() || end != guid.data() + 8) return bad();
  return port;
}

// Everything here runs on the loop's thread, except the dials of a
// replaced `dialTarget`, which may block and so run on a small pool.
struct VMHostRelay::Loop {
  explicit Loop(VMHostRelay& r) : relay(r) {
    std::tie(dial_ctx, end_dials) =
        base::Context::WithCancel(base::Context::Background());
  }
  ~Loop() {
    io.stop();
    end_dials();
    if (thread.joinable()) thread.join();
    if (dial_pool) dial_pool->Join();
  }

  asio::awaitable<void> acceptLoop(std::unique_ptr<Acceptor> acceptor);
  asio::awaitable<void> handleConn(StreamSocket conn,
                                   descriptors::Budget::Place place);
  asio::awaitable<base::Result<StreamSocket>> dial(const Target& t,
                                                   const std::string& text);

  // A place for one more relayed connection, within the VM's limit and the
  // process's budget; none when refused. A refusal is logged (once per run
  // of them for the VM's limit, as the budget allows for its own).
  descriptors::Budget::Place admit();

  VMHostRelay& relay;
  std::shared_ptr<descriptors::Budget> budget;
  int max_conns = kDefaultMaxConnections;
  int open_conns = 0;
  bool limit_told = false;  // one log line per run of refusals
  localRoutes routes;
  base::Context dial_ctx;
  base::CancelFunc end_dials;
  std::unique_ptr<base::net::WorkerPool> dial_pool;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      io.get_executor()};
  std::jthread thread;
};

asio::awaitable<void> VMHostRelay::Loop::acceptLoop(
    std::unique_ptr<Acceptor> acceptor) {
  // Out of descriptors or memory the loop waits and accepts again: a guest
  // that used them up through another service must not end the relay.
  base::net::AcceptShortage shortage([](std::string_view err) {
    log().Error(
        "VMHostRelay accept error: {}; accepting again once resources are "
        "released",
        err);
  });
  while (true) {
    StreamSocket conn(io);
    boost::system::error_code ec =
        co_await base::net::AcceptOwned(*acceptor, conn);
    if (ec && !relay.stop_ctx_.Done() && co_await shortage.PauseAsync(ec))
      continue;
    if (ec) {
      if (!relay.stop_ctx_.Done())
        log().Error("VMHostRelay accept error: {}", ec.message());
      co_return;
    }
    shortage.Accepted();
    auto place = admit();
    if (!place) continue;  // closed as `conn` goes
    ++open_conns;
    asio::co_spawn(io, handleConn(std::move(conn), std::move(place)),
                   asio::detached);
  }
}

descriptors::Budget::Place VMHostRelay::Loop::admit() {
  using descriptors::Budget;
  if (open_conns >= max_conns) {
    if (!limit_told)
      log().Warn("connection limit of {} reached: refusing guest connections",
                 max_conns);
    limit_told = true;
    return {};
  }
  if (auto place = Budget::TakePlace(budget, Budget::kRelayConnections))
    return place;
  if (size_t unlogged = 0;
      budget->LogRefusal(Budget::kRelayConnections, &unlogged)) {
    Budget::Bounds b = budget->bounds();
    const size_t limit = b[Budget::kRelayConnections];
    // Whichever bound the limit comes from.
    std::string from =
        b.relay_memory != 0 &&
                limit == b.relay_memory / Budget::kRelayKernelBytes
            ? fmt::format(
                  "{} KiB of kernel buffers each, from {} MiB: half the "
                  "kernel's TCP memory pressure mark",
                  Budget::kRelayKernelBytes >> 10, b.relay_memory >> 20)
            : fmt::format("{} descriptors each, from RLIMIT_NOFILE {}",
                          Budget::kCost[Budget::kRelayConnections], b.limit);
    log().Warn(
        "connection refused: {} connections relayed by all VMs (limit {}, "
        "{}){}",
        budget->held(Budget::kRelayConnections), limit, from,
        descriptors::UnloggedNote(unlogged));
  }
  return {};
}

asio::awaitable<base::Result<StreamSocket>> VMHostRelay::Loop::dial(
    const Target& t, const std::string& text) {
  if (dialTarget.target<decltype(&dialTcp)>() == nullptr ||
      *dialTarget.target<decltype(&dialTcp)>() != &dialTcp) {
    // A replaced dial blocks: run it off the loop, which waits on `done`.
    base::Result<base::Fd> fd = base::Fail("no dial");
    asio::steady_timer done(io, asio::steady_timer::time_point::max());
    asio::post(dial_pool->executor(), [&, ctx = dial_ctx] {
      fd = dialTarget(ctx, "tcp4", text, kDialTimeout);
      asio::post(io, [&done] { done.cancel(); });
    });
    (void)co_await done.async_wait(kAsTuple);
    if (!fd) co_return std::unexpected(fd.error());
    boundBuffers(fd->get());
    StreamSocket sock(io);
    boost::system::error_code ec;
    sock.assign(StreamSocket::protocol_type(AF_INET, 0), fd->get(), ec);
    if (ec) co_return base::net::SysFail("dial tcp " + text, ec.value());
    fd->Release();
    co_return std::move(sock);
  }
  std::string what = "dial tcp " + text;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return base::Fail(what + ": " + errnoText(errno));
  boundBuffers(fd);  // before the handshake, which offers the window
  StreamSocket sock(io);
  if (auto ec = base::net::AssignOwned(
          sock, StreamSocket::protocol_type(AF_INET, IPPROTO_TCP), fd)) {
    ::close(fd);
    co_return base::net::SysFail(what, ec.value());
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, t.ip, 4);
  sa.sin_port = htons(t.port);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      asio::steady_timer limit(io, kDialTimeout);
      bool expired = false;
      armLimit(limit, sock, expired);
      (void)co_await sock.async_wait(StreamSocket::wait_write, kAsTuple);
      co_await disarmLimit(limit);
      if (expired)
        co_return base::Fail(what + ": i/o timeout", &base::kDeadlineExceeded);
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  if (err != 0) co_return base::Fail(what + ": " + errnoText(err));
  co_return std::move(sock);
}

asio::awaitable<void> VMHostRelay::Loop::handleConn(
    StreamSocket conn, descriptors::Budget::Place place) {
  // The connection's slot is free again however this ends; its place in the
  // budget goes with the coroutine's frame, even one that never ran.
  struct Slot {
    Loop& loop;
    ~Slot() {
      if (--loop.open_conns < loop.max_conns) loop.limit_told = false;
    }
  } slot{*this};
  boundBuffers(conn.native_handle());

  uint8_t prefix[kTargetPrefixSize];
  {
    asio::steady_timer limit(io, relay.header_timeout_.load());
    bool expired = false;
    armLimit(limit, conn, expired);
    auto [ec, n] =
        co_await asio::async_read(conn, asio::buffer(prefix), kAsTuple);
    co_await disarmLimit(limit);
    if (expired || ec) {
      if (size_t unlogged = 0; relay.prefix_failures_.Allow(&unlogged)) {
        log().Error("read target prefix failed: {}{}",
                    expired                  ? "i/o timeout"
                    : ec != asio::error::eof ? ec.message()
                    : n == 0                 ? "EOF"
                                             : "unexpected EOF",
                    base::UnloggedNote(unlogged, "failed"));
      }
      co_return;
    }
  }
  Target t = parseTargetPrefix(prefix);
  if (t.unspecified()) {
    log().Warn(
        "rejected target={}:{} (unspecified address): closing connection",
        t.address, t.port);
    co_return;
  }
  // The host's own addresses lead to its own listeners, as loopback does.
  if (t.loopback() || routes.isLocal(t.ip)) {
    VMPortRange r = relay.AllowedPortRange();
    if (t.port < r.Min || t.port > r.Max) {
      log().Warn(
          "rejected target={}:{} (loopbackAllowedRange=[{},{}]): closing "
          "connection",
          t.address, t.port, r.Min, r.Max);
      co_return;
    }
  }
  std::string text = fmt::format("{}:{}", t.address, t.port);
  auto target = co_await dial(t, text);
  if (!target) {
    if (size_t unlogged = 0; relay.dial_failures_.Allow(&unlogged)) {
      log().Error("connect to {} failed: {}{}", text, target.error().message(),
                  base::UnloggedNote(unlogged, "failed"));
    }
    co_return;
  }
  log().Debug("relaying vsock → {}", text);
  (void)co_await base::net::RelayBothWaysAsync(conn, *target);
}

std::shared_ptr<VMHostRelay> VMHostRelay::New(std::string vm_guid,
                                              VMPortRange range) {
  return std::shared_ptr<VMHostRelay>(
      new VMHostRelay(std::move(vm_guid), range));
}

VMHostRelay::VMHostRelay(std::string vm_guid, VMPortRange range)
    : vmGUID_(std::move(vm_guid)), allowedPortRange_(range) {
  std::tie(stop_ctx_, stop_) =
      base::Context::WithCancel(base::Context::Background());
}

VMHostRelay::~VMHostRelay() {
  Stop();
  loop_.reset();
}

base::Status VMHostRelay::Start() {
  auto port = parseServiceGUID(kRelayServiceGUID);
  if (!port)
    return std::unexpected(
        base::Wrap(port.error(), "parse relay service GUID"));
  // Hyper-V binds the listener to the VM's runtime id; on Linux the TCP map
  // serves one VM at a time and real vsock takes the guest of any context.
  auto listener = [&]() -> base::Result<std::unique_ptr<base::net::Listener>> {
    TRY(auto map, base::net::VsockMapFromEnv());
    return base::net::ListenVsockPort(map, VMADDR_CID_ANY, *port);
  }();
  if (!listener)
    return std::unexpected(
        base::Wrap(listener.error(), "ListenHvsock port 1025"));
  // The loop's thread and pool start here, in the caller's network
  // namespace, where the listener is.
  TRY(auto loop, base::net::TryAsio("ListenHvsock port 1025", [this] {
        return std::make_unique<Loop>(*this);
      }));
  if (auto st = loop->routes.Open(); !st)
    return base::Fail(base::Wrap(st.error(), "ListenHvsock port 1025"));
  auto dial_pool = base::net::WorkerPool::Start(2);
  if (!dial_pool) {
    return base::Fail(
        base::Wrap(std::move(dial_pool).error(), "ListenHvsock port 1025"));
  }
  loop->dial_pool = std::move(*dial_pool);
  loop->max_conns = maxConnections();
  loop->budget = budget_ ? budget_ : descriptors::Budget::ForProcess();
  int listen_fd = listener->get()->fd();
  int family = AF_INET;
  socklen_t len = sizeof family;
  ::getsockopt(listen_fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
  TRY(auto acceptor, base::net::TryAsio("ListenHvsock port 1025", [&] {
        return std::make_unique<Acceptor>(loop->io);
      }));
  boost::system::error_code ec;
  if (int dup = ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0); dup < 0) {
    ec.assign(errno, boost::system::system_category());
  } else if (acceptor->assign(StreamSocket::protocol_type(family, 0), dup, ec);
             ec) {
    ::close(dup);
  }
  if (ec) return base::net::SysFail("ListenHvsock port 1025", ec.value());
  VMPortRange range;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || listener_) return base::Fail("VMHostRelay already used");
    listener_ = std::move(*listener);
    range = allowedPortRange_;
  }
  log().Info(
      "VMHostRelay listening on HvSocket service {} (vsock port 1025), "
      "loopbackAllowedPortRange=[{},{}], nonLoopback=direct",
      kRelayServiceGUID, range.Min, range.Max);
  asio::co_spawn(loop->io, loop->acceptLoop(std::move(acceptor)),
                 asio::detached);
  auto thread = base::StartThread([io = &loop->io] { io->run(); });
  if (!thread) {
    Stop();
    return base::Fail(
        base::Wrap(std::move(thread).error(), "ListenHvsock port 1025"));
  }
  loop->thread = std::move(*thread);
  loop_ = std::move(loop);
  return {};
}

void VMHostRelay::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_();
  // The listener object stays until the relay goes, so the accept loop
  // never sees it freed.
  if (listener_) listener_->Close();
}

void VMHostRelay::UpdateAllowedPortRange(uint16_t min, uint16_t max) {
  {
    std::lock_guard lock(mu_);
    allowedPortRange_ = VMPortRange{min, max};
  }
  log().Info(
      "VMHostRelay loopbackAllowedPortRange updated to [{},{}], "
      "nonLoopback=direct",
      min, max);
}

VMPortRange VMHostRelay::AllowedPortRange() {
  std::lock_guard lock(mu_);
  return allowedPortRange_;
}

}  // namespace corbith::internal::hostrelay
