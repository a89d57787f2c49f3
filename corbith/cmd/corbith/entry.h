// Corbith's entry: parse and check the launch contract, set up the log, point
// standard error into it, write the start banner and the host facts, and run
// the chosen mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "corbith/internal/bootstrap/contract.h"

namespace corbith::cmd {

// Runs Corbith with the arguments after the program name and returns the
// process's exit code (serve mode returns only when it cannot start).
int Main(const std::vector<std::string>& args);

// A failed start is also told on `console` (the starter's standard error;
// none: only the log), which is closed once the server runs.
int runServe(const internal::bootstrap::Contract& contract,
             base::Fd console = {});
// Makes the open log file the process's standard error.
void redirectStderr();
void logSystemInfo();
// "Windows 10" or "Windows 11" for a missing name; a "Windows 10..." name on
// a build of 22000 or later is really Windows 11.
std::string correctWindowsProductName(std::string_view product_name,
                                      int build_number);

}  // namespace corbith::cmd
