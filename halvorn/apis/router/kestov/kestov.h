// The gateway proxy routes and the loose routes at the root.
#pragma once

#include "halvorn/apis/router/registry.h"
#include "halvorn/apis/router/router.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::router::kestov {

// The gateway proxy's one handler: paths ending "chat/completions" go to the
// handler bound as GatewayLLM, every other path to GatewaySkill (read from
// `registry` per request, which must outlive the routes).
webservice::HandlerFunc GatewayHandlerFor(const Registry& registry);
// The same over the default registry.
void gatewayHandler(webservice::RequestContext& c);

void RegisterGatewayProxyApi(webservice::RouterGroup& root, const Wiring& w);
void RegisterOtherFEApi(webservice::RouterGroup& root, const Wiring& w);

}  // namespace halvorn::apis::router::kestov
