// The live stream of scheduler events for the interface.
#pragma once

#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::handler::scheduler {

// Server-sent events, one "data: <event JSON>" frame per scheduler event
// (of the path's or the query's workspace, when one is given) until the
// client leaves; 503 {"error": "scheduler is not ready"} without scheduler.
void SubscribeSchedulerEvent(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler::scheduler
