#include <string>
#include <vector>

#include "base/memory_return.h"
#include "base/signals.h"
#include "base/standard_fds.h"
#include "plexor/cmd/cli.h"

int main(int argc, char** argv) {
  base::HoldStandardDescriptors();
  // Clients' commands and the extension's events of 128 KiB and more go
  // back to the system when freed, so the relay keeps no flood's height.
  base::MapLargeBlocks();
  base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  return plexor::cmd::Main(args);
}
