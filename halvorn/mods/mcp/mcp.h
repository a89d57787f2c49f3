// Sync of the cloud's MCP tool configuration into the agent, as the entry
// starts it.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace halvorn::mods::mcp {

// As cli::Startup, for the MCP tool configuration: written into the agent's
// MCP file, then the agent reloads its MCP servers. Always succeeds.
base::Status Startup(const base::Context& ctx);

}  // namespace halvorn::mods::mcp
