/*
 * Reports whether this host and user can run the manager, and guards helper mode against running
 * unelevated. RunPrecheck first validates the host description, then gathers elevation, SID and
 * environment through the slots and prints them as one JSON line. RequireElevationForHelper uses
 * the same slots but ends the process on failure.
 */
#include "corbith/internal/bootstrap/precheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/json/json.h"
#include "corbith/internal/jsonrpc/pipe.h"
#include "corbith/internal/winhost/winhost.h"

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
  // An elevated process needs no SID lookup to count as supported.
  if (PrecheckSteps().isElevated()) return {true, ""};
  if (!PrecheckSteps().currentUserSID()) return {false, "token-user-failed"};
  // No linked token exists here: the user could only elevate with another
  // account's credentials.
  return {false, "unsupported-user"};
}

int RunPrecheck(const Contract&, int console_fd) {
  // A report built on an unreadable description would call a broken host
  // healthy: every query of it only sees a missing feature.
  if (auto st = winhost::HostInstance().Validate(); !st) {
    std::string line = "precheck: " + st.error().message() + "\n";
    std::fputs(line.c_str(), stderr);  // the log, once it took standard error
    std::fflush(stderr);
    struct stat console {};
    struct stat err {};
    // Equal device and inode mean that the console and standard error are one file, which already
    // has the line. If either fstat fails they count as different: the line may then appear twice
    // but is not lost.
    bool same = ::fstat(console_fd, &console) == 0 &&
                ::fstat(STDERR_FILENO, &err) == 0 &&
                console.st_dev == err.st_dev && console.st_ino == err.st_ino;
    if (!same) (void)!::write(console_fd, line.data(), line.size());
    return 1;
  }
  auto& steps = PrecheckSteps();
  ElevationSupport elevation = steps.SupportsSameSIDElevation();
  hcs::EnvironmentPreflightResult env = steps.EnvironmentPreflight();
  base::OrderedJson report = {{"supported", elevation.supported}};
  if (!elevation.reason.empty()) report["reason"] = elevation.reason;
  // A failed or empty lookup leaves the field out and does not fail the report.
  if (auto sid = steps.currentUserSID(); sid && !sid->empty()) {
    report["currentUserSid"] = *sid;
  }
  report["environment"] = env.ToJson();
  std::string text = base::DumpJsonHTMLSafe(report) + "\n";
  // fwrite may only fill the buffer, so a full disk can first show in fflush.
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
    // _Exit runs no exit handlers and need not flush streams, hence the fflush before it.
    std::_Exit(1);
  }
  // Support and actual elevation come from separate slots, so the second is tested too.
  if (auto st = requireElevation(); !st) {
    std::fprintf(stderr, "helper elevation failed: %s\n",
                 st.error().message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace corbith::internal::bootstrap
