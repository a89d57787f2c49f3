/*
 * Opens, accepts and connects stream sockets over TCP, vsock and Unix paths, and moves whole
 * buffers through them under a context and a deadline. Connecting, reading and writing all block
 * in WaitFd, which polls the socket beside a per-thread eventfd that the context's callback
 * writes. A listener has an eventfd of its own: Close sets the closed flag, then writes it, so a
 * blocked Accept wakes and returns. A Unix listener also holds a lock file, taken before its
 * socket file is touched. The vsock port functions near the end turn to loopback TCP when a
 * VsockMap says so.
 */
#include "base/net/socket.h"

#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/net/accept_shortage.h"
#include "base/strings.h"

namespace base::net {

// The first matching kind wins: a shortage as AcceptShortage judges it, then a refused connection,
// then plain I/O. Callers branch on the kind; the text is for people.
std::unexpected<Error> SysFail(std::string_view what, int err) {
  return Fail(fmt::format("{}: {}", what, std::strerror(err)),
              AcceptShortage::Is(err) ? &kResourceShortage
              : err == ECONNREFUSED   ? &kConnectionRefused
                                      : &kIo);
}

namespace {

namespace ip = boost::asio::ip;

// Does no name lookup: only literal addresses and the exact name "localhost", taken as IPv4
// loopback, are accepted.
Result<ip::tcp::endpoint> TcpEndpoint(std::string_view host, uint16_t port) {
  boost::system::error_code ec;
  std::string h(host == "localhost" ? "127.0.0.1" : host);
  // Turns "[::1]" into "::1", as make_address takes no brackets. A bare "[]" stays as it is and is
  // rejected there.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  auto addr = ip::make_address(h, ec);
  if (ec) return Fail(fmt::format("invalid address {:?}", std::string(host)));
  return ip::tcp::endpoint(addr, port);
}

std::string TcpAddress(const ip::tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Vsock ports and context ids are in host byte order, so nothing is swapped here, unlike the
// sockaddr_in in VsockPortAddress.
sockaddr_vm VsockAddr(uint32_t cid, uint32_t port) {
  sockaddr_vm sa{};
  sa.svm_family = AF_VSOCK;
  sa.svm_cid = cid;
  sa.svm_port = port;
  return sa;
}

Result<Fd> ListenOn(int family, const sockaddr* sa, socklen_t len,
                    const std::string& what) {
  // Non-blocking, because a connection that poll reported may be gone by the time Accept asks for
  // it. A blocking accept would then hang where Close's eventfd cannot wake it.
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SysFail(what, errno);
  // Lets a restarted TCP listener bind its port while connections of the previous one linger in
  // TIME_WAIT.
  if (family != AF_VSOCK) {
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd.get(), sa, len) != 0) return SysFail(what, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return SysFail(what, errno);
  return fd;
}

}  // namespace

namespace {

// How often a wait without a wake descriptor looks at its context.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

// The descriptor that wakes this thread's waits when their context ends:
// one eventfd per thread, made at its first wait and closed as it ends, so a
// wait takes no descriptor of its own and a shortage cannot end it. -1 when
// none could be made yet.
int ThreadWakeFd() {
  // A failed eventfd leaves `wake` invalid, so the thread's next wait tries again.
  thread_local Fd wake;
  if (!wake.valid()) wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wake.get();
}

}  // namespace

// Returns what poll reported, which can be POLLERR or POLLHUP without being asked for; the
// caller's next socket call brings out the error. The context and the deadline are looked at
// before each poll, so a deadline already past fails even if `fd` is ready.
Result<short> WaitFd(const Context& ctx, int fd, short events,
                     Clock::time_point deadline) {
  const int wake_fd = ThreadWakeFd();
  // Dropping the handle waits for a callback that is writing: none writes
  // after this returns.
  CallbackHandle handle;
  if (wake_fd >= 0) {
    // Registered before the loop first reads ctx.Err(): a context that ends between that look and
    // the poll leaves the eventfd readable, and the poll returns at once.
    handle = ctx.OnDone([wake_fd] {
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    });
  }
  while (true) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // The cast drops fractions, so less than a whole millisecond left counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return Fail("i/o timeout", &kDeadlineExceeded);
    // Without a wake descriptor the context is looked at now and then.
    if (wake_fd < 0)
      left = std::min<std::chrono::milliseconds>(left, kCancelCheck);
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // The added millisecond makes up for the dropped fraction: with 2.7 ms left, `left` is 2 and
    // poll waits up to 3, instead of waking early to go round again. The cap keeps a distant
    // deadline within an int; the loop then works out the rest anew.
    int n =
        ::poll(fds, wake_fd >= 0 ? 2 : 1,
               static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    // After EINTR both tests below are false, and the loop checks context and deadline again.
    if (n < 0 && errno != EINTR) return SysFail("poll", errno);
    // Without a wake descriptor poll is not given this entry, and its revents stays 0. The read
    // sets the eventfd's count back to zero; a count left in it would make each later poll return
    // at once and the loop spin.
    if (n > 0 && fds[1].revents != 0) {
      // A wake of this context, or one left by an earlier wait's that ended
      // as its descriptor became ready: the context says which.
      uint64_t count;
      (void)!::read(wake_fd, &count, sizeof count);
    }
    if (n > 0 && fds[0].revents != 0) return fds[0].revents;
  }
}

// Tries the socket first and waits only when it is empty, so bytes already there are read even
// after the deadline. MSG_DONTWAIT makes this hold for blocking descriptors too, such as those
// DialOn returns. An empty span succeeds without touching the socket.
Status ReadFull(const Context& ctx, const Fd& fd, std::span<uint8_t> out,
                Clock::time_point deadline) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n =
        ::recv(fd.get(), out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // Both cases carry kEof and differ in text: of 8 bytes wanted, an end after 0 is "EOF", an end
    // after 3 "unexpected EOF".
    if (n == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF", &kEof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysFail("read", errno);
    TRY_STATUS(WaitFd(ctx, fd.get(), POLLIN, deadline));
  }
  return Ok();
}

// On an error part of the data may already be sent, and how much is not reported, so the caller
// cannot resume the stream. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error
// instead of a SIGPIPE.
Status WriteAll(const Context& ctx, const Fd& fd, std::span<const uint8_t> data,
                Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd.get(), data.data() + sent, data.size() - sent,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysFail("write", errno);
    TRY_STATUS(WaitFd(ctx, fd.get(), POLLOUT, deadline));
  }
  return Ok();
}

bool IsTimeout(const Error& err) { return err.Is(kDeadlineExceeded); }

namespace {

// Connects without blocking so that the context and `timeout` can end the attempt. Each early
// return closes the socket through `fd`.
Result<Fd> DialOn(const Context& ctx, int family, const sockaddr* sa,
                  socklen_t len, const std::string& what,
                  Clock::duration timeout) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SysFail(what, errno);
  if (::connect(fd.get(), sa, len) != 0) {
    if (errno != EINPROGRESS) return SysFail(what, errno);
    auto waited = WaitFd(ctx, fd.get(), POLLOUT, Clock::now() + timeout);
    if (!waited) return std::unexpected(Wrap(waited.error(), what));
    // A failed connect makes the socket writable as well; SO_ERROR tells the two apart, with 0 for
    // connected.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return SysFail(what, err);
  }
  // Hands out a blocking descriptor; ReadFull and WriteAll ask for non-blocking behaviour call by
  // call.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Listener::Listener(Fd fd, Fd wake, uint32_t port, std::string address)
    : fd_(std::move(fd)),
      wake_(std::move(wake)),
      shortage_(std::make_unique<AcceptShortage>()),
      port_(port),
      address_(std::move(address)) {}

// Close runs before the members go, so the descriptors it uses and the held lock are still open.
Listener::~Listener() { Close(); }

// Replaces the object Accept works with and takes no lock, so call it before any thread accepts.
void Listener::SetShortageLog(std::function<void(std::string_view err)> log) {
  shortage_ = std::make_unique<AcceptShortage>(std::move(log));
}

Result<std::unique_ptr<Listener>> Listener::Tcp(std::string_view host,
                                                uint16_t port) {
  TRY(auto ep, TcpEndpoint(host, port));
  std::string what = "listen tcp " + TcpAddress(ep);
  TRY(Fd fd, ListenOn(ep.protocol().family(), ep.data(),
                      static_cast<socklen_t>(ep.size()), what));
  // With port 0 the kernel picks the port, so the port and address kept come from the bound
  // socket, not from the request.
  ip::tcp::endpoint bound;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(fd.get(), bound.data(), &len) != 0)
    return SysFail(what, errno);
  bound.resize(len);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return SysFail("eventfd", errno);
  return std::unique_ptr<Listener>(new Listener(
      std::move(fd), std::move(wake), bound.port(), TcpAddress(bound)));
}

// Keeps the port and address as asked for; unlike Tcp, it reads nothing back from the socket.
Result<std::unique_ptr<Listener>> Listener::Vsock(uint32_t cid, uint32_t port) {
  sockaddr_vm sa = VsockAddr(cid, port);
  std::string address = fmt::format("vsock:{}:{}", cid, port);
  TRY(Fd fd, ListenOn(AF_VSOCK, reinterpret_cast<const sockaddr*>(&sa),
                      sizeof sa, "listen " + address));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return SysFail("eventfd", errno);
  return std::unique_ptr<Listener>(
      new Listener(std::move(fd), std::move(wake), port, std::move(address)));
}

namespace {

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must be shorter than sun_path: the copy below adds no terminator and relies on a zero
  // byte left from `sa{}`.
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return Fail(fmt::format("unix socket path {} is empty or too long",
                            QuoteText(path)),
                &kInvalidArgument);
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// True when something accepts connections at `sa`.
bool UnixLive(const sockaddr_un& sa) {
  // The probe is closed on return, so a live listener sees a connection that ends at once.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.valid() &&
         ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa),
                   sizeof sa) == 0;
}

}  // namespace

