#include "corbith/internal/hostrelay/host_relay.h"

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/net/relay.h"
#include "corbith/internal/logger/logger.h"

namespace corbith::internal::hostrelay {
namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::New("VMHostRelay");
  return l;
}

constexpr auto kDialTimeout = std::chrono::seconds(10);

base::Error sysError(int err) {
  return base::Error(std::strerror(err), &base::kIo);
}

base::Status setReadTimeout(int fd, base::Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{.tv_sec = us / 1000000, .tv_usec = us % 1000000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(sysError(errno));
  return {};
}

// Reads exactly `out.size()` bytes, as a blocking read with the socket's
// receive time limit.
base::Status readFull(int fd, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return base::Fail("i/o timeout", &base::kDeadlineExceeded);
    if (n < 0) return std::unexpected(sysError(errno));
    if (n == 0) return base::Fail(got == 0 ? "EOF" : "unexpected EOF");
    got += size_t(n);
  }
  return {};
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
  tasks_.Stop();
  tasks_.Wait();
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
  base::net::Listener* l = listener->get();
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
  if (!tasks_.Go([this, l](const base::Context& ctx) { acceptLoop(ctx, l); })) {
    Stop();
    return base::Fail("ListenHvsock port 1025: no thread for the accept loop");
  }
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

void VMHostRelay::acceptLoop(const base::Context& ctx,
                             base::net::Listener* listener) {
  while (true) {
    auto conn = listener->Accept();
    if (!conn) {
      if (!stop_ctx_.Done() && !ctx.Done())
        log().Error("VMHostRelay accept error: {}", conn.error().message());
      return;
    }
    // A guest that opens more connections than the host has threads for
    // loses the extra ones, never the relay.
    auto fd = std::make_shared<base::Fd>(std::move(*conn));
    if (!tasks_.Go([this, fd](const base::Context& c) {
          handleConn(c, std::move(*fd));
        }))
      log().Error("VMHostRelay connection dropped: no thread to handle it");
  }
}

void VMHostRelay::handleConn(const base::Context& ctx, base::Fd conn) {
  int fd = conn.get();
  // The relay going away ends a guest that is slow with its header.
  auto hook = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });

  if (auto s = setReadTimeout(fd, header_timeout_); !s) {
    log().Error("SetReadDeadline failed: {}", s.error().message());
    return;
  }
  uint8_t prefix[kTargetPrefixSize];
  if (auto s = readFull(fd, prefix); !s) {
    log().Error("read target prefix failed: {}", s.error().message());
    return;
  }
  if (auto s = setReadTimeout(fd, base::Clock::duration::zero()); !s) {
    log().Error("clear ReadDeadline failed: {}", s.error().message());
    return;
  }
  Target t = parseTargetPrefix(prefix);
  // From here the relay's own hook takes over; this one must not outlive
  // the descriptor it names.
  hook.Reset();
  if (t.unspecified()) {
    log().Warn(
        "rejected target={}:{} (unspecified address): closing connection",
        t.address, t.port);
    return;
  }
  if (t.loopback()) {
    VMPortRange r = AllowedPortRange();
    if (t.port < r.Min || t.port > r.Max) {
      log().Warn(
          "rejected target={}:{} (loopbackAllowedRange=[{},{}]): closing "
          "connection",
          t.address, t.port, r.Min, r.Max);
      return;
    }
  }
  std::string target = fmt::format("{}:{}", t.address, t.port);
  auto dialed = dialTarget(ctx, "tcp4", target, kDialTimeout);
  if (!dialed) {
    log().Error("connect to {} failed: {}", target, dialed.error().message());
    return;
  }
  log().Debug("relaying vsock → {}", target);
  (void)base::net::RelayBothWays(ctx, std::move(conn), std::move(*dialed));
}

}  // namespace corbith::internal::hostrelay
