// Internals of the relay, shared by its translation units. Everything here
// runs on the relay's single io_context thread, which is what serialises the
// server's state: no state is touched from another thread, and every
// co_await is a point where it may have changed (look sessions up again).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/json.h"
#include "plexor/pkg/extension/gathering_socket.h"
#include "plexor/pkg/extension/relay.h"

namespace plexor::extension {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using OJson = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;

inline constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// Readers of members whose JSON type the protocol fixes, shared by the
// decoders of client commands and extension messages. A null member reads as
// absent.
base::Result<std::optional<int64_t>> readIdMember(const OJson& v);
base::Status readTextMember(const OJson& v, std::string_view name,
                            std::string& out);

// One WebSocket peer with a bounded outgoing queue drained by one writer, so
// a peer that stops reading costs at most the queue bound and never blocks
// the thread: overflow or a write stuck past the write timeout closes it.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Done = std::function<void(beast::error_code)>;
  struct Limits {
    size_t max_queued_bytes;
    size_t max_queued_frames;
    std::chrono::milliseconds write_timeout;
    size_t max_message_bytes;
  };

  WsConnection(websocket::stream<GatheringSocket> ws, Limits limits);

  // Queues a text frame. False when the connection is closed or the queue
  // overflowed (the connection is then closed).
  bool SendText(std::string text);
  // A ping that must be written within `deadline`; `done` runs exactly once.
  void SendPing(std::chrono::milliseconds deadline, Done done);
  // A close frame with code and reason; after it, with `then_close`, the
  // network connection is closed.
  void SendClose(uint16_t code, std::string reason, bool then_close);
  // Plain close of the network connection, no close frame.
  void CloseNow();

  net::awaitable<beast::error_code> Read(beast::flat_buffer& buf);
  bool got_text() const { return ws_.got_text(); }
  bool closed() const { return closed_; }
  uint64_t id() const { return id_; }
  net::any_io_executor executor() { return ws_.get_executor(); }

 private:
  enum class Kind { kText, kPing, kClose };
  struct Frame {
    Kind kind;
    std::string data;
    uint16_t code = 0;
    bool then_close = false;
    Done done;
  };
  bool enqueue(Frame f);
  net::awaitable<void> writeLoop();

  websocket::stream<GatheringSocket> ws_;
  Limits limits_;
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool close_queued_ = false;
  void armWriteWatch();
  bool in_write_ = false;  // a frame is being written
  std::chrono::steady_clock::time_point write_deadline_;
  bool watch_armed_ = false;
  net::steady_timer write_timer_;
  uint64_t id_;
};

// The extension-ready signal: resolved once, waited on with a time limit.
class Promise {
 public:
  explicit Promise(net::any_io_executor ex) : ex_(std::move(ex)) {}
  void Resolve();
  bool IsDone() const { return done_; }
  // Ok when resolved; "timeout" when the limit passes first.
  net::awaitable<base::Status> Wait(std::chrono::milliseconds limit);

 private:
  net::any_io_executor ex_;
  bool done_ = false;
  std::vector<std::weak_ptr<net::steady_timer>> waiters_;
};

// The browser extension's numbered request/response channel.
class ExtensionConnection
    : public std::enable_shared_from_this<ExtensionConnection> {
 public:
  using OnMessage = std::function<void(const std::string&, const OJson&)>;
  using OnClose = std::function<void(ExtensionConnection*, const std::string&)>;

  ExtensionConnection(std::shared_ptr<WsConnection> ws,
                      std::chrono::milliseconds request_timeout);
  void SetOnMessage(OnMessage f) { on_message_ = std::move(f); }
  void SetOnClose(OnClose f) { on_close_ = std::move(f); }
  // Starts the reader; call after both callbacks are set.
  void Start();

  // Sends a request and waits for its reply (the result, possibly null).
  net::awaitable<base::Result<OJson>> Send(std::string method, OJson params);
  void Close(uint16_t code, std::string reason);
  bool closed() const { return closed_; }

 private:
  struct PendingCall {
    explicit PendingCall(net::any_io_executor ex) : timer(ex) {}
    net::steady_timer timer;
    std::optional<base::Result<OJson>> outcome;
  };
  net::awaitable<void> readLoop();
  void handleMessage(std::string_view text);
  void cleanup();

  std::shared_ptr<WsConnection> ws_;
  std::chrono::milliseconds request_timeout_;
  std::map<int64_t, std::shared_ptr<PendingCall>> callbacks_;
  int64_t last_id_ = 0;
  bool closed_ = false;
  OnMessage on_message_;
  OnClose on_close_;
};

struct TargetInfo {
  std::string target_id;
  std::string type = "page";
  std::string title;
  std::string url;
};

struct ConnectedTabInfo {
  TargetInfo target_info;
  std::string session_id;
  int64_t chrome_tab_id = 0;
};

struct PlaywrightSession {
  std::string conn_id;
  std::shared_ptr<WsConnection> conn;
  std::optional<ConnectedTabInfo> connected_tab;
  SysClock::time_point last_activity;
  SysClock::time_point created_at;
  // Tabs this client opened besides its own (Target.createTarget, a click
  // that opened a tab): CDP session id -> target id, so that commands to
  // them can name their target to the extension.
  std::map<std::string, std::string> child_targets;

  // Writes one CDP message; dropped when no client is connected.
  void sendResponse(const std::optional<int64_t>& id,
                    const std::string& session_id, const std::string& method,
                    const OJson* params, const OJson* result,
                    const std::string* error);
};

