#include "corbith/internal/p9server/server.h"

#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "base/net/accept_shortage.h"
#include "base/net/own_socket.h"
#include "base/net/try_asio.h"
#include "base/net/worker_pool.h"
#include "base/thread.h"
#include "corbith/internal/p9server/session.h"
#include "corbith/internal/p9server/wire.h"

namespace corbith::internal::p9server {

namespace asio = boost::asio;
using descriptors::Budget;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A connection's request buffer to begin with: a request other than a large
// Twrite fits, with what the peer sent behind it.
constexpr size_t kInboxStart = 8 << 10;
// Bytes of a frame read at once.
constexpr size_t kReadStep = 64 << 10;
// A connection's buffer larger than this is let go after its frame.
constexpr size_t kKeptBuffer = 256 << 10;

// Asio's own completion conditions hand the socket 64 KiB a call: a reply
// goes to it whole, and only what the socket did not take waits.
size_t writeWhole(const boost::system::error_code& ec, size_t) {
  return ec ? 0 : size_t(1) << 30;
}

// A positive count from the environment variable `name`, else `fallback`.
size_t limitFromEnv(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0) return fallback;
  return size_t(n);
}

// A connection's request bytes as they arrive: one read takes a small
// request whole, with whatever the peer sent behind it, and the buffer grows
// only as the bytes of a large frame arrive, so a peer that announces a large
// frame and sends little costs little.
class Inbox {
 public:
  const char* data() const { return buf_.get() + begin_; }
  size_t size() const { return end_ - begin_; }

  // Reads until `want` bytes are here; false at the end of the stream or on
  // an error.
  template <typename Stream>
  asio::awaitable<bool> Fill(Stream& sock, size_t want) {
    while (size() < want) {
      makeRoom(want);
      // A short read leaves the socket drained: the next read waits for the
      // loop's word instead of trying first, as the peer sends its next
      // request only after this one's answer.
      auto [ec, got] = co_await sock.async_read_some(
          base::net::Draining(sock,
                              asio::buffer(buf_.get() + end_, cap_ - end_)),
          kAwait);
      end_ += got;
      if (ec && size() < want) co_return false;
    }
    co_return true;
  }

  // Drops the first `n` bytes (a frame answered).
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      if (cap_ > kKeptBuffer) {
        buf_.reset();
        cap_ = 0;
      }
    }
  }

 private:
  // Room behind the bytes here for the next read towards `want` bytes.
  void makeRoom(size_t want) {
    size_t have = size();
    size_t need = std::max(kInboxStart, std::min(want, have + kReadStep));
    if (begin_ + need <= cap_) return;
    if (need <= cap_) {
      std::memmove(buf_.get(), data(), have);
    } else {
      // Doubled, so a large frame is copied a few times at most as it grows.
      size_t grown = std::max(need, std::min(want, 2 * cap_));
      // Uninitialised: only bytes read are looked at.
      std::unique_ptr<char[]> bigger(new char[grown]);
      if (have > 0) std::memcpy(bigger.get(), data(), have);
      buf_ = std::move(bigger);
      cap_ = grown;
    }
    begin_ = 0;
    end_ = have;
  }

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace

// The sockets' event loop and the pool that runs the requests' file work.
struct Server::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      io.get_executor()};
  std::unique_ptr<base::net::WorkerPool> pool;
  Acceptor acceptor{io};
  // Open connections' sockets; touched on the loop only.
  std::map<uint64_t, Stream*> socks;
  bool closed = false;
  std::jthread thread;
};

Server::Server(logger::Logger log, std::shared_ptr<ShareRegistry> registry,
               std::string vm_guid)
    : logger_(std::move(log)),
      registry_(std::move(registry)),
      vm_guid_(std::move(vm_guid)),
      max_conns_(
          limitFromEnv("CORBITH_9P_MAX_CONNECTIONS", kDefaultMaxConnections)),
      max_fids_(limitFromEnv("CORBITH_9P_MAX_FIDS", kDefaultMaxFids)) {}

// A server its owner stopped is not stopped (and logged) again.
Server::~Server() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ && listener_ == nullptr && conns_.empty() && !loop_) {
      return;
    }
  }
  Stop();
}

void Server::SetMaxConnections(size_t n) {
  std::lock_guard lock(mu_);
  max_conns_ = n == 0 ? 1 : n;
}

