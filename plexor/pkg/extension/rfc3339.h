// Time stamps of the session state file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plexor/pkg/extension/relay_types.h"

namespace plexor::extension {

// RFC 3339 to the second with the local zone offset ("Z" for UTC).
std::string FormatRFC3339(SysClock::time_point t);
std::optional<SysClock::time_point> ParseRFC3339(std::string_view s);

}  // namespace plexor::extension
