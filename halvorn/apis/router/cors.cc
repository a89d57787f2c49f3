#include "halvorn/apis/router/cors.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace halvorn::apis::router {

namespace {

constexpr std::string_view kAllowMethods = "HEAD,GET,POST,PUT,PATCH,DELETE";

void refuse(webservice::RequestContext& c, std::string_view why) {
  c.JSON(403, nlohmann::ordered_json{{"success", false}, {"message", why}});
  c.Abort();
}

}  // namespace

std::string HostName(std::string_view h) {
  h = base::TrimSpace(h);
  if (h.empty()) return "";
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    return base::ToLower(h.substr(1, close - 1));
  }
  auto colon = h.find(':');
  if (colon != std::string_view::npos) {
    // A bare IPv6 address without brackets is not a valid Host.
    if (h.find(':', colon + 1) != std::string_view::npos) return "";
    h = h.substr(0, colon);
  }
  return base::ToLower(h);
}

bool HostAllowed(std::string_view host_header, std::string_view listen_host) {
  std::string name = HostName(host_header);
  if (name.empty()) return false;
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
  std::string listen = HostName(listen_host);
  if (listen.empty()) listen = base::ToLower(base::TrimSpace(listen_host));
  return !listen.empty() && name == listen;
}

bool OriginAllowed(std::string_view origin,
                   const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (base::EqualFold(a, origin)) return true;
  }
  return false;
}

webservice::HandlerFunc CorsMiddleware(CorsOptions options) {
  return [options = std::move(options)](webservice::RequestContext& c) {
    if (!HostAllowed(c.Host(), options.listen_host)) {
      refuse(c, "host not allowed");
      return;
    }
    std::string origin = c.GetHeader("Origin");
    bool has_origin = c.RequestHeader().Has("Origin");
    if (has_origin) {
      if (!OriginAllowed(origin, options.allowed_origins)) {
        refuse(c, "origin not allowed");
        return;
      }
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
      c.AbortWithStatus(204);
      return;
    }
  };
}

}  // namespace halvorn::apis::router
