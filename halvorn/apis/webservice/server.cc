#include "halvorn/apis/webservice/server.h"

#include <linux/magic.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/net/accept_shortage.h"
#include "base/net/own_socket.h"
#include "halvorn/apis/webservice/conn_writer.h"
#include "halvorn/apis/webservice/loop_takeover.h"
#include "halvorn/apis/webservice/request_reader.h"
#include "halvorn/apis/webservice/server_impl.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How often deadlines of reads and writes are checked.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

// The CPUs this process may run on (taskset, cgroups), which may be fewer
// than the machine has.
size_t usableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t loopCount(const ServerOptions& opts) {
  return opts.threads != 0 ? opts.threads
                           : std::clamp<size_t>(usableCpus(), 1, 4);
}

std::string peerAddress(const tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "unknown";
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Whether files in `dir` are held in memory (tmpfs, ramfs): what bodies
// spill there costs memory as if they had stayed.
bool inMemory(const std::string& dir) {
  struct statfs fs;
  return ::statfs(dir.c_str(), &fs) == 0 &&
         (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// Where bodies spill: the folder asked for, else the system's temporary
// folder, unless that is in memory (as on many desktops) and a folder on
// disk is offered: spilled there, bodies would cost the memory they left.
void chooseSpillFolder(const ServerOptions& opts, Server::Bounds& b) {
  std::string dir = opts.body_spill_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
    if (inMemory(dir) && !opts.body_spill_disk_dir.empty()) {
      const std::string& disk = opts.body_spill_disk_dir;
      std::filesystem::create_directories(disk, ec);
      if (!ec) ::chmod(disk.c_str(), 0700);
      if (!ec && !inMemory(disk)) dir = disk;
    }
  }
  b.spill_in_memory = inMemory(dir);
  b.spill_dir = std::move(dir);
}

// What peers make the server hold descriptors for, in parts of what the
// process's reserve leaves of the limit: connections, a socket each; the
// spill files of their bodies; and the long-lived responses among the
// connections (event streams, WebSockets, the agent's relays), of which a
// relay holds up to three more of its own (the agent's socket among them).
// A quarter of the limit, and at least 256 (half of a limit under 512, so
// that a small limit still leaves a few of each), stays for accepting (a
// refused connection is accepted to be answered), the logs, the store, the
// calls to peers and the files that handlers open.
constexpr size_t kReserve = 256;
constexpr base::DescriptorShare kShares[] = {
    {.weight = 6, .cost = 1},  // connections
    {.weight = 3, .cost = 1},  // spill files
    {.weight = 3, .cost = 3},  // long-lived responses
};

Server::Bounds boundsFor(const ServerOptions& opts) {
  Server::Bounds b;
  b.descriptor_limit = base::DescriptorLimit();
  const size_t reserve = std::min<uint64_t>(kReserve, b.descriptor_limit / 2);
  auto shares = base::ShareDescriptors(b.descriptor_limit, reserve, kShares);
  b.connections = opts.max_connections ? opts.max_connections : shares[0];
  b.spill_files = opts.max_spill_files ? opts.max_spill_files : shares[1];
  b.streams = opts.max_streams ? opts.max_streams : shares[2];
  chooseSpillFolder(opts, b);
  return b;
}

}  // namespace

Server::Impl::Impl(const Engine& e, ServerOptions o)
    : engine(e),
      opts(std::move(o)),
      bounds(boundsFor(opts)),
      budget(opts.max_body_memory, opts.max_body_spill, bounds.spill_files,
             bounds.spill_in_memory),
      returner(opts.return_freed_memory
                   ? std::make_shared<base::FreedMemoryReturner>()
                   : nullptr),
      out_room(std::make_shared<OutRoom>(opts.max_stream_memory,
                                         [returner = returner] {
                                           if (returner) returner->Freed();
                                         })),
      loops(loopCount(opts), opts.max_threads, watcher) {
  std::tie(base_ctx, base_cancel) =
      base::Context::WithCancel(base::Context::Background());
  acceptor.emplace(loops[0].ioc);
  accept_strand = asio::make_strand(loops[0].ioc);
}

bool Server::Impl::TakeStream() {
  size_t n = streams.load();
  do {
    if (n >= bounds.streams) return false;
  } while (!streams.compare_exchange_weak(n, n + 1));
  return true;
}

bool Server::Impl::evictWaitingLocked() {
  // A scan of them all, but only at the limit; the common path keeps no
  // list of waiting connections under the server's lock.
  std::shared_ptr<Conn> first;
  int64_t rank = Conn::kEvicted;
  for (const auto& c : conns) {
    if (int64_t r = c->Rank(); r < rank) {
      rank = r;
      first = c;
    }
  }
  // Lost to the connection's own request coming in, it waits no more.
  if (!first || !first->Evict(rank)) return false;
  asio::any_io_executor strand = first->strand;
  asio::post(strand, [c = std::move(first)] {
    if (c->Evicted() && c->waiting) {
      error_code ignored;
      c->sock.cancel(ignored);
    }
  });
  return true;
}

void AnswerBusy(int fd) {
  static const std::string answer = PlainResponse(503, "Retry-After: 1\r\n");
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

base::Status Server::Impl::startThreads() {
  if (auto st = watcher.Start(); !st) return st;
  return loops.Start();
}

void Server::Impl::beginShutdown() {
  shutting_down = true;
  budget.Close();
  asio::post(accept_strand, [this] {
    error_code ignored;
    acceptor->close(ignored);
  });
  // Connections serving a request close after it; long-lived responses end
  // now.
  std::lock_guard lock(mu);
  for (auto& c : conns) {
    asio::post(c->strand, [c] {
      error_code ignored;
      if (c->reading || c->long_lived) c->sock.cancel(ignored);
    });
  }
}

void Server::Impl::cutOff() {
  base_cancel();
  std::lock_guard lock(mu);
  for (auto& c : conns) {
    if (c->in_request && c->open) ::shutdown(c->fd, SHUT_RDWR);
  }
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  base::net::AcceptShortage shortage([](std::string_view err) {
    std::fprintf(stderr,
                 "http: Accept error: %.*s; accepting again once resources "
                 "are released\n",
                 static_cast<int>(err.size()), err.data());
  });
  while (true) {
    Loop& loop = loops[next_loop++ % loops.size()];
    tcp::socket sock(asio::make_strand(loop.ioc));
    error_code ec = co_await base::net::AcceptOwned(*acceptor, sock);
    if (shutting_down.load() || !acceptor->is_open()) break;
    if (ec && co_await shortage.PauseAsync(ec)) continue;
    if (ec) {
      // Anything else: a short pause rather than a spin.
      if (ec != asio::error::connection_aborted) {
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(10));
        co_await pause.async_wait(kAsTuple);
      }
      continue;
    }
    shortage.Accepted();
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mu);
      if (conns.size() < bounds.connections || evictWaitingLocked()) {
        std::string remote = peerAddress(sock);
        conn = std::make_shared<Conn>(std::move(sock), std::move(remote), loop);
        conn->self = conns.insert(conns.end(), conn);
      }
    }
    if (!conn) {
      AnswerBusy(sock.native_handle());
      continue;  // the socket closes here
    }
    asio::co_spawn(conn->strand, session(conn), asio::detached);
  }
  std::lock_guard lock(mu);
  accepting = false;
  cv.notify_all();
}