// Encodes a CDP message with members in the order id, sessionId, method,
// params, result, error, each left out when empty.
std::string EncodeCDPResponse(const std::optional<int64_t>& id,
                              const std::string& session_id,
                              const std::string& method, const OJson* params,
                              const OJson* result, const std::string* error);

// RFC 3339 to the second with the local zone offset ("Z" for UTC).
std::string FormatRFC3339(SysClock::time_point t);
std::optional<SysClock::time_point> ParseRFC3339(std::string_view s);

class CDPRelayServer : public std::enable_shared_from_this<CDPRelayServer> {
 public:
  CDPRelayServer(net::io_context& ioc, RelayOptions options);

  base::Status Listen();
  void Start();
  void Shutdown();
  int port() const { return bound_port_; }
  std::string CDPEndpoint() const;
  std::string ExtensionEndpoint() const;
  std::filesystem::path baseDir() const;

  // Relay (commands and events).
  net::awaitable<void> handleCDPConnection(std::shared_ptr<WsConnection> ws,
                                           std::string conn_id);
  void handleExtensionConnection(std::shared_ptr<WsConnection> ws);
  void handleExtensionMessage(const std::string& method, const OJson& params);

  // Session upkeep and state file.
  std::filesystem::path getStateFile() const;
  void saveState();
  void loadState();
  void startSessionCleanup();
  net::awaitable<void> cleanupExpiredSessions();
  net::awaitable<void> removeSessionIfOwner(std::string conn_id,
                                            std::shared_ptr<WsConnection> ws);
  void closeSession(const std::string& conn_id, bool close_tab);

  bool extensionConnected() const { return extension_conn_ != nullptr; }
  bool hasSession(const std::string& conn_id) const {
    return sessions_.count(conn_id) > 0;
  }

 private:
  net::awaitable<void> acceptLoop();
  net::awaitable<void> serveHttp(tcp::socket sock);
  net::awaitable<void> readLoop(std::string conn_id,
                                std::shared_ptr<WsConnection> ws);
  struct InFlight {
    explicit InFlight(net::any_io_executor ex) : wake(ex) {}
    size_t count = 0;
    net::steady_timer wake;
  };
  net::awaitable<void> handleCDPCommand(std::shared_ptr<InFlight> inflight,
                                        std::string conn_id,
                                        std::optional<int64_t> id,
                                        std::string session_id,
                                        std::string method, OJson params);
  net::awaitable<base::Result<std::optional<OJson>>> processCDPCommand(
      const std::string& conn_id, const std::string& method,
      const OJson& params, const std::string& session_id);
  net::awaitable<base::Result<std::optional<OJson>>> autoAttach(
      const std::string& conn_id, const OJson& params);
  net::awaitable<base::Result<std::optional<OJson>>> forward(
      const std::string& conn_id, const std::string& method,
      const OJson& params, const std::string& session_id);
  void sendToSession(const std::string& conn_id,
                     const std::optional<int64_t>& id,
                     const std::string& session_id, const std::string& method,
                     const OJson* params, const OJson* result,
                     const std::string* error);
  void sendAttachedEvent(PlaywrightSession& s, const std::string& session_id,
                         const TargetInfo& info);
  std::string newSessionId();
  void saveStateLocked();
  void onExtensionClosed(ExtensionConnection* conn, const std::string& reason);
  void spawnExtensionRequest(std::string method, OJson params,
                             std::function<void(base::Result<OJson>)> then);
  WsConnection::Limits wsLimits() const;
  std::shared_ptr<PlaywrightSession> findSession(
      const std::string& conn_id) const;

  // Control routes.
  http::response<http::string_body> controlRoute(
      http::request<http::string_body>& req, std::string_view path);

  net::io_context& ioc_;
  RelayOptions opts_;
  tcp::acceptor acceptor_;
  int bound_port_ = 0;
  std::string cdp_path_ = "/cdp";
  std::string extension_path_ = "/extension";
  std::map<std::string, std::shared_ptr<PlaywrightSession>> sessions_;
  int64_t next_conn_id_ = 1;
  int64_t next_session_id_ = 1;
  std::shared_ptr<ExtensionConnection> extension_conn_;
  std::shared_ptr<Promise> extension_promise_;
  net::steady_timer cleanup_timer_;
  bool stopping_ = false;
};

// The browser-use configuration and control-route helpers.
struct ExtensionNotice {
  bool notice = true;
  std::string ttl;
};
struct BrowserUseConfig {
  bool extension_enabled = true;
  std::optional<ExtensionNotice> extension_notice;
};
std::filesystem::path getExtensionConfigDir(const std::filesystem::path& base);
std::filesystem::path getBrowserUseConfigFile(
    const std::filesystem::path& base);
BrowserUseConfig loadBrowserUseConfig(const std::filesystem::path& base);
base::Status saveBrowserUseConfig(const std::filesystem::path& base,
                                  const BrowserUseConfig& cfg);
base::Status SetExtensionNotice(const std::filesystem::path& base, bool on,
                                const std::string& ttl);
bool isValidConnID(std::string_view id);
// Decodes a browser-use configuration as the file holds it.
base::Result<BrowserUseConfig> DecodeBrowserUseConfig(std::string_view text);
std::string EncodeBrowserUseConfig(const BrowserUseConfig& cfg);

}  // namespace plexor::extension
