// A connection's requests, one after the other, each along one path: its
// head is read, the engine admits it (or refuses it before a byte of its
// body is read), its body is read on the loop into memory or its file,
// memory is found for a spilled body that its handler takes whole, its
// handler serves it, and what the handler left of the body is skipped to
// keep the connection.
#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>

#include "base/net/own_socket.h"
#include "halvorn/apis/webservice/conn_body.h"
#include "halvorn/apis/webservice/conn_writer.h"
#include "halvorn/apis/webservice/loop_takeover.h"
#include "halvorn/apis/webservice/request_reader.h"
#include "halvorn/apis/webservice/server_impl.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// A body whose bytes are in memory must keep the pace of the body's time
// limit (ServerOptions::body_min_rate) in each spell this long; else they
// move to its file, so that a client that stalls, or trickles just enough
// never to be silent, holds no memory that others need. Well within the
// while a body waits for memory (ServerOptions::body_memory_wait), so that
// such memory comes in time.
constexpr auto kStall = std::chrono::milliseconds(1000);
// How long a closing connection waits for the client to finish sending, so
// the kernel does not reset it before the client has read our answer.
constexpr auto kLinger = std::chrono::milliseconds(500);

// What the connection does after a request: closes, closes after letting
// the client finish sending, or goes on to the next request.
enum class After { kClose, kLinger, kNext };

// What a read of a body came to: bytes (or a failure of the body's own,
// kept by it), a client that stalled, a server that shuts down, or a
// failed read (kept by the body).
enum class Read { kBytes, kStalled, kShutdown, kFailed };

}  // namespace

// One request from its parsed head to its answer: its context, its response
// and its watch. It lives in the session across the loop's reads of its
// body.
class Server::Impl::Exchange final : public WriterHooks {
 public:
  Exchange(Impl& impl, Conn& conn, const base::Context& conn_ctx, SyncIo& io,
           beast::flat_buffer& buf, RequestHead head, ConnBody& body,
           ResponseBuffers& bufs, bool* hijacked)
      : impl_(impl),
        conn_(conn),
        buf_(buf),
        body_(body),
        bufs_(bufs),
        hijacked_(hijacked),
        keep_alive_(head.keep_alive),
        watch_(std::make_shared<RequestWatch>()),
        writer_(io, head.info.method == "HEAD", head.http10, *this, bufs) {
    io.NextRequest();
    conn.in_request.store(true, std::memory_order_relaxed);
    impl.active.fetch_add(1);
    // Registered with the connection's context, which alone is registered
    // with the server's: no lock shared with other connections.
    std::tie(ctx_, cancel_) = base::Context::WithCancel(conn_ctx);
    watch_->fd = conn.fd;
    watch_->io = &io;
    watch_->probe_allowed = !head.http10;
    watch_->cancel = cancel_;
    head.info.remote_addr = conn.remote;
    c_.emplace(std::move(head.info), &writer_, &body, ctx_);
  }

