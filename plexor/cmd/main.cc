#include <string>
#include <vector>

#include "base/signals.h"
#include "base/standard_fds.h"
#include "plexor/cmd/cli.h"

int main(int argc, char** argv) {
  base::HoldStandardDescriptors();
  base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  return plexor::cmd::Main(args);
}
