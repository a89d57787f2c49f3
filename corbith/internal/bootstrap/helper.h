// Helper mode: the one-shot elevated transaction with which an installer
// puts the manager in place as a scheduled task, replaces a running
// manager when the task changed (or a repair was asked for) and proves the
// new one on the control pipe. The outcome goes to the result file and the
// exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "corbith/internal/bootstrap/contract.h"
#include "corbith/internal/bootstrap/task.h"

namespace corbith::internal::bootstrap {

struct managerVersion {
  int64_t ProtocolVersion = 0;
  int64_t BootstrapContractVersion = 0;
  std::string PipePath;
  std::string LogFile;
  bool IsElevated = false;
};

struct ManagerProbe {
  managerVersion version;
  bool reachable = false;
  base::Status status;  // the probe's error, when reachable
};

using PipeDialer = std::function<base::Result<base::Fd>(
    const std::string& pipe_path, std::chrono::milliseconds limit)>;

// The steps of the transaction, reached through replaceable slots.
struct HelperSlots {
  std::function<base::Result<EnsureTaskResult>(const Contract&)>
      EnsureScheduledTask;
  std::function<base::Status(const std::vector<std::string>&, pid_t)>
      StopResidentManagers;
  std::function<base::Status(const Contract&)> CleanupBlockingRuntimeState;
  std::function<base::Status(const std::string&, const std::string&)>
      StartScheduledTask;
  std::function<base::Status(const Contract&)> VerifyHelperPostconditions;
};
HelperSlots& HelperSteps();

struct HelperTimings {
  std::chrono::milliseconds recycleWindow{5000};
  std::chrono::milliseconds probeInterval{250};
  std::chrono::milliseconds verifyLimit{15000};
};
HelperTimings& HelperTimes();

int RunHelper(const Contract& contract);
base::Status CleanupBlockingRuntimeState(const Contract& contract);
base::Status VerifyHelperPostconditions(const Contract& contract);
base::Result<managerVersion> queryManagerVersion(
    const std::string& pipe_path, std::chrono::milliseconds limit);
ManagerProbe probeManagerVersion(const std::string& pipe_path,
                                 std::chrono::milliseconds limit);
ManagerProbe probeManagerVersionWithDialer(const std::string& pipe_path,
                                           std::chrono::milliseconds limit,
                                           const PipeDialer& dial);
base::Status validateManagerVersion(const managerVersion& v,
                                    const Contract& contract);
std::string FormatManagerVersion(const managerVersion& v);

base::Status writeHelperResult(const std::string& path,
                               const std::string& status,
                               const std::string& reason);
int WriteHelperSuccess(const std::string& path);
int WriteHelperFailure(const std::string& path, const std::string& reason,
                       const base::Error* err);

}  // namespace corbith::internal::bootstrap
