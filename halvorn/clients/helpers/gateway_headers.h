// Headers of a call to the cloud desk gateway: the caller's headers, the
// session title, the bearer token, the device id and the app's user agent.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/header.h"

namespace halvorn::clients::helpers {

using Header = clients::rererora::client::Header;

// Title of an agent session by id (the agent client's cached lookup).
using SessionTitleLookup = std::function<base::Result<std::string>(
    const base::Context&, const std::string&)>;
using DeviceIDSource = std::function<base::Result<std::string>()>;

inline constexpr char kSessionIDHeader[] = "X-Kestov-Session-Id";
inline constexpr char kSessionTitleHeader[] = "X-Kestov-Session-Title";

// Where the added values come from. The caller knows the device id and the
// app version (KESTOV_APP_VER); the title is looked up through the agent
// client's cache unless a lookup is given.
struct KestovHeaderSources {
  DeviceIDSource device_id;  // absent: no device-id header
  std::string app_version;   // empty: the user agent is left as it came
  SessionTitleLookup title;  // absent: the agent client's cached lookup
};

// Fills `out`: every incoming value (added after what is there); the session
// title of an incoming X-Kestov-Session-Id when the lookup finds a non-empty
// one; Authorization from `auth_token` (when not empty); the device id; and
// "KestovApp/<version>" appended to the user agent. Never fails: what cannot
// be found is left out. Values lose their control characters.
void AddKestovHeaders(const base::Context& ctx, const Header& in, Header& out,
                      std::string_view auth_token,
                      const KestovHeaderSources& sources);

// Trimmed; "" stays ""; a token already starting with "Bearer " (any case)
// is kept; anything else gets "Bearer " in front.
std::string NormalizeBearerToken(std::string_view token);

}  // namespace halvorn::clients::helpers
