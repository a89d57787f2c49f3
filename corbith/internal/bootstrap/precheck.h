// Precheck mode's report, and the elevation that helper mode needs: an
// elevation that keeps the user's own SID. Here elevated means euid 0 and
// there is no linked token, so an unelevated user cannot be elevated as
// the same SID.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "corbith/internal/bootstrap/contract.h"
#include "corbith/internal/hcs/preflight.h"

namespace corbith::internal::bootstrap {

struct ElevationSupport {
  bool supported = false;
  std::string reason;
};

ElevationSupport SupportsSameSIDElevation();
base::Result<std::string> currentUserSID();

// The system-facing steps of precheck, reached through replaceable slots.
struct PrecheckSlots {
  std::function<ElevationSupport()> SupportsSameSIDElevation;
  std::function<hcs::EnvironmentPreflightResult()> EnvironmentPreflight;
  std::function<base::Result<std::string>()> currentUserSID;
  std::function<bool()> isElevated;
};
PrecheckSlots& PrecheckSteps();

// Prints the report on standard output; 0, or 1 when it cannot be written.
// A host whose own description cannot be read (a simulated host's fixture
// file) gets no report: 1, with the reason on `console_fd` and in the log.
int RunPrecheck(const Contract& contract, int console_fd = STDERR_FILENO);
// Returns only when the process is elevated; otherwise ends the process.
void RequireElevationForHelper();
base::Status requireElevation();

}  // namespace corbith::internal::bootstrap
