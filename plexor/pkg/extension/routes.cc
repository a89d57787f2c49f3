// The HTTP server: WebSocket upgrades for /cdp and /extension and the
// control routes.
#include "base/host.h"
#include "base/json/json.h"
#include "base/net/accept_shortage.h"
#include "base/net/own_socket.h"
#include "base/strings.h"
#include "plexor/pkg/extension/browser_use_config.h"
#include "plexor/pkg/extension/cdp_relay_server.h"
#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

namespace fs = std::filesystem;

namespace {

// serveHttp sets both limits on every parser. A request beyond either fails in the read and is
// answered with 400, never reaching a route.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" to a space and "%2B" to 2 * 16 + 11 = 43, a real "+". A malformed escape fails the
// whole string, and queryValue then skips that pair.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the string: for "a%4", i is 1 and i + 2 equals the size 3,
      // so it fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int a = hexValue(s[i + 1]), b = hexValue(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `key` in a query string ("" when absent).
std::string queryValue(std::string_view query, std::string_view key) {
  for (auto& part : base::Split(query, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = queryUnescape(std::string_view(part).substr(0, eq));
    if (!k || *k != key) continue;
    // A bare key without "=" counts as present with an empty value and ends the search, so a later
    // "key=value" is not looked at.
    if (eq == std::string::npos) return "";
    auto v = queryUnescape(std::string_view(part).substr(eq + 1));
    if (!v) continue;
    return *v;
  }
  return "";
}

struct Origin {
  std::string scheme;
  std::string host;       // without port
  std::string authority;  // host[:port]
};
// Splits an origin at "://" and cuts any path, query or fragment. Only the scheme is lowercased,
// so a caller comparing the authority must decide about case itself. An opaque origin, sent as
// "null", has no "://" and gives nullopt.
std::optional<Origin> parseOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  o.authority = std::string(rest);
  o.host = base::HostName(rest);
  return o;
}

// Decides which web origins may read control answers and post changes. The loopback names are
// compared whole and case-sensitively, so "localhost.example" does not pass.
bool corsOriginAllowed(std::string_view origin) {
  auto o = parseOrigin(origin);
  if (!o) return false;
  if (o->scheme == "chrome-extension") return !o->host.empty();
  if (o->scheme != "http") return false;
  // host, optionally with a numeric port
  std::string_view a = o->authority;
  // The last colon starts the port. An IPv6 authority such as "[::1]" therefore fails: the text
  // after its last colon is "1]", which is not numeric.
  auto colon = a.rfind(':');
  std::string_view h = colon == std::string_view::npos ? a : a.substr(0, colon);
  if (colon != std::string_view::npos) {
    for (char c : a.substr(colon + 1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return h == "localhost" || h == "127.0.0.1";
}

// Control-route answers: keys in alphabetical order, "<", ">" and "&"
// escaped, a line feed at the end.
std::string encodeAnswer(const nlohmann::json& j) {
  return base::DumpJsonHTMLSafe(j) + "\n";
}

// Today's date in the local zone. Zero padding keeps it eight digits wide, so comparing two such
// strings as text orders them as dates: "20240105" sorts before "20240110".
std::string todayYYYYMMDD() {
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

http::response<http::string_body> textResponse(unsigned version,
                                               http::status st,
                                               std::string body) {
  http::response<http::string_body> res{st, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

}  // namespace

// ---------------------------------------------------------------------------
// HTTP

net::awaitable<void> CDPRelayServer::acceptLoop() {
  // Keeps the relay alive while this coroutine is suspended, whoever else lets go of it.
  auto self = shared_from_this();
  net::steady_timer backoff(ioc_);
  base::net::AcceptShortage shortage([](std::string_view err) {
    Log("accept failed: {}; accepting again once resources are released", err);
  });
  for (;;) {
    tcp::socket sock(ioc_);
    beast::error_code ec = co_await base::net::AcceptOwned(acceptor_, sock);
    // The relay may have begun to stop during the wait, so this comes before any use of the
    // result; a socket just accepted is closed by its destructor.
    if (stopping_) co_return;
    if (ec && co_await shortage.PauseAsync(ec)) continue;
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      // Whatever else it is: wait rather than spin.
      debugLog("accept failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kAsTuple);
      continue;
    }
    // Reached only after a successful accept, which tells the shortage helper that accepting works
    // again.
    shortage.Accepted();
    // A refused socket has already been closed by admit. An admitted one is already counted, and
    // the serveHttp started below is what gives that count back.
    if (!admit(sock)) continue;
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(ioc_, serveHttp(std::move(sock)), net::detached);
  }
}

// Within the bound on connections, a newcomer is served. At it, the one
// that has waited longest for a request gives up its place (it holds
// nothing else); with none, the newcomer is told so and closed (the
// descriptor limit's reserve takes it meanwhile).
bool CDPRelayServer::admit(tcp::socket& sock) {
  if (connections_ >= max_connections_ && !idle_http_.empty()) {
    // The pointer is copied and the flag set before pop_front destroys the entry. The flag tells
    // that connection's Idle::Busy not to erase the entry a second time. Closing the socket makes
    // its pending read fail, so its serveHttp ends and gives back its count.
    tcp::socket* oldest = idle_http_.front().sock;
    *idle_http_.front().taken = true;
    idle_http_.pop_front();
    beast::error_code ec;
    oldest->shutdown(tcp::socket::shutdown_both, ec);
    oldest->close(ec);
  } else if (connections_ >= max_connections_) {
    // Logs once when refusing begins, not for each refused newcomer; the next admitted connection
    // resets the flag.
    if (!std::exchange(refusing_, true)) {
      Log("Refusing connections: {} open, the most the descriptor limit "
          "leaves room for",
          connections_);
    }
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
        "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
    beast::error_code ec;
    // Non-blocking, so a peer that does not read cannot hold up the accept loop. The send is a
    // single attempt and its failure is ignored, as the socket is closed either way.
    sock.non_blocking(true, ec);
    sock.send(net::buffer(kBusy), 0, ec);
    sock.close(ec);
    return false;
  }
  if (std::exchange(refusing_, false)) {
    Log("Accepting connections again ({} open)", connections_);
  }
  // A connection evicted above is still counted until its coroutine unwinds, so the count may pass
  // the bound for a moment: with a bound of 10 it goes to 11, then back to 10.
  ++connections_;  // until its serveHttp ends
  return true;
}

// Serves one connection from admission to close. Control requests loop here for as long as
// keep-alive lasts; a request for either WebSocket path leaves the loop for good, by a refusal or
// by giving the socket away.
net::awaitable<void> CDPRelayServer::serveHttp(tcp::socket sock) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(sock));
  // Outlives the single request: bytes read past the end of one request stay here for the next
  // turn.
  beast::flat_buffer buf;
  // Counted (from admit) while it lasts; while it waits for a request, a
  // newcomer at the bound or Shutdown may end it.
  struct Idle {
    CDPRelayServer& relay;
    tcp::socket* sock;
    // This connection's entry in idle_http_, set only between Waiting and Busy. List iterators
    // stay valid while other entries come and go, so it can be held across the read.
    std::optional<std::list<IdleHttp>::iterator> at;
    // The list entry points at this flag, so the object has to stay where it is while it is
    // listed.
    bool taken = false;
    explicit Idle(CDPRelayServer& r, tcp::socket* s) : relay(r), sock(s) {}
    // Runs on every way out of serveHttp. The object is declared after the stream and so is
    // destroyed before it, which removes the list entry while the socket it points to still
    // exists.
    ~Idle() {
      Busy();
      --relay.connections_;
    }
    void Waiting() {
      taken = false;
      // Added at the back, so the front is the connection that has waited longest, the one admit
      // evicts first.
      at = relay.idle_http_.insert(relay.idle_http_.end(), {sock, &taken});
    }
    void Busy() {
      if (!at) return;
      // A newcomer or a stop that took it off the list closed it.
      if (!taken) relay.idle_http_.erase(*at);
      at.reset();
    }
  } idle{*this, &stream.socket()};
  for (;;) {
    // A parser handles one message only, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    // The deadline is set afresh on each turn and also covers writing the answer, since nothing
    // resets it in between.
    stream.expires_after(opts_.http_idle_timeout);
    // Checked on each turn, so a kept-alive connection does not go back to waiting once the relay
    // is stopping.
    if (stopping_) co_return;
    idle.Waiting();
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kAsTuple);
    // Leaves the list before anything else happens, so a newcomer cannot evict this connection
    // while its request is being answered.
    idle.Busy();
    if (ec) {
      // A malformed or oversized request gets a plain 400 before the close.
      if (ec.category() ==
              http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        // 11 stands for HTTP/1.1: after a parse failure there is no request version to copy.
        auto res =
            textResponse(11, http::status::bad_request, "400 Bad Request");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kAsTuple);
      }
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    // A view into req, valid only while req is neither changed nor moved; path and query are
    // copied out of it.
    std::string_view target = req.target();
    auto qpos = target.find('?');
    std::string path(target.substr(0, qpos));
    std::string query(qpos == std::string_view::npos ? ""
                                                     : target.substr(qpos + 1));

    std::string host_header(req[http::field::host]);
    // Only loopback names or the bind address, on every route: a page that
    // rebinds its own name to this address cannot reach the relay.
    bool host_ok = base::LoopbackHostAllowed(host_header, opts_.host);
    if (path == cdp_path_ || path == extension_path_) {
      bool is_cdp = path == cdp_path_;
      if (!host_ok) {
        auto res =
            textResponse(req.version(), http::status::forbidden, "Forbidden\n");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kAsTuple);
        co_return;
      }
      if (!websocket::is_upgrade(req)) {
        auto res = textResponse(req.version(), http::status::bad_request,
                                "Bad Request\n");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kAsTuple);
        if (is_cdp)
          debugLog(
              "Failed to upgrade CDP connection: not a websocket handshake");
        else
          debugLog(
              "Failed to upgrade extension connection: not a websocket "
              "handshake");
        co_return;
      }
      auto origin_it = req.find(http::field::origin);
      // A request without Origin passes, as clients other than browsers usually send none.
      bool origin_ok = origin_it == req.end();
      if (!origin_ok) {
        auto o = parseOrigin(origin_it->value());
        origin_ok = o && (base::EqualFold(o->authority, host_header) ||
                          (!is_cdp && o->scheme == "chrome-extension"));
      }
      if (!origin_ok) {
        auto res =
            textResponse(req.version(), http::status::forbidden, "Forbidden\n");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kAsTuple);
        if (is_cdp)
          debugLog(
              "Failed to upgrade CDP connection: request origin not allowed");
        else
          debugLog(
              "Failed to upgrade extension connection: request origin not "
              "allowed");
        co_return;
      }
      // A WebSocket may stay quiet far longer than the HTTP idle timeout, so the deadline goes
      // before the socket moves out. Busy() has already run, so no list entry points to the socket
      // any more.
      stream.expires_never();
      websocket::stream<GatheringSocket> ws(stream.release_socket());
      // The handshake request has already been read from the socket, so it is handed over here and
      // not read again.
      auto [aec] = co_await ws.async_accept(req, kAsTuple);
      if (aec) {
        if (is_cdp)
          debugLog("Failed to upgrade CDP connection: {}", aec.message());
        else
          debugLog("Failed to upgrade extension connection: {}", aec.message());
        co_return;
      }
      auto conn =
          std::make_shared<WsConnection>(std::move(ws), wsLimits(!is_cdp));
      if (is_cdp) {
        // Awaited, so this coroutine, and with it the place in connections_, lasts as long as the
        // client's handler.
        co_await handleCDPConnection(conn, queryValue(query, "connId"));
      } else {
        handleExtensionConnection(conn);
      }
      co_return;
    }

    http::response<http::string_body> res;
    try {
      if (host_ok) {
        res = controlRoute(req, path);
      } else {
        // Built without controlRoute, so a refused host gets no CORS headers and no handler runs.
        res = {http::status::forbidden, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = encodeAnswer({{"error", "host not allowed"}});
      }
    } catch (const std::exception& e) {
      // One failing handler must not take the server down.
      Log("HTTP handler panic recovered: {}", e.what());
      res = textResponse(req.version(), http::status::internal_server_error,
                         "{\"error\":\"internal server error\"}\n");
    }
    // The order matters: how keep-alive is expressed depends on the version, and the payload
    // headers depend on the finished body.
    res.version(req.version());
    res.keep_alive(req.keep_alive() && !stopping_);
    res.prepare_payload();
    bool keep = res.keep_alive();
    beast::error_code wec;
    if (req.method() == http::verb::head) {
      // The header alone, its length that of the body a GET would get.
      http::response_serializer<http::string_body> sr(res);
      auto [e, wn] = co_await http::async_write_header(stream, sr, kAsTuple);
      wec = e;
    } else {
      auto [e, wn] = co_await http::async_write(stream, res, kAsTuple);
      wec = e;
    }
    // Ending only the sending side lets the peer read the whole answer followed by end of stream;
    // the socket itself closes when the stream is destroyed.
    if (wec || !keep) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Answers one control request without suspending. The checks run in a fixed order: route, CORS
// headers, preflight, method, origin, then the handler. CORS headers come before the refusals so
// that an allowed page can read error answers too.
http::response<http::string_body> CDPRelayServer::controlRoute(
    http::request<http::string_body>& req, std::string_view path) {
  enum class Want { kGet, kPost };
  // Paths match exactly, so a trailing slash gives 404. A route added here also needs a branch
  // below, or it answers 200 with an empty body.
  static const std::map<std::string_view, Want> kRoutes = {
      {"/extension/status", Want::kGet},
      {"/extension/enable_status", Want::kGet},
      {"/extension/enable", Want::kPost},
      {"/extension/disable", Want::kPost},
      {"/session/close", Want::kPost},
      {"/extension/notice", Want::kGet},
      {"/extension/notice/ttl", Want::kPost},
  };
  auto route = kRoutes.find(path);
  if (route == kRoutes.end()) {
    return textResponse(req.version(), http::status::not_found,
                        "404 page not found\n");
  }
  bool is_get = route->second == Want::kGet;
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  // The response starts out as 200, so a success only fills in the body, while the error helper
  // below also changes the status.
  auto answer = [&res](const nlohmann::json& j) {
    res.body() = encodeAnswer(j);
  };
  auto error = [&res](http::status st, std::string_view msg) {
    res.result(st);
    res.body() = encodeAnswer({{"error", msg}});
  };

  auto origin_it = req.find(http::field::origin);
  bool has_origin = origin_it != req.end();
  bool origin_allowed = has_origin && corsOriginAllowed(origin_it->value());
  // The origin is echoed rather than answered with "*", so only an allowed page gets to read the
  // answer.
  if (origin_allowed) {
    res.set(http::field::access_control_allow_origin, origin_it->value());
    res.set(http::field::access_control_allow_methods,
            is_get ? "GET, OPTIONS" : "POST, OPTIONS");
    res.set(http::field::access_control_allow_headers, "Content-Type");
  }
  // A preflight ends here with 200 and no body. For an origin that is not allowed it carries no
  // CORS headers, which makes the browser withhold the real request.
  if (req.method() == http::verb::options) return res;
  // HEAD is neither GET nor POST, so it gets 405 on every route.
  if (is_get ? req.method() != http::verb::get
             : req.method() != http::verb::post) {
    error(http::status::method_not_allowed,
          is_get ? "method not allowed, use GET"
                 : "method not allowed, use POST");
    return res;
  }
  // A web page may send simple POSTs to any address; changes come only from
  // local callers and allowed origins.
  if (!is_get && has_origin && !origin_allowed) {
    error(http::status::forbidden, "origin not allowed");
    return res;
  }

  fs::path base = baseDir();
  if (path == "/extension/status") {
    answer({{"connected", extensionConnected()}});
  } else if (path == "/extension/enable_status") {
    // The stored state is loaded for each request, so a change to the file shows in the next
    // answer.
    answer({{"enabled", loadBrowserUseConfig(base).extension_enabled},
            {"ok", true}});
  } else if (path == "/extension/enable" || path == "/extension/disable") {
    bool enabled = path == "/extension/enable";
    if (auto st = saveExtensionEnabled(base, enabled); !st) {
      Log("Failed to save extension enabled state: {}", st.error().message());
      error(http::status::internal_server_error,
            "failed to save extension state");
    } else {
      answer({{"enabled", enabled}, {"ok", true}});
    }
  } else if (path == "/session/close") {
    std::string_view target = req.target();
    auto q = target.find('?');
    std::string conn_id = q == std::string_view::npos
                              ? ""
                              : queryValue(target.substr(q + 1), "connId");
    // queryValue gives "" for a missing key as well as an empty one, so both are reported as
    // required.
    if (conn_id.empty()) {
      error(http::status::bad_request, "connId required");
    } else if (!isValidConnID(conn_id)) {
      error(http::status::bad_request, "invalid connId format");
    } else if (hasSession(conn_id)) {
      closeSession(conn_id, true);
      answer({{"ok", true}});
    } else {
      // An unknown session still answers ok, so a caller may repeat a close without getting an
      // error.
      answer({{"message", "session not found"}, {"ok", true}});
    }
  } else if (path == "/extension/notice") {
    BrowserUseConfig cfg = loadBrowserUseConfig(base);
    // Due unless a stored ttl lies after today. The comparison is by text: on "20240105" a ttl of
    // "20240106" puts the notice off, while "20240105" itself does not.
    bool due = true;
    if (cfg.extension_notice && !cfg.extension_notice->ttl.empty() &&
        cfg.extension_notice->ttl > todayYYYYMMDD()) {
      due = false;
    }
    nlohmann::json j = {{"notice", due}, {"ok", true}};
    if (cfg.extension_notice) j["ttl"] = cfg.extension_notice->ttl;
    answer(j);
  } else if (path == "/extension/notice/ttl") {
    // No value means the body could not be decoded; an empty string means it was decoded but named
    // no ttl. The two get different messages.
    auto ttl = DecodeNoticeTTL(req.body());
    if (!ttl) {
      error(http::status::bad_request, "invalid JSON body");
    } else if (ttl->empty()) {
      error(http::status::bad_request, "ttl is required");
    } else if (auto st = SetExtensionNotice(base, true, *ttl); !st) {
      Log("Failed to set extension notice: {}", st.error().message());
      error(http::status::internal_server_error,
            "failed to set extension notice");
    } else {
      answer({{"ok", true}, {"ttl", *ttl}});
    }
  }
  return res;
}

}  // namespace plexor::extension