// The order matters: lock, bind (clearing a stale socket file if need be), set the mode, note the
// file's identity, then listen.
Result<std::unique_ptr<Listener>> Listener::Unix(const std::string& path) {
  TRY(sockaddr_un sa, UnixAddr(path));
  std::string what = "listen unix " + path;
  auto in_use = [&] {
    return Fail(fmt::format("{}: in use by another listener", what),
                &kAddressInUse);
  };
  // Whoever holds the lock decides whether a socket file there is stale.
  // The holder removes the lock file as it closes, so a lock taken on a file
  // that is no longer (or no longer this file) at the path is taken again.
  std::string lock_path = path + ".lock";
  Fd lock;
  struct stat lock_st {};
  for (int attempt = 0;; ++attempt) {
    // Reset closes the descriptor of the previous attempt and so drops its lock. O_NOFOLLOW
    // refuses a symbolic link at the lock path.
    lock.Reset(::open(lock_path.c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return SysFail("open " + lock_path, errno);
    // flock belongs to the open file, not the process, so a second listener on this path in the
    // same process is turned away too.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return in_use();
      return SysFail("lock " + lock_path, errno);
    }
    // Say B opens the file, then A unlinks it and exits: B now locks a file without a name, while
    // C can create and lock a new one. Comparing device and inode shows B that its lock guards
    // nothing.
    struct stat at_path {};
    if (::fstat(lock.get(), &lock_st) == 0 &&
        ::lstat(lock_path.c_str(), &at_path) == 0 &&
        lock_st.st_dev == at_path.st_dev && lock_st.st_ino == at_path.st_ino)
      break;
    if (attempt == 8) return in_use();  // it keeps changing hands
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SysFail(what, errno);
  auto bind = [&] {
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa),
                  sizeof sa) == 0;
  };
  if (!bind()) {
    if (errno != EADDRINUSE) return SysFail(what, errno);
    // Only a socket is ever replaced; a regular file or a link at the path is left alone and
    // reported.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return Fail(fmt::format("{}: the path exists and is not a socket", what));
    // Holding the lock does not prove the socket stale: a program that knows nothing of the lock
    // file may be listening on it.
    if (UnixLive(sa)) return in_use();
    ::unlink(path.c_str());
    if (!bind()) return SysFail(what, errno);
  }
  // No one can connect before listen(), so the mode is in place in time.
  if (::chmod(path.c_str(), 0600) != 0) return SysFail(what, errno);
  // Close compares this device and inode with what is at the path before it removes anything.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysFail(what, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return SysFail(what, errno);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return SysFail("eventfd", errno);
  std::unique_ptr<Listener> l(
      new Listener(std::move(fd), std::move(wake), 0, "unix:" + path));
  // Left unset by Tcp and Vsock: the empty path and invalid lock make Close skip both removals for
  // them.
  l->unix_path_ = path;
  l->unix_dev_ = st.st_dev;
  l->unix_ino_ = st.st_ino;
  l->unix_lock_ = std::move(lock);
  l->unix_lock_dev_ = lock_st.st_dev;
  l->unix_lock_ino_ = lock_st.st_ino;
  return l;
}

