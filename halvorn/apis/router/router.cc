/*
 * Expands the constexpr route table into live routes. RegisterRoutes walks groups, prefixes and
 * rows; own-answer rows go straight to the group, the rest go to core with the processor for their
 * Proc. Handlers are copied out of the registry during registration, so binding has to be finished
 * first: a name unbound at that moment keeps its "not implemented" answer.
 */
#include "halvorn/apis/router/router.h"

#include <nlohmann/json.hpp>
#include <string>

#include "halvorn/apis/service/workspace/workspace.h"
#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::router {

namespace core = webservice::core;

bool GatewayRewritesBody(const webservice::RequestContext& c) {
  return c.Path().ends_with("chat/completions");
}

namespace {

core::APIProcessor processorOf(Proc p) {
  switch (p) {
    case Proc::kEnvelope:
      return core::ApiResponseProcess;
    case Proc::kSkill:
      return core::SkillAPIProcess;
    case Proc::kPlain:
    case Proc::kOwn:
      break;
  }
  // kOwn lands here too, but both callers branch on kOwn before asking for a processor.
  return core::apiProcess;
}

}  // namespace

bool RefuseUnknownWorkspace(webservice::RequestContext& c) {
  auto path = service::workspace::ResolveWorkspacePath(c.Param("workspaceId"));
  if (path) return true;
  // Runs the plain processor on a handler that only fails, so the error gets the usual shape. The
  // lambda borrows `path`, which lives only until this function returns.
  core::apiProcess(c, [&](webservice::RequestContext&) -> core::APIResult {
    return std::unexpected(path.error());
  });
  return false;
}

namespace {

webservice::BodyPlan bodyOf(const Route& row, const Wiring& w) {
  webservice::BodyPlan body = row.body;
  // `row.admit` is a set of flag bits, while `body.admit` takes the check itself; the plan is a
  // copy because table rows are constant.
  if (row.admit & kWorkspaceFirst) body.admit = w.workspace_first;
  return body;
}

}  // namespace

webservice::HandlerFunc NotImplementedOwn(std::string_view handler) {
  // Built once here and captured by value, so the returned handler doesn't depend on the `handler`
  // view.
  std::string message = NotImplemented(handler).message();
  return [message](webservice::RequestContext& c) {
    c.JSON(501, nlohmann::ordered_json{{"success", false},
                                       {"code", "NOT_IMPLEMENTED"},
                                       {"message", message}});
  };
}

namespace {

// A processed row's handler: the bound one, or a "not implemented" error.
core::APIHandler apiHandlerOf(const Route& row, const Registry& registry) {
  if (const auto* h = registry.API(row.handler)) return *h;
  return [name = std::string(row.handler)](
             webservice::RequestContext&) -> core::APIResult {
    return std::unexpected(NotImplemented(name));
  };
}

}  // namespace

webservice::HandlerFunc RowHandler(const Route& row, const Registry& registry) {
  if (row.proc == Proc::kOwn) {
    if (const auto* h = registry.Own(row.handler)) return *h;
    return NotImplementedOwn(row.handler);
  }
  return [handler = apiHandlerOf(row, registry),
          processor = processorOf(row.proc)](webservice::RequestContext& c) {
    processor(c, handler);
  };
}

void RegisterRoutes(webservice::RouterGroup& root, const Wiring& w) {
  // Without a registry, every row gets its "not implemented" answer.
  static const Registry kEmpty;
  const Registry& registry = w.registry ? *w.registry : kEmpty;
  for (const RouteGroup& g : kRouteGroups) {
    webservice::HandlersChain middleware;
    if (g.session_directory) {
      middleware.push_back(
          webservice::InjectSessionDirectoryMiddleware(w.session_directory));
    }
    for (std::string_view prefix : PrefixList(g.prefixes)) {
      // One route group per prefix: the 13 session rows under three agent prefixes become 39
      // routes.
      webservice::RouterGroup group =
          root.Group(webservice::Engine::JoinPaths(prefix, g.sub), middleware);
      for (const Route& row : g.rows) {
        if (row.proc == Proc::kOwn) {
          group.Handle(row.method, row.path, RowHandler(row, registry),
                       bodyOf(row, w));
        } else {
          core::AddRouterWithProcessor(group, row.method, row.path,
                                       apiHandlerOf(row, registry),
                                       processorOf(row.proc), bodyOf(row, w));
        }
      }
    }
  }
}

}  // namespace halvorn::apis::router
