// The engine-wide caller check and CORS layer in front of every route.
//
// Halvorn listens on loopback for the desktop interface. Any web page the
// user opens could still aim requests at it, so before any handler runs the
// layer refuses with 403:
//   - a request whose Origin is present and not one of the configured
//     interface origins (a page elsewhere), and
//   - a request whose Host is not a loopback name or the listen host (a
//     rebound DNS name pointing at 127.0.0.1).
// Callers without Origin (the agent server, command-line tools) pass. Allowed
// origins get the CORS grant; preflights are answered here with 204. A route
// that checks Origin by a rule of its own (the hub's WebSocket handshake,
// which also takes the request's own host) is left that check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::router {

struct CorsOptions {
  std::vector<std::string> allowed_origins;  // exact, letter case ignored
  std::string listen_host;  // accepted as Host besides loopback names
  // Full paths of the routes whose handler checks Origin itself: the layer
  // checks their Host only, and grants them nothing.
  std::vector<std::string> own_origin_check;
};

bool OriginAllowed(std::string_view origin,
                   const std::vector<std::string>& allowed);

webservice::HandlerFunc CorsMiddleware(CorsOptions options);

}  // namespace halvorn::apis::router