void Server::SetMaxFids(size_t n) {
  std::lock_guard lock(mu_);
  max_fids_ = n == 0 ? 1 : n;
}

base::Status Server::Start() {
  auto map = base::net::VsockMapFromEnv();
  if (!map) {
    return base::Fail(base::Wrap(map.error(), "listen hvsock for 9P"));
  }
  // The VM id selects the VM on a Hyper-V socket; a Linux host's vsock
  // listener takes every context, and the TCP map has one VM at a time.
  auto listener = base::net::ListenVsockPort(*map, VMADDR_CID_ANY, kNinePPort);
  if (!listener) {
    return base::Fail(base::Wrap(listener.error(), "listen hvsock for 9P"));
  }
  return StartOn(std::move(*listener));
}

base::Status Server::StartOn(std::unique_ptr<base::net::Listener> listener) {
  std::shared_ptr<base::net::Listener> l = std::move(listener);
  TRY(auto loop,
      base::net::TryAsio("9P server", [] { return std::make_unique<Loop>(); }));
  auto pool = base::net::WorkerPool::Start(kRequestThreads);
  if (!pool)
    return base::Fail(base::Wrap(std::move(pool).error(), "9P server"));
  loop->pool = std::move(*pool);
  int fd = l->fd();
  int family = AF_INET;
  socklen_t len = sizeof family;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
  boost::system::error_code ec;
  if (int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); dup < 0) {
    ec.assign(errno, boost::system::system_category());
  } else if (loop->acceptor.assign(Stream::protocol_type(family, 0), dup, ec);
             ec) {
    ::close(dup);
  }
  if (ec) return base::net::SysFail("9P server", ec.value());
  {
    std::lock_guard lock(mu_);
    if (listener_ != nullptr) return base::Fail("9P server already started");
    listener_ = l;
    stopped_ = false;
    budget_ = descriptors::Budget::ForProcess();
  }
  asio::co_spawn(loop->io, acceptLoop(*loop), asio::detached);
  auto thread = base::StartThread([io = &loop->io] { io->run(); });
  if (!thread) {
    {
      std::lock_guard lock(mu_);
      listener_ = nullptr;
      stopped_ = true;
    }
    l->Close();
    loop->work.reset();
    loop->pool->Join();  // the loop never ran: it goes with its sockets
    return base::Fail(base::Wrap(thread.error(), "9P server"));
  }
  loop->thread = std::move(*thread);
  logger_.Info("9P server ready: multi-root via HvSocket (port {}), shares={}",
               kNinePPort, registry_->ListActive().size());
  std::lock_guard lock(mu_);
  loop_ = std::move(loop);
  return base::Ok();
}

asio::awaitable<void> Server::acceptLoop(Loop& loop) {
  base::net::AcceptShortage shortage([this](std::string_view err) {
    logger_.Warn(
        "Accept error: {}; accepting again once resources are released", err);
  });
  for (;;) {
    Stream sock(loop.io);
    boost::system::error_code ec =
        co_await base::net::AcceptOwned(loop.acceptor, sock);
    if (loop.closed) co_return;
    if (ec && co_await shortage.PauseAsync(ec)) continue;
    if (ec) {
      logger_.Info("Accept error: {}", ec.message());
      // A lasting fault (no descriptors left) must not spin a core.
      asio::steady_timer pause(loop.io, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    shortage.Accepted();
    uint64_t n = 0;
    std::string id;
    size_t open = 0, limit = 0;
    bool first_refusal = false;
    std::shared_ptr<Budget> budget;
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      budget = budget_;
    }
    // The socket counts against the process's budget from now on.
    auto place = Budget::TakePlace(budget, Budget::kNinePConnections);
    if (!place) {
      if (size_t unlogged = 0;
          budget->LogRefusal(Budget::kNinePConnections, &unlogged)) {
        Budget::Bounds b = budget->bounds();
        logger_.Warn(
            "9P connection refused: {} connections' descriptors held by all "
            "(limit {}, from RLIMIT_NOFILE {}){}",
            budget->held(Budget::kNinePConnections),
            b[Budget::kNinePConnections], b.limit,
            descriptors::UnloggedNote(unlogged));
      }
      continue;  // closed as `sock` goes
    }
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      open = conns_.size();
      limit = max_conns_;
      if (open >= limit) {
        first_refusal = !refusing_;
        refusing_ = true;
      } else {
        n = ++next_conn_;
        id = fmt::format("9p-conn-{}", n);
        conns_[n] = id;
      }
    }
    if (open >= limit) {
      // One line for each run of refusals, not one per connection.
      if (first_refusal) {
        logger_.Warn(
            "9P connection refused: {} connections open (limit {}, "
            "CORBITH_9P_MAX_CONNECTIONS)",
            open, limit);
      }
      continue;  // closed, and its place given back, as they go
    }
    logger_.Info("New 9P connection: {}", id);
    asio::co_spawn(
        loop.io, serveConn(loop, n, std::move(sock), budget, std::move(place)),
        asio::detached);
  }
}

