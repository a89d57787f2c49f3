#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/signals.h"
#include "base/standard_fds.h"
#include "corbith/cmd/corbith/entry.h"

int main(int argc, char** argv) {
  base::HoldStandardDescriptors();
  base::IgnoreBrokenPipe();
  // What the guests' connections may hold is a share of this limit (a
  // relayed connection takes six descriptors): at the soft limit a session
  // usually gives, a browser in the VM would be refused. The programs it
  // starts get the limit it was given.
  base::RaiseDescriptorLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = corbith::cmd::Main(args);
  // Every mode ends at once: nothing is unwound, and every log line is
  // already on disk.
  std::fflush(nullptr);
  std::_Exit(code);
}
