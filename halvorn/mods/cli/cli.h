// Sync of the cloud's command-line-tool credentials into the agent, as the
// entry starts it. Declared ahead of the CLI login and credential sync, which
// will implement it; until then the entry leaves its start-up row empty.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace halvorn::mods::cli {

// Starts two tasks under `ctx`: one load of the credentials into the agent
// (up to 5 attempts, 1 s doubling to 30 s, retried only while the agent
// refuses connections) and a repeat every 10 minutes until `ctx` ends.
// Always succeeds.
base::Status Startup(const base::Context& ctx);

}  // namespace halvorn::mods::cli
