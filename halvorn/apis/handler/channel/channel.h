// The chat-channel routes below /w/:workspaceId/rererora-router and
// /workspace/:workspaceId/rererora-router: they bind the query or JSON body,
// call the process-wide channel service and answer. Most answer through the
// plain processor; the WeChat routes write {"ok": false, "error"} replies of
// their own, and the Feishu registration routes copy the router's reply.
#pragma once

#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::handler::channel {

using webservice::RequestContext;
using webservice::core::APIResult;

APIResult ListTelegramIdentities(RequestContext& c);
APIResult UpsertTelegramIdentity(RequestContext& c);
APIResult DeleteTelegramIdentity(RequestContext& c);
APIResult ListFeishuIdentities(RequestContext& c);
APIResult UpsertFeishuIdentity(RequestContext& c);
APIResult StartFeishuRegistration(RequestContext& c);
APIResult PollFeishuRegistration(RequestContext& c);
APIResult DeleteFeishuIdentity(RequestContext& c);
APIResult ListQuillanIdentities(RequestContext& c);
APIResult UpsertQuillanIdentity(RequestContext& c);
APIResult DeleteQuillanIdentity(RequestContext& c);
APIResult ListDingtalkIdentities(RequestContext& c);
APIResult UpsertDingtalkIdentity(RequestContext& c);
APIResult DeleteDingtalkIdentity(RequestContext& c);
APIResult ListWeixinIdentities(RequestContext& c);
APIResult UpsertWeixinIdentity(RequestContext& c);
APIResult DeleteWeixinIdentity(RequestContext& c);
APIResult StartWeixinLogin(RequestContext& c);
APIResult PollWeixinLogin(RequestContext& c);
APIResult GetRouterIdentityConfig(RequestContext& c);
APIResult ListRouterBindings(RequestContext& c);
APIResult UpsertRouterBinding(RequestContext& c);

}  // namespace halvorn::apis::handler::channel
