#include <malloc.h>

#include <string>
#include <vector>

#include "base/signals.h"
#include "base/standard_fds.h"
#include "plexor/cmd/cli.h"

int main(int argc, char** argv) {
  base::HoldStandardDescriptors();
  // Blocks of 128 KiB and more (clients' commands, the extension's events)
  // get mappings of their own, which go back to the system when freed.
  // Left to itself, glibc raises that threshold to the size of each such
  // block freed, and the relay kept the height of a flood after the clients
  // had left.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  return plexor::cmd::Main(args);
}
