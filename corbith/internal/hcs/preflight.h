// A quick look, without side effects, at the Hyper-V conditions the user
// must act on before the first VM start. Logs under "HCSDeps".
#pragma once

#include <functional>
#include <string>

#include "base/json/json.h"

namespace corbith::internal::hcs {

struct EnvironmentPreflightResult {
  bool Supported = false;
  std::string Reason;
  bool RequiresRestart = false;
  std::string Detail;

  // "supported", then the other members when they are not empty or false.
  base::OrderedJson ToJson() const;
};

struct ServiceExistence {
  bool exists = true;
  std::string detail;
};

EnvironmentPreflightResult EnvironmentPreflight();
EnvironmentPreflightResult evaluateEnvironmentPreflight(
    const std::function<bool()>& pending_reboot,
    const std::function<bool()>& load_library,
    const std::function<bool()>& platform_present,
    const std::function<ServiceExistence(const std::string&)>& service_exists);
ServiceExistence serviceExists(const std::string& name);

}  // namespace corbith::internal::hcs
