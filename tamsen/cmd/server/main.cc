/*
 * Sets the process to ignore broken-pipe signals before handing control to the application's own
 * entry point.
 */
#include "base/signals.h"
#include "tamsen/cmd/server/app.h"

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  return tamsen::cmd::Main(argc, argv);
}
