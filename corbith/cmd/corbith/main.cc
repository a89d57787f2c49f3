#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/standard_fds.h"
#include "corbith/cmd/corbith/entry.h"

int main(int argc, char** argv) {
  base::HoldStandardDescriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = corbith::cmd::Main(args);
  // Every mode ends at once: nothing is unwound, and every log line is
  // already on disk.
  std::fflush(nullptr);
  std::_Exit(code);
}
