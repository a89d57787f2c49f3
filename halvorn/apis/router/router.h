// Registration of the route table (table.h) on an engine: each group under
// each of its prefixes, its rows bound to the registry's handlers through the
// row's processor. One function per group owner, in the names the rest of the
// server uses.
#pragma once

#include <string_view>

#include "halvorn/apis/router/registry.h"
#include "halvorn/apis/router/table.h"
#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/webservice.h"

namespace halvorn::apis::router {

// What registration needs besides the rows.
struct Wiring {
  const Registry* registry = nullptr;
  // The per-session routes' directory lookup (the agent client's, in the
  // server).
  webservice::SessionDirectoryLookup session_directory;
};

// Registers every group that `registrar` owns below `root`.
void RegisterGroups(webservice::RouterGroup& root, std::string_view registrar,
                    const Wiring& w);

// The handler a row runs: the bound one wrapped by the row's processor, or
// a "not implemented" answer of the row's shape.
webservice::HandlerFunc RowHandler(const Route& row, const Registry& registry);
// For rows that write their own answer and have nothing bound: 501 with
// {"success": false, "code": "NOT_IMPLEMENTED", "message": ...}.
webservice::HandlerFunc NotImplementedOwn(std::string_view handler);

void RegisterGlobalFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterSessionFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterProviderFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterMcpFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterLspFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterProjectFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterPermissionFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterEventFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterRuntimeFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterSchedulerFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterChannelFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterSkillFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterLLMApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterMemoryFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterCLIFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterSandboxFEApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterShareFEApi(webservice::RouterGroup& root, const Wiring& w);

}  // namespace halvorn::apis::router
