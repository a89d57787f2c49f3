#include "corbith/internal/bootstrap/precheck.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/json/json.h"
#include "corbith/internal/jsonrpc/pipe.h"

namespace corbith::internal::bootstrap {

namespace {

PrecheckSlots DefaultSlots() {
  return {SupportsSameSIDElevation, hcs::EnvironmentPreflight, currentUserSID,
          [] { return ::geteuid() == 0; }};
}

}  // namespace

PrecheckSlots& PrecheckSteps() {
  static PrecheckSlots slots = DefaultSlots();
  return slots;
}

base::Result<std::string> currentUserSID() { return jsonrpc::currentUserSID(); }

ElevationSupport SupportsSameSIDElevation() {
  if (PrecheckSteps().isElevated()) return {true, ""};
  if (!PrecheckSteps().currentUserSID()) return {false, "token-user-failed"};
  // No linked token exists here: the user could only elevate with another
  // account's credentials.
  return {false, "unsupported-user"};
}

int RunPrecheck(const Contract&) {
  auto& steps = PrecheckSteps();
  ElevationSupport elevation = steps.SupportsSameSIDElevation();
  hcs::EnvironmentPreflightResult env = steps.EnvironmentPreflight();
  base::OrderedJson report = {{"supported", elevation.supported}};
  if (!elevation.reason.empty()) report["reason"] = elevation.reason;
  if (auto sid = steps.currentUserSID(); sid && !sid->empty()) {
    report["currentUserSid"] = *sid;
  }
  report["environment"] = env.ToJson();
  std::string text = base::DumpJsonHTMLSafe(report) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "write precheck result: %s\n",
                 "short write to standard output");
    return 1;
  }
  return 0;
}

base::Status requireElevation() {
  if (PrecheckSteps().isElevated()) return base::Ok();
  // The consent prompt's relaunch does not exist on this host.
  return base::Fail("elevated relaunch unsupported-user");
}

void RequireElevationForHelper() {
  ElevationSupport s = PrecheckSteps().SupportsSameSIDElevation();
  if (!s.supported) {
    std::fprintf(stderr, "helper elevation unavailable: %s\n",
                 s.reason.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (auto st = requireElevation(); !st) {
    std::fprintf(stderr, "helper elevation failed: %s\n",
                 st.error().message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace corbith::internal::bootstrap
