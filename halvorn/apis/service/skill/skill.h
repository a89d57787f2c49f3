// The skills module as the entry sees it: its start-up and the stop of its
// background work. Its route handlers are bound by name in the route table's
// registry (halvorn/apis/apis.cc).
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/notify/notify.h"

namespace halvorn::apis::service::skill {

// Installs the built-in skills and the agent's skill paths (a failure here
// is returned and stops start-up), reconciles the skill preferences, resets
// stalled scan tasks, keeps `sender` and starts the scan workers and the
// periodic sync.
base::Status Startup(const base::Context& ctx,
                     std::shared_ptr<notify::Sender> sender);

// Cancels the scan workers and waits at most `wait` (<= 0: no limit); false
// on timeout, true when they ended or never ran.
bool StopSecurityScanManager(std::chrono::milliseconds wait);

// Waits for the periodic skill jobs, which end with the context given to
// Startup.
void StopSyncCt();

}  // namespace halvorn::apis::service::skill