// Deadlines of connections waiting to read or write: one sweep over all of
// them a few times a second costs less than a timer armed per request.
asio::awaitable<void> Server::Impl::sweepLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!shutting_down.load()) {
    timer.expires_after(kSweepEvery);
    co_await timer.async_wait(kAsTuple);
    int64_t now = NowTicks();
    std::lock_guard lock(mu);
    for (auto& c : conns) {
      if (c->Deadline() > now) continue;
      asio::post(c->strand, [c, now] {
        if (c->waiting && c->Deadline() <= now) {
          error_code ignored;
          c->sock.cancel(ignored);
        }
      });
    }
  }
}

// ---------------------------------------------------------------------------

base::Status CheckDescriptorLimit() {
  if (uint64_t limit = base::DescriptorLimit(); limit < kFewestDescriptors) {
    return base::Failf(
        "the descriptor limit (ulimit -n) is {}, too low to serve: at least "
        "{} are needed",
        limit, kFewestDescriptors);
  }
  return {};
}

Server::Server(const Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::~Server() {
  Impl& s = *impl_;
  s.beginShutdown();
  s.cutOff();
  s.loops.Stop();
  s.acceptor.reset();
  // A strand must not outlive its event loop: its destructor takes a lock
  // that lives in the loop. Strands held by suspended sessions go with the
  // loops below; these are the others.
  s.accept_strand = asio::any_io_executor();
  {
    std::lock_guard lock(s.mu);
    for (auto& c : s.conns) c->self = s.conns.end();
    s.conns.clear();
  }
  s.loops.Clear();  // ends the suspended sessions
  {
    std::lock_guard lock(s.mu);
    s.accepting = false;
    s.cv.notify_all();
  }
}

base::Status Server::Listen(std::string_view host, int port) {
  Impl& s = *impl_;
  if (s.acceptor->is_open())
    return base::Fail("http: server already listening");
  error_code ec;
  tcp::resolver resolver(s.loops[0].ioc);
  auto results = resolver.resolve(
      std::string(host.empty() ? "0.0.0.0" : host), std::to_string(port),
      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) {
    return base::Failf("listen tcp {}:{}: {}", host, port, ec.message());
  }
  std::string last_error = "no usable address";
  for (const auto& entry : results) {
    tcp::acceptor a(s.loops[0].ioc);
    ec = base::net::OpenOwned(a, entry.endpoint().protocol());
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      s.port = a.local_endpoint().port();
      *s.acceptor = std::move(a);
      return {};
    }
    last_error = ec.message();
  }
  return base::Failf("listen tcp {}:{}: {}", host, port, last_error);
}

int Server::port() const { return impl_->port; }

Server::BodyLoad Server::Bodies() const {
  auto load = impl_->budget.load();
  return {load.memory, load.spilled, load.waiting, load.files};
}

const Server::Bounds& Server::bounds() const { return impl_->bounds; }

uint64_t Server::StreamBytes() const {
  return impl_->out_room->meter()->used();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

base::Status Server::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor->is_open())
    return base::Fail("http: server is not listening");
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down.load())
      return base::Fail("http: Server closed", &kServerClosed);
    s.accepting = true;
  }
  if (auto st = s.startThreads(); !st) {
    std::lock_guard lock(s.mu);
    s.accepting = false;
    return st;
  }
  asio::co_spawn(s.accept_strand, s.acceptLoop(), asio::detached);
  asio::co_spawn(s.accept_strand, s.sweepLoop(), asio::detached);
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.accepting; });
  return base::Fail("http: Server closed", &kServerClosed);
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  s.beginShutdown();
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  bool clean;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.active.load() == 0 || ctx.Done(); });
    clean = s.active.load() == 0;
  }
  s.cutOff();
  if (!clean)
    return std::unexpected(ctx.Err().value_or(base::Error("shutdown")));
  return {};
}

}  // namespace halvorn::apis::webservice
