// The built-in skills: the square marks some skills and groups as built in;
// the global trees are kept in step with that list (missing ones installed,
// updatable ones updated, obsolete ones removed), and the user's saved
// enable/disable choices are applied to the global trees.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/cloudconsole/skill_square.h"

namespace halvorn::apis::service::skill {

struct InstallStat {
  int installed = 0, updated = 0, skipped = 0, failed = 0, removed = 0;
};
// The counters of the last run.
InstallStat LastInstallStat();

// One run; fails only when the local listing fails.
base::Status InstallInternalSkill(const base::Context& ctx);

std::string builtinInitialInstallDir(
    const clients::cloudconsole::CachedSkillSquareInfo& entry);

// d = base * 2^(n-1) capped at `cap`; the wait is d/2 plus a uniform share
// of d.
std::chrono::nanoseconds retryDelay(int n, std::chrono::nanoseconds base,
                                    std::chrono::nanoseconds cap);
bool isRetryableError(const base::Error& err);

base::Status reconcileGlobalSkillPreferences(const base::Context& ctx);

// Tests: the retry waits (base and cap) of the built-in installs.
void SetBuiltinRetryTimingsForTest(std::chrono::nanoseconds base,
                                   std::chrono::nanoseconds cap);

}  // namespace halvorn::apis::service::skill
