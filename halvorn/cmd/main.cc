#include <vector>

#include "halvorn/cmd/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvorn::cmd::Main(args);
}
