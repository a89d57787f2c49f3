/*
 * Turns HTTP requests into WebSocket connections and registers them with the global hub, through
 * an adapter that gives the hub its own connection interface. The origin settings are shared by
 * the whole process and copied for each upgrade, so a change affects later handshakes only. A
 * second handler broadcasts a posted message through the same module.
 */
#include "halvorn/apis/handler/hub.h"

#include <mutex>

#include "halvorn/apis/webservice/websocket/websocket.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/deskhub/deskhub.h"

namespace halvorn::apis::handler {
namespace {

// Guards both values below. Their accessors return bare references, so the caller must hold this
// lock while using them.
std::mutex origins_mu;
std::vector<std::string>& Origins() {
  static std::vector<std::string> origins;
  return origins;
}
std::string& ListenHost() {
  static std::string host;
  return host;
}

// The hub's view of one upgraded connection.
class HubConn : public mods::deskhub::Conn {
 public:
  explicit HubConn(std::shared_ptr<webservice::websocket::Conn> ws)
      : ws_(std::move(ws)) {}
  void OnEnd(std::function<void()> fn) override { ws_->OnEnd(std::move(fn)); }
  bool TrySend(base::SharedBytes message) override {
    return ws_->TrySend(std::move(message));
  }
  void Close() override { ws_->Close(); }
  std::string Peer() const override { return ws_->RemoteAddr(); }

 private:
  std::shared_ptr<webservice::websocket::Conn> ws_;
};

}  // namespace

void SetHubAllowedOrigins(std::vector<std::string> origins,
                          std::string listen_host) {
  std::lock_guard lock(origins_mu);
  Origins() = std::move(origins);
  ListenHost() = std::move(listen_host);
}

void DeskGlobalHub(webservice::RequestContext& c) {
  webservice::websocket::UpgradeOptions options;
  {
    // Held only for the copy, so a slow handshake does not block other upgrades.
    std::lock_guard lock(origins_mu);
    options.allowed_origins = Origins();
    options.loopback_listen_host = ListenHost();
  }
  auto log = infra::dlog::APP(c.Ctx());
  auto conn = webservice::websocket::Upgrade(c, options);
  if (!conn) {
    log.Errorf("ws upgrade failed: {}", conn.error().message());
    return;
  }
  std::string peer = (*conn)->RemoteAddr();
  log.Infof("ws client connected: {}", peer);
  // The event loop runs the connection from here on: the handler returns,
  // and the hub drops the client when it ends.
  auto hub_conn = std::make_shared<HubConn>(std::move(*conn));
  mods::deskhub::GlobalHub().Register(hub_conn);
  // Captures by value, since the callback runs after this handler's locals are gone.
  hub_conn->OnEnd(
      [log, peer] { log.Infof("ws client disconnected: {}", peer); });
}

webservice::core::APIResult DeskGlobalHubTest(webservice::RequestContext& c) {
  // A body that cannot be read or parsed returns here, before anything is broadcast.
  TRY(auto body, c.ReadBody());
  TRY(auto msg, mods::deskhub::ParseMessage(body));
  mods::deskhub::Broadcast(c.Ctx(), msg.Type, std::move(msg.Properties));
  return base::Json{{"ok", true}};
}

}  // namespace halvorn::apis::handler