// For a Unix socket the kernel reports the peer as it was when the connection was made, not as it
// is now.
Result<PeerCredentials> PeerCredentialsOf(const Fd& fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return SysFail("read peer credentials", errno);
  return PeerCredentials{.uid = cred.uid, .gid = cred.gid, .pid = cred.pid};
}

// Several threads may wait here at once; those that lose the race for a connection go back to
// poll.
Result<Fd> Listener::Accept() {
  while (true) {
    if (closed_) return Fail("use of closed listener", &kClosed);
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysFail("accept " + address_, errno);
    }
    // Closing wins over a connection that is already queued.
    if (closed_ || fds[1].revents != 0)
      return Fail("use of closed listener", &kClosed);
    // The accepted socket does not inherit the listener's non-blocking mode, so the caller gets a
    // blocking one.
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      shortage_->Accepted();
      return Fd(c);
    }
    // Another waiter took it, or the peer gave up before we got to it.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
        errno == ECONNABORTED)
      continue;
    // A shortage does not end the caller's accept loop: it pauses and tries again, and a Close
    // during the pause is seen at the top of the loop.
    if (shortage_->Failed(errno)) {
      // The connection still waits, so only Close may cut the pause short.
      pollfd wake = {wake_.get(), POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(AcceptShortage::kPause.count()));
      continue;
    }
    return SysFail("accept " + address_, errno);
  }
}

