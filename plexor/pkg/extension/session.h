// One CDP client's session, keyed by its connection id: it outlives the
// client's connection, so a client that reconnects finds its tab again.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plexor/pkg/extension/relay_types.h"
#include "plexor/pkg/extension/ws_connection.h"

namespace plexor::extension {

struct TargetInfo {
  std::string target_id;
  std::string type = "page";
  std::string title;
  std::string url;
};

// The browser tab attached to a session.
struct ConnectedTabInfo {
  TargetInfo target_info;
  std::string session_id;  // the CDP session id the client addresses it by
  int64_t chrome_tab_id = 0;
};

struct PlaywrightSession {
  std::string conn_id;
  std::shared_ptr<WsConnection> conn;  // none while no client is connected
  std::optional<ConnectedTabInfo> connected_tab;
  SysClock::time_point last_activity;
  SysClock::time_point created_at;
  // Tabs this client opened besides its own (Target.createTarget, a click
  // that opened a tab): CDP session id -> target id, so that commands to
  // them can name their target to the extension.
  std::map<std::string, std::string> child_targets;

  // Writes one CDP message (params and result as JSON text, empty: none);
  // dropped when no client is connected.
  void sendResponse(const std::optional<int64_t>& id,
                    std::string_view session_id, std::string_view method,
                    std::string_view params, std::string_view result,
                    const std::string* error);
  // Writes an event whose params (JSON text) are held once in `budget`'s
  // count: in `*shared` when given, made there by the first of several
  // sessions it goes to.
  void sendEvent(std::string_view session_id, std::string_view method,
                 std::string_view params, OutgoingBudget& budget,
                 base::SharedBytes* shared = nullptr);
  // Writes a reply with `result` (JSON text, empty: none), a large one
  // without a copy, counted in `budget`.
  void sendResult(const std::optional<int64_t>& id, std::string_view session_id,
                  std::string result, OutgoingBudget& budget);
};

// A connection id the control routes accept: 1-64 ASCII letters, digits,
// "-" or "_". (A client may connect under any id.)
bool isValidConnID(std::string_view id);

}  // namespace plexor::extension
