/*
 * Chooses between two handler names by GatewayRewritesBody and looks the name up at call time, so
 * a handler bound after the route was made is still found; an unbound name is answered through
 * NotImplementedOwn.
 */
#include "halvorn/apis/router/kestov/kestov.h"

#include <string_view>

#include "halvorn/apis/router/router.h"

namespace halvorn::apis::router::kestov {

webservice::HandlerFunc GatewayHandlerFor(const Registry& registry) {
  return [&registry](webservice::RequestContext& c) {
    std::string_view target =
        GatewayRewritesBody(c) ? "GatewayLLM" : "GatewaySkill";
    if (const auto* h = registry.Own(target)) {
      (*h)(c);
    } else {
      NotImplementedOwn(target)(c);
    }
  };
}

}  // namespace halvorn::apis::router::kestov
