// The agent double in a process of its own, for trying the real halvorn by
// hand (its -rererora-base-url): prints its URL, then serves until its
// standard input ends.
#include <unistd.h>

#include <cstdio>

#include "testing/rererora/fake_agent.h"

int main() {
  testing_support::rererora::FakeAgent agent;
  std::printf("%s\n", agent.URL().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
