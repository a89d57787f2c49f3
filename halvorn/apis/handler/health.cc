#include "halvorn/apis/handler/health.h"

#include <chrono>

#include "halvorn/cmd/build/build.h"

namespace halvorn::apis::handler {

namespace build = halvorn::cmd::build;

webservice::core::APIResult DadorazaHealth(webservice::RequestContext& c) {
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - build::StartAt());
  return HealthResult{
      .ok = true, .version = build::Release().Tag, .uptimeMs = uptime.count()};
}

void RegisterHealth(webservice::RouterGroup& group) {
  webservice::core::AddRouterWithProcessor(group, "GET", "/health",
                                           DadorazaHealth);
}

}  // namespace halvorn::apis::handler