asio::awaitable<void> Server::serveConn(Loop& loop, uint64_t n, Stream sock,
                                        std::shared_ptr<Budget> budget,
                                        Budget::Place place) {
  std::string id = fmt::format("9p-conn-{}", n);
  // The connection's place is given up however this ends.
  struct Done {
    Server& s;
    Loop& loop;
    uint64_t n;
    Stream& sock;
    const std::string& id;
    ~Done() {
      loop.socks.erase(n);
      boost::system::error_code ignored;
      sock.shutdown(Stream::shutdown_both, ignored);
      {
        std::lock_guard lock(s.mu_);
        s.conns_.erase(n);
        if (s.conns_.size() < s.max_conns_) s.refusing_ = false;
      }
      s.logger_.Info("9P connection closed: {}", id);
    }
  } done{*this, loop, n, sock, id};
  if (loop.closed) co_return;
  loop.socks[n] = &sock;
  // Writes tried at once on the loop must not wait.
  boost::system::error_code nb;
  sock.non_blocking(true, nb);
  SessionOptions options{.budget = budget, .name = id};
  {
    std::lock_guard lock(mu_);
    options.max_fids = max_fids_;
  }
  Session session(NewMultiRootAttacher(registry_), p9ulogAdapter(logger_),
                  std::move(options));
  Inbox in;
  std::string reply;
  for (;;) {
    if (!co_await in.Fill(sock, 4)) break;
    uint32_t size = LoadU32(in.data());
    // A frame too short for its header, or longer than agreed, leaves no
    // way to answer in step: the connection ends.
    if (size < kHeaderSize || size > session.max_frame()) {
      logger_.Debug("{}: bad frame size {}", id, size);
      break;
    }
    if (!co_await in.Fill(sock, size)) break;
    std::string_view frame(in.data(), size);
    // A read of bytes in memory is answered here; other file work may
    // block, so it runs on the pool while the loop serves on.
    if (!session.HandleNow(frame, reply)) {
      co_await asio::co_spawn(
          loop.pool->executor(),
          [&]() -> asio::awaitable<void> {
            session.Handle(frame, reply);
            co_return;
          },
          asio::use_awaitable);
    }
    in.Consume(size);
    // The reply goes out at once when the socket takes it whole, as it
    // mostly does; only what it did not take waits for the loop.
    boost::system::error_code ec;
    size_t sent = sock.write_some(asio::buffer(reply), ec);
    if (ec == asio::error::would_block) ec = {};
    if (!ec && sent < reply.size()) {
      std::tie(ec, sent) = co_await asio::async_write(
          sock, asio::buffer(reply) + sent, writeWhole, kAwait);
    }
    if (ec) break;
    if (reply.capacity() > kKeptBuffer) reply = std::string();
  }
}

void Server::Stop() {
  std::shared_ptr<base::net::Listener> listener;
  std::unique_ptr<Loop> loop;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    listener = std::move(listener_);
    listener_ = nullptr;
    conns_.clear();
    loop = std::move(loop_);
  }
  if (listener) listener->Close();
  if (loop) {
    asio::post(loop->io, [l = loop.get()] {
      l->closed = true;
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
      for (auto& [n, sock] : l->socks) {
        sock->shutdown(Stream::shutdown_both, ignored);
        sock->close(ignored);
      }
    });
    // The loop ends once every connection has; a request still on the
    // pool finishes first.
    loop->work.reset();
    if (loop->thread.get_id() != std::this_thread::get_id())
      loop->thread.join();
    loop->pool->Join();
  }
  logger_.Info("9P server stopped");
}

std::string Server::Address() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->address() : std::string();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace corbith::internal::p9server
