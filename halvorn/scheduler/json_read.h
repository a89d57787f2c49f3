// Typed reads of JSON members for the scheduler's records: an absent or
// null member leaves the target alone, one of another type fails with a
// text naming its key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::scheduler::json_read {

base::Status String(const base::Json& j, std::string_view key,
                    std::string& out);
base::Status Int(const base::Json& j, std::string_view key, int64_t& out);
base::Status Bool(const base::Json& j, std::string_view key, bool& out);

}  // namespace halvorn::scheduler::json_read
