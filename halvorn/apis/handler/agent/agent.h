// Routes that hand one request to one agent operation: pending permissions
// and questions, providers, agents, commands, projects, language servers,
// the agent's health, configuration and personal guide, its MCP servers;
// and the streaming pass-through of its sandbox and browser paths.
#pragma once

#include <string_view>

#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler::agent {

using webservice::RequestContext;
using webservice::core::APIResult;

APIResult ListPermission(RequestContext& c);
APIResult ReplyPermission(RequestContext& c);
APIResult ListQuestion(RequestContext& c);
APIResult ReplyQuestion(RequestContext& c);
APIResult RejectQuestion(RequestContext& c);
APIResult ListProvider(RequestContext& c);
APIResult AuthProvider(RequestContext& c);
APIResult ListAgent(RequestContext& c);
APIResult ListCommand(RequestContext& c);
APIResult ListProject(RequestContext& c);
APIResult ListLsp(RequestContext& c);

APIResult Health(RequestContext& c);
APIResult GetRereroraConfig(RequestContext& c);
APIResult UpdateRereroraConfig(RequestContext& c);
APIResult GuidePersonal(RequestContext& c);

APIResult GetMcp(RequestContext& c);
// Always 200: {"code": 0 or -1, "message", "result": null}.
APIResult ReloadMcp(RequestContext& c);

// Forwards the request to `upstream_path` of the agent, streaming the body
// both ways; only Content-Type crosses in either direction besides the
// agent client's own headers. Writes the answer itself.
void RereroraProxyPath(RequestContext& c, std::string_view upstream_path);
void SandboxProxy(RequestContext& c);
void BrowserProxy(RequestContext& c);

}  // namespace halvorn::apis::handler::agent
