// Workspace listing and the custom LLM provider routes of the settings page.
#pragma once

#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler {

// GET /workspaces: {"items": [the active workspace], "activeId": its id}.
webservice::core::APIResult Workspaces(webservice::RequestContext& c);

// {"success": true, "data": provider}, or {"success": true} when none.
webservice::core::APIResult GetGatewayCustomLLMProvider(
    webservice::RequestContext& c);
// Validates the body's provider, writes its limits into the agent's
// configuration, then stores it; the first failure is the answer, so a
// failed patch leaves the stored provider as it was.
webservice::core::APIResult SetGatewayCustomLLMProvider(
    webservice::RequestContext& c);
webservice::core::APIResult RemoveGatewayCustomLLMProvider(
    webservice::RequestContext& c);
// Sends a tiny chat completion to the body's provider, stores nothing:
// {"success": true} on status 200, else the reason.
webservice::core::APIResult CheckLLMProvider(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler
