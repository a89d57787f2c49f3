#include "base/net/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "base/net/relay_async.h"

namespace base::net {
namespace {

namespace asio = boost::asio;

// What one step moves at most: a pipe's default capacity.
constexpr size_t kChunk = 64 * 1024;

// Waits until `fd` is ready for `events` (blocking relays whose sockets
// were left non-blocking by their owner).
void waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Copies until `from` ends or the connection fails; whether it failed.
bool copyStream(int from, int to, uint64_t& total) {
  StreamMover m(from, to, /*nonblocking=*/false);
  while (true) {
    StreamMover::Step step = m.Next();
    switch (step) {
      case StreamMover::Step::kMoved:
        break;
      case StreamMover::Step::kWantRead:
        waitReady(from, POLLIN);
        break;
      case StreamMover::Step::kWantWrite:
        waitReady(to, POLLOUT);
        break;
      case StreamMover::Step::kEnd:
      case StreamMover::Step::kFailed:
        total = m.total();
        return step == StreamMover::Step::kFailed;
    }
  }
}

// Resets both connections of a failed relay at once, waking a thread of it
// that waits on either: a TCP socket is disconnected (with a reset) as
// connect(AF_UNSPEC) does; another kind, shut down.
void resetBoth(int a, int b) {
  for (int fd : {a, b}) {
    ResetOnClose(fd);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    if (::connect(fd, &unspec, sizeof unspec) != 0) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

void StreamMover::Unmap::operator()(char* p) const { ::munmap(p, kChunk); }

StreamMover::StreamMover(int from, int to, bool nonblocking)
    : from_(from), to_(to), nonblocking_(nonblocking) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) == 0) {
    pipe_r_ = Fd(p[0]);
    pipe_w_ = Fd(p[1]);
  } else {
    splice_ = false;  // out of descriptors: the buffer still works
  }
}

StreamMover::Step StreamMover::Next() {
  return pending_ > 0 ? writeSome() : readSome();
}

StreamMover::Step StreamMover::readSome() {
  const unsigned flags = SPLICE_F_MOVE | (nonblocking_ ? SPLICE_F_NONBLOCK : 0);
  while (true) {
    ssize_t n;
    if (splice_) {
      n = ::splice(from_, nullptr, pipe_w_.get(), nullptr, kChunk, flags);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && total_ == 0) {
        // A socket family without splice support: copy instead.
        splice_ = false;
        pipe_r_.Reset();
        pipe_w_.Reset();
        continue;
      }
    } else {
      if (!buf_) {
        void* p = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return Step::kFailed;  // no memory: the relay ends
        buf_.reset(static_cast<char*>(p));
      }
      n = ::recv(from_, buf_.get(), kChunk, nonblocking_ ? MSG_DONTWAIT : 0);
      off_ = 0;
    }
    if (n > 0) {
      pending_ = size_t(n);
      return Step::kMoved;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Step::kWantRead;
    return n == 0 ? Step::kEnd : Step::kFailed;
  }
}

StreamMover::Step StreamMover::writeSome() {
  const unsigned flags = SPLICE_F_MOVE | (nonblocking_ ? SPLICE_F_NONBLOCK : 0);
  while (true) {
    ssize_t n =
        splice_
            ? ::splice(pipe_r_.get(), nullptr, to_, nullptr, pending_, flags)
            : ::send(to_, buf_.get() + off_, pending_,
                     MSG_NOSIGNAL | (nonblocking_ ? MSG_DONTWAIT : 0));
    if (n > 0) {
      pending_ -= size_t(n);
      off_ += size_t(n);
      total_ += uint64_t(n);
      return Step::kMoved;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Step::kWantWrite;
    return Step::kFailed;
  }
}

void CloseWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void ResetOnClose(int fd) {
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

RelayCounts RelayBothWays(const Context& ctx, Fd a, Fd b) {
  RelayCounts counts;
  int fa = a.get();
  int fb = b.get();
  // Both descriptors stay open until this returns, so the hook never shuts
  // down a number that has been reused.
  auto hook = ctx.OnDone([fa, fb] {
    ::shutdown(fa, SHUT_RDWR);
    ::shutdown(fb, SHUT_RDWR);
  });
  std::atomic<bool> failed = false;
  auto copy = [&](int from, int to, uint64_t& total) {
    if (copyStream(from, to, total)) {
      if (!failed.exchange(true)) resetBoth(fa, fb);
    } else if (!failed) {
      CloseWrite(to);
    }
  };
  std::jthread copier;
  try {
    copier = std::jthread([&] { copy(fa, fb, counts.a_to_b); });
  } catch (const std::system_error&) {
    return counts;  // no thread to spare: both sockets close unused
  }
  copy(fb, fa, counts.b_to_a);
  copier.join();
  return counts;
}

namespace {

// A busy direction lets the loop's other connections run after this many
// steps (a few MiB).
constexpr int kStepsPerTurn = 64;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The two directions of one relayed connection.
struct Relay {
  StreamSocket& a;
  StreamSocket& b;
  int running = 2;
  bool failed = false;

  // Ends both directions at once; the sockets reset their connections as
  // their owner closes them.
  void Fail() {
    if (std::exchange(failed, true)) return;
    for (StreamSocket* s : {&a, &b}) ResetOnClose(s->native_handle());
    Cancel();
  }
  // Ends what either direction waits for.
  void Cancel() {
    boost::system::error_code ec;
    a.cancel(ec);
    b.cancel(ec);
  }
};

// Whether a socket has failed (a reset, say) since its error was last
// taken. A reset behind an end of stream reads as the end: only this tells.
bool failedSocket(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}

asio::awaitable<uint64_t> pump(Relay& r, StreamSocket& from, StreamSocket& to) {
  StreamMover m(from.native_handle(), to.native_handle(), true);
  int steps = 0;
  bool done = false;
  while (!done && !r.failed) {
    switch (m.Next()) {
      case StreamMover::Step::kMoved:
        if (++steps == kStepsPerTurn) {
          steps = 0;
          auto exec = co_await asio::this_coro::executor;
          co_await asio::post(exec, asio::use_awaitable);
        }
        break;
      case StreamMover::Step::kWantRead: {
        auto [ec] = co_await from.async_wait(StreamSocket::wait_read, kAsTuple);
        done = bool(ec);
        break;
      }
      case StreamMover::Step::kWantWrite: {
        auto [ec] = co_await to.async_wait(StreamSocket::wait_write, kAsTuple);
        done = bool(ec);
        break;
      }
      case StreamMover::Step::kEnd:
        done = true;
        break;
      case StreamMover::Step::kFailed:
        r.Fail();
        break;
    }
  }
  --r.running;
  if (r.failed) co_return m.total();
  CloseWrite(to.native_handle());
  if (r.running == 0) {
    r.Cancel();  // the other direction's watch below
    co_return m.total();
  }
  // `from` has ended its stream and is read no more. While the other
  // direction still moves (perhaps waiting on a peer that stays silent), a
  // reset of `from` is seen here: one already there, else when it comes.
  while (!r.failed && r.running > 0) {
    if (failedSocket(from.native_handle())) {
      r.Fail();
      break;
    }
    auto [ec] = co_await from.async_wait(StreamSocket::wait_error, kAsTuple);
    if (ec) break;  // the other direction ended
  }
  co_return m.total();
}

asio::awaitable<void> pumpBeside(Relay& r, StreamSocket& from, StreamSocket& to,
                                 uint64_t& total, bool& done,
                                 asio::steady_timer& joined) {
  total = co_await pump(r, from, to);
  done = true;
  joined.cancel();
}

}  // namespace

asio::awaitable<RelayCounts> RelayBothWaysAsync(StreamSocket& a,
                                                StreamSocket& b) {
  boost::system::error_code ec;
  a.native_non_blocking(true, ec);
  b.native_non_blocking(true, ec);
  auto exec = co_await asio::this_coro::executor;
  RelayCounts counts;
  // a to b runs beside this coroutine and wakes it through `joined` when it
  // ends. (Not asio's awaitable operators: g++ 12 miscompiles temporaries
  // inside co_await expressions.)
  Relay r{a, b};
  bool a_done = false;
  asio::steady_timer joined(exec, asio::steady_timer::time_point::max());
  asio::co_spawn(exec, pumpBeside(r, a, b, counts.a_to_b, a_done, joined),
                 asio::detached);
  counts.b_to_a = co_await pump(r, b, a);
  if (!a_done)
    (void)co_await joined.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return counts;
}

}  // namespace base::net
