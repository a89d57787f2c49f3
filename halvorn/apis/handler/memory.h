// The memory routes: the agent's memory files of the signed-in cloud user.
#pragma once

#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler {

// GET /memory/list/self: {"success": true, "code": 0, "result": {"memory"}}.
webservice::core::APIResult ListMemoryFileContent(
    webservice::RequestContext& c);
// POST /memory/save: {"success": true, "code": 0}; null for an empty
// fileName (nothing written).
webservice::core::APIResult SaveMemoryFile(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler
