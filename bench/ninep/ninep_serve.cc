// Corbith's 9P server for bench/ninep/run: serves DIR read-only as the share
// "c" on the guest's 9P port of the loopback vsock map
// (KESTOV_VSOCK_TCP_BASE), prints "ready" once it listens and stops when
// standard input ends.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "corbith/internal/logger/logger.h"
#include "corbith/internal/p9server/registry.h"
#include "corbith/internal/p9server/server.h"

namespace p9 = corbith::internal::p9server;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ninep_serve DIR\n");
    return 2;
  }
  auto registry = p9::NewShareRegistry();
  if (auto added = registry->Add("c", argv[1], true); !added) {
    std::fprintf(stderr, "ninep_serve: %s\n", added.error().message().c_str());
    return 1;
  }
  auto server =
      p9::New(corbith::internal::logger::Logger("9PServer"), registry, "bench");
  if (auto started = server->Start(); !started) {
    std::fprintf(stderr, "ninep_serve: %s\n",
                 started.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server->Stop();
  return 0;
}
