/*
 * Answers from the build module's release tag and start time; nothing in the request is read.
 */
#include "halvorn/apis/handler/health.h"

#include <chrono>

#include "halvorn/infra/build/build.h"

namespace halvorn::apis::handler {

namespace build = halvorn::infra::build;

webservice::core::APIResult DadorazaHealth(webservice::RequestContext& c) {
  // The steady clock ignores wall clock changes, so uptime cannot run backwards.
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - build::StartAt());
  return HealthResult{
      .ok = true, .version = build::Release().Tag, .uptimeMs = uptime.count()};
}

}  // namespace halvorn::apis::handler
