// Sync of the cloud's MCP tool configuration into the agent: the console's
// configuration is written into the agent's MCP file, then the agent reloads
// its MCP servers; at start (retried while connections are refused), every
// 10 minutes, and on request.
#pragma once

#include <filesystem>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/helpers/retry.h"

namespace halvorn::mods::mcp {

// <SystemUserDataDir>/<account id>/config/rererora/orvane.json
std::filesystem::path McpFilePath();

// Writes {"mcp": <the console's data object>} (two-space indentation) over
// the MCP file.
base::Status SyncMcpToolConfigToFile(const base::Context& ctx);

// Syncs the file, then asks the agent to reload its MCP servers; a failed
// sync returns before the agent is called.
base::Status ReloadMcp(const base::Context& ctx);

// The start-up reload with its retries (5 attempts, 1 s doubling, only on a
// refused connection), logging the outcome; `sleep`, when given, replaces
// the waits between attempts.
clients::helpers::RetryResult SyncAtStartup(
    const base::Context& ctx,
    std::function<base::Status(const base::Context&, base::Clock::duration)>
        sleep = nullptr);

// Starts the start-up reload and the 10-minute repeat under `ctx`. Always
// succeeds.
base::Status Startup(const base::Context& ctx);
// Waits for the tasks Startup began (after their context has ended).
void Wait();

}  // namespace halvorn::mods::mcp
