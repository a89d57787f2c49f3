/*
 * Runs an HTTP/1.1 server on a free loopback port inside the test process, with the accept loop
 * and each connection written as coroutines on a few threads. A request is read, matched to a
 * route and recorded, then its handler returns a Reply whose mode decides how the connection
 * answers: normally, cut short, held, hung up, as generated bytes or as an open stream. Test
 * threads share the routes, the request log and the counters with the connections under one mutex,
 * and the WaitFor methods sleep on its condition variable. Pushes to a stream are posted to its
 * connection's strand instead, where a timer wakes the writer.
 */
#include "testing/rererora/fake_server.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "base/url.h"

namespace testing_support::rererora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// With this token co_await yields a tuple that starts with the error code and does not throw, so a
// closed connection is an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// 256 MiB. A larger body on a route not named in StreamBodies makes the read fail, and the
// connection is dropped without an answer.
constexpr size_t kMaxBody = size_t{256} << 20;
// Handlers run directly on these threads, so one that blocks takes a quarter of the server with
// it, and four blocked at once stop all serving.
constexpr int kThreads = 4;

// Folds ASCII letters only, whatever the locale. MakeRequest stores header names through it and
// Header looks them up through it, which makes the lookup case-insensitive.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Splits at each slash after dropping one leading slash. Empty segments are kept: "/a/b" gives
// "a", "b", while "/a/" gives "a", "" and so differs from "/a".
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A placeholder has to fill the whole segment; "x{id}" is compared as literal text.
bool IsPlaceholder(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Number of literal segments, so exact routes win over placeholders.
int Literals(std::string_view pattern) {
  // For the path "/session/status", the pattern "/session/status" scores 2 and "/session/{id}"
  // scores 1, so Dispatch takes the first.
  int n = 0;
  for (auto seg : Segments(pattern)) n += IsPlaceholder(seg) ? 0 : 1;
  return n;
}

// Frames data as one HTTP chunk, its length in hexadecimal: 26 bytes go out after "1a". Empty data
// would give "0" and a blank line, which is the end mark of a chunked body, so callers must not
// pass it.
std::string Chunk(std::string_view data) {
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<size_t>(n));
  out += data;
  out += "\r\n";
  return out;
}

}  // namespace

// A double is lenient: what does not decode is taken as it stands.
std::string PathUnescape(std::string_view s) {
  return base::PathUnescape(s).value_or(std::string(s));
}
std::string QueryUnescape(std::string_view s) {
  return base::QueryUnescape(s).value_or(std::string(s));
}

// ---- Request, Reply

std::string Request::Header(std::string_view name) const {
  // A repeated header yields its first value. A missing header and an empty one both yield "", so
  // use HasHeader to tell them apart.
  auto it = headers.find(Lower(name));
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}
bool Request::HasHeader(std::string_view name) const {
  return headers.count(Lower(name)) > 0;
}
// Keys are compared after unescaping and with their case. Of a repeated key the first value is
// returned; the rest stay in the query map.
std::string Request::Query(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() || it->second.empty() ? "" : it->second.front();
}
bool Request::HasQuery(std::string_view key) const {
  return query.count(std::string(key)) > 0;
}
std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}
nlohmann::json Request::Json() const {
  // A body that is not JSON gives a discarded value instead of throwing, so handlers should test
  // is_discarded() where that matters. The body of a streamed request is empty here and ends the
  // same way.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// dump() throws on strings that are not valid UTF-8; inside a handler that turns into the 500
// answer Serve makes from exceptions.
Reply Reply::Json(const nlohmann::json& value, int status) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  return r;
}
Reply Reply::Raw(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}
Reply Reply::NoContent() { return Raw(204, "", ""); }
Reply Reply::NotFound(std::string message) {
  return Json({{"name", "NotFoundError"}, {"data", {{"message", message}}}},
              404);
}
Reply Reply::BadRequest(const nlohmann::json& body) { return Json(body, 400); }
Reply Reply::Error(int status, std::string message, int64_t code) {
  return Json({{"code", code}, {"error", message}}, status);
}
// A body set on this reply afterwards goes out as the first chunk, together with the headers and
// before any pushed event.
Reply Reply::EventStream() {
  Reply r;
  r.content_type = "text/event-stream";
  r.mode = Mode::kStream;
  return r;
}
Reply Reply::HangUp() {
  Reply r;
  r.mode = Mode::kHangUp;
  return r;
}
Reply Reply::Hold() {
  Reply r;
  r.mode = Mode::kHold;
  return r;
}

