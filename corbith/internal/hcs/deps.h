// The readiness gate of a VM start: checks, and where it can repairs, the
// host's Hyper-V features and the compute and network services. Every
// refusal is a VMManagerError whose data tells the user what to do. Logs
// under the category "HCSDeps".
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corbith::internal::hcs {

// The summary of the host's optional-feature table.
struct FeatureIndex {
  bool Available = false;
  int TotalCount = 0;
  bool HasContainers = false;
  bool HasVMP = false;
  bool HasHyperVAll = false;
};

// Cheap probes of the servicing state, taken when a repair failed.
struct FailureProbeSignals {
  hcs::FeatureIndex FeatureIndex;
  std::string ContainersState;
  std::string VMPState;
  bool VmcomputeDllPresent = false;
  bool VmcomputeDllLoadable = false;
  bool VmwpExePresent = false;
  bool ServicingManifestPresent = false;
  bool CbsRegistryPackageListed = false;
  bool DismExePresent = false;
  bool CbsComHealthy = false;
  int64_t ProbeMs = 0;
};

// Returns no error when the host can run a VM now.
base::Status EnsureHCSReady();

bool checkPendingReboot();
bool isHyperVRelatedPath(std::string_view path);
bool isPendingFeatureState(std::string_view state);
struct PlatformProbe {
  bool present = false;
  std::string detail;
};
PlatformProbe probeVirtualMachinePlatform();
// Whether vmcompute.dll loads from the system folder.
bool loadVmcomputeDll();

FailureProbeSignals CollectFailureSignals(const base::Context& ctx);
std::string FormatProbeSuffix(const FailureProbeSignals& s);
// The record with its field names, as the failure log line shows it.
std::string FormatProbeSignals(const FailureProbeSignals& s);

// The step slots of the gate, and its timings; tests replace them.
struct ReadinessSlots {
  std::function<base::Status()> checkInvariants;
  std::function<base::Status()> checkVolatileSignals;
  std::function<bool()> checkPendingReboot;
  std::function<std::string(const base::Context&, const std::string&)>
      probeFeatureState;
};
ReadinessSlots& Slots();
struct ReadinessTimings {
  std::chrono::milliseconds cacheFor{30000};
  std::chrono::milliseconds servicePollLimit{30000};
  std::chrono::milliseconds servicePollInterval{300};
  std::chrono::milliseconds dismLimit{60000};
};
ReadinessTimings& Timings();
// Forgets the invariant result, the cached result, and restores the slots.
void ResetReadinessForTest();

}  // namespace corbith::internal::hcs
