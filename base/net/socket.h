// Stream sockets for programs that serve one connection per thread: a
// listener (TCP, vsock or Unix-domain) whose blocking Accept can be ended
// from another thread, dialers, and the guest port map shared by the VM
// manager and the programs inside the VM.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace base::net {

class AcceptShortage;

// Another live listener holds the address.
inline constexpr ErrorKind kAddressInUse{"address in use"};
// The process or the system is short of descriptors, socket buffers or
// memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): it passes once others let go.
inline constexpr ErrorKind kResourceShortage{"resource shortage"};
// Nothing listens at the address dialled (ECONNREFUSED).
inline constexpr ErrorKind kConnectionRefused{"connection refused"};

// "<what>: <strerror(err)>", of kind kResourceShortage for a shortage,
// kConnectionRefused for a refused connection, else kIo.
std::unexpected<Error> SysFail(std::string_view what, int err);

class Listener {
 public:
  // Listens on host:port (port 0 picks a free one).
  static Result<std::unique_ptr<Listener>> Tcp(std::string_view host,
                                               uint16_t port);
  // Listens on AF_VSOCK port `port` of context `cid`.
  static Result<std::unique_ptr<Listener>> Vsock(uint32_t cid, uint32_t port);
  // Listens on a Unix-domain socket at `path`, mode 0600. One listener per
  // path: a live one there fails with kAddressInUse, a socket file that no
  // one accepts on is replaced, any other file is kept and the call fails.
  // The lock file `path`.lock, held while listening, settles two processes
  // starting at once. Close removes the socket file and the lock file while
  // they are still ours.
  static Result<std::unique_ptr<Listener>> Unix(const std::string& path);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until a connection arrives. The descriptor is close-on-exec.
  // Fails with kClosed once Close has been called. A shortage of
  // descriptors or memory (AcceptShortage) does not end it: it pauses and
  // tries again, telling the shortage log once per episode.
  Result<Fd> Accept();
  // Where Accept tells of a shortage (with the error's text); set before
  // the first Accept.
  void SetShortageLog(std::function<void(std::string_view err)> log);
  // Ends a pending Accept and every later one, and refuses new connections;
  // safe from any thread, and more than once.
  void Close();

  // The listening socket, for an event loop that accepts on a duplicate of
  // it; Close still ends it.
  int fd() const { return fd_.get(); }
  // The local port (TCP or vsock; 0 for a Unix socket).
  uint32_t port() const { return port_; }
  // "127.0.0.1:4000", "vsock:3:1024" or "unix:/run/x.sock", for log lines.
  const std::string& address() const { return address_; }

 private:
  Listener(Fd fd, Fd wake, uint32_t port, std::string address);

  Fd fd_;
  Fd wake_;  // an eventfd that Close signals
  std::unique_ptr<AcceptShortage> shortage_;
  std::atomic<bool> closed_{false};
  uint32_t port_ = 0;
  std::string address_;
  // A Unix socket: its file (removed on Close while its identity still
  // matches) and the lock held while listening.
  std::string unix_path_;
  uint64_t unix_dev_ = 0;
  uint64_t unix_ino_ = 0;
  Fd unix_lock_;
  uint64_t unix_lock_dev_ = 0;
  uint64_t unix_lock_ino_ = 0;
};

// The peer of a connected Unix-domain socket.
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};
Result<PeerCredentials> PeerCredentialsOf(const Fd& fd);

// Connects to host:port, giving up after `timeout` or when `ctx` ends.
Result<Fd> DialTcp(const Context& ctx, std::string_view host, uint16_t port,
                   Clock::duration timeout);
Result<Fd> DialVsock(const Context& ctx, uint32_t cid, uint32_t port,
                     Clock::duration timeout);

// The guest's vsock ports. With KESTOV_VSOCK_TCP_BASE=B in the environment
// port P of the VM is TCP 127.0.0.1:(B+P) on both sides and the context id
// is ignored; without it these are real AF_VSOCK sockets.
struct VsockMap {
  bool tcp = false;
  uint32_t tcp_base = 0;
};
// Reads KESTOV_VSOCK_TCP_BASE; a value that is not a port number fails.
Result<VsockMap> VsockMapFromEnv();
Result<std::unique_ptr<Listener>> ListenVsockPort(const VsockMap& map,
                                                  uint32_t cid, uint32_t port);
Result<Fd> DialVsockPort(const Context& ctx, const VsockMap& map, uint32_t cid,
                         uint32_t port, Clock::duration timeout);
// The socket address DialVsockPort connects to, for dialers that connect on
// their own (an event loop's).
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
Result<SocketAddress> VsockPortAddress(const VsockMap& map, uint32_t cid,
                                       uint32_t port);

// Blocking I/O on a connected socket that gives up at `deadline` (an error
// of kind kDeadlineExceeded, "i/o timeout") or when `ctx` ends. A wait makes
// no descriptor: a shortage of them does not end it.
// Waits for `events` on `fd`; returns the poll result of `fd`.
Result<short> WaitFd(const Context& ctx, int fd, short events,
                     Clock::time_point deadline);
// Reads exactly `out.size()` bytes; an end of stream before the first byte
// is kEof, later it is "unexpected EOF" (kEof too).
Status ReadFull(const Context& ctx, const Fd& fd, std::span<uint8_t> out,
                Clock::time_point deadline);
Status WriteAll(const Context& ctx, const Fd& fd, std::span<const uint8_t> data,
                Clock::time_point deadline);
// True when `err`, or an error it wraps, is a deadline passing.
bool IsTimeout(const Error& err);

// The local context id that the vsock device reports.
Result<uint32_t> LocalVsockCid();

}  // namespace base::net