// The headers announce the full body but half of it is sent, rounded down: of 5 bytes, 2 arrive.
// An empty body has nothing to cut and arrives as a complete answer.
Reply Reply::CutBody(int status, std::string body) {
  Reply r = Raw(status, std::move(body));
  r.mode = Mode::kCutBody;
  return r;
}

// Keeps just the size; Serve computes the bytes while writing, so a very large answer costs no
// matching memory.
Reply Reply::Pattern(uint64_t size, std::string content_type) {
  Reply r = Raw(200, "", std::move(content_type));
  r.mode = Mode::kPattern;
  r.pattern_size = size;
  return r;
}

// ---- Server

struct FakeServer::Impl {
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };

  // One held-open event stream. Touched only on its connection's strand,
  // except `active`, which is guarded by the server's lock.
  struct Stream {
    Stream(beast::tcp_stream s, const asio::any_io_executor& ex, Request req)
        : conn(std::move(s)), wake(ex), executor(ex), req(std::move(req)) {}
    beast::tcp_stream conn;
    // Serves as a wake-up signal, not a clock: RunStream waits on it with no expiry, and
    // cancelling it makes the writer look at the queue and flags again.
    asio::steady_timer wake;
    asio::any_io_executor executor;
    // Const, so stream filters can read it from the test's thread without going through the
    // strand.
    const Request req;
    // What waits to go out: bytes, or (when `bytes` is empty) `pattern`
    // bytes of PatternByte made as they are written.
    struct Part {
      std::string bytes;
      uint64_t pattern = 0;
    };
    std::deque<Part> out;
    // Both flags are looked at once the queue is empty, so parts pushed earlier still go out. With
    // end the final chunk follows; with cut the connection closes without it, and cut wins if both
    // are set.
    bool end = false;
    bool cut = false;
    bool peer_gone = false;
    bool active = true;
  };

  asio::io_context ioc;  // first: destroyed last, after everything using it
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  Handler fallback;
  // Consulted by IsStreamed before the body is read, separately from the routes.
  std::vector<std::pair<std::string, std::string>> streamed;  // method, pattern
  std::vector<Request> requests;
  size_t connections = 0;
  size_t held = 0;
  // The timers of answers waiting out their delay.
  std::set<std::shared_ptr<asio::steady_timer>> delays;
  // A high-water mark over the server's whole life; it does not drop when delays end.
  size_t max_delayed = 0;
  // Finished streams stay in the list with active false, so counting open ones means checking that
  // flag, not the size.
  std::vector<std::shared_ptr<Stream>> streams;

  Impl() {
    // Port 0 lets the system choose a free port. The real number is read back before the
    // constructor returns, so the URL is usable at once.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Spawned before the threads start, because run() returns immediately when the context has no
    // work.
    asio::co_spawn(ioc, Accept(), asio::detached);
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([this] { ioc.run(); });
  }

  ~Impl() {
    Stop();
    streams.clear();
  }

  // Ends serving: no handler runs after it returns.
  void Stop() {
    // Makes a second call harmless, as when the destructor follows StopServing.
    if (threads.empty()) return;
    asio::post(ioc, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    ioc.stop();
    // Waits for handlers that are still running. Stop must therefore not be called from a handler,
    // since a thread cannot join itself.
    for (auto& t : threads) t.join();
    threads.clear();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      // Each connection gets its own strand, so its coroutine and the work posted to its stream
      // never run at the same time, although several threads serve the context.
      auto [ec, sock] =
          co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
      if (ec) co_return;
      {
        std::lock_guard l(mu);
        ++connections;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(beast::tcp_stream(std::move(sock))),
                     asio::detached);
    }
  }

  template <class Body>
  Request MakeRequest(const http::request<Body>& msg) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) {
      r.raw_query = r.target.substr(q + 1);
      std::string_view rest = r.raw_query;
      // Splits before unescaping, so an escaped "&" or "=" stays inside its value. "a=1&&b" gives
      // a the value "1" and b the value "", and "k=x=y" gives k the value "x=y".
      while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key = QueryUnescape(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos
                                ? ""
                                : QueryUnescape(pair.substr(eq + 1));
        r.query[key].push_back(std::move(value));
      }
    }
    for (const auto& field : msg) {
      r.headers[Lower(field.name_string())].emplace_back(field.value());
    }
    // With buffer_body the message holds just a pointer into the caller's scratch buffer, so there
    // is no body to copy.
    if constexpr (std::is_same_v<Body, http::string_body>) r.body = msg.body();
    return r;
  }

  template <class Body>
  bool IsStreamed(const http::request<Body>& msg) {
    std::string method(msg.method_string());
    std::string target(msg.target());
    std::string path = target.substr(0, target.find('?'));
    std::lock_guard l(mu);
    for (const auto& [m, pattern] : streamed) {
      if (m == method && Matches(pattern, path)) return true;
    }
    return false;
  }

  // Picks the handler and fills the request's pattern and params; records
  // the request.
  Handler Dispatch(Request& req) {
    std::lock_guard l(mu);
    const Route* best = nullptr;
    // Starts below zero so that a pattern made of placeholders alone, scoring 0, can still be
    // chosen. On equal scores the route registered first stays.
    int best_score = -1;
    for (const auto& route : routes) {
      if (route.method != req.method) continue;
      if (!Matches(route.pattern, req.path)) continue;
      int score = Literals(route.pattern);
      if (score > best_score) {
        best = &route;
        best_score = score;
      }
    }
    Handler h;
    if (best) {
      req.pattern = best->pattern;
      // Matched again, this time for the parameters, so that losing candidates leave nothing in
      // params.
      Matches(best->pattern, req.path, &req.params);
      h = best->handler;
    } else {
      h = fallback;
    }
    // Recorded before the handler runs, so a client that has its answer is already in the log. A
    // return from WaitForRequests does not mean that the handler has finished.
    requests.push_back(req);
    cv.notify_all();
    // Returned as a copy and called after the lock is released, so a handler may itself use On,
    // Requests and the other locking methods.
    return h;
  }

  asio::awaitable<void> Serve(beast::tcp_stream conn) {
    // Lives across requests because a read may take in bytes of the next request on the same
    // connection.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::empty_body> head;
      // The route is not known yet, and the parser's default limit could refuse a large
      // Content-Length while still reading the headers.
      head.body_limit(boost::none);
      auto [hec, hn] =
          co_await http::async_read_header(conn, buf, head, kTuple);
      if (hec) co_return;
      const bool keep_alive = head.get().keep_alive();
      Request req;
      if (IsStreamed(head.get())) {
        http::request_parser<http::buffer_body> p(std::move(head));
        p.body_limit(boost::none);
        std::vector<char> part(64 * 1024);
        // Each piece is hashed starting from the previous result, beginning with the hash of no
        // bytes, so the body is fingerprinted without being kept.
        uint64_t size = 0, fnv = Fnv1a64("");
        while (!p.is_done()) {
          p.get().body().data = part.data();
          p.get().body().size = part.size();
          auto [ec, n] = co_await http::async_read_some(conn, buf, p, kTuple);
          // need_buffer just says that the 64 KiB piece is full; the loop offers the buffer again
          // for the rest.
          if (ec && ec != http::error::need_buffer) co_return;
          // The parser lowers size to the room left over: with 65536 offered and 65000 left, 536
          // bytes came in.
          size_t got = part.size() - p.get().body().size;
          fnv = Fnv1a64(std::string_view(part.data(), got), fnv);
          size += got;
        }
        req = MakeRequest(p.get());
        req.body_size = size;
        req.body_fnv = fnv;
      } else {
        http::request_parser<http::string_body> p(std::move(head));
        p.body_limit(kMaxBody);
        auto [ec, n] = co_await http::async_read(conn, buf, p, kTuple);
        if (ec) co_return;
        req = MakeRequest(p.get());
      }
      Handler h = Dispatch(req);
      Reply reply;
      try {
        reply = h ? h(req) : Reply::Raw(404, "404 Not Found", "text/plain");
      } catch (const std::exception& e) {
        reply = Reply::Raw(500, e.what(), "text/plain");
      }
      if (reply.delay.count() > 0) {
        // EndDelays cancels it through the connection's strand, which runs
        // nothing else before this wait has begun.
        auto t = std::make_shared<asio::steady_timer>(
            co_await asio::this_coro::executor, reply.delay);
        {
          std::lock_guard l(mu);
          delays.insert(t);
          max_delayed = std::max(max_delayed, delays.size());
          cv.notify_all();
        }
        // The result is ignored: whether the time ran out or EndDelays cancelled the wait, the
        // answer is now sent.
        co_await t->async_wait(kTuple);
        // Released at the end of this block, before the next co_await. A std::mutex must not be
        // held across a suspension, as another thread may resume the coroutine.
        std::lock_guard l(mu);
        delays.erase(t);
        cv.notify_all();
      }
      switch (reply.mode) {
        case Reply::Mode::kHangUp: {
          boost::system::error_code ignored;
          conn.socket().shutdown(tcp::socket::shutdown_both, ignored);
          conn.socket().close(ignored);
          co_return;
        }
        case Reply::Mode::kStream:
          co_await RunStream(std::move(conn), reply, std::move(req));
          co_return;
        case Reply::Mode::kHold: {
          {
            std::lock_guard l(mu);
            ++held;
            cv.notify_all();
          }
          char scratch[512];
          // Reads and discards until the client gives up; that is the moment at which held goes
          // down again.
          while (true) {
            auto [ec, n] =
                co_await conn.async_read_some(asio::buffer(scratch), kTuple);
            if (ec) break;
          }
          std::lock_guard l(mu);
          --held;
          cv.notify_all();
          co_return;
        }
        case Reply::Mode::kCutBody: {
          std::string out = StatusLine(reply.status);
          out += "Content-Type: " + reply.content_type + "\r\n";
          out += "Content-Length: " + std::to_string(reply.body.size()) +
                 "\r\n\r\n";
          out += reply.body.substr(0, reply.body.size() / 2);
          co_await asio::async_write(conn, asio::buffer(out), kTuple);
          boost::system::error_code ignored;
          conn.socket().shutdown(tcp::socket::shutdown_both, ignored);
          conn.socket().close(ignored);
          co_return;
        }
        case Reply::Mode::kPattern: {
          std::string out = StatusLine(reply.status);
          out += "Content-Type: " + reply.content_type + "\r\n";
          out += "Content-Length: " + std::to_string(reply.pattern_size) +
                 "\r\n\r\n";
          auto [wec, wn] =
              co_await asio::async_write(conn, asio::buffer(out), kTuple);
          if (wec) co_return;
          std::string part;
          // The offset runs on across pieces, so the content does not depend on how it is split:
          // 150000 bytes go out as 65536, 65536 and 18928.
          for (uint64_t off = 0; off < reply.pattern_size;) {
            size_t n = static_cast<size_t>(
                std::min<uint64_t>(64 * 1024, reply.pattern_size - off));
            part.resize(n);
            for (size_t i = 0; i < n; ++i) part[i] = PatternByte(off + i);
            auto [ec, m] =
                co_await asio::async_write(conn, asio::buffer(part), kTuple);
            if (ec) co_return;
            off += n;
          }
          if (!keep_alive) co_return;
          continue;
        }
        case Reply::Mode::kNormal:
          break;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      if (!reply.content_type.empty())
        res.set(http::field::content_type, reply.content_type);
      // set replaces a field of the same name, so a reply's own headers can override the content
      // type chosen above.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(conn, res, kTuple);
      if (wec || !res.keep_alive()) {
        boost::system::error_code ignored;
        conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  static std::string StatusLine(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " +
           std::string(
               http::obsolete_reason(static_cast<http::status>(status))) +
           "\r\n";
  }

  // Reads from a connection on which nothing more is expected, because a failed read is how a
  // client's leaving is noticed while the writer sleeps.
  static asio::awaitable<void> WatchPeer(std::shared_ptr<Stream> s) {
    char scratch[512];
    for (;;) {
      auto [ec, n] =
          co_await s->conn.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
    }
    s->peer_gone = true;
    s->wake.cancel();
  }

  asio::awaitable<void> RunStream(beast::tcp_stream conn, const Reply& reply,
                                  Request req) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<Stream>(std::move(conn), ex, std::move(req));
    std::string head = StatusLine(reply.status);
    head += "Content-Type: " + reply.content_type + "\r\n";
    head += "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (!reply.body.empty()) head += Chunk(reply.body);
    auto [hec, hn] =
        co_await asio::async_write(s->conn, asio::buffer(head), kTuple);
    if (hec) co_return;
    {
      // Registered after the headers are written: once WaitForStreams counts the stream, a push
      // reaches it, while earlier pushes pass it by.
      std::lock_guard l(mu);
      streams.push_back(s);
      cv.notify_all();
    }
    asio::co_spawn(ex, WatchPeer(s), asio::detached);
    for (;;) {
      bool failed = false;
      while (!s->out.empty() && !failed) {
        Stream::Part part = std::move(s->out.front());
        s->out.pop_front();
        if (part.bytes.empty()) {
          // Made and sent a piece at a time, never held whole.
          for (uint64_t off = 0; off < part.pattern && !failed;) {
            const size_t n = static_cast<size_t>(
                std::min<uint64_t>(64 * 1024, part.pattern - off));
            part.bytes.resize(n);
            for (size_t i = 0; i < n; ++i) part.bytes[i] = PatternByte(off + i);
            std::string framed = Chunk(part.bytes);
            auto [ec, m] = co_await asio::async_write(
                s->conn, asio::buffer(framed), kTuple);
            failed = static_cast<bool>(ec);
            off += n;
          }
          continue;
        }
        std::string framed = Chunk(part.bytes);
        auto [ec, n] =
            co_await asio::async_write(s->conn, asio::buffer(framed), kTuple);
        failed = static_cast<bool>(ec);
      }
      if (failed || s->cut || s->peer_gone) break;
      if (s->end) {
        co_await asio::async_write(s->conn, asio::buffer("0\r\n\r\n", 5),
                                   kTuple);
        break;
      }
      s->wake.expires_at(asio::steady_timer::time_point::max());
      // No wake-up is lost: between finding the queue empty and starting this wait the coroutine
      // does not suspend, and pushes and WatchPeer run on the same strand. Any that came during a
      // write were seen by the checks above.
      co_await s->wake.async_wait(kTuple);
    }
    boost::system::error_code ignored;
    s->conn.socket().shutdown(tcp::socket::shutdown_both, ignored);
    s->conn.socket().close(ignored);
    std::lock_guard l(mu);
    // Set after the socket is closed, so WaitForStreams(0) returns once the connections are really
    // down. The close also ends the read in WatchPeer.
    s->active = false;
    cv.notify_all();
  }

  // Runs `fn` on the strand of every open stream that `which` picks (all
  // when null).
  void ForEachStream(std::function<void(Stream&)> fn,
                     const StreamFilter& which = nullptr) {
    // The filter is called with this lock held, so it must not call server methods that take it.
    // Posting keeps the order of calls from one thread, so the pieces of an event pushed in
    // several calls arrive in sequence.
    std::lock_guard l(mu);
    for (const auto& s : streams) {
      if (!s->active || (which && !which(s->req))) continue;
      asio::post(s->executor, [s, fn] {
        fn(*s);
        s->wake.cancel();
      });
    }
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {}
FakeServer::~FakeServer() = default;

// A derived class whose handlers use its own members needs to call this in its destructor, since
// those members are destroyed before this base class stops the threads.
void FakeServer::StopServing() { impl_->Stop(); }

uint16_t FakeServer::port() const { return impl_->port; }
std::string FakeServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeServer::On(std::string method, std::string pattern, Handler handler) {
  std::lock_guard l(impl_->mu);
  // Replaces a route only when the pattern text is identical. "/a/{x}" and "/a/{y}" remain two
  // routes, of which the earlier one answers. A request already dispatched keeps its copy of the
  // old handler.
  for (auto& r : impl_->routes) {
    if (r.method == method && r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->routes.push_back(
      {std::move(method), std::move(pattern), std::move(handler)});
}

void FakeServer::Answer(std::string method, std::string pattern, Reply reply) {
  On(std::move(method), std::move(pattern),
     [reply = std::move(reply)](const Request&) { return reply; });
}

void FakeServer::SetFallback(Handler handler) {
  std::lock_guard l(impl_->mu);
  impl_->fallback = std::move(handler);
}

// The handler of such a request sees an empty body, with body_size and body_fnv describing what
// was received.
void FakeServer::StreamBodies(std::string method, std::string pattern) {
  std::lock_guard l(impl_->mu);
  impl_->streamed.emplace_back(std::move(method), std::move(pattern));
}

std::vector<Request> FakeServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<Request> FakeServer::Requests(std::string_view method,
                                          std::string_view pattern) const {
  std::lock_guard l(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    // Compares the path with the given pattern, not with the route that answered, so
    // "/session/{id}" also counts "/session/status", and requests that had no route are found too.
    if (r.method == method && Matches(pattern, r.path)) out.push_back(r);
  }
  return out;
}

size_t FakeServer::Count(std::string_view method,
                         std::string_view pattern) const {
  return Requests(method, pattern).size();
}

size_t FakeServer::RequestCount() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests.size();
}

Request FakeServer::LastRequest() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests.empty() ? Request{} : impl_->requests.back();
}

void FakeServer::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
}

bool FakeServer::WaitForRequests(size_t n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // Counts from the last ClearRequests and accepts more than n. Returns false if the timeout
  // passes first.
  return impl_->cv.wait_for(l, timeout,
                            [&] { return impl_->requests.size() >= n; });
}

size_t FakeServer::ConnectionCount() const {
  std::lock_guard l(impl_->mu);
  return impl_->connections;
}

size_t FakeServer::HeldRequests() const {
  std::lock_guard l(impl_->mu);
  return impl_->held;
}

bool FakeServer::WaitForHeld(size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // Waits for exactly n, so 0 can be used to wait until the held clients have gone.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->held == n; });
}

size_t FakeServer::DelayedRequests() const {
  std::lock_guard l(impl_->mu);
  return impl_->delays.size();
}

bool FakeServer::WaitForDelayed(size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout,
                            [&] { return impl_->delays.size() == n; });
}

void FakeServer::EndDelays() {
  // Releases the answers waiting at this moment; one delayed later waits its full time.
  std::lock_guard l(impl_->mu);
  for (const auto& t : impl_->delays)
    asio::post(t->get_executor(), [t] { t->cancel(); });
}

size_t FakeServer::MaxDelayed() const {
  std::lock_guard l(impl_->mu);
  return impl_->max_delayed;
}

size_t FakeServer::OpenStreams() const {
  std::lock_guard l(impl_->mu);
  size_t n = 0;
  for (const auto& s : impl_->streams) n += s->active ? 1 : 0;
  return n;
}

bool FakeServer::WaitForStreams(size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] {
    size_t open = 0;
    for (const auto& s : impl_->streams) open += s->active ? 1 : 0;
    return open == n;
  });
}

