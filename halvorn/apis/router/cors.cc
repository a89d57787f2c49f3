/*
 * Checks each request in a fixed order: Host first, then the exemption for routes with their own
 * origin check, then Origin, then the preflight answer. A refusal ends the request with a JSON
 * 403; a request that passes simply returns from the middleware and goes on to its handler.
 */
#include "halvorn/apis/router/cors.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/host.h"
#include "base/strings.h"

namespace halvorn::apis::router {

namespace {

constexpr std::string_view kAllowMethods = "HEAD,GET,POST,PUT,PATCH,DELETE";

// Abort keeps the handler from running but does not leave the middleware, so callers must return
// right after this.
void refuse(webservice::RequestContext& c, std::string_view why) {
  c.JSON(403, nlohmann::ordered_json{{"success", false}, {"message", why}});
  c.Abort();
}

}  // namespace

bool OriginAllowed(std::string_view origin,
                   const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (base::EqualFold(a, origin)) return true;
  }
  return false;
}

webservice::HandlerFunc CorsMiddleware(CorsOptions options) {
  return [options = std::move(options)](webservice::RequestContext& c) {
    if (!base::LoopbackHostAllowed(c.Host(), options.listen_host)) {
      refuse(c, "host not allowed");
      return;
    }
    const auto& own = options.own_origin_check;
    // An empty full path means that no route matched; it is never exempt, so unknown paths still
    // get the origin check.
    if (!c.FullPath().empty() &&
        std::find(own.begin(), own.end(), c.FullPath()) != own.end()) {
      return;
    }
    std::string origin = c.GetHeader("Origin");
    // Presence is asked separately because a missing and an empty Origin both read as "". The
    // empty one counts as present and is refused unless it is configured.
    bool has_origin = c.RequestHeader().Has("Origin");
    if (has_origin) {
      if (!OriginAllowed(origin, options.allowed_origins)) {
        refuse(c, "origin not allowed");
        return;
      }
      // The caller's own spelling is sent back, since browsers compare it exactly. Vary stops a
      // cache from reusing the answer for another origin.
      c.Header("Access-Control-Allow-Origin", origin);
      c.Header("Vary", "Origin");
    }
    if (c.Method() == "OPTIONS" &&
        c.RequestHeader().Has("Access-Control-Request-Method")) {
      if (has_origin) {
        c.Header("Access-Control-Allow-Methods", kAllowMethods);
        std::string asked = c.GetHeader("Access-Control-Request-Headers");
        if (!asked.empty()) c.Header("Access-Control-Allow-Headers", asked);
        c.Header("Access-Control-Max-Age", "43200");
      }
      // A preflight without Origin also ends here, with 204 but no grant.
      c.AbortWithStatus(204);
      return;
    }
  };
}

}  // namespace halvorn::apis::router
