// The agent double in a process of its own, for trying the real halvorn by
// hand (its -rererora-base-url): prints its URL, then serves until its
// standard input ends. A line "event N" on standard input sends an event of
// N bytes of data to every open event stream; "streams" prints how many are
// open.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testing/rererora/fake_agent.h"

int main() {
  testing_support::rererora::FakeAgent agent;
  std::printf("%s\n", agent.URL().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("event ")) {
      agent.PushRaw("data: ");
      agent.PushPattern(std::strtoull(line.c_str() + 6, nullptr, 10));
      agent.PushRaw("\n\n");
    } else if (line == "streams") {
      std::printf("%zu\n", agent.OpenStreams());
      std::fflush(stdout);
    }
  }
  return 0;
}
