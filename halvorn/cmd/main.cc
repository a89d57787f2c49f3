#include <malloc.h>

#include <vector>

#include "base/fd.h"
#include "base/signals.h"
#include "halvorn/cmd/app.h"

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  // Blocks of 128 KiB and more get mappings of their own, which go back to
  // the system when freed. Left to itself, glibc raises that threshold to
  // the size of each such block freed (up to 32 MiB): request bodies and
  // buffers of many megabytes then come from the threads' arenas, which keep
  // their pages after a free, and 100 uploads at once left the process a
  // gigabyte larger for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Idle connections cost a descriptor each and no thread: allow as many as
  // the system lets this process have.
  base::RaiseDescriptorLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvorn::cmd::Main(args);
}
