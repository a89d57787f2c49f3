// HTTP handlers over the cloud-console client: the desk-gateway token, the
// user and device ids, the usage indicators and free-quota chat completions.
#pragma once

#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::handler::console {

using webservice::RequestContext;
using webservice::core::APIResult;

// Own response: 200 {"success": true, "data": {"token": …}}, or 500
// {"success": false, "message": "failed to get gateway token: …"}.
void GatewayToken(RequestContext& c);

// {userId: the cloud user id, deviceId: the local device id}.
APIResult GetUserAndDeviceInfo(RequestContext& c);

// startTime, endTime, userId, deviceId from the query or the JSON body;
// the console's indicators.
APIResult DataIndicatorQuery(RequestContext& c);

// Own response: free-quota chat completions through the console. An
// unreadable body is 400 {"error"}, a console failure 502 {"error"};
// otherwise the console's status, headers and body are streamed back.
void ChatCompletions(RequestContext& c);

// Text of the hub's free-quota error.
inline constexpr char kErrFreeUsageExhausted[] =
    "您的免费额度已耗尽，请稍后再试";

}  // namespace halvorn::apis::handler::console
