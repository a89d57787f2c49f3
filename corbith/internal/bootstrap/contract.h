// The launch contract: the command line that fixes Corbith's mode, its
// scheduled task, control pipe, log file and the two version numbers that
// the launcher and the manager must agree on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corbith::internal::bootstrap {

inline constexpr const char kModeServe[] = "serve";
inline constexpr const char kModeHelper[] = "helper";
inline constexpr const char kModePrecheck[] = "precheck";
inline constexpr const char kModeQueryTask[] = "query-task";

inline constexpr const char kDefaultPipePath[] = R"(\\.\pipe\vm-manager)";

struct Contract {
  std::string Mode;      // one of the four kMode... texts
  std::string TaskPath;  // normalised
  std::string TaskName;
  std::string PipePath;
  std::string LogFile;
  std::string ResultFile;
  std::string TransactionKind;
  int64_t BootstrapContractVersion = 0;
  int64_t ManagerProtocolVersion = 0;
  std::string ManagerPath;
  // Which options were given on the command line, whatever their value.
  bool HasTaskPathFlag = false;
  bool HasTaskNameFlag = false;
  bool HasServeFlag = false;
  bool HasPipePathFlag = false;
  bool HasLogFileFlag = false;
  bool HasBootstrapContractVersionFlag = false;
  bool HasManagerProtocolVersionFlag = false;

  // Every mode but precheck needs each setting spelled out on the command
  // line (serve mode also --serve itself) and a non-empty log file.
  base::Status ValidateServeContract() const;
  // The same check for registering the scheduled task, in every mode.
  base::Status ValidateTaskRegistrationContract() const;
};

// -h or -help was given: a request for ContractUsage, not a contract.
inline constexpr base::ErrorKind kHelpRequested{"help requested"};

// `args` excludes the program name. Prints nothing; every fault is an error
// (kHelpRequested for -h and -help).
base::Result<Contract> ParseContract(const std::vector<std::string>& args);

// The options of the contract with their help texts and defaults.
std::string ContractUsage();

// The canonical form of a task folder: "\" or "\A\B\".
std::string normalizeTaskPath(std::string_view path);

}  // namespace corbith::internal::bootstrap