  ~Exchange() {
    c_.reset();
    endWatch();
    cancel_();
    if (stream_place_) impl_.GiveStream();
    conn_.in_request.store(false, std::memory_order_relaxed);
    if (impl_.active.fetch_sub(1) == 1 && impl_.shutting_down.load()) {
      std::lock_guard lock(impl_.mu);
      impl_.cv.notify_all();
    }
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  RequestContext& c() { return *c_; }

  // Runs `serve` (the chain, or a part of it) on this thread; as a handler
  // unless it only admits or refuses: watched, and with another thread for
  // the loop should it block. False when an exception escaped it (the
  // answer is then 500).
  template <class Serve>
  bool Run(Serve&& serve, bool handler = true) {
    if (handler) {
      watch_->started = NowTicks();
      impl_.loops.Enter(conn_.loop, watch_);
    }
    bool ok = false;
    try {
      serve();
      ok = true;
    } catch (const std::exception& e) {
      unhandled(e.what());
    } catch (...) {
      unhandled(nullptr);
    }
    if (handler) impl_.loops.Leave(conn_.loop, watch_);
    return ok;
  }

  // Sends what is still pending: the request has ended. What the
  // connection does next.
  After Finish() {
    endWatch();
    cancel_();
    if (*hijacked_) return After::kClose;
    if (int r = body_.parser().refusal(); r != 0) {
      if (r == 503) writer_.Header().Set("Retry-After", "1");
      writer_.RefuseBody(r);
    }
    writer_.Finish();
    bufs_.Trim();
    if (writer_.broken()) return After::kClose;
    if (!writer_.keep_alive()) return After::kLinger;
    return After::kNext;
  }

  // The handler handed the rest of its response to the loop (a stream, a
  // WebSocket), or null. The client watcher lets go of the socket, which
  // the loop now watches itself.
  LoopTakeover* TakenOver() {
    LoopTakeover* t = writer_.takeover();
    if (t != nullptr) endWatch();
    return t;
  }
  Framing framing() const { return writer_.framing(); }

  // Until the request ends, a client that leaves cancels it (the client
  // watcher looks), and `wake` runs then, on another thread.
  [[nodiscard]] base::CallbackHandle WatchClient(std::function<void()> wake) {
    impl_.watcher.Watch(watch_);
    return ctx_.OnDone(std::move(wake));
  }
  // The request was cancelled: its client left, or the server stops.
  bool Cancelled() const { return ctx_.Done(); }

  // WriterHooks:
  bool KeepAliveAllowed() override {
    return keep_alive_ && !impl_.shutting_down.load() && body_.Reusable();
  }
  base::Result<HijackedConn> Hijack() override {
    endWatch();
    error_code ec;
    int fd = conn_.sock.release(ec);
    if (ec) return base::Fail("http: hijack: " + ec.message());
    {
      std::lock_guard lock(impl_.mu);
      conn_.open = false;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    *hijacked_ = true;
    return HijackedConn(fd, std::move(rest));
  }
  void Broken() override { cancel_(); }
  void EndOnEOF() override { watch_->EndOnEOF(); }
  bool TakeStreamPlace() override {
    stream_place_ = impl_.TakeStream();
    return stream_place_;
  }

 private:
  void endWatch() {
    if (!watching_) return;
    watching_ = false;
    impl_.watcher.Forget(*watch_);
  }

  void unhandled(const char* what) {
    if (what) {
      std::fprintf(stderr, "http: unhandled exception serving %s %s: %s\n",
                   c_->Method().c_str(), c_->Path().c_str(), what);
    } else {
      std::fprintf(stderr, "http: unhandled exception serving %s %s\n",
                   c_->Method().c_str(), c_->Path().c_str());
    }
    if (!writer_.committed()) writer_.ResetToError();
  }

  Impl& impl_;
  Conn& conn_;
  beast::flat_buffer& buf_;
  ConnBody& body_;
  ResponseBuffers& bufs_;
  bool* hijacked_;
  const bool keep_alive_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<RequestWatch> watch_;
  bool watching_ = true;
  bool stream_place_ = false;  // held until the request ends
  ConnWriter writer_;
  std::optional<RequestContext> c_;
};

// A connection from its first byte to its close. It leaves the server's
// registry however it ends, also when the event loop is destroyed with it
// suspended.
class Server::Impl::Session {
 public:
  Session(Impl& impl, std::shared_ptr<Conn> conn)
      : impl_(impl),
        opts_(impl.opts),
        conn_(std::move(conn)),
        sock_(conn_->sock),
        io_(conn_->fd, impl.opts) {
    // Cancelled when the session ends: its requests' contexts hang off it.
    std::tie(ctx_, cancel_) = base::Context::WithCancel(impl.base_ctx);
  }

  ~Session() {
    cancel_();
    std::lock_guard lock(impl_.mu);
    if (conn_->self != impl_.conns.end()) impl_.conns.erase(conn_->self);
    conn_->self = impl_.conns.end();
    conn_->open = false;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> Run();

 private:
  // Waits on the socket until `timeout`: the sweeper or a shutdown (when
  // `for_request`) ends the wait by cancelling it.
  void waitFor(std::chrono::milliseconds timeout, bool for_request = false) {
    conn_->WaitUntil(TicksAfter(timeout), for_request);
  }
  void waited() { conn_->Waited(); }

  // The first bytes of the next request (the `first` of the connection);
  // false when the connection ends.
  asio::awaitable<bool> nextRequest(bool first);
  // Feeds the head parser until the head is in, in time.
  asio::awaitable<error_code> readHead(HeadParser& hp);
  // All of `text`, in time.
  asio::awaitable<bool> send(std::string_view text);
  // A request whose head is in, up to its end.
  asio::awaitable<After> request(HeadParser& hp, RequestHead head);
  // An admitted body, read on the loop before its handler runs: into
  // memory as its bytes arrive, on into its file when they find no room
  // there or its client falls behind the pace. A failure is kept by the
  // body.
  asio::awaitable<After> readBody(ConnBody& body);
  // Memory for a spilled body that its handler takes whole, waited for on
  // the loop while it is given back, for a while at most: a body that gets
  // none is answered 503. A client that leaves ends the wait.
  asio::awaitable<After> waitForMemory(ConnBody& body, Exchange& ex);
  // One read into the body, ended by the silence limit, the body's
  // deadline, and `stall` (then kStalled).
  asio::awaitable<Read> readSome(ConnBody& body, int64_t stall = kNoDeadline);
  // What the handler left of the body is skipped, to keep the connection.
  asio::awaitable<After> skipRest(ConnBody& body, After after);
  // Half-closes, then reads what the client still sends for a moment, so
  // the answer is not lost to a reset.
  asio::awaitable<void> linger();

  Impl& impl_;
  const ServerOptions& opts_;
  std::shared_ptr<Conn> conn_;
  asio::ip::tcp::socket& sock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  SyncIo io_;
  beast::flat_buffer buf_;
  ResponseBuffers bufs_;
  bool hijacked_ = false;
};

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// with its operator new here (GCC bug 109224), a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn) {
  Session session(*this, std::move(conn));
  co_await session.Run();
}

asio::awaitable<void> Server::Impl::Session::Run() {
  After after = After::kNext;
  bool first = true;
  while (after == After::kNext && !impl_.shutting_down.load()) {
    if (buf_.size() == 0 && !co_await nextRequest(first)) break;
    first = false;
    HeadParser hp;
    LimitHead(hp, opts_);
    error_code ec = co_await readHead(hp);
    if (conn_->Evicted()) {
      // A newcomer took its place while its head was arriving.
      AnswerBusy(conn_->fd);
      break;
    }
    RequestHead head;
    int status = ec ? HeadErrorStatus(ec) : ReadHead(hp, opts_, head);
    if (ec && status == 0) break;
    if (status != 0) {
      (void)co_await send(PlainResponse(status));
      after = After::kLinger;
      break;
    }
    after = co_await request(hp, std::move(head));
  }
  if (hijacked_) co_return;
  if (after == After::kLinger) co_await linger();
  std::lock_guard lock(impl_.mu);
  conn_->open = false;
  error_code ignored;
  sock_.close(ignored);
}

asio::awaitable<bool> Server::Impl::Session::nextRequest(bool first) {
  waitFor(opts_.idle_timeout, true);
  // A newcomer at the connection limit may take its place meanwhile (which
  // cancels this read), or has already.
  bool kept = conn_->Await(first ? Conn::Awaits::kFirst : Conn::Awaits::kNext);
  error_code ec;
  size_t n = 0;
  if (kept) {
    // After a short read the next request is read once the loop reports
    // it, not tried for first (which fails while the client reads our
    // answer).
    std::tie(ec, n) = co_await sock_.async_read_some(
        base::net::Draining(sock_, buf_.prepare(kConnReadSize)), kAsTuple);
    kept = conn_->Awaited();
  }
  waited();
  if (!kept) {
    // A client that may have sent its request is told to come again; a
    // kept-alive one that sent nothing is closed, as it may always be.
    if (first || n > 0) AnswerBusy(conn_->fd);
    co_return false;
  }
  if (ec || n == 0) co_return false;
  buf_.commit(n);
  co_return true;
}

asio::awaitable<error_code> Server::Impl::Session::readHead(HeadParser& hp) {
  // Usually the whole head is in already; else it must arrive in time,
  // however slowly it trickles in.
  error_code ec = PutHead(hp, buf_);
  if (ec != http::error::need_more) co_return ec;
  waitFor(opts_.header_timeout, true);
  // Until it is whole, a newcomer at the connection limit may take its
  // place, before that of any connection with nothing of its request read.
  (void)conn_->Await(Conn::Awaits::kHead);
  while (ec == http::error::need_more && !conn_->Evicted()) {
    auto [rec, n] = co_await sock_.async_read_some(
        buf_.prepare(std::max(kConnReadSize, buf_.capacity() - buf_.size())),
        kAsTuple);
    buf_.commit(n);
    ec = rec ? rec : PutHead(hp, buf_);
  }
  if (!conn_->Awaited()) {
    waited();
    co_return asio::error::operation_aborted;
  }
  if (ec == asio::error::eof && buf_.size() > 0)
    ec = http::error::partial_message;
  // Cut by the sweeper at the head's deadline (not by a shutdown).
  if (ec == asio::error::operation_aborted && !impl_.shutting_down.load())
    ec = beast::error::timeout;
  waited();
  co_return ec;
}

asio::awaitable<bool> Server::Impl::Session::send(std::string_view text) {
  waitFor(opts_.write_timeout);
  auto [ec, n] =
      co_await asio::async_write(sock_, asio::buffer(text), kAsTuple);
  waited();
  co_return !ec;
}

asio::awaitable<After> Server::Impl::Session::request(HeadParser& hp,
                                                      RequestHead head) {
  ConnBody body(io_, buf_, hp, opts_, head, impl_.budget,
                impl_.bounds.spill_dir);
  BodyParser& parser = body.parser();
  After after = After::kNext;
  {
    Exchange ex(impl_, *conn_, ctx_, io_, buf_, std::move(head), body, bufs_,
                &hijacked_);
    RequestContext& c = ex.c();
    // Everything that can refuse the request without its body runs before
    // a byte of it is read or "100 Continue" is sent: the route, the caller
    // check, the route's limit on the declared length.
    Engine::Admission admission;
    bool serve = ex.Run([&] { admission = impl_.engine.Admit(c); }, false) &&
                 !admission.answered;
    if (serve &&
        !body.Plan(admission.body, admission.body.held_beside &&
                                       admission.body.held_beside(c))) {
      ex.Run([&] { impl_.engine.Refuse(c, 413, kBodyTooLarge); }, false);
      serve = false;
    }
    if (serve) after = co_await readBody(body);
    if (serve && after == After::kNext)
      after = co_await waitForMemory(body, ex);
    if (serve && after == After::kNext) {
      if (parser.error() == nullptr) {
        ex.Run([&] { impl_.engine.Serve(c); });
        if (LoopTakeover* t = ex.TakenOver()) {
          // The handler's thread is free; its body goes back before what
          // may be a long response.
          body.DropUnread();
          LoopIo io(impl_, *conn_, ex.framing(), buf_.size());
          co_await t->Run(io);
          after = After::kClose;
        }
      } else if (int status = parser.refusal(); status != 0) {
        ex.Run(
            [&] {
              if (status == 503) c.Header("Retry-After", "1");
              impl_.engine.Refuse(c, status, parser.error()->message());
            },
            false);
      } else {
        after = After::kClose;  // the client has gone
      }
    }
    if (after == After::kNext) after = ex.Finish();
  }
  // The body's memory and file go with the request.
  body.DropUnread();
  co_return co_await skipRest(body, after);
}

asio::awaitable<After> Server::Impl::Session::readBody(ConnBody& body) {
  // A failed read is answered by the caller, and its handler never runs.
  body.Start();
  // Bytes after the head may hold some of the body, or all of it.
  (void)body.Put();
  // While the body holds memory: when its current spell ends, and what it
  // had received when the spell began.
  int64_t spell_ends = kNoDeadline;
  uint64_t spell_from = 0;
  static_assert(kStall == std::chrono::seconds(1));
  const uint64_t pace = opts_.body_min_rate;  // bytes a spell
  while (body.WantsMore()) {
    if (body.OwesContinue()) {
      body.ContinueSent();
      if (!co_await send(kInterimContinue)) co_return After::kClose;
    }
    if (!body.InMemory()) {
      spell_ends = kNoDeadline;
    } else if (spell_ends == kNoDeadline) {
      spell_ends = TicksAfter(kStall);
      spell_from = body.parser().received();
    }
    if (co_await readSome(body, spell_ends) == Read::kShutdown)
      co_return After::kClose;
    if (spell_ends == kNoDeadline || NowTicks() < spell_ends ||
        !body.WantsMore())
      continue;
    spell_ends = kNoDeadline;
    if (body.parser().received() - spell_from >= pace || !body.InMemory())
      continue;
    // Behind the pace: the body leaves memory for its file. Where no file
    // can take it (all its places taken, say), it is answered 503 rather
    // than keep memory that others may need.
    if (!body.Spill())
      body.parser().Fail(std::make_error_code(std::errc::not_enough_memory));
  }
  co_return After::kNext;
}

asio::awaitable<After> Server::Impl::Session::waitForMemory(ConnBody& body,
                                                            Exchange& ex) {
  const uint64_t need = body.WholeNeeds();
  if (need == 0) co_return After::kNext;
  // A body that its handler holds more beside leaves memory for its file
  // when both do not fit at once: it never waits for memory it holds itself.
  if (body.HeldBeside() && body.InMemory()) {
    if (impl_.budget.TakeMemory(need)) {
      body.Granted(need);
      co_return After::kNext;
    }
    (void)body.Spill();
  }
  BodyBudget::Waiter waiter;
  std::shared_ptr<Conn> conn = conn_;
  auto wake = [conn] {
    asio::post(conn->strand, [conn] { conn->wakeup.cancel(); });
  };
  if (impl_.budget.Wait(waiter, need, wake)) {
    body.Granted(need);
    co_return After::kNext;
  }
  auto watching = ex.WatchClient(wake);
  const auto until = Clock::now() + opts_.body_memory_wait;
  while (!impl_.budget.Granted(waiter) && !ex.Cancelled() &&
         !impl_.shutting_down.load() && Clock::now() < until) {
    conn_->wakeup.expires_at(until);
    co_await conn_->wakeup.async_wait(kAsTuple);
  }
  if (impl_.budget.Cancel(waiter)) {
    body.Granted(need);
    co_return After::kNext;
  }
  if (ex.Cancelled() && !impl_.shutting_down.load()) co_return After::kClose;
  body.parser().Fail(std::make_error_code(std::errc::not_enough_memory));
  co_return After::kNext;
}

asio::awaitable<Read> Server::Impl::Session::readSome(ConnBody& body,
                                                      int64_t stall) {
  const int64_t deadline =
      std::min(body.Deadline(), TicksAfter(opts_.read_timeout));
  conn_->WaitUntil(std::min(deadline, stall), true);
  auto [ec, n] =
      co_await sock_.async_read_some(buf_.prepare(kConnReadSize), kAsTuple);
  waited();
  buf_.commit(n);
  if (!ec) {
    (void)body.Put();
    co_return Read::kBytes;
  }
  if (ec == asio::error::operation_aborted) {
    if (impl_.shutting_down.load()) co_return Read::kShutdown;
    // Cut by the sweeper at `stall`, before the body's own deadline.
    if (NowTicks() < deadline) co_return Read::kStalled;
  }
  body.parser().Fail(ec);
  co_return Read::kFailed;
}

asio::awaitable<After> Server::Impl::Session::skipRest(ConnBody& body,
                                                       After after) {
  BodyParser& parser = body.parser();
  body.Start();
  if (after == After::kNext) (void)body.Put();
  while (after == After::kNext && !parser.Complete()) {
    if (parser.error() != nullptr || co_await readSome(body) != Read::kBytes ||
        parser.error() != nullptr)
      after = After::kLinger;
  }
  co_return after;
}

asio::awaitable<void> Server::Impl::Session::linger() {
  error_code ignored;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  waitFor(kLinger);
  char sink[kConnReadSize];
  while (true) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) break;
  }
  waited();
}

#pragma GCC diagnostic pop

}  // namespace halvorn::apis::webservice
