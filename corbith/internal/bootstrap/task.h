// The manager's scheduled task: the desired registration from the launch
// contract, the registration read back, their differences, registering,
// starting, stopping other managers, and query-task mode. Every Task
// Scheduler call is a PowerShell script run as a child process (here
// through the host's recorded runner, whose effects keep the task store
// D/tasks.json).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corbith/internal/bootstrap/contract.h"

namespace corbith::internal::bootstrap {

struct TaskRegistration {
  std::string TaskPath;
  std::string TaskName;
  std::string Execute;
  std::string UserID;
  std::string RunLevel;
  std::string LogonType;
  std::string PipePath;
  std::string LogFile;
  int64_t BootstrapContractVersion = 0;
  int64_t ManagerProtocolVersion = 0;
  bool DisallowStartIfOnBatteries = false;
  bool StopIfGoingOnBatteries = false;
  bool StartWhenAvailable = false;
  bool ActionMalformed = false;
};

struct scheduledTaskRecord {
  std::string taskPath, taskName, execute, arguments, userId, runLevel,
      logonType;
  bool disallowStartIfOnBatteries = false;
  bool stopIfGoingOnBatteries = false;
  bool startWhenAvailable = false;
};

struct scheduledTaskDrift {
  bool flags[14] = {};
  std::vector<std::string> QueryReasons() const;
  bool NeedsTaskUpdate() const;
};

struct TaskQuery {
  bool found = false;
  TaskRegistration registration;
};

struct EnsureTaskResult {
  bool registered = false;
  bool changed = false;
  std::string previousPath;
};

base::Result<TaskRegistration> taskRegistrationFromContract(const Contract& c);
std::vector<std::string> argumentsList(const TaskRegistration& r);
std::string Arguments(const TaskRegistration& r);
TaskRegistration taskRegistrationFromScheduledTaskRecord(
    const scheduledTaskRecord& rec);
scheduledTaskDrift classifyScheduledTaskDrift(const TaskRegistration& got,
                                              const TaskRegistration& want);
std::string canonicalizeTaskUserID(std::string_view user);
std::string normalizeTaskFolderPath(std::string_view path);
// A value as a PowerShell verbatim string: in single quotes, ' doubled.
std::string psQuote(std::string_view value);

std::string queryTaskScript(const std::string& path, const std::string& name);
std::string registerTaskScript(const TaskRegistration& r);
std::string startTaskScript(const std::string& path, const std::string& name);
std::string stopManagersScript(const std::vector<std::string>& paths,
                               pid_t self);

base::Result<TaskQuery> QueryTask(const std::string& path,
                                  const std::string& name);
base::Result<std::string> QueryScheduledTaskState(const Contract& c);
int RunQueryTask(const Contract& c);
base::Result<EnsureTaskResult> EnsureScheduledTask(const Contract& c);
base::Status RegisterOrUpdateTask(const TaskRegistration& r);
base::Status StartScheduledTask(const std::string& path,
                                const std::string& name);
base::Status StopResidentManagers(const std::vector<std::string>& paths,
                                  pid_t self);

std::string encodePowerShellCommand(std::string_view script);
// The script's trimmed combined output, or "powershell failed: ...".
// `effect` is what the host does for this script when no recorded rule
// answers it.
base::Result<std::string> runPowerShell(
    const std::string& script,
    std::function<base::Result<std::string>()> effect = nullptr);

// The task steps, reached through replaceable slots.
struct TaskSlots {
  std::function<base::Result<TaskQuery>(const std::string&, const std::string&)>
      QueryTask;
  std::function<base::Status(const TaskRegistration&)> RegisterOrUpdateTask;
  std::function<base::Result<EnsureTaskResult>(const Contract&)>
      EnsureScheduledTask;
  std::function<base::Status(const std::string&, const std::string&)>
      StartScheduledTask;
  std::function<base::Status(const std::vector<std::string>&, pid_t)>
      StopResidentManagers;
  // An account name's SID string.
  std::function<base::Result<std::string>(const std::string&)> LookupAccount;
};
TaskSlots& TaskSteps();

}  // namespace corbith::internal::bootstrap
