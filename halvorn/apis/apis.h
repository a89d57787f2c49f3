// Halvorn's HTTP API surface: binds the handlers this build has and
// registers the whole route table, behind the caller check and CORS layer.
#pragma once

#include "base/error.h"
#include "halvorn/apis/router/cors.h"
#include "halvorn/apis/router/registry.h"
#include "halvorn/apis/router/router.h"

namespace halvorn::apis {

// One line per handler: every subsystem's handlers are bound here.
void BindHandlers(router::Registry& registry);

// The layer's settings from the configuration (origins, listen host).
router::CorsOptions CorsOptionsFromConfig();

// Puts the caller check and CORS layer in front of every engine-wide
// middleware, so a refused request's body is neither read nor logged. The
// hub's route keeps its own Origin rule.
void UseCallerCheck(webservice::Engine& engine, router::CorsOptions options);

// On the process-wide engine: adds the CORS layer, binds the handlers into
// the default registry and registers every route. Call once, before
// serving; fails only when the engine cannot be made.
base::Status Startup();

}  // namespace halvorn::apis