void Listener::Close() {
  // Only the first call does the work. The descriptors stay open until the listener is destroyed,
  // so a thread still in Accept cannot poll a reused number.
  if (closed_.exchange(true)) return;
  // Accept never reads this eventfd, so it stays readable and wakes every waiter, also one that
  // reaches its poll later.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Stops the socket listening, so that later connections are refused
  // rather than queued for an accept that never comes.
  ::shutdown(fd_.get(), SHUT_RDWR);
  // Remove the socket file only while it is still the one we made: a later
  // listener may have replaced it.
  struct stat st {};
  if (!unix_path_.empty() && ::lstat(unix_path_.c_str(), &st) == 0 &&
      static_cast<uint64_t>(st.st_dev) == unix_dev_ &&
      static_cast<uint64_t>(st.st_ino) == unix_ino_)
    ::unlink(unix_path_.c_str());
  // Then the lock file, still held: a process that opened it meanwhile finds
  // it gone once it has the lock, and takes a new one.
  std::string lock_path = unix_path_ + ".lock";
  // Last, because with the lock file gone a new listener could lock a fresh one and replace the
  // socket file between the check and the unlink above. The lock itself is held until unix_lock_
  // is destroyed.
  if (unix_lock_.valid() && ::lstat(lock_path.c_str(), &st) == 0 &&
      static_cast<uint64_t>(st.st_dev) == unix_lock_dev_ &&
      static_cast<uint64_t>(st.st_ino) == unix_lock_ino_)
    ::unlink(lock_path.c_str());
}

Result<Fd> DialTcp(const Context& ctx, std::string_view host, uint16_t port,
                   Clock::duration timeout) {
  TRY(auto ep, TcpEndpoint(host, port));
  return DialOn(ctx, ep.protocol().family(), ep.data(),
                static_cast<socklen_t>(ep.size()), "dial tcp " + TcpAddress(ep),
                timeout);
}

