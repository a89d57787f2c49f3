// Time to the first reply token of a prompt, keyed by the prompt's request id.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"

namespace halvorn::mods::ttft {

using Clock = std::chrono::steady_clock;

// Starts the sweeper that forgets ids older than 10 minutes, every 10 minutes,
// until `ctx` ends.
void Startup(const base::Context& ctx);

// Remembers now as the start of `request_id` (replacing an earlier start).
void Record(const std::string& request_id);
// Nanoseconds since Record of `request_id`, forgetting it; 0 when unknown.
int64_t Consume(const std::string& request_id);

// One sweep as of `now`; the sweeper's own step, exposed for tests.
void SweepOnce(Clock::time_point now);
void RecordAt(const std::string& request_id, Clock::time_point at);

}  // namespace halvorn::mods::ttft
