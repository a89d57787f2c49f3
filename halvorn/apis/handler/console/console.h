// HTTP handlers over the cloud-console client: the user and device ids and
// the usage indicators.
#pragma once

#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::handler::console {

using webservice::RequestContext;
using webservice::core::APIResult;

// {userId: the cloud user id, deviceId: the local device id}.
APIResult GetUserAndDeviceInfo(RequestContext& c);

// startTime, endTime, userId, deviceId from the query or the JSON body;
// the console's indicators.
APIResult DataIndicatorQuery(RequestContext& c);

}  // namespace halvorn::apis::handler::console
