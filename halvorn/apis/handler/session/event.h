// The relayed agent event streams and their per-frame steps, exposed for
// tests and the benchmark.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::apis::handler::session {

// One frame of the agent's global stream for the event route: the bare
// event, session events tagged with their source, after acting on CLI-login,
// credential, sandbox and first-token events. An error drops the frame.
base::Result<std::string> unwrapGlobalEventPayload(const base::Context& ctx,
                                                   std::string_view frame);

// The frame as it may be logged: credential texts of CLI login parts left
// out.
std::string RedactCredentials(std::string_view frame);

// Uploads a CLI credential archive (Base64 text) to the console.
base::Status uploadCliAuthConfigToCloud(const base::Context& ctx,
                                        std::string app_name,
                                        const std::string& text);

}  // namespace halvorn::apis::handler::session
