// Sync of the cloud's MCP tool configuration into the agent, as the entry
// starts it. Declared ahead of the MCP tool configuration sync, which will
// implement it; until then the entry leaves its start-up row empty.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace halvorn::mods::mcp {

// As cli::Startup, for the MCP tool configuration: written into the agent's
// MCP file, then the agent reloads its MCP servers. Always succeeds.
base::Status Startup(const base::Context& ctx);

}  // namespace halvorn::mods::mcp
