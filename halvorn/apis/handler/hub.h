// The hub's WebSocket route and its test broadcast route.
#pragma once

#include <string>
#include <vector>

#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/engine.h"

namespace halvorn::apis::handler {

// Interface origins allowed to open the hub besides same-host requests and
// requests without Origin; the Host must be a loopback name or
// `listen_host`.
void SetHubAllowedOrigins(std::vector<std::string> origins,
                          std::string listen_host = "");

// GET /global/hub: upgrades and serves the connection until it ends.
void DeskGlobalHub(webservice::RequestContext& c);
// POST /global/hub-test: broadcasts the Message in the body; {"ok": true}.
webservice::core::APIResult DeskGlobalHubTest(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler
