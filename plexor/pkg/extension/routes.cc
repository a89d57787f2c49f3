// The HTTP server: WebSocket upgrades for /cdp and /extension and the
// control routes with the browser-use configuration.
#include <sstream>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "plexor/pkg/extension/log.h"
#include "plexor/pkg/extension/relay_internal.h"

namespace plexor::extension {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;

std::mutex& configMutex() {
  static std::mutex mu;
  return mu;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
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
    if (eq == std::string::npos) return "";
    auto v = queryUnescape(std::string_view(part).substr(eq + 1));
    if (!v) continue;
    return *v;
  }
  return "";
}

// Host part of a Host header value or URL authority, brackets removed.
std::string hostOnly(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string(authority);
    return std::string(authority.substr(1, close - 1));
  }
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos &&
      authority.find(':') == colon) {  // one colon: host:port
    return std::string(authority.substr(0, colon));
  }
  return std::string(authority);
}

bool isLoopbackName(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == "localhost" || h == "::1") return true;
  beast::error_code ec;
  auto addr = net::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

struct Origin {
  std::string scheme;
  std::string host;       // without port
  std::string authority;  // host[:port]
};
std::optional<Origin> parseOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  o.authority = std::string(rest);
  o.host = hostOnly(rest);
  return o;
}

bool corsOriginAllowed(std::string_view origin) {
  auto o = parseOrigin(origin);
  if (!o) return false;
  if (o->scheme == "chrome-extension") return !o->host.empty();
  if (o->scheme != "http") return false;
  // host, optionally with a numeric port
  std::string_view a = o->authority;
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

std::string todayYYYYMMDD() {
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

http::response<http::string_body> textResponse(unsigned version, http::status st,
                                               std::string body) {
  http::response<http::string_body> res{st, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

bool isValidConnID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Browser-use configuration

fs::path getExtensionConfigDir(const fs::path& base) { return base / "kestov-browser"; }
fs::path getBrowserUseConfigFile(const fs::path& base) {
  return getExtensionConfigDir(base) / ".browser-use-config.json";
}

namespace {
const nlohmann::json* findFold(const nlohmann::json& obj, std::string_view key) {
  // An exact match wins; otherwise keys match without regard to case.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (base::EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}
}  // namespace

base::Result<BrowserUseConfig> DecodeBrowserUseConfig(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  BrowserUseConfig cfg;
  cfg.extension_enabled = false;  // a missing key reads as its zero value
  if (j.is_null()) return cfg;
  if (!j.is_object()) return base::Fail("config is not a JSON object");
  if (auto* v = findFold(j, "extensionEnabled"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("extensionEnabled is not a bool");
    cfg.extension_enabled = v->get<bool>();
  }
  if (auto* v = findFold(j, "extensionNotice"); v && !v->is_null()) {
    if (!v->is_object()) return base::Fail("extensionNotice is not an object");
    ExtensionNotice n;
    n.notice = false;
    if (auto* x = findFold(*v, "notice"); x && !x->is_null()) {
      if (!x->is_boolean()) return base::Fail("notice is not a bool");
      n.notice = x->get<bool>();
    }
    if (auto* x = findFold(*v, "ttl"); x && !x->is_null()) {
      if (!x->is_string()) return base::Fail("ttl is not text");
      n.ttl = x->get<std::string>();
    }
    cfg.extension_notice = n;
  }
  return cfg;
}

std::string EncodeBrowserUseConfig(const BrowserUseConfig& cfg) {
  OJson j;
  j["extensionEnabled"] = cfg.extension_enabled;
  if (cfg.extension_notice) {
    OJson n;
    n["notice"] = cfg.extension_notice->notice;
    n["ttl"] = cfg.extension_notice->ttl;
    j["extensionNotice"] = std::move(n);
  } else {
    j["extensionNotice"] = nullptr;
  }
  return j.dump(2, ' ', false, OJson::error_handler_t::replace);
}

BrowserUseConfig loadBrowserUseConfig(const fs::path& base) {
  auto text = base::ReadFile(getBrowserUseConfigFile(base));
  if (!text) return BrowserUseConfig{};
  auto cfg = DecodeBrowserUseConfig(*text);
  if (!cfg) {
    Log("Failed to parse browser-use config, using defaults: {}", cfg.error().message());
    return BrowserUseConfig{};
  }
  return *cfg;
}

base::Status saveBrowserUseConfig(const fs::path& base, const BrowserUseConfig& cfg) {
  fs::path dir = getExtensionConfigDir(base);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Failf("failed to create config directory: {}", ec.message());
  fs::path file = getBrowserUseConfigFile(base);
  if (auto st = base::WriteFileAtomic(file, EncodeBrowserUseConfig(cfg), 0644); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to write config file"));
  }
  Log("Saved browser-use config: {}", file.string());
  return {};
}

namespace {
base::Status saveExtensionEnabled(const fs::path& base, bool enabled) {
  std::lock_guard l(configMutex());
  BrowserUseConfig cfg = loadBrowserUseConfig(base);
  cfg.extension_enabled = enabled;
  return saveBrowserUseConfig(base, cfg);
}
}  // namespace

base::Status SetExtensionNotice(const fs::path& base, bool on, const std::string& ttl) {
  std::lock_guard l(configMutex());
  BrowserUseConfig cfg = loadBrowserUseConfig(base);
  if (on) {
    cfg.extension_notice = ExtensionNotice{true, ttl};
  } else {
    cfg.extension_notice.reset();
  }
  return saveBrowserUseConfig(base, cfg);
}

// ---------------------------------------------------------------------------
// HTTP

net::awaitable<void> CDPRelayServer::acceptLoop() {
  auto self = shared_from_this();
  net::steady_timer backoff(ioc_);
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kAsTuple);
    if (stopping_) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait rather than spin.
      debugLog("accept failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kAsTuple);
      continue;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(ioc_, serveHttp(std::move(sock)), net::detached);
  }
}

net::awaitable<void> CDPRelayServer::serveHttp(tcp::socket sock) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    stream.expires_after(opts_.http_idle_timeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kAsTuple);
    if (ec) {
      // A malformed or oversized request gets a plain 400 before the close.
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        auto res = textResponse(11, http::status::bad_request, "400 Bad Request");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kAsTuple);
      }
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    std::string_view target = req.target();
    auto qpos = target.find('?');
    std::string path(target.substr(0, qpos));
    std::string query(qpos == std::string_view::npos ? "" : target.substr(qpos + 1));

    if (path == cdp_path_ || path == extension_path_) {
      bool is_cdp = path == cdp_path_;
      std::string host_header(req[http::field::host]);
      std::string host = hostOnly(host_header);
      // Only loopback names or the bind address: a page that rebinds its own
      // name to this address cannot reach the relay.
      if (!(isLoopbackName(host) || base::EqualFold(host, opts_.host))) {
        auto res = textResponse(req.version(), http::status::forbidden, "Forbidden\n");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kAsTuple);
        co_return;
      }
      if (!websocket::is_upgrade(req)) {
        auto res = textResponse(req.version(), http::status::bad_request,
                                "Bad Request\n");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kAsTuple);
        if (is_cdp) debugLog("Failed to upgrade CDP connection: not a websocket handshake");
        else debugLog("Failed to upgrade extension connection: not a websocket handshake");
        co_return;
      }
      auto origin_it = req.find(http::field::origin);
      bool origin_ok = origin_it == req.end();
      if (!origin_ok) {
        auto o = parseOrigin(origin_it->value());
        origin_ok = o && (base::EqualFold(o->authority, host_header) ||
                          (!is_cdp && o->scheme == "chrome-extension"));
      }
      if (!origin_ok) {
        auto res = textResponse(req.version(), http::status::forbidden, "Forbidden\n");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kAsTuple);
        if (is_cdp) debugLog("Failed to upgrade CDP connection: request origin not allowed");
        else debugLog("Failed to upgrade extension connection: request origin not allowed");
        co_return;
      }
      stream.expires_never();
      websocket::stream<GatheringSocket> ws(stream.release_socket());
      auto [aec] = co_await ws.async_accept(req, kAsTuple);
      if (aec) {
        if (is_cdp) debugLog("Failed to upgrade CDP connection: {}", aec.message());
        else debugLog("Failed to upgrade extension connection: {}", aec.message());
        co_return;
      }
      auto conn = std::make_shared<WsConnection>(std::move(ws), wsLimits());
      if (is_cdp) {
        co_await handleCDPConnection(conn, queryValue(query, "connId"));
      } else {
        handleExtensionConnection(conn);
      }
      co_return;
    }

    http::response<http::string_body> res;
    try {
      res = controlRoute(req, path);
    } catch (const std::exception& e) {
      // One failing handler must not take the server down.
      Log("HTTP handler panic recovered: {}", e.what());
      res = textResponse(req.version(), http::status::internal_server_error,
                         "{\"error\":\"internal server error\"}\n");
    }
    res.version(req.version());
    res.keep_alive(req.keep_alive());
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
    if (wec || !keep) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

http::response<http::string_body> CDPRelayServer::controlRoute(
    http::request<http::string_body>& req, std::string_view path) {
  enum class Want { kGet, kPost };
  static const std::map<std::string_view, Want> kRoutes = {
      {"/extension/status", Want::kGet},      {"/extension/enable_status", Want::kGet},
      {"/extension/enable", Want::kPost},     {"/extension/disable", Want::kPost},
      {"/session/close", Want::kPost},        {"/extension/notice", Want::kGet},
      {"/extension/notice/ttl", Want::kPost},
  };
  auto route = kRoutes.find(path);
  if (route == kRoutes.end()) {
    return textResponse(req.version(), http::status::not_found, "404 page not found\n");
  }
  bool is_get = route->second == Want::kGet;
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  auto answer = [&res](const nlohmann::json& j) { res.body() = encodeAnswer(j); };
  auto error = [&res](http::status st, std::string_view msg) {
    res.result(st);
    res.body() = encodeAnswer({{"error", msg}});
  };

  auto origin_it = req.find(http::field::origin);
  bool has_origin = origin_it != req.end();
  bool origin_allowed = has_origin && corsOriginAllowed(origin_it->value());
  if (origin_allowed) {
    res.set(http::field::access_control_allow_origin, origin_it->value());
    res.set(http::field::access_control_allow_methods,
            is_get ? "GET, OPTIONS" : "POST, OPTIONS");
    res.set(http::field::access_control_allow_headers, "Content-Type");
  }
  if (req.method() == http::verb::options) return res;
  if (is_get ? req.method() != http::verb::get : req.method() != http::verb::post) {
    error(http::status::method_not_allowed,
          is_get ? "method not allowed, use GET" : "method not allowed, use POST");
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
    bool enabled;
    {
      std::lock_guard l(configMutex());
      enabled = loadBrowserUseConfig(base).extension_enabled;
    }
    answer({{"enabled", enabled}, {"ok", true}});
  } else if (path == "/extension/enable" || path == "/extension/disable") {
    bool enabled = path == "/extension/enable";
    if (auto st = saveExtensionEnabled(base, enabled); !st) {
      Log("Failed to save extension enabled state: {}", st.error().message());
      error(http::status::internal_server_error, "failed to save extension state");
    } else {
      answer({{"enabled", enabled}, {"ok", true}});
    }
  } else if (path == "/session/close") {
    std::string_view target = req.target();
    auto q = target.find('?');
    std::string conn_id =
        q == std::string_view::npos ? "" : queryValue(target.substr(q + 1), "connId");
    if (conn_id.empty()) {
      error(http::status::bad_request, "connId required");
    } else if (!isValidConnID(conn_id)) {
      error(http::status::bad_request, "invalid connId format");
    } else if (hasSession(conn_id)) {
      closeSession(conn_id, true);
      answer({{"ok", true}});
    } else {
      answer({{"message", "session not found"}, {"ok", true}});
    }
  } else if (path == "/extension/notice") {
    BrowserUseConfig cfg;
    {
      std::lock_guard l(configMutex());
      cfg = loadBrowserUseConfig(base);
    }
    bool due = true;
    if (cfg.extension_notice && !cfg.extension_notice->ttl.empty() &&
        cfg.extension_notice->ttl > todayYYYYMMDD()) {
      due = false;
    }
    nlohmann::json j = {{"notice", due}, {"ok", true}};
    if (cfg.extension_notice) j["ttl"] = cfg.extension_notice->ttl;
    answer(j);
  } else if (path == "/extension/notice/ttl") {
    // One JSON value; whatever follows it is ignored.
    nlohmann::json body;
    bool ok = true;
    std::string ttl;
    try {
      std::istringstream in(req.body());
      in >> body;
    } catch (const nlohmann::json::exception&) {
      ok = false;
    }
    if (ok && !body.is_null()) {
      if (!body.is_object()) {
        ok = false;
      } else if (auto* v = findFold(body, "ttl"); v && !v->is_null()) {
        if (!v->is_string()) ok = false;
        else ttl = v->get<std::string>();
      }
    }
    if (!ok) {
      error(http::status::bad_request, "invalid JSON body");
    } else if (ttl.empty()) {
      error(http::status::bad_request, "ttl is required");
    } else if (auto st = SetExtensionNotice(base, true, ttl); !st) {
      Log("Failed to set extension notice: {}", st.error().message());
      error(http::status::internal_server_error, "failed to set extension notice");
    } else {
      answer({{"ok", true}, {"ttl", ttl}});
    }
  }
  return res;
}

}  // namespace plexor::extension
