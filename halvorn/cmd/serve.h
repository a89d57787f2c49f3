// The entry's view of the HTTP engine: register the routes, serve, stop.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::cmd {

// The engine's configuration is unusable (an unknown run mode).
inline constexpr base::ErrorKind kEngineConfigError{"engine configuration"};

// Makes the engine and registers every route group.
base::Status RegisterRoutes(const base::Context& ctx);
// Blocks while serving; succeeds when serving ended through StopServing.
// `on_listening` runs once the port accepts connections.
base::Status Serve(const base::Context& ctx,
                   std::function<void()> on_listening = {});
// Graceful stop: requests in progress get 3 s.
void StopServing(const base::Context& ctx);

}  // namespace halvorn::cmd
