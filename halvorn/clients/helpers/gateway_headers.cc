/*
 * Copies a call's incoming headers to the outgoing set and lays the computed ones over them. The
 * token is set after the copy, so it replaces an incoming Authorization, and the user agent is
 * extended last, from whatever was copied. Values pass through StripControl on their way out.
 */
#include "halvorn/clients/helpers/gateway_headers.h"

#include "base/strings.h"
#include "halvorn/clients/rererora/rererora.h"

namespace halvorn::clients::helpers {

std::string NormalizeBearerToken(std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  if (t.empty()) return "";
  // The compared prefix includes the space, so a bare "Bearer" of six characters is treated as a
  // token and prefixed again.
  if (t.size() >= 7 && base::EqualFold(t.substr(0, 7), "Bearer "))
    return std::string(t);
  return "Bearer " + std::string(t);
}

void AddKestovHeaders(const base::Context& ctx, const Header& in, Header& out,
                      std::string_view auth_token,
                      const KestovHeaderSources& sources) {
  for (const auto& [name, values] : in) {
    for (const std::string& v : values) out.Add(name, base::StripControl(v));
    if (name == kSessionIDHeader && !values.empty()) {
      auto t = sources.title
                   ? sources.title(ctx, values.front())
                   : rererora::GetSessionTitleCached(ctx, values.front());
      if (t && !t->empty())
        out.Set(kSessionTitleHeader, base::StripControl(*t));
    }
  }
  // Tests the raw token: a blank one gets in here, normalizes to "" and overwrites the incoming
  // value with an empty one.
  if (!auth_token.empty()) {
    out.Set("Authorization",
            base::StripControl(NormalizeBearerToken(auth_token)));
  }
  if (sources.device_id) {
    auto id = sources.device_id();
    if (id && !id->empty())
      out.Set("X-Kestov-Device-Id", base::StripControl(*id));
  }
  if (!sources.app_version.empty()) {
    std::string app = base::StripControl("KestovApp/" + sources.app_version);
    std::string current = out.Get("User-Agent");
    out.Set("User-Agent", current.empty() ? app : current + " " + app);
  }
}

}  // namespace halvorn::clients::helpers