Result<Fd> DialVsock(const Context& ctx, uint32_t cid, uint32_t port,
                     Clock::duration timeout) {
  sockaddr_vm sa = VsockAddr(cid, port);
  return DialOn(ctx, AF_VSOCK, reinterpret_cast<const sockaddr*>(&sa),
                sizeof sa, fmt::format("dial vsock:{}:{}", cid, port), timeout);
}

Result<VsockMap> VsockMapFromEnv() {
  const char* v = std::getenv("KESTOV_VSOCK_TCP_BASE");
  // Unset or empty gives the default map, but a value of spaces alone is an error: it trims to
  // nothing and fails the check below.
  if (v == nullptr || *v == '\0') return VsockMap{};
  std::string_view text = TrimSpace(v);
  uint32_t base = 0;
  // Five digits reach at most 99999, which fits `base`; 65536 and up fail the range check. Longer
  // or non-digit text may wrap `base`, but `ok` is already false then.
  bool ok = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') ok = false;
    base = base * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || base > 65535)
    return Fail(fmt::format("KESTOV_VSOCK_TCP_BASE {} is not a port number",
                            QuoteText(v)),
                &kInvalidArgument);
  return VsockMap{.tcp = true, .tcp_base = base};
}

namespace {
Result<uint16_t> MappedPort(const VsockMap& map, uint32_t port) {
  // Added in 64 bits, so a large port cannot wrap into range: with base 20000, port 4294967295
  // would come out as 19999 in 32 bits. Port 1024 maps to 21024.
  if (map.tcp_base + static_cast<uint64_t>(port) > 65535)
    return Fail(fmt::format("vsock port {} maps past TCP port 65535 (base {})",
                            port, map.tcp_base),
                &kInvalidArgument);
  return static_cast<uint16_t>(map.tcp_base + port);
}
}  // namespace

Result<std::unique_ptr<Listener>> ListenVsockPort(const VsockMap& map,
                                                  uint32_t cid, uint32_t port) {
  // A mapped port ignores `cid` and listens on loopback only, so equal ports of different context
  // ids fall on the same TCP port.
  if (!map.tcp) return Listener::Vsock(cid, port);
  TRY(uint16_t tcp_port, MappedPort(map, port));
  return Listener::Tcp("127.0.0.1", tcp_port);
}

// Maps as ListenVsockPort does, so both sides meet only if they use the same base.
Result<Fd> DialVsockPort(const Context& ctx, const VsockMap& map, uint32_t cid,
                         uint32_t port, Clock::duration timeout) {
  if (!map.tcp) return DialVsock(ctx, cid, port, timeout);
  TRY(uint16_t tcp_port, MappedPort(map, port));
  return DialTcp(ctx, "127.0.0.1", tcp_port, timeout);
}

// Gives the address DialVsockPort would connect to, for callers that make the connection
// themselves; the two must keep the same mapping.
Result<SocketAddress> VsockPortAddress(const VsockMap& map, uint32_t cid,
                                       uint32_t port) {
  SocketAddress out;
  if (!map.tcp) {
    sockaddr_vm sa = VsockAddr(cid, port);
    std::memcpy(&out.addr, &sa, sizeof sa);
    out.len = sizeof sa;
    return out;
  }
  TRY(uint16_t tcp_port, MappedPort(map, port));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Internet addresses take port and host in network byte order.
  sa.sin_port = htons(tcp_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&out.addr, &sa, sizeof sa);
  out.len = sizeof sa;
  return out;
}

// Fails where the system has no /dev/vsock device; the descriptor is needed only for this one
// query.
Result<uint32_t> LocalVsockCid() {
  Fd fd(::open("/dev/vsock", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysFail("open /dev/vsock", errno);
  uint32_t cid = 0;
  if (::ioctl(fd.get(), IOCTL_VM_SOCKETS_GET_LOCAL_CID, &cid) != 0)
    return SysFail("read local vsock context id", errno);
  return cid;
}

}  // namespace base::net
