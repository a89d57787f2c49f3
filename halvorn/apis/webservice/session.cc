// A connection's requests, one after the other, each along one path: its
// head is read, the engine admits it (or refuses it before a byte of its
// body is read), its body gets memory or a file and is read on the loop,
// its handler serves it, and what the handler left of the body is skipped
// to keep the connection.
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

// A body that grows its place in the budget takes this much at a time.
constexpr uint64_t kBodyStep = 1 << 20;
// How long a closing connection waits for the client to finish sending, so
// the kernel does not reset it before the client has read our answer.
constexpr auto kLinger = std::chrono::milliseconds(500);

// What the connection does after a request: closes, closes after letting
// the client finish sending, or goes on to the next request.
enum class After { kClose, kLinger, kNext };

// Where an admitted body is held while the loop reads it. One declared
// small takes its place whole before a byte is read, and must keep pace
// while others wait for theirs; any other grows its place in steps as it
// arrives, or goes on into a file when a step finds no room.
class BodyRoom {
 public:
  BodyRoom(Server::Impl& impl, ConnBody& body, BodyBudget::Place& place,
           bool declared)
      : impl_(impl),
        body_(body),
        reader_(body.reader()),
        place_(place),
        need_(reader_.Needs()),
        small_(need_ > 0 && need_ <= kSmallBody && declared),
        grows_(need_ > 0 && !small_) {
    if (grows_) {
      body.SetHold([&impl, &place](uint64_t n) {
        return impl.body_budget.Wait(place, n);
      });
    }
  }

  bool small() const { return small_; }

  // A small body's place, taken at once or later: `wake` runs once it is
  // granted (or the budget closed).
  bool TakeSmall(std::function<void()> wake) {
    return impl_.small_budget.Take(place_, need_, std::move(wake));
  }

  // Before a read: memory for what it may bring (`buffered` bytes are in
  // already), else the file; neither fails the body.
  void Make(size_t buffered) {
    if (!grows_ || reader_.spilled()) return;
    const uint64_t want = reader_.HeldBytes() + buffered + kBodyReadSize;
    const uint64_t held = place_.bytes();
    if (held >= want) return;
    // A step, or what is left of what the body may come to.
    const uint64_t to = std::max(want, std::min(need_, held + kBodyStep));
    if (impl_.body_budget.Grow(place_, to - held)) return;
    if (reader_.Spill(impl_.spill_dir)) {
      place_.Give();
    } else {
      // Neither memory nor a file: refused rather than held past the
      // budget.
      reader_.Fail(std::make_error_code(std::errc::not_enough_memory));
    }
  }

  bool Granted() const { return place_.granted(); }

  // When the next read must end should bodies wait for memory meanwhile.
  int64_t Hurried() const {
    return small_ && Granted() ? body_.Deadline(true) : kNoDeadline;
  }

  // The body is in: the place keeps only what it holds.
  void Fit() { place_.Shrink(reader_.HeldBytes()); }

