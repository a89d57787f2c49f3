#include "testing/process/netns.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

namespace testing_support {

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string InPrivateNetwork(const std::function<void()>& body) {
  std::string refused;
  // A namespace belongs to the thread that made it, so the test's own
  // thread stays where it was.
  std::jthread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = "unshare(CLONE_NEWNET) refused (needs root)";
      return;
    }
    if (!Shell("ip link set lo up")) {
      refused = "cannot bring up lo in a private network namespace";
      return;
    }
    body();
  });
  t.join();
  return refused;
}

}  // namespace testing_support
