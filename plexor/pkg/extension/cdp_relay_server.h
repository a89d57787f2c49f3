// The relay's server: the sessions of CDP clients, the one extension
// connection, the control routes and the session upkeep, all on one
// io_context thread. Its methods live in relay.cc (commands and events),
// upkeep.cc (sessions across disconnects, the state file) and routes.cc
// (HTTP, upgrades and control routes).
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sequence_checker.h"
#include "plexor/pkg/extension/client_room.h"
#include "plexor/pkg/extension/extension_connection.h"
#include "plexor/pkg/extension/promise.h"
#include "plexor/pkg/extension/relay.h"
#include "plexor/pkg/extension/relay_types.h"
#include "plexor/pkg/extension/session.h"
#include "plexor/pkg/extension/state_file.h"
#include "plexor/pkg/extension/ws_connection.h"

namespace plexor::extension {

class CDPRelayServer : public std::enable_shared_from_this<CDPRelayServer> {
 public:
  CDPRelayServer(net::io_context& ioc, RelayOptions options);

  base::Status Listen();
  void Start();
  // Stops accepting and ends every connection: clients and the extension
  // get a close frame (1001) after what is queued for them, waiting
  // requests fail. The loop runs out of work once the peers are gone.
  void Shutdown();
  int port() const { return bound_port_; }
  std::string CDPEndpoint() const;
  std::string ExtensionEndpoint() const;
  std::filesystem::path baseDir() const;

  // Relay (commands and events).
  net::awaitable<void> handleCDPConnection(std::shared_ptr<WsConnection> ws,
                                           std::string conn_id);
  void handleExtensionConnection(std::shared_ptr<WsConnection> ws);
  void handleExtensionMessage(const std::string& method,
                              const JsonObjectView& params);

  // Session upkeep and state file.
  std::filesystem::path getStateFile() const;
  void saveState();
  // Writes what waits for the state file's writer and ends its thread (once
  // the loop has stopped).
  void FinishStateWrites();
  void loadState();
  void startSessionCleanup();
  net::awaitable<void> cleanupExpiredSessions();
  net::awaitable<void> removeSessionIfOwner(std::string conn_id,
                                            std::shared_ptr<WsConnection> ws);
  void closeSession(const std::string& conn_id, bool close_tab);
  // A client whose upkeep ping failed: closed, its session kept.
  void closeZombie(const std::string& conn_id,
                   const std::shared_ptr<WsConnection>& conn,
                   beast::error_code ec);

  bool extensionConnected() const { return extension_conn_ != nullptr; }
  bool hasSession(const std::string& conn_id) const {
    return findSession(conn_id) != nullptr;
  }

 private:
  net::awaitable<void> acceptLoop();
  // Whether a connection just accepted may be served (see max_connections).
  bool admit(tcp::socket& sock);
  net::awaitable<void> serveHttp(tcp::socket sock);
  net::awaitable<void> readLoop(std::string conn_id,
                                std::shared_ptr<WsConnection> ws);
  // What one client's commands hold in the relay: how many run, and its
  // part of the room all clients' commands share (its whole commands' bytes
  // and its message being read).
  struct ClientLoad {
    explicit ClientLoad(net::any_io_executor ex) : wake(ex) {}
    size_t commands = 0;
    std::shared_ptr<ClientRoom::Holder> room;
    // Cancelled whenever the client may go on: a command ended, bytes left
    // the room, room was granted to it.
    net::steady_timer wake;
    // What the room calls when the client's message fell behind its pace
    // (set while a message is read).
    std::function<void()> cut;
  };
  std::shared_ptr<ClientLoad> newClientLoad();
  // A command's bytes in its client's part of the room, given back when
  // released (at the latest when this goes).
  class HeldBytes {
   public:
    HeldBytes() = default;
    HeldBytes(std::shared_ptr<ClientLoad> load, size_t n);
    HeldBytes(HeldBytes&& o) noexcept
        : load_(std::move(o.load_)), n_(std::exchange(o.n_, 0)) {}
    HeldBytes& operator=(HeldBytes&& o) noexcept;
    ~HeldBytes() { Release(); }
    void Release();

