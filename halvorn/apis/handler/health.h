// Liveness of Halvorn itself: release tag and uptime.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/engine.h"

namespace halvorn::apis::handler {

struct HealthResult {
  bool ok = true;
  std::string version;  // release tag
  int64_t uptimeMs = 0;
};
HALVORN_ORDERED_TO_JSON(HealthResult, ok, version, uptimeMs)

// GET /health: {"ok": true, "version": <tag>, "uptimeMs": <since start>}.
webservice::core::APIResult DadorazaHealth(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler
