#include <vector>

#include "base/fd.h"
#include "base/memory_return.h"
#include "base/signals.h"
#include "halvorn/cmd/app.h"

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  base::MapLargeBlocks();
  // Idle connections cost a descriptor each and no thread: allow as many as
  // the system lets this process have.
  base::RaiseDescriptorLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvorn::cmd::Main(args);
}
