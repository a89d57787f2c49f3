// Headers of a call to the cloud desk gateway: the caller's headers, the
// session title, the bearer token, the device id and the app's user agent.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/header.h"

namespace halvorn::infra::helpers {

using Header = clients::rererora::client::Header;

// Title of an agent session by id (the agent client's cached lookup).
using SessionTitleLookup = std::function<base::Result<std::string>(
    const base::Context&, const std::string&)>;
using DeviceIDSource = std::function<base::Result<std::string>()>;

inline constexpr char kSessionIDHeader[] = "X-Kestov-Session-Id";
inline constexpr char kSessionTitleHeader[] = "X-Kestov-Session-Title";

// Fills `out`: every incoming value (added after what is there); the session
// title of an incoming X-Kestov-Session-Id when `title` finds a non-empty
// one; Authorization from `auth_token` (when not empty); the device id; and
// "KestovApp/<KESTOV_APP_VER>" appended to the user agent. Never fails: what
// cannot be found is left out. Values lose their control characters.
// `title` and `device_id` default to none and the process-wide device id.
void AddKestovHeaders(const base::Context& ctx, const Header& in, Header& out,
                      std::string_view auth_token,
                      const SessionTitleLookup& title = nullptr,
                      const DeviceIDSource& device_id = nullptr);

// Trimmed; "" stays ""; a token already starting with "Bearer " (any case)
// is kept; anything else gets "Bearer " in front.
std::string NormalizeBearerToken(std::string_view token);

}  // namespace halvorn::infra::helpers
