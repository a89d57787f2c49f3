#include "halvorn/apis/router/kestov/kestov.h"

#include <string_view>

namespace halvorn::apis::router::kestov {

webservice::HandlerFunc GatewayHandlerFor(const Registry& registry) {
  return [&registry](webservice::RequestContext& c) {
    std::string_view target =
        c.Path().ends_with("chat/completions") ? "GatewayLLM" : "GatewaySkill";
    if (const auto* h = registry.Own(target)) {
      (*h)(c);
    } else {
      NotImplementedOwn(target)(c);
    }
  };
}

void gatewayHandler(webservice::RequestContext& c) {
  static const webservice::HandlerFunc handler =
      GatewayHandlerFor(DefaultRegistry());
  handler(c);
}

void RegisterGatewayProxyApi(webservice::RouterGroup& root, const Wiring& w) {
  RegisterGroups(root, "RegisterGatewayProxyApi", w);
}

void RegisterOtherFEApi(webservice::RouterGroup& root, const Wiring& w) {
  RegisterGroups(root, "RegisterOtherFEApi", w);
}

}  // namespace halvorn::apis::router::kestov
