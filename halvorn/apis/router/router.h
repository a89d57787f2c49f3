// Registration of the route table (table.h) on an engine: each group under
// each of its prefixes, its rows bound to the registry's handlers through the
// row's processor.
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
  // Answers a request of a kWorkspaceFirst row whose workspace does not
  // exist, before any of its body is read (RefuseUnknownWorkspace in the
  // server); none: the handler finds out once the body is in.
  bool (*workspace_first)(webservice::RequestContext&) = nullptr;
};

// Answers a request whose path names a workspace that does not exist as
// the plain processor answers its handler's error; true when it exists.
bool RefuseUnknownWorkspace(webservice::RequestContext& c);

// Registers every group of the table below `root`, in table order.
void RegisterRoutes(webservice::RouterGroup& root, const Wiring& w);

// The handler a row runs: the bound one wrapped by the row's processor, or
// a "not implemented" answer of the row's shape.
webservice::HandlerFunc RowHandler(const Route& row, const Registry& registry);
// For rows that write their own answer and have nothing bound: 501 with
// {"success": false, "code": "NOT_IMPLEMENTED", "message": ...}.
webservice::HandlerFunc NotImplementedOwn(std::string_view handler);

}  // namespace halvorn::apis::router