   private:
    std::shared_ptr<ClientLoad> load_;
    size_t n_ = 0;
  };
  // Arms the room's pace check for when it is next due.
  void schedulePaceCheck();
  // Drops clients, furthest behind first, until what waits for all of them
  // is within its bound.
  void dropSlowest();
  // A command's params (JSON text, empty when absent) with their bytes'
  // share of the client's load, and the lane its request to the extension
  // waits in (its client's).
  struct CommandParams {
    std::string text;
    HeldBytes held;
    uint64_t lane = ExtensionConnection::kRelayLane;
  };
  net::awaitable<void> handleCDPCommand(std::shared_ptr<ClientLoad> load,
                                        std::string conn_id,
                                        std::optional<int64_t> id,
                                        std::string session_id,
                                        std::string method,
                                        CommandParams params);
  // Params and results are JSON text (empty: none), passed on as they came.
  net::awaitable<base::Result<std::optional<std::string>>> processCDPCommand(
      const std::string& conn_id, const std::string& method,
      CommandParams params, const std::string& session_id);
  // Attaches the client whose connection is `lane` to a tab; its requests
  // to the extension wait in that lane, and go unwritten once it has left.
  // `new_tab`: the command's own choice, if it made one.
  net::awaitable<base::Result<std::optional<std::string>>> autoAttach(
      const std::string& conn_id, uint64_t lane, std::optional<bool> new_tab);
  net::awaitable<base::Result<std::optional<std::string>>> forward(
      const std::string& conn_id, const std::string& method,
      CommandParams params, const std::string& session_id);
  void sendToSession(const std::string& conn_id,
                     const std::optional<int64_t>& id,
                     std::string_view session_id, std::string_view method,
                     std::string_view params, std::string_view result,
                     const std::string* error);
  void sendAttachedEvent(PlaywrightSession& s, const std::string& session_id,
                         const TargetInfo& info);
  std::string newSessionId();
  void saveStateLocked();
  void writeState();
  // The writer is done with what it was given.
  void stateWritten();
  void onExtensionClosed(ExtensionConnection* conn, const std::string& reason);
  // Sends a request whose reply only ends it; `then` runs after.
  void spawnExtensionRequest(std::string method, OJson params,
                             std::function<void()> then);
  // `shared`: for the extension's connection.
  WsConnection::Limits wsLimits(bool shared) const;
  // Largest message a client may send.
  size_t clientMessageLimit() const;
  std::shared_ptr<PlaywrightSession> findSession(
      const std::string& conn_id) const;

  // Extension events, one handler each (see kExtensionEvents in relay.cc).
  void onTabClosed(const JsonObjectView& params);
  void onNewTabCreated(const JsonObjectView& params);
  void onForwardCDPEvent(const JsonObjectView& params);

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
  std::shared_ptr<ClientRoom> room_;
  // What is queued toward all clients, and whether dropping the one
  // furthest behind is on its way.
  std::shared_ptr<OutgoingBudget> outgoing_;
  std::shared_ptr<PeerQueue> peer_queue_;  // none: not looked at
  bool drop_posted_ = false;
  // Whether the extension's unread queue could not be looked up, once
  // logged (WsConnection::Limits).
  std::shared_ptr<bool> queue_fallback_logged_ = std::make_shared<bool>(false);
  net::steady_timer cleanup_timer_;
  net::steady_timer pace_timer_;  // the room's next pace check
  bool pace_armed_ = false;
  std::unique_ptr<SessionStateWriter> state_writer_;  // made at the first save
  bool state_writing_ = false;  // the writer has sessions it has not written
  bool state_dirty_ = false;    // changes since the sessions it was given
  // Plain HTTP connections waiting for their next request, ended by
  // Shutdown.
  // Connections waiting for a request (none read yet, or between requests),
  // longest waiting first.
  struct IdleHttp {
    tcp::socket* sock;
    bool* taken;  // set when taken off the list by another
  };
  std::list<IdleHttp> idle_http_;
  size_t connections_ = 0;
  size_t max_connections_ = 0;
  bool refusing_ = false;  // at the bound, and said so
  bool stopping_ = false;
  base::SequenceChecker sequence_;
};

}  // namespace plexor::extension
