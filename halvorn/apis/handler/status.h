// What the local server is and offers: status and capabilities documents,
// answered from the configuration, the build record and the console's user
// information.
#pragma once

#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler {

// GET /status: never fails; an unreachable console leaves cloudUserInfo at
// zero values.
webservice::core::APIResult Status(webservice::RequestContext& c);
// GET /capabilities: the fixed feature document.
webservice::core::APIResult Capabilities(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler
