// A reload of the agent from the cloud's configuration that runs once at
// start-up, retried while the agent still refuses connections, then every
// 10 minutes until its context ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "halvorn/clients/helpers/retry.h"

namespace halvorn::mods::reload {

class Loop {
 public:
  using Reload = std::function<base::Status(const base::Context&)>;
  using Sleep =
      std::function<base::Status(const base::Context&, base::Clock::duration)>;

  // `what` names the reload in the log lines ("failed to reload <what>...",
  // "<what> config synced and reloaded successfully").
  Loop(std::string what, Reload reload);

  // The start-up reload with its retries (5 attempts, 1 s doubling up to
  // 30 s, only on a refused connection), logging the outcome; `sleep`, when
  // given, replaces the waits between attempts.
  clients::helpers::RetryResult AtStartup(const base::Context& ctx,
                                          Sleep sleep = nullptr) const;

  // Starts the start-up reload and the 10-minute repeat under `ctx`.
  void Start(const base::Context& ctx);
  // Waits for what Start began (after its context has ended).
  void Wait();

 private:
  void repeat(const base::Context& ctx) const;

  std::string what_;
  Reload reload_;
  std::mutex mu_;
  std::unique_ptr<base::TaskGroup> group_;
};

}  // namespace halvorn::mods::reload
