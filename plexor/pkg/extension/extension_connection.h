// The browser extension's numbered request/response channel: requests wait
// for the reply with their id, messages without an id are events.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sequence_checker.h"
#include "plexor/pkg/extension/cdp_message.h"
#include "plexor/pkg/extension/relay_types.h"
#include "plexor/pkg/extension/ws_connection.h"

namespace plexor::extension {

class ExtensionConnection
    : public std::enable_shared_from_this<ExtensionConnection> {
 public:
  // An event: its method and its params, valid during the call.
  using OnMessage =
      std::function<void(const std::string&, const JsonObjectView&)>;
  using OnClose = std::function<void(ExtensionConnection*, const std::string&)>;

  ExtensionConnection(std::shared_ptr<WsConnection> ws,
                      std::chrono::milliseconds request_timeout);
  void SetOnMessage(OnMessage f) { on_message_ = std::move(f); }
  void SetOnClose(OnClose f) { on_close_ = std::move(f); }
  // Starts the reader; call after both callbacks are set.
  void Start();

  // Sends a request and waits for its reply: the result's JSON text, empty
  // when the reply has none (or null). Read it with JsonObjectView, the
  // reader of everything the extension sends.
  net::awaitable<base::Result<std::string>> Send(std::string method,
                                                 OJson params);
  // The same with params as JSON text, passed on as they are. Nothing of
  // them is kept while the reply is awaited; `written`, when given, runs once
  // the request's frame has been written or dropped. `method` must outlive
  // the call.
  net::awaitable<base::Result<std::string>> SendRaw(
      std::string_view method, std::string params,
      WsConnection::Done written = nullptr);
  // The queue towards the extension is past its bounds: senders of large
  // requests should hold back until theirs have left.
  bool full() const { return ws_->full(); }
  // Sends a close frame and ends the channel at once: waiting requests fail
  // and the close handler runs, as when the connection breaks.
  void Close(uint16_t code, std::string reason);
  bool closed() const { return closed_; }

 private:
  struct PendingCall {
    explicit PendingCall(net::any_io_executor ex) : timer(ex) {}
    net::steady_timer timer;
    std::optional<base::Result<std::string>> outcome;  // the result's text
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
  base::SequenceChecker sequence_;
};

}  // namespace plexor::extension
