// The agent double in a process of its own, for trying the real halvorn by
// hand (its -rererora-base-url): prints its URL, then serves until its
// standard input ends. A line "event N [DIR]" on standard input sends an
// event of N bytes of data to every open event stream (those whose query's
// `directory` is DIR); "streams" prints how many are open.
#include <cstdint>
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
      char* rest = nullptr;
      const uint64_t size = std::strtoull(line.c_str() + 6, &rest, 10);
      std::string dir = rest != nullptr && *rest == ' ' ? rest + 1 : "";
      testing_support::rererora::StreamFilter to = nullptr;
      if (!dir.empty()) {
        to = [dir](const testing_support::rererora::Request& r) {
          return r.Query("directory") == dir;
        };
      }
      agent.PushRaw("data: ", to);
      agent.PushPattern(size, to);
      agent.PushRaw("\n\n", to);
    } else if (line == "streams") {
      std::printf("%zu\n", agent.OpenStreams());
      std::fflush(stdout);
    }
  }
  return 0;
}
