#include "halvorn/apis/router/router.h"

#include <nlohmann/json.hpp>
#include <string>

#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::router {

namespace core = webservice::core;

namespace {

core::APIProcessor processorOf(Proc p) {
  switch (p) {
    case Proc::R:
      return core::ApiResponseProcess;
    case Proc::S:
      return core::SkillAPIProcess;
    case Proc::A:
    case Proc::Own:
      break;
  }
  return core::apiProcess;
}

}  // namespace

webservice::HandlerFunc NotImplementedOwn(std::string_view handler) {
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
  if (row.proc == Proc::Own) {
    if (const auto* h = registry.Own(row.handler)) return *h;
    return NotImplementedOwn(row.handler);
  }
  return [handler = apiHandlerOf(row, registry),
          processor = processorOf(row.proc)](webservice::RequestContext& c) {
    processor(c, handler);
  };
}

void RegisterGroups(webservice::RouterGroup& root, std::string_view registrar,
                    const Wiring& w) {
  static const Registry kEmpty;
  const Registry& registry = w.registry ? *w.registry : kEmpty;
  for (const RouteGroup& g : kRouteGroups) {
    if (g.registrar != registrar) continue;
    webservice::HandlersChain middleware;
    if (g.session_directory) {
      middleware.push_back(
          webservice::InjectSessionDirectoryMiddleware(w.session_directory));
    }
    for (std::string_view prefix : PrefixList(g.prefixes)) {
      webservice::RouterGroup group =
          root.Group(webservice::Engine::JoinPaths(prefix, g.sub), middleware);
      for (const Route& row : g.rows) {
        if (row.proc == Proc::Own) {
          group.Handle(row.method, row.path, RowHandler(row, registry));
        } else {
          core::AddRouterWithProcessor(group, row.method, row.path,
                                       apiHandlerOf(row, registry),
                                       processorOf(row.proc));
        }
      }
    }
  }
}

#define HALVORN_REGISTRAR(Name)                               \
  void Name(webservice::RouterGroup& root, const Wiring& w) { \
    RegisterGroups(root, #Name, w);                           \
  }
HALVORN_REGISTRAR(RegisterGlobalFEApi)
HALVORN_REGISTRAR(RegisterSessionFEApi)
HALVORN_REGISTRAR(RegisterProviderFEApi)
HALVORN_REGISTRAR(RegisterMcpFEApi)
HALVORN_REGISTRAR(RegisterLspFEApi)
HALVORN_REGISTRAR(RegisterProjectFEApi)
HALVORN_REGISTRAR(RegisterPermissionFEApi)
HALVORN_REGISTRAR(RegisterEventFEApi)
HALVORN_REGISTRAR(RegisterRuntimeFEApi)
HALVORN_REGISTRAR(RegisterSchedulerFEApi)
HALVORN_REGISTRAR(RegisterChannelFEApi)
HALVORN_REGISTRAR(RegisterSkillFEApi)
HALVORN_REGISTRAR(RegisterLLMApi)
HALVORN_REGISTRAR(RegisterMemoryFEApi)
HALVORN_REGISTRAR(RegisterCLIFEApi)
HALVORN_REGISTRAR(RegisterSandboxFEApi)
HALVORN_REGISTRAR(RegisterShareFEApi)
#undef HALVORN_REGISTRAR

}  // namespace halvorn::apis::router
