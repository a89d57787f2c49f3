/*
 * Decides whether this host can run VMs through the Hyper-V compute service, repairs what it can
 * and otherwise returns an error that tells the user what to do. EnsureHCSReady is the way in: it
 * runs the processor check once, then a check of libraries, pending restarts and services whose
 * result, good or bad, is reused until it expires. Missing components lead to a DISM repair, and
 * even a successful one ends in a request to restart. The checks are reached through a table of
 * replaceable functions, and host access goes through HostInstance.
 */
#include "corbith/internal/hcs/deps.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "base/timefmt.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/winhost/winhost.h"
#include "fmt/format.h"

namespace corbith::internal::hcs {

namespace {

using Clock = std::chrono::steady_clock;
using winhost::HostInstance;

const logger::Logger log{"HCSDeps"};

constexpr char kSessionManagerKey[] =
    R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager)";
constexpr char kCbsPackagesKey[] =
    R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Component Based Servicing\Packages)";
constexpr char kCbsComKey[] =
    R"(HKEY_CLASSES_ROOT\CLSID\{752073A1-23F2-4396-85F0-8FDB879ED0ED}\InprocServer32)";

std::string System32(std::string_view file) {
  return winhost::SystemFolder() + "\\System32\\" + std::string(file);
}

// A host fact that cannot be read counts as absent, with a log line that
// names the cause.
bool Fact(base::Result<bool> r, std::string_view what) {
  if (r) return *r;
  log.Warn("{}: {}", what, r.error().message());
  return false;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

using ErrorBuilder = std::function<base::Error()>;
using FailureBuilder = std::function<base::Error(const std::string&)>;

// These are functions and not ready-made errors, so an error is built only when a check fails.
// They also fix its kind: vmcompute problems become hypervisor-missing errors, HNS problems become
// HNS-unavailable errors.
const ErrorBuilder vmcomputeNotInstalled = [] {
  return types::NewHypervisorMissingError(
      "vmcompute (Hyper-V Host Compute Service) not installed. Run in "
      "elevated PowerShell: 'dism.exe /online /enable-feature "
      "/featurename:Containers /all /norestart && dism.exe /online "
      "/enable-feature /featurename:VirtualMachinePlatform /all /norestart' "
      "then restart Windows.");
};
const FailureBuilder vmcomputeFailure = [](const std::string& text) {
  return types::NewHypervisorMissingError("vmcompute service: " + text);
};
const ErrorBuilder hnsNotInstalled = [] {
  return types::NewHNSUnavailableError(
      "HNS service not installed. Run in elevated PowerShell: 'dism.exe "
      "/online /enable-feature /featurename:HostNetworkService /all "
      "/norestart' then restart Windows.");
};
const FailureBuilder hnsFailure = [](const std::string& text) {
  return types::NewHNSUnavailableError(text);
};

// Brings one service to Running or returns an error made by the caller's builders. It opens the
// service, lifts a Disabled start type, requests a start if the service is stopped, and then polls
// until Running or the time limit. A service that is already running returns at once, without
// polling.
base::Status ensureServiceRunning(const std::string& name,
                                  const ErrorBuilder& not_installed,
                                  const FailureBuilder& failure) {
  auto& host = HostInstance();
  if (auto st = host.ConnectServiceManager(); !st) {
    return base::Fail(
        failure(fmt::format("cannot connect to Service Control Manager: {}",
                            st.error().message())));
  }
  // Any failure to open the service is reported as "not installed", with the install instructions
  // as the message.
  if (auto st = host.OpenService(name); !st) return base::Fail(not_installed());
  // Windows refuses to start a disabled service, so the start type must change before the start
  // request. A start type that cannot be read is passed over, and the state query below decides.
  if (auto type = host.QueryServiceStartType(name);
      type && *type == winhost::kServiceDisabled) {
    log.Warn("Service '{}' StartType=Disabled, attempting to set to Manual",
             name);
    if (auto st = host.SetServiceStartType(name, winhost::kServiceDemandStart);
        !st) {
      return base::Fail(failure(fmt::format(
          "service is disabled and re-enable failed (need admin?): {}",
          st.error().message())));
    }
    log.Info("Service '{}' StartType set to Manual successfully", name);
  }
  auto state = host.QueryServiceState(name);
  if (!state) {
    return base::Fail(failure(fmt::format("query service state failed: {}",
                                          state.error().message())));
  }
  switch (*state) {
    case winhost::kServiceStopped:
      if (auto st = host.StartService(name); !st) {
        // A refused start may only mean that something else started the service first. The state
        // is read again, and if it is pending or running the original error is just logged and
        // polling goes on.
        auto again = host.QueryServiceState(name);
        if (!again || (*again != winhost::kServiceStartPending &&
                       *again != winhost::kServiceRunning)) {
          return base::Fail(
              failure(fmt::format("service is stopped and failed to start: {}",
                                  st.error().message())));
        }
        log.Warn(
            "Service '{}' Start() returned {} but state={}, keep polling "
            "for Running",
            name, st.error().message(), *again);
      }
      log.Info("Service '{}' start requested, waiting for Running...", name);
      break;
    case winhost::kServiceStartPending:
      log.Info("Service '{}' is starting, waiting...", name);
      break;
    case winhost::kServiceRunning:
      log.Info("Service '{}' is running", name);
      return base::Ok();
    // Other states, such as paused or stopping, are not waited for.
    default:
      return base::Fail(
          failure(fmt::format("service in unexpected state {}", *state)));
  }
  const auto begin = Clock::now();
  // Taken from the steady clock, so a change of the system time neither shortens nor stretches the
  // wait.
  const auto deadline = begin + Timings().servicePollLimit;
  while (true) {
    // Tested before the sleep, so the wait can overrun by one interval. With a limit of 10 s and
    // an interval of 3 s, the tests at 0, 3, 6 and 9 s pass, and the last query comes at about 12
    // s.
    if (Clock::now() >= deadline) {
      return base::Fail(failure(
          fmt::format("service did not reach Running state within {}",
                      base::FormatDuration(Timings().servicePollLimit))));
    }
    std::this_thread::sleep_for(Timings().servicePollInterval);
    // A failed query counts as "not running yet" and does not end the loop; only Running or the
    // deadline does.
    auto now_state = host.QueryServiceState(name);
    if (now_state && *now_state == winhost::kServiceRunning) break;
  }
  auto took =
      std::chrono::round<std::chrono::milliseconds>(Clock::now() - begin);
  log.Info("Service '{}' is now running (took {})", name,
           base::FormatDuration(took));
  return base::Ok();
}

struct DismOutcome {
  // Set when DISM reports that the feature takes effect only after a restart.
  bool restart = false;
};

// Enables one Windows feature and blocks until dism.exe ends or the limit passes. The /norestart
// switch leaves the moment of the restart to the user. A timeout gets its own message with the
// limit and the feature name.
base::Result<DismOutcome> enableFeatureViaDISM(const std::string& feature) {
  const auto limit = Timings().dismLimit;
  winhost::RunOptions opts;
  opts.timeout = limit;
  auto r = HostInstance().Run(
      "dism.exe",
      {"/online", "/enable-feature", "/featurename:" + feature, "/all",
       "/norestart", "/quiet"},
      opts);
  if (!r) {
    if (r.error().Is(winhost::kCommandTimedOut)) {
      return base::Failf("dism.exe timed out after {} (feature={})",
                         base::FormatDuration(limit), feature);
    }
    return base::Fail(base::Wrap(r.error(), "dism.exe execution failed"));
  }
  // 3010 is the Windows exit code for success with a restart required, so it must be handled
  // before the test that treats nonzero codes as failures.
  if (r->exit_code == 3010) {
    log.Info("DISM enabled {} feature (restart required, ExitCode=3010)",
             feature);
    return DismOutcome{true};
  }
  if (r->exit_code != 0) {
    return base::Failf("dism.exe exited with code {}", r->exit_code);
  }
  log.Info("DISM enabled {} feature (no restart required, ExitCode=0)",
           feature);
  return DismOutcome{false};
}

// Enables the features in order and stops at the first failure, so VirtualMachinePlatform is not
// tried when Containers fails. One restart request is enough for the total: exit codes 3010 and
// then 0 give restart = true.
base::Result<DismOutcome> enableHyperVFeatures() {
  DismOutcome all;
  for (const char* feature : {"Containers", "VirtualMachinePlatform"}) {
    auto r = enableFeatureViaDISM(feature);
    if (!r) return base::Fail(base::Wrap(r.error(), feature));
    all.restart = all.restart || r->restart;
  }
  return all;
}

// A host whose processor facts cannot be read cannot be judged: that is a
// plain error, not one of the user-facing refusals.
base::Status checkInvariantsImpl() {
  auto& host = HostInstance();
  auto hv_r = host.IsProcessorFeaturePresent(39);  // a hypervisor is present
  if (!hv_r)
    return base::Fail(base::Wrap(hv_r.error(), "read processor features"));
  auto vt_r = host.IsProcessorFeaturePresent(21);  // firmware virtualisation
  if (!vt_r)
    return base::Fail(base::Wrap(vt_r.error(), "read processor features"));
  // Both reads have succeeded by this point; a failure of either one returns an error even when
  // the other would have settled the question.
  bool hv = *hv_r, vt = *vt_r;
  log.Info("HCS deps probe: HyperVisorPresent={}, VirtFirmwareEnabled={}",
           Bool(hv), Bool(vt));
  // A running hypervisor settles the matter whatever the firmware flag says. The flag only chooses
  // between the two refusals below: install or enable Hyper-V, or change the firmware settings.
  if (hv) return base::Ok();
  if (vt) {
    log.Warn(
        "Path C-b: VT enabled but no hypervisor loaded (feature missing "
        "or BCD=off)");
    return base::Fail(types::NewHypervisorMissingError(
        "HyperVisorPresent=False with VT enabled: Hyper-V is either not "
        "installed or disabled via BCD. Try one of the following, then "
        "restart Windows:\n"
        "  - If Hyper-V feature is not installed: 'dism.exe /online "
        "/enable-feature /featurename:VirtualMachinePlatform /all /norestart' "
        "(or Microsoft-Hyper-V-Hypervisor on Pro/Enterprise);\n"
        "  - If already installed: 'bcdedit /set hypervisorlaunchtype auto'."));
  }
  log.Warn("Path C-a: VT-x/AMD-V disabled in firmware");
  return base::Fail(types::NewBIOSVirtDisabledError(
      "virtualization is disabled in BIOS/UEFI (Intel VT-x or AMD-V). Enter "
      "firmware settings, enable virtualization, then restart Windows."));
}

// Has two main paths. With both vmcompute.dll and the platform present, it rules out pending
// restarts and then makes sure that both services run; this is the only path that returns Ok.
// Otherwise it asks for a restart if an earlier installation seems to be waiting for one, or else
// runs the DISM repair, whose outcomes are all errors for the user.
base::Status checkVolatileSignalsImpl() {
  bool loaded = loadVmcomputeDll();
  PlatformProbe vmp = probeVirtualMachinePlatform();
  if (loaded && vmp.present) {
    // Comes before the service checks, since files that load now may be due for replacement at the
    // next start.
    if (Slots().checkPendingReboot()) {
      log.Warn(
          "Path B-fastpath-reboot: HCS deps look ready but pending "
          "Hyper-V file replacement detected");
      return base::Fail(types::NewRestartRequiredError(
          "Hyper-V binaries appear installed but a pending file replacement "
          "is scheduled; restart Windows to activate the new components "
          "before launching VMs"));
    }
    // One deadline covers both probes. The default probe limits itself to 2 s or the time left,
    // whichever is less, so two of them take at most about 4 of the 5 seconds.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                    std::chrono::seconds(5));
    base::ScopedCancel end_probes(std::move(cancel));
    for (const char* feature : {"VirtualMachinePlatform", "Containers"}) {
      std::string state = Slots().probeFeatureState(ctx, feature);
      // Only a pending state blocks the launch here. "ProbeFailed" and "NotPresent" fall through,
      // because the library and the platform file were already found.
      if (isPendingFeatureState(state)) {
        end_probes.Cancel();
        log.Warn(
            "Path B-fastpath-pending: feature {} state={} (pending), "
            "require restart",
            feature, base::QuoteText(state));
        return base::Fail(types::NewRestartRequiredError(fmt::format(
            "Windows feature {} is in '{}' state; restart Windows to apply "
            "the change before launching VMs",
            feature, state)));
      }
    }
    end_probes.Cancel();
    log.Info("vmcompute.dll load OK, checking services...");
    // TRY_STATUS returns the first error, so hns is not touched until vmcompute is running.
    TRY_STATUS(ensureServiceRunning("vmcompute", vmcomputeNotInstalled,
                                    vmcomputeFailure));
    TRY_STATUS(ensureServiceRunning("hns", hnsNotInstalled, hnsFailure));
    log.Info(
        "HCS dependencies OK: hypervisor + vmcompute.dll + VMPlatform + "
        "vmcompute/hns services");
    return base::Ok();
  }
  if (!loaded) {
    log.Info("vmcompute.dll load failed, will attempt DISM repair");
  } else {
    log.Warn("vmcompute.dll load OK but VirtualMachinePlatform missing: {}",
             vmp.detail);
  }
  // Asks for at least one of the two components. With neither there, a pending file replacement is
  // not taken as an unfinished installation, and the repair goes ahead.
  if ((loaded || vmp.present) && Slots().checkPendingReboot()) {
    log.Warn(
        "Path B-reboot: HCS dependencies incomplete and pending reboot "
        "detected");
    return base::Fail(types::NewRestartRequiredError(
        "a previous Hyper-V feature installation is pending reboot"));
  }
  log.Info(
      "Path B-dism: HCS dependencies incomplete, attempting DISM repair...");
  auto dism = enableHyperVFeatures();
  if (!dism) {
    log.Warn("DISM repair failed: {}", dism.error().message());
    // Collected only after a failed repair, since the probes run dism.exe several more times. The
    // log gets the full form and the error message the short bracketed one.
    FailureProbeSignals signals =
        CollectFailureSignals(base::Context::Background());
    log.Warn("Failure probe signals: {}", FormatProbeSignals(signals));
    return base::Fail(types::NewHypervisorMissingError(
        fmt::format("HCS dependencies incomplete and DISM repair failed: {} {}",
                    dism.error().message(), FormatProbeSuffix(signals))));
  }
  // Both outcomes of a successful repair return a restart error. They differ only in the message,
  // so a caller never gets Ok straight after a repair.
  if (dism->restart) {
    return base::Fail(types::NewRestartRequiredError(
        "Hyper-V features (Containers + VirtualMachinePlatform) were enabled "
        "via DISM; restart Windows to complete"));
  }
  return base::Fail(types::NewRestartRequiredError(
      "Hyper-V features were enabled; restart Windows to complete "
      "initialization"));
}

// A dism.exe run that reports a failure as exit, output and errors.
struct DismRun {
  bool ran = false;  // the program ran and exited
  // Stays at -1 when the program did not run to its end, so it has meaning only together with ran.
  int exit_code = -1;
  std::string output, errors;
};

// Folds the ways of not finishing into a default DismRun with ran = false. A timeout is expected
// with these short limits and is not logged; other causes are.
DismRun runDism(std::vector<std::string> args,
                std::chrono::milliseconds limit) {
  winhost::RunOptions opts;
  opts.timeout = limit;
  auto r = HostInstance().Run("dism.exe", args, opts);
  if (!r) {
    if (!r.error().Is(winhost::kCommandTimedOut))
      log.Warn("dism.exe: {}", r.error().message());
    return {};
  }
  return {true, r->exit_code, r->output, r->errors};
}

// Asks DISM for one feature and returns its state as text, such as "Enabled", or one of two words
// of its own: "NotPresent" for a feature that DISM does not know, "ProbeFailed" for the rest. The
// /English switch is needed because the parsing looks for English words.
std::string probeFeatureStateImpl(const base::Context& ctx,
                                  const std::string& feature) {
  auto limit = std::chrono::milliseconds(2000);
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *d - std::chrono::steady_clock::now());
    // With 500 ms left the limit is 500 ms, with 4 s left it stays at 2 s, and a deadline already
    // passed gives 0 instead of a negative time.
    limit = std::max(std::chrono::milliseconds(0), std::min(limit, left));
  }
  DismRun r = runDism(
      {"/online", "/Get-FeatureInfo", "/FeatureName:" + feature, "/English"},
      limit);
  if (r.ran && r.exit_code == 0) {
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      std::string lower = base::ToLower(base::TrimSpace(line));
      // The first line that starts with "state" and has a colon decides: "State : Enable Pending"
      // gives "Enable Pending". The value is cut from the original line, so its letter case
      // survives.
      if (lower.rfind("state", 0) != 0 || line.find(':') == std::string::npos)
        continue;
      std::string v = base::TrimmedSpace(line.substr(line.find(':') + 1));
      return v.empty() ? "ProbeFailed" : v;
    }
    return "ProbeFailed";
  }
  // Reached when DISM failed or did not run. In the second case the text is empty, and the result
  // is "ProbeFailed".
  std::string text = base::ToLower(r.output);
  if (r.ran) text += " " + base::ToLower(r.errors);
  if (text.find("feature name") != std::string::npos &&
      text.find("unknown") != std::string::npos) {
    return "NotPresent";
  }
  return "ProbeFailed";
}

