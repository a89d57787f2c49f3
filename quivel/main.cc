/*
 * Ignores broken pipes before the proxy starts, then returns its status.
 */
#include "base/signals.h"
#include "quivel/proxy.h"

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  return quivel::Main(argc, argv);
}
