// Command-line-tool logins: which tool a running registration belongs to
// (so the agent's events can be matched by request id), and the sync of the
// cloud's stored credentials into the agent.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/helpers/retry.h"

namespace halvorn::mods::cli {

// ---- The request cache (process-wide, in memory only).

// Maps `source` to `request_id` both ways, dropping the source's earlier id.
void SetRequestMapping(const std::string& source,
                       const std::string& request_id);
// The source of a request id, or none.
std::optional<std::string> GetSourceByRequestID(const std::string& request_id);
void ClearByRequestID(const std::string& request_id);
void ClearAll();

// ---- Credential sync.

// Hands the console's active credential files to the agent in one reload
// call; nothing is sent when none is active.
base::Status reloadCLIAuth(const base::Context& ctx);

// The start-up load with its retries, logging the outcome; `sleep`, when
// given, replaces the waits between attempts.
clients::helpers::RetryResult SyncAtStartup(
    const base::Context& ctx,
    std::function<base::Status(const base::Context&, base::Clock::duration)>
        sleep = nullptr);

// Starts two tasks under `ctx`: one load of the credentials into the agent
// (up to 5 attempts, 1 s doubling to 30 s, retried only while a connection
// is refused) and a repeat every 10 minutes until `ctx` ends. Always
// succeeds.
base::Status Startup(const base::Context& ctx);
// Waits for the tasks Startup began (after their context has ended).
void Wait();

}  // namespace halvorn::mods::cli
