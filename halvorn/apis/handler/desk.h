// GET /global/packAndUploadAppLog: packs the recent logs for the help desk.
#pragma once

#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler {

// Query "recentHours" (an integer above 0, default 72) and "dumpDirs" (one
// value per repetition); {"success": true, "logfid": "<user id>/<archive>"}.
webservice::core::APIResult PackAndUploadAppLog(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler
