// The scheduler's MCP endpoint: JSON-RPC over POST, served by the
// scheduler's MCP server.
#pragma once

#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::handler::scheduler {

// 503 {"error": "scheduler is not ready"} without a scheduler; otherwise the
// JSON-RPC reply, scoped to the route's workspace and the caller's
// directory header.
void SchedulerMCP(webservice::RequestContext& ctx);

}  // namespace halvorn::apis::handler::scheduler
