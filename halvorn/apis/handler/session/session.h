// The session routes: thin handlers in front of the agent's session
// operations, with usage counting, the prompt's forced model and request id,
// source tagging and the scheduler told of aborts.
#pragma once

#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler::session {

using webservice::RequestContext;
using webservice::core::APIResult;

APIResult ListSession(RequestContext& c);
APIResult CreateSession(RequestContext& c);
APIResult GetSession(RequestContext& c);
APIResult DeleteSession(RequestContext& c);
APIResult UpdateSession(RequestContext& c);
APIResult GetMessages(RequestContext& c);
APIResult SessionFiles(RequestContext& c);
APIResult GetTodo(RequestContext& c);
APIResult SummarizeSession(RequestContext& c);
APIResult AbortSession(RequestContext& c);
APIResult PromptAsync(RequestContext& c);
APIResult CommandSession(RequestContext& c);
APIResult ShellSession(RequestContext& c);
APIResult RevertSession(RequestContext& c);
APIResult UnrevertSession(RequestContext& c);

// The task list: manual sessions and scheduled jobs, newest first.
APIResult ListTask(RequestContext& c);

// The relayed event streams.
APIResult SubscribeEvent(RequestContext& c);
APIResult SubscribeGlobalEvent(RequestContext& c);

}  // namespace halvorn::apis::handler::session
