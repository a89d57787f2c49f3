// Halvorn's entry: flags, configuration, logging, module start-up in a fixed
// order, serving, and the shutdown sequence.
#pragma once

#include <string>
#include <vector>

namespace halvorn::cmd {

// Runs the whole program; returns the process exit code (0 after an orderly
// shutdown, 1 when a fatal module failed to start, 2 for flag, configuration
// and serving failures).
int Main(const std::vector<std::string>& args);

}  // namespace halvorn::cmd
