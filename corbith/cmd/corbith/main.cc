#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corbith/cmd/corbith/entry.h"

int main(int argc, char** argv) {
  // A descriptor of 0-2 that the starter left closed would be taken by the
  // next file opened (the log), and a report meant for standard output
  // would land there. Each is held by /dev/null opened for reading, so that
  // writing to a closed standard output still fails.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int held = ::open("/dev/null", O_RDONLY);
      if (held >= 0 && held != fd) {
        ::dup2(held, fd);
        ::close(held);
      }
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = corbith::cmd::Main(args);
  // Every mode ends at once: nothing is unwound, and every log line is
  // already on disk.
  std::fflush(nullptr);
  std::_Exit(code);
}
