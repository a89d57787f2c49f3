// The gateway proxy's dispatch between the LLM and the skill gateway.
#pragma once

#include "halvorn/apis/router/registry.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::router::kestov {

// The gateway proxy's one handler: paths ending "chat/completions" go to the
// handler bound as GatewayLLM, every other path to GatewaySkill (read from
// `registry` per request, which must outlive the routes).
webservice::HandlerFunc GatewayHandlerFor(const Registry& registry);

}  // namespace halvorn::apis::router::kestov