// Lists the features in one DISM call of at most 3 s and notes whether the three of interest are
// among them, whatever their state. A listed feature may still be disabled.
FeatureIndex probeFeatureIndex() {
  DismRun r = runDism({"/online", "/Get-Features", "/Format:Table", "/English"},
                      std::chrono::milliseconds(3000));
  FeatureIndex idx;
  if (!r.ran || r.exit_code != 0) {
    log.Warn("probeFeatureIndex: dism failed: {}",
             r.ran ? fmt::format("exit status {}", r.exit_code)
                   : std::string("dism.exe could not be run"));
    return idx;
  }
  // Set once the list has been read, which separates "no such feature" from "could not ask": on
  // failure the flags below are false as well.
  idx.Available = true;
  std::istringstream in(r.output);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = base::TrimSpace(raw);
    // Skips blank lines, the dashed rule and the column heading.
    if (line.empty() || line.front() == '-' ||
        base::ToLower(line).rfind("feature name", 0) == 0)
      continue;
    std::string name;
    // Takes the text before the bar, so "Containers | Disabled" gives "Containers". A line without
    // a bar gives its first word.
    if (auto bar = line.find('|'); bar != std::string_view::npos) {
      name = std::string(base::TrimSpace(line.substr(0, bar)));
    } else {
      auto words = base::Fields(line);
      if (words.empty()) continue;
      name = std::string(words.front());
    }
    if (name.empty()) continue;
    ++idx.TotalCount;
    std::string lower = base::ToLower(name);
    // Names must match in full, apart from letter case; a longer name that merely starts with
    // "containers" does not count.
    if (lower == "containers") idx.HasContainers = true;
    if (lower == "virtualmachineplatform") idx.HasVMP = true;
    if (lower == "microsoft-hyper-v-all") idx.HasHyperVAll = true;
  }
  return idx;
}

