// The server's state shared by its parts: the accept loop and the sweeper
// (server.cc), and each connection's session with its requests
// (session.cc). Internal to the server.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/memory_return.h"
#include "base/shared_bytes.h"
#include "halvorn/apis/webservice/body_budget.h"
#include "halvorn/apis/webservice/client_watcher.h"
#include "halvorn/apis/webservice/deadline.h"
#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/loop_pool.h"
#include "halvorn/apis/webservice/server.h"

namespace halvorn::apis::webservice {

// Asynchronous operations of the server's coroutines return their error.
inline constexpr auto kAsTuple =
    boost::asio::as_tuple(boost::asio::use_awaitable);

class OutRoom;

// 503 with Retry-After, as far as the socket takes it at once, for a
// connection closed for want of a place.
void AnswerBusy(int fd);

// One accepted connection. Its session runs on `strand`; the server's
// registry holds it while the session lives.
struct Conn {
  Conn(boost::asio::ip::tcp::socket s, std::string remote_addr, Loop& l)
      : loop(l),
        strand(s.get_executor()),
        wakeup(strand),
        sock(std::move(s)),
        fd(sock.native_handle()),
        remote(std::move(remote_addr)) {}

  Loop& loop;
  boost::asio::any_io_executor strand;
  // Strand only: a body waiting for memory waits on it.
  boost::asio::steady_timer wakeup;
  boost::asio::ip::tcp::socket sock;
  int fd;
  std::string remote;
  std::atomic<bool> in_request{false};
  bool open = true;  // Server::Impl::mu
  // Its place in the server's registry (Server::Impl::mu).
  std::list<std::shared_ptr<Conn>>::iterator self;
  // Strand only: the session waits on the socket under a deadline, and
  // whether for a request (a shutdown ends that wait).
  bool waiting = false;
  bool reading = false;
  // Strand only: its response is long-lived (a stream, a WebSocket) and
  // runs on the loop; a shutdown ends it at once.
  bool long_lived = false;

  // Strand only: the next socket wait ends at `ticks`; `for_request`: a
  // shutdown ends it too.
  void WaitUntil(int64_t ticks, bool for_request = false) {
    deadline_.store(ticks, std::memory_order_relaxed);
    waiting = true;
    reading = for_request;
  }
  void Waited() {
    waiting = reading = false;
    deadline_.store(kNoDeadline, std::memory_order_relaxed);
  }
  // When the current wait ends, for the sweeper (any thread).
  int64_t Deadline() const { return deadline_.load(std::memory_order_relaxed); }

  // What a connection waits for, in the order in which newcomers at the
  // connection limit take the places of those that wait: a head that has
  // begun to arrive (only one that trickles in is ever found so: a head
  // comes whole in one segment from almost every client), the first request
  // of a new connection with nothing of it read, the next request of one
  // kept alive; each the longest waiting first.
  enum class Awaits { kHead, kFirst, kNext };
  // Strand only: the connection waits from now on; false when a newcomer
  // has taken its place already.
  bool Await(Awaits what) {
    const int64_t rank = rankOf(what);
    int64_t was = rank_.load();
    while (was != kEvicted) {
      if (rank_.compare_exchange_weak(was, rank)) return true;
    }
    return false;
  }
  // Strand only: the wait is over; false when a newcomer took its place.
  bool Awaited() {
    int64_t was = rank_.load();
    while (was != kEvicted) {
      if (rank_.compare_exchange_weak(was, kNotWaiting)) return true;
    }
    return false;
  }
  bool Evicted() const { return rank_.load() == kEvicted; }
  // Under Server::Impl::mu, at the connection limit: the lowest rank gives
  // its place to a newcomer; kNotWaiting or kEvicted: none.
  int64_t Rank() const { return rank_.load(std::memory_order_relaxed); }
  // Takes its place for a newcomer, unless it has stopped waiting since
  // `rank` was seen. Any thread.
  bool Evict(int64_t rank) {
    return rank_.compare_exchange_strong(rank, kEvicted);
  }
  static constexpr int64_t kNotWaiting = kNoDeadline;
  static constexpr int64_t kEvicted = kNoDeadline - 1;

 private:
  // Since when, each kind of wait this far ahead of the next: further than
  // any two times of the steady clock (nanoseconds since boot) are apart,
  // and far from the type's ends.
  static int64_t rankOf(Awaits what) {
    constexpr int64_t kAhead = int64_t{1} << 61;
    return NowTicks() - kAhead * (2 - static_cast<int64_t>(what));
  }

  std::atomic<int64_t> deadline_{kNoDeadline};
  // Waiting for its first request from the moment it is accepted.
  std::atomic<int64_t> rank_{rankOf(Awaits::kFirst)};
};

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o);

  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> sweepLoop();
  // A connection's requests, one after the other (session.cc).
  boost::asio::awaitable<void> session(std::shared_ptr<Conn> conn);
  class Session;
  class Exchange;

  base::Status startThreads();
  // At the connection limit: of the connections waiting for their next
  // request, the one whose head has been arriving longest, else the one
  // that has waited longest with none of it read, gives its place to a
  // newcomer and is closed (as a client may always find a kept-alive
  // connection closed). Under `mu`; false when none waits so.
  bool evictWaitingLocked();
  // Stops accepting and reading: new connections are refused, bodies
  // waiting for memory are refused, and connections waiting for a request
  // close.
  void beginShutdown();
  // Whatever still runs is cut off: handlers see their context end, and
  // the sockets of requests still running are shut down, so that their
  // blocked reads and writes return.
  void cutOff();

  // A long-lived response takes a place among them, or none when all are
  // taken; the place goes back when the response ends.
  bool TakeStream();
  void GiveStream() { streams.fetch_sub(1); }

  const Engine& engine;
  ServerOptions opts;
  // What connections, streams and spill files may hold; where bodies that
  // find no room in memory go.
  const Bounds bounds;
  BodyBudget budget;
  std::atomic<size_t> streams{0};
  // Told when long-lived responses end (return_freed_memory).
  std::shared_ptr<base::FreedMemoryReturner> returner;
  // What long-lived responses hold queued for their clients.
  std::shared_ptr<OutRoom> out_room;
  ClientWatcher watcher;
  base::Context base_ctx;
  base::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};
  int port = 0;

  // Connections; declared before the event loops, whose destruction ends
  // the sessions that remove themselves from here.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  // Requests between a parsed head and their end; counted without `mu`,
  // which a shutdown takes to wait for the count to reach 0.
  std::atomic<size_t> active{0};
  bool accepting = false;

  LoopPool loops;
  size_t next_loop = 0;  // accept strand only

  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  boost::asio::any_io_executor accept_strand;  // the accept and sweep loops
};

}  // namespace halvorn::apis::webservice
