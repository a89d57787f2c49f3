#include "base/net/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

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

uint64_t copyStream(int from, int to) {
  StreamMover m(from, to, /*nonblocking=*/false);
  while (true) {
    switch (m.Next()) {
      case StreamMover::Step::kMoved:
        break;
      case StreamMover::Step::kWantRead:
        waitReady(from, POLLIN);
        break;
      case StreamMover::Step::kWantWrite:
        waitReady(to, POLLOUT);
        break;
      case StreamMover::Step::kEnd:
        return m.total();
    }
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
        if (p == MAP_FAILED) return Step::kEnd;  // no memory: the relay ends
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
    return Step::kEnd;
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
    return Step::kEnd;
  }
}

void CloseWrite(int fd) { ::shutdown(fd, SHUT_WR); }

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
  std::jthread copier;
  try {
    copier = std::jthread([&] {
      counts.a_to_b = copyStream(fa, fb);
      CloseWrite(fb);
    });
  } catch (const std::system_error&) {
    return counts;  // no thread to spare: both sockets close unused
  }
  counts.b_to_a = copyStream(fb, fa);
  CloseWrite(fa);
  copier.join();
  return counts;
}

namespace {

// A busy direction lets the loop's other connections run after this many
// steps (a few MiB).
constexpr int kStepsPerTurn = 64;

asio::awaitable<uint64_t> pump(StreamSocket& from, StreamSocket& to) {
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  StreamMover m(from.native_handle(), to.native_handle(), true);
  int steps = 0;
  bool done = false;
  while (!done) {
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
    }
  }
  CloseWrite(to.native_handle());
  co_return m.total();
}

asio::awaitable<void> pumpBeside(StreamSocket& from, StreamSocket& to,
                                 uint64_t& total, bool& done,
                                 asio::steady_timer& joined) {
  total = co_await pump(from, to);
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
  bool a_done = false;
  asio::steady_timer joined(exec, asio::steady_timer::time_point::max());
  asio::co_spawn(exec, pumpBeside(a, b, counts.a_to_b, a_done, joined),
                 asio::detached);
  counts.b_to_a = co_await pump(b, a);
  if (!a_done)
    (void)co_await joined.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return counts;
}

}  // namespace base::net