// True when at least one Hyper-V package manifest lies in the servicing folder. A failed search is
// logged and counts as none.
bool probeServicingManifest() {
  auto m =
      HostInstance().Glob(winhost::SystemFolder() +
                          R"(\Servicing\Packages\Microsoft-Hyper-V-*.mum)");
  if (!m) {
    log.Warn("probeServicingManifest: glob failed: {}", m.error().message());
    return false;
  }
  return !m->empty();
}

bool probeCbsRegistry() {
  auto keys = HostInstance().RegistrySubKeys(kCbsPackagesKey);
  if (!keys) {
    log.Warn("probeCbsRegistry: open failed: {}", keys.error().message());
    return false;
  }
  for (const auto& k : *keys) {
    for (const char* prefix :
         {"Microsoft-Hyper-V-", "Containers-", "VirtualMachinePlatform-"}) {
      // Compares at position 0 only, so the prefix must open the key name, with the same letter
      // case.
      if (k.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

// %NAME% references expanded from the environment; unknown ones stay.
std::string ExpandEnv(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t a = text.find('%', i);
    size_t b = a == std::string::npos ? a : text.find('%', a + 1);
    // A percent sign without a partner ends the scan, and the rest is copied as it is.
    if (b == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, a - i);
    std::string name = text.substr(a + 1, b - a - 1);
    const char* v = std::getenv(name.c_str());
    // SystemRoot is matched in any letter case and falls back to the known system folder when
    // unset or empty. Other variables that are set but empty expand to nothing.
    if (base::EqualFold(name, "SystemRoot") && (v == nullptr || !*v)) {
      out += winhost::SystemFolder();
    } else if (v != nullptr) {
      out += v;
    } else {
      out += text.substr(a, b - a + 1);
    }
    // Continues after the closing sign, so text that came from a variable is not expanded a second
    // time.
    i = b + 1;
  }
  return out;
}

// Reads the library path registered for the servicing COM class, expands its variables and checks
// that the file exists. A step that fails gives false without a log line.
bool probeCbsComHealthy() {
  auto v = HostInstance().RegistryValue(kCbsComKey, "");
  if (!v || !v->is_string() || v->get<std::string>().empty()) return false;
  std::string path = ExpandEnv(v->get<std::string>());
  if (path.empty()) return false;
  auto exists = HostInstance().FileExists(path);
  return exists && *exists;
}

// Shared by callers of EnsureHCSReady. The once flag guards the processor result; the mutex guards
// expiry and cached together.
struct State {
  std::once_flag invariants_once;
  std::optional<base::Status> invariants;
  std::mutex cache_mu;
  // Absent until the first volatile check has finished, which forces that check to run.
  std::optional<Clock::time_point> expiry;
  base::Status cached;
};

// Allocated once and not destroyed at program exit, so a late caller during shutdown still finds
// it valid.
State& state() {
  static State* s = new State();
  return *s;
}

ReadinessSlots DefaultSlots() {
  return {checkInvariantsImpl, checkVolatileSignalsImpl,
          [] { return checkPendingReboot(); }, probeFeatureStateImpl};
}

}  // namespace

// The default checks call the reboot and feature-state probes through this table too, so replacing
// one entry also changes what checkVolatileSignalsImpl sees.
ReadinessSlots& Slots() {
  static ReadinessSlots slots = DefaultSlots();
  return slots;
}

ReadinessTimings& Timings() {
  static ReadinessTimings t;
  return t;
}

void ResetReadinessForTest() {
  State* old = &state();
  // A once_flag can be neither reset nor assigned, so the state is destroyed and built again at
  // the same address. No other thread may be inside EnsureHCSReady meanwhile.
  old->~State();
  new (old) State();
  Slots() = DefaultSlots();
  Timings() = ReadinessTimings{};
}

// Returns the processor verdict if it is a refusal, otherwise the cached or fresh volatile result.
// Concurrent first callers wait in call_once until the verdict is stored, so reading the optional
// afterwards is valid.
base::Status EnsureHCSReady() {
  State& s = state();
  std::call_once(s.invariants_once,
                 [&] { s.invariants = Slots().checkInvariants(); });
  // A refusal lasts for the life of the process, with no new probe.
  if (!*s.invariants) return *s.invariants;
  // Held while the check runs, so concurrent callers wait and share one result, and two DISM
  // repairs cannot overlap within the process.
  std::lock_guard l(s.cache_mu);
  if (s.expiry && Clock::now() < *s.expiry) return s.cached;
  s.cached = Slots().checkVolatileSignals();
  // Counted from the end of the check, so a slow check does not use up the lifetime of its own
  // result. Errors are kept as long as successes.
  s.expiry = Clock::now() + Timings().cacheFor;
  return s.cached;
}

// Looks for known file and package names anywhere in the path. The path is lowered first, so new
// entries in the list must be lowercase or they will never match. "C:\Windows\System32\VMWP.exe"
// matches through "vmwp.exe".
bool isHyperVRelatedPath(std::string_view path) {
  static const char* const kNeedles[] = {"vmcompute.dll",
                                         "vmwp.exe",
                                         "vmms.exe",
                                         "computenetwork.dll",
                                         "hns.dll",
                                         "vmbuspipe.dll",
                                         "hvhostsvc.dll",
                                         "vmicrdv.dll",
                                         "vmicvss.dll",
                                         "vmicheartbeat.dll",
                                         "vmictimesync.dll",
                                         "vmicshutdown.dll",
                                         "vmsif.dll",
                                         "vmdeviceaccess.dll",
                                         "\\microsoft-hyper-v\\",
                                         "\\virtualmachineplatform\\",
                                         "\\containers\\",
                                         "microsoft-hyper-v-",
                                         "virtualmachineplatform-",
                                         "microsoft-containers-"};
  std::string lower = base::ToLower(path);
  for (const char* n : kNeedles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

// Matches both "Enable Pending" and "Disable Pending", in any letter case.
bool isPendingFeatureState(std::string_view state) {
  return base::ToLower(base::TrimSpace(state)).find("pending") !=
         std::string::npos;
}

// Looks through the file replacements that Windows has queued for the next start and reports true
// only for Hyper-V paths, so updates of other software do not block a launch.
bool checkPendingReboot() {
  auto v = HostInstance().RegistryValue(kSessionManagerKey,
                                        "PendingFileRenameOperations");
  if (!v) {
    // A missing value is the normal case of nothing queued and is not logged. Other read errors
    // are logged but also count as nothing pending.
    if (!v.error().Is(base::kNotFound)) {
      log.Warn("read PendingFileRenameOperations: {}", v.error().message());
    }
    return false;
  }
  if (!v->is_array()) return false;
  for (const auto& entry : *v) {
    if (entry.is_string() && isHyperVRelatedPath(entry.get<std::string>()))
      return true;
  }
  return false;
}

// Takes the VM worker program vmwp.exe as the sign that the platform is installed. A failed lookup
// is logged and treated as missing; the detail text ends up in the caller's warning.
PlatformProbe probeVirtualMachinePlatform() {
  std::string path = System32("vmwp.exe");
  auto exists = HostInstance().FileExists(path);
  if (exists && *exists) return {true, ""};
  if (!exists) log.Warn("{}: {}", path, exists.error().message());
  return {false,
          fmt::format("{} not found (VirtualMachinePlatform/Hyper-V feature "
                      "missing)",
                      path)};
}

bool loadVmcomputeDll() {
  return Fact(HostInstance().LoadSystemLibrary("vmcompute.dll"),
              "load vmcompute.dll");
}

// Runs the probes one after another, and a probe that fails leaves a negative or "ProbeFailed"
// value without stopping the rest. With the default probe and no deadline, the DISM calls are
// limited to 3 + 2 + 2 = 7 seconds.
FailureProbeSignals CollectFailureSignals(const base::Context& ctx) {
  const auto begin = Clock::now();
  FailureProbeSignals s;
  s.FeatureIndex = probeFeatureIndex();
  s.ContainersState = Slots().probeFeatureState(ctx, "Containers");
  s.VMPState = Slots().probeFeatureState(ctx, "VirtualMachinePlatform");
  s.VmcomputeDllPresent =
      Fact(HostInstance().FileExists(System32("vmcompute.dll")),
           "probe vmcompute.dll");
  s.VmcomputeDllLoadable = loadVmcomputeDll();
  s.VmwpExePresent =
      Fact(HostInstance().FileExists(System32("vmwp.exe")), "probe vmwp.exe");
  s.ServicingManifestPresent = probeServicingManifest();
  s.CbsRegistryPackageListed = probeCbsRegistry();
  s.DismExePresent =
      Fact(HostInstance().FileExists(System32("dism.exe")), "probe dism.exe");
  s.CbsComHealthy = probeCbsComHealthy();
  s.ProbeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                  Clock::now() - begin)
                  .count();
  return s;
}

// Short form for the end of the user's error message. Arguments match the placeholders by
// position, so a new field needs both in the same place.
std::string FormatProbeSuffix(const FailureProbeSignals& s) {
  const hcs::FeatureIndex& f = s.FeatureIndex;
  return fmt::format(
      "[probe featAvail={} featCount={} hasContainers={} hasVMP={} "
      "hasHyperVAll={} containersState={} vmpState={} dllPresent={} "
      "dllLoadable={} vmwpExe={} manifest={} cbsReg={} dismExe={} cbsCom={} "
      "probeMs={}]",
      Bool(f.Available), f.TotalCount, Bool(f.HasContainers), Bool(f.HasVMP),
      Bool(f.HasHyperVAll), s.ContainersState, s.VMPState,
      Bool(s.VmcomputeDllPresent), Bool(s.VmcomputeDllLoadable),
      Bool(s.VmwpExePresent), Bool(s.ServicingManifestPresent),
      Bool(s.CbsRegistryPackageListed), Bool(s.DismExePresent),
      Bool(s.CbsComHealthy), s.ProbeMs);
}

// Long form of the same signals for the log. The doubled braces print as single ones, and here too
// the arguments go by position.
std::string FormatProbeSignals(const FailureProbeSignals& s) {
  const hcs::FeatureIndex& f = s.FeatureIndex;
  return fmt::format(
      "{{FeatureIndex:{{Available:{} TotalCount:{} HasContainers:{} HasVMP:{} "
      "HasHyperVAll:{}}} ContainersState:{} VMPState:{} VmcomputeDllPresent:{} "
      "VmcomputeDllLoadable:{} VmwpExePresent:{} ServicingManifestPresent:{} "
      "CbsRegistryPackageListed:{} DismExePresent:{} CbsComHealthy:{} "
      "ProbeMs:{}}}",
      Bool(f.Available), f.TotalCount, Bool(f.HasContainers), Bool(f.HasVMP),
      Bool(f.HasHyperVAll), s.ContainersState, s.VMPState,
      Bool(s.VmcomputeDllPresent), Bool(s.VmcomputeDllLoadable),
      Bool(s.VmwpExePresent), Bool(s.ServicingManifestPresent),
      Bool(s.CbsRegistryPackageListed), Bool(s.DismExePresent),
      Bool(s.CbsComHealthy), s.ProbeMs);
}

}  // namespace corbith::internal::hcs
