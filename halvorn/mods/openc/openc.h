// Keeps the agent server's own configuration (rererora.json) in step with
// the user's custom LLM provider: every model of every provider gets the
// provider's context and output limits. Only those members change; the rest
// of the file stays byte for byte as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::mods::openc {

// When the preferences hold a custom provider with both limits set, writes
// them into the agent's configuration.
base::Status Startup(const base::Context& ctx);

// Sets limit.context and limit.output of every model in
// XDGConfigDir()/rererora/rererora.json.
base::Status UpdateRereroraCfgProvider(const base::Context& ctx,
                                       int64_t context_limit,
                                       int64_t output_limit);

// The same for the file below `config_dir`.
base::Status UpdateRereroraCfgProviderIn(const base::Context& ctx,
                                         const std::string& config_dir,
                                         int64_t context_limit,
                                         int64_t output_limit);

// The text transformation alone: `text` with every model's limits set.
base::Result<std::string> PatchModelLimits(std::string_view text,
                                           int64_t context_limit,
                                           int64_t output_limit);

}  // namespace halvorn::mods::openc
