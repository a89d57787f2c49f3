#include "plexor/pkg/extension/extension_connection.h"

#include "base/json/json.h"
#include "plexor/pkg/extension/cdp_message.h"
#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

ExtensionConnection::ExtensionConnection(
    std::shared_ptr<WsConnection> ws, std::chrono::milliseconds request_timeout)
    : ws_(std::move(ws)), request_timeout_(request_timeout) {}

void ExtensionConnection::Start() {
  net::co_spawn(
      ws_->executor(),
      [self = shared_from_this()]() { return self->readLoop(); },
      net::detached);
}

net::awaitable<base::Result<std::string>> ExtensionConnection::Send(
    std::string method, OJson params) {
  co_return co_await SendRaw(method, base::DumpJson(params));
}

net::awaitable<base::Result<std::string>> ExtensionConnection::SendRaw(
    std::string_view method, std::string params, WsConnection::Done written) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto self = shared_from_this();
  if (closed_) {
    if (written) written(net::error::not_connected);
    co_return base::Fail("connection closed");
  }
  int64_t id = ++last_id_;
  auto call = std::make_shared<PendingCall>(ws_->executor());
  callbacks_[id] = call;
  std::string text;
  text.reserve(params.size() + method.size() + 48);
  text += "{\"id\":";
  text += std::to_string(id);
  text += ",\"method\":";
  AppendQuoted(text, method);
  text += ",\"params\":";
  text += params.empty() ? std::string_view("null") : std::string_view(params);
  text += "}\n";
  // Only the reply matters from here on: the request's bytes live in its
  // frame alone, and go once it is written.
  std::string().swap(params);
  if (!ws_->SendText(std::move(text), std::move(written))) {
    callbacks_.erase(id);
    co_return base::Fail("write to extension failed: connection closed");
  }
  call->timer.expires_after(request_timeout_);
  co_await call->timer.async_wait(kAsTuple);
  if (call->outcome) co_return std::move(*call->outcome);
  callbacks_.erase(id);
  co_return base::Fail("timeout waiting for response");
}

void ExtensionConnection::Close(uint16_t code, std::string reason) {
  if (closed_) return;
  ws_->SendClose(code, std::move(reason), /*then_close=*/true);
  cleanup();
}

net::awaitable<void> ExtensionConnection::readLoop() {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec = co_await ws_->Read(buf);
    if (ec) {
      LogHealth("extension read error: {}", ec.message());
      ws_->CloseNow();
      cleanup();
      co_return;
    }
    if (ws_->got_text()) {
      auto data = buf.cdata();
      handleMessage(
          std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    WsConnection::Consume(buf);
  }
}

void ExtensionConnection::cleanup() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_) return;
  closed_ = true;
  auto pending = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, call] : pending) {
    call->outcome = base::Result<std::string>(base::Fail("WebSocket closed"));
    call->timer.cancel();
  }
  if (on_close_) on_close_(this, "connection closed");
}

void ExtensionConnection::handleMessage(std::string_view text) {
  // Once closing, frames still in flight are no longer the relay's concern.
  if (ws_->closing()) return;
  if (text == "ping") {
    LogHealthThrottled("ext-ping", "", "← extension ping, sending pong");
    // An extension that pings without reading would queue pongs for ever.
    if (!ws_->full()) ws_->SendText("pong");
    return;
  }
  if (text == "pong") {
    LogHealthThrottled("ext-pong", "", "← extension pong");
    return;
  }
  debugLogCat(LogCategory::kEvent, "← Extension raw message: {}", text);
  auto decoded = DecodeExtensionResponse(text);
  if (!decoded) {
    debugLog("Invalid JSON from extension: {}", decoded.error().message());
    if (base::JsonTooDeep(text)) {
      ws_->SendClose(1009, "message nested too deeply", /*then_close=*/false);
    } else {
      ws_->SendClose(1003, "Invalid JSON", /*then_close=*/false);
    }
    return;
  }
  ExtensionResponse& r = *decoded;
  debugLogCat(LogCategory::kEvent,
              "← Extension parsed: id={}, method={}, hasResult={}, error={}",
              r.id, r.method, r.has_result(), r.error);
  if (r.id == 0) {
    // A replaced connection still drains its close handshake; its events no
    // longer concern the relay.
    if (on_message_ && !closed_) on_message_(r.method, r.params);
    return;
  }
  auto it = callbacks_.find(r.id);
  if (it == callbacks_.end()) {
    debugLogCat(LogCategory::kEvent,
                "Unexpected response with id {} (no callback)", r.id);
    return;
  }
  auto call = it->second;
  callbacks_.erase(it);
  if (r.error.empty()) {
    debugLogCat(LogCategory::kEvent, "← Resolving call {} with result", r.id);
    call->outcome = base::Result<std::string>(std::string(r.result));
  } else {
    debugLogCat(LogCategory::kEvent, "← Rejecting call {} with error: {}", r.id,
                r.error);
    call->outcome = base::Result<std::string>(base::Fail(r.error));
  }
  call->timer.cancel();
}

}  // namespace plexor::extension
