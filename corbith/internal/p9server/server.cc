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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "base/net/accept_shortage.h"
#include "corbith/internal/p9server/session.h"
#include "corbith/internal/p9server/wire.h"

namespace corbith::internal::p9server {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Bytes of a frame read at once.
constexpr size_t kReadStep = 64 << 10;
// A connection's buffer larger than this is let go after its frame.
constexpr size_t kKeptBuffer = 256 << 10;

size_t connectionLimitFromEnv() {
  const char* v = std::getenv("CORBITH_9P_MAX_CONNECTIONS");
  if (v == nullptr || *v == '\0') return kDefaultMaxConnections;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0) return kDefaultMaxConnections;
  return size_t(n);
}

}  // namespace

// The sockets' event loop and the pool that runs the requests' file work.
struct Server::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      io.get_executor()};
  asio::thread_pool pool{kRequestThreads};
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
      max_conns_(connectionLimitFromEnv()) {}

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
  auto loop = std::make_unique<Loop>();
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
  if (ec) return base::Fail("9P server: " + ec.message());
  {
    std::lock_guard lock(mu_);
    if (listener_ != nullptr) return base::Fail("9P server already started");
    listener_ = l;
    stopped_ = false;
  }
  logger_.Info("9P server ready: multi-root via HvSocket (port {}), shares={}",
               kNinePPort, registry_->ListActive().size());
  asio::co_spawn(loop->io, acceptLoop(*loop), asio::detached);
  loop->thread = std::jthread([io = &loop->io] { io->run(); });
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
    auto [ec, sock] = co_await loop.acceptor.async_accept(kAwait);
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
      continue;  // closed as `sock` goes
    }
    logger_.Info("New 9P connection: {}", id);
    asio::co_spawn(loop.io, serveConn(loop, n, std::move(sock)),
                   asio::detached);
  }
}

asio::awaitable<void> Server::serveConn(Loop& loop, uint64_t n, Stream sock) {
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
  Session session(NewMultiRootAttacher(registry_), p9ulogAdapter(logger_));
  std::string frame;
  for (;;) {
    char head[4];
    if (auto [ec, got] =
            co_await asio::async_read(sock, asio::buffer(head), kAwait);
        ec)
      break;
    uint32_t size = LoadU32(head);
    // A frame too short for its header, or longer than agreed, leaves no
    // way to answer in step: the connection ends.
    if (size < kHeaderSize || size > session.max_frame()) {
      logger_.Debug("{}: bad frame size {}", id, size);
      break;
    }
    frame.assign(head, sizeof(head));
    // The frame grows only as its bytes arrive: a peer that announces a
    // large frame and sends little costs little.
    bool whole = true;
    while (whole && frame.size() < size) {
      size_t have = frame.size();
      size_t want = std::min<size_t>(size - have, kReadStep);
      frame.resize(have + want);
      auto [ec, got] = co_await sock.async_read_some(
          asio::buffer(frame.data() + have, want), kAwait);
      frame.resize(have + got);
      whole = !ec;
    }
    if (!whole) break;
    // The file work may block: it runs on the pool, the loop serves on.
    std::string reply = co_await asio::co_spawn(
        loop.pool,
        [&]() -> asio::awaitable<std::string> {
          co_return session.Handle(frame);
        },
        asio::use_awaitable);
    if (auto [ec, sent] =
            co_await asio::async_write(sock, asio::buffer(reply), kAwait);
        ec)
      break;
    if (frame.capacity() > kKeptBuffer) frame = std::string();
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
    loop->pool.join();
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
