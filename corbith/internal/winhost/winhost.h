// The Windows host facilities that host preparation reads and changes: the
// registry, the service manager, processor features, system files and
// programs run as commands. Here they are simulated from JSON files in
// CORBITH_SIM_DIR (D): D/host.json, D/registry.json, D/services.json, and
// every command is appended to D/commands.log and answered from
// D/commands.json. Without D the host has Hyper-V present and healthy and
// commands succeed with no output. A fixture file that cannot be read as
// the expected JSON is an error naming the file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace corbith::internal::winhost {

// Service start types and states of the service manager.
inline constexpr int kServiceDemandStart = 3;
inline constexpr int kServiceDisabled = 4;
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceStartPending = 2;
inline constexpr int kServiceRunning = 4;

// The platform error of a service that does not exist (1060).
inline constexpr base::ErrorKind kServiceDoesNotExist{
    "The specified service does not exist as an installed service."};

struct CommandResult {
  int exit_code = 0;
  std::string output;  // standard output
  std::string errors;  // standard error
};

struct RunOptions {
  std::chrono::milliseconds timeout{0};  // 0: none
  // A PowerShell script's text, for rules that match on it ("contains").
  std::string script;
  // The answer when no rule of D/commands.json matches (default: exit 0,
  // no output): what the simulated host itself does for this command.
  std::function<base::Result<CommandResult>()> effect;
};

// The command's time limit passed (the child was ended).
inline constexpr base::ErrorKind kCommandTimedOut{"command timed out"};

class Host {
 public:
  virtual ~Host() = default;
  virtual base::Result<bool> IsProcessorFeaturePresent(int feature) = 0;
  // Loads a library from the system folder.
  virtual base::Result<bool> LoadSystemLibrary(std::string_view name) = 0;
  virtual base::Result<bool> FileExists(std::string_view path) = 0;
  // Paths that match a pattern with "*" in its last element.
  virtual base::Result<std::vector<std::string>> Glob(
      std::string_view pattern) = 0;
  // A value of a key ("HKEY_LOCAL_MACHINE\\..."); "" is the default value.
  // Texts are JSON strings, multi-texts arrays of strings, numbers numbers.
  virtual base::Result<base::Json> RegistryValue(std::string_view key,
                                                 std::string_view name) = 0;
  virtual base::Result<std::vector<std::string>> RegistrySubKeys(
      std::string_view key) = 0;

  // The service manager. Every call is a fresh open; handles are implicit.
  virtual base::Status ConnectServiceManager() = 0;
  // Fails with kServiceDoesNotExist for a service that is not installed.
  virtual base::Status OpenService(std::string_view name) = 0;
  virtual base::Result<int> QueryServiceStartType(std::string_view name) = 0;
  virtual base::Status SetServiceStartType(std::string_view name,
                                           int start_type) = 0;
  virtual base::Result<int> QueryServiceState(std::string_view name) = 0;
  virtual base::Status StartService(std::string_view name) = 0;

  // Runs a program (windowless). An error: it could not be started, or its
  // time limit passed (kCommandTimedOut).
  virtual base::Result<CommandResult> Run(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const RunOptions& options) = 0;

  // Whether the host's own description can be read: a simulated host's
  // fixture file that is not the expected JSON is an error naming it, where
  // the single queries would only see a missing feature.
  virtual base::Status Validate() { return base::Ok(); }
};

// The process-wide host: simulated from CORBITH_SIM_DIR (or the healthy
// defaults when it is unset). Tests may replace it; nullptr makes it again.
Host& HostInstance();
void SetHost(std::shared_ptr<Host> host);

// $SystemRoot, or C:\Windows when that is empty.
std::string SystemFolder();

}  // namespace corbith::internal::winhost