 private:
  Server::Impl& impl_;
  ConnBody& body_;
  BodyReader& reader_;
  BodyBudget::Place& place_;
  const uint64_t need_;
  const bool small_;
  const bool grows_;
};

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
    if (int r = body_.reader().refusal(); r != 0) writer_.RefuseBody(r);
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

  // The first bytes of the next request; false when the connection ends.
  asio::awaitable<bool> nextRequest();
  // Feeds the head parser until the head is in, in time.
  asio::awaitable<error_code> readHead(HeadParser& hp);
  // All of `text`, in time.
  asio::awaitable<bool> send(std::string_view text);
  // A request whose head is in, up to its end.
  asio::awaitable<After> request(HeadParser& hp, RequestHead head);
  // A small body's place, waited for unread: false when the server shuts
  // down first.
  asio::awaitable<bool> waitForPlace(BodyRoom& room);
  // An admitted body, read on the loop before its handler runs.
  asio::awaitable<After> readBody(ConnBody& body, BodyRoom& room);
  // One read into the body's parser: each wait is bounded by the silence
  // limit and the whole body's deadline, and by `hurried` while bodies wait
  // for memory (Conn::WaitUntil). A failure is kept by the body.
  asio::awaitable<error_code> readSome(ConnBody& body,
                                       int64_t hurried = kNoDeadline);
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
  while (after == After::kNext && !impl_.shutting_down.load()) {
    if (buf_.size() == 0 && !co_await nextRequest()) break;
    HeadParser hp;
    LimitHead(hp, opts_);
    error_code ec = co_await readHead(hp);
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

asio::awaitable<bool> Server::Impl::Session::nextRequest() {
  waitFor(opts_.idle_timeout, true);
  // After a short read the next request is read once the loop reports it,
  // not tried for first (which fails while the client reads our answer).
  auto [ec, n] = co_await sock_.async_read_some(
      base::net::Draining(buf_.prepare(4096)), kAsTuple);
  waited();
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
  while (ec == http::error::need_more) {
    auto [rec, n] = co_await sock_.async_read_some(
        buf_.prepare(std::max<size_t>(4096, buf_.capacity() - buf_.size())),
        kAsTuple);
    buf_.commit(n);
    ec = rec ? rec : PutHead(hp, buf_);
  }
  if (ec == asio::error::eof && buf_.size() > 0)
    ec = http::error::partial_message;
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
  const bool declared = head.info.content_length.has_value();
  ConnBody body(io_, buf_, hp, opts_, head);
  BodyReader& reader = body.reader();
  BodyBudget::Place place;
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
    if (serve && !reader.Plan(admission.body)) {
      ex.Run([&] { impl_.engine.Refuse(c, 413, kBodyTooLarge); }, false);
      serve = false;
    }
    BodyRoom room(impl_, body, place, declared);
    if (room.small() && !co_await waitForPlace(room)) after = After::kClose;
    if (serve && after == After::kNext) after = co_await readBody(body, room);
    if (serve && after == After::kNext) {
      if (reader.error() == nullptr) {
        ex.Run([&] { impl_.engine.Serve(c); });
        if (LoopTakeover* t = ex.TakenOver()) {
          // The handler's thread is free; its body goes back before what
          // may be a long response.
          body.DropUnread();
          place.Give();
          LoopIo io(*conn_, opts_, ex.framing(), buf_.size());
          co_await t->Run(io);
          after = After::kClose;
        }
      } else if (reader.refusal() != 0) {
        ex.Run(
            [&] {
              impl_.engine.Refuse(c, reader.refusal(),
                                  reader.error()->message());
            },
            false);
      } else {
        after = After::kClose;  // the client has gone
      }
    }
    if (after == After::kNext) after = ex.Finish();
  }
  // The body's memory goes with the request.
  body.DropUnread();
  place.Give();
  co_return co_await skipRest(body, after);
}

asio::awaitable<bool> Server::Impl::Session::waitForPlace(BodyRoom& room) {
  std::shared_ptr<Conn> conn = conn_;
  if (room.TakeSmall([conn] {
        asio::post(conn->strand, [conn] { conn->wakeup.cancel(); });
      })) {
    co_return true;
  }
  while (!room.Granted() && !impl_.shutting_down.load()) {
    conn_->wakeup.expires_at(asio::steady_timer::time_point::max());
    co_await conn_->wakeup.async_wait(kAsTuple);
  }
  co_return room.Granted();
}

asio::awaitable<After> Server::Impl::Session::readBody(ConnBody& body,
                                                       BodyRoom& room) {
  BodyReader& reader = body.reader();
  // A failed read is answered by the caller, and its handler never runs.
  body.Start();
  // Bytes after the head may hold some of the body, or all of it.
  room.Make(buf_.size());
  (void)reader.Put(buf_);
  while (reader.WantsMore()) {
    if (body.OwesContinue()) {
      body.ContinueSent();
      if (!co_await send(kInterimContinue)) co_return After::kClose;
    }
    // A body that holds memory must keep pace while others wait for it,
    // also should they come during this wait.
    room.Make(buf_.size());
    error_code ec = co_await readSome(body, room.Hurried());
    if (!ec) continue;
    if (ec == asio::error::operation_aborted && impl_.shutting_down.load())
      co_return After::kClose;
    reader.Fail(ec);
    break;
  }
  if (reader.Complete()) room.Fit();
  co_return After::kNext;
}

asio::awaitable<error_code> Server::Impl::Session::readSome(ConnBody& body,
                                                            int64_t hurried) {
  conn_->WaitUntil(std::min(body.Deadline(), TicksAfter(opts_.read_timeout)),
                   true, hurried);
  auto [ec, n] =
      co_await sock_.async_read_some(buf_.prepare(kBodyReadSize), kAsTuple);
  waited();
  buf_.commit(n);
  if (ec) co_return ec;
  co_return body.reader().Put(buf_);
}

asio::awaitable<After> Server::Impl::Session::skipRest(ConnBody& body,
                                                       After after) {
  BodyReader& reader = body.reader();
  body.Start();
  if (after == After::kNext) (void)reader.Put(buf_);
  while (after == After::kNext && !reader.Complete()) {
    if (reader.error() || co_await readSome(body)) after = After::kLinger;
  }
  co_return after;
}

asio::awaitable<void> Server::Impl::Session::linger() {
  error_code ignored;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  waitFor(kLinger);
  char sink[4096];
  while (true) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) break;
  }
  waited();
}

#pragma GCC diagnostic pop

}  // namespace halvorn::apis::webservice
