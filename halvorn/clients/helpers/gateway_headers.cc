#include "halvorn/infra/helpers/gateway_headers.h"

#include "base/strings.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/mods/statistics/device.h"

namespace halvorn::infra::helpers {

std::string NormalizeBearerToken(std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  if (t.empty()) return "";
  if (t.size() >= 7 && base::EqualFold(t.substr(0, 7), "Bearer "))
    return std::string(t);
  return "Bearer " + std::string(t);
}

void AddKestovHeaders(const base::Context& ctx, const Header& in, Header& out,
                      std::string_view auth_token,
                      const SessionTitleLookup& title,
                      const DeviceIDSource& device_id) {
  for (const auto& [name, values] : in) {
    for (const std::string& v : values) out.Add(name, base::StripControl(v));
    if (name == kSessionIDHeader && !values.empty() && title) {
      auto t = title(ctx, values.front());
      if (t && !t->empty())
        out.Set(kSessionTitleHeader, base::StripControl(*t));
    }
  }
  if (!auth_token.empty()) {
    out.Set("Authorization",
            base::StripControl(NormalizeBearerToken(auth_token)));
  }
  auto id = device_id ? device_id() : mods::statistics::GetOrCreateDeviceID();
  if (id && !id->empty())
    out.Set("X-Kestov-Device-Id", base::StripControl(*id));
  if (std::string version = cfg::KestovAppVersion(); !version.empty()) {
    std::string app = base::StripControl("KestovApp/" + version);
    std::string current = out.Get("User-Agent");
    out.Set("User-Agent", current.empty() ? app : current + " " + app);
  }
}

}  // namespace halvorn::infra::helpers
