/*
 * Decides whether the user has to act, by restarting or by repairing the vmcompute service, before
 * a VM can start. The decision takes its probes as functions, so it can run on made-up answers,
 * and EnvironmentPreflight binds the real ones. A probe that cannot get an answer about the
 * service logs a warning and does not block.
 */
#include "corbith/internal/hcs/preflight.h"

#include "corbith/internal/hcs/deps.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/winhost/winhost.h"
#include "fmt/format.h"

namespace corbith::internal::hcs {

namespace {
const logger::Logger kPreflightLog{"HCSDeps"};
}  // namespace

base::OrderedJson EnvironmentPreflightResult::ToJson() const {
  base::OrderedJson j = {{"supported", Supported}};
  if (!Reason.empty()) j["reason"] = Reason;
  if (RequiresRestart) j["requiresRestart"] = true;
  if (!Detail.empty()) j["detail"] = Detail;
  return j;
}

EnvironmentPreflightResult evaluateEnvironmentPreflight(
    const std::function<bool()>& pending_reboot,
    const std::function<bool()>& load_library,
    const std::function<bool()>& platform_present,
    const std::function<ServiceExistence(const std::string&)>& service_exists) {
  bool loaded = load_library();
  bool platform = platform_present();
  // With neither the library nor the platform there, the reboot and service probes are not run at
  // all.
  if (!loaded && !platform) return {.Supported = true};
  // Comes before the service check, so when both conditions hold the user is told to restart
  // rather than that the service is missing.
  if (pending_reboot()) {
    return {.Supported = false,
            .Reason = "pending-reboot",
            .RequiresRestart = true,
            .Detail =
                "A Windows feature reboot is pending for Hyper-V "
                "components"};
  }
  if (loaded && platform) {
    ServiceExistence s = service_exists("vmcompute");
    if (!s.exists && !s.detail.empty()) {
      return {.Supported = false,
              .Reason = "vmcompute-unavailable",
              .Detail = s.detail};
    }
  }
  return {.Supported = true};
}

// The default result (exists, no detail) also stands for "could not find out". Only the
// does-not-exist error yields false with a detail, and the evaluation needs both to report a
// problem.
ServiceExistence serviceExists(const std::string& name) {
  auto& host = winhost::HostInstance();
  if (auto st = host.ConnectServiceManager(); !st) {
    kPreflightLog.Warn(
        "Preflight skipped service existence check: cannot connect to "
        "SCM: {}",
        st.error().message());
    return {};
  }
  if (auto st = host.OpenService(name); !st) {
    if (st.error().Is(winhost::kServiceDoesNotExist)) {
      return {false, fmt::format("{} service is not installed: {}", name,
                                 st.error().message())};
    }
    kPreflightLog.Warn(
        "Preflight skipped service existence check: cannot open {} "
        "service: {}",
        name, st.error().message());
  }
  return {};
}

EnvironmentPreflightResult EnvironmentPreflight() {
  return evaluateEnvironmentPreflight(
      [] { return checkPendingReboot(); }, [] { return loadVmcomputeDll(); },
      [] { return probeVirtualMachinePlatform().present; }, serviceExists);
}

}  // namespace corbith::internal::hcs