void FakeServer::PushData(std::string_view text, const StreamFilter& which) {
  // The text is inserted as it stands and must be a single line: a newline in it would begin
  // another field of the event.
  PushRaw("data: " + std::string(text) + "\n\n", which);
}

void FakeServer::PushRaw(std::string bytes, const StreamFilter& which) {
  if (bytes.empty()) return;  // an empty chunk would end the reply
  impl_->ForEachStream(
      [bytes](Impl::Stream& s) {
        s.out.push_back({bytes, 0});
      },
      which);
}

void FakeServer::PushPattern(uint64_t size, const StreamFilter& which) {
  // Generated bytes form one queued part but leave as chunks of at most 64 KiB, so they can sit
  // inside an event whose start and end are pushed with PushRaw.
  if (size == 0) return;
  impl_->ForEachStream(
      [size](Impl::Stream& s) {
        s.out.push_back({"", size});
      },
      which);
}

void FakeServer::EndStreams() {
  impl_->ForEachStream([](Impl::Stream& s) { s.end = true; });
}

void FakeServer::CutStreams() {
  impl_->ForEachStream([](Impl::Stream& s) { s.cut = true; });
}

// Splits the path before unescaping, so an escaped slash stays within its segment. When the result
// is false, params may already hold values from earlier segments.
bool FakeServer::Matches(std::string_view pattern, std::string_view path,
                         std::map<std::string, std::string>* params) {
  auto want = Segments(pattern);
  auto got = Segments(path);
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (IsPlaceholder(want[i])) {
      // A placeholder needs some text, so "/session/" does not match "/session/{id}".
      if (got[i].empty()) return false;
      if (params) {
        (*params)[std::string(want[i].substr(1, want[i].size() - 2))] =
            PathUnescape(got[i]);
      }
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace testing_support::rererora
