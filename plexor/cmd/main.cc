#include <string>
#include <vector>

#include "plexor/cmd/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return plexor::cmd::Main(args);
}
