#include <sys/resource.h>

#include <csignal>
#include <vector>

#include "halvorn/cmd/app.h"

int main(int argc, char** argv) {
  // A reader of standard output that goes away must not end the server; a
  // write to a closed socket or pipe fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Idle connections cost a descriptor each and no thread: allow as many as
  // the system lets this process have.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvorn::cmd::Main(args);
}
