// getVersion round trips per second over Corbith's control pipe: the real
// program is started in serve mode and N clients each send one request and
// wait for its answer, for a few seconds. Arguments: clients, and whether
// request lines are logged (1: info level, each request writes a synced log
// line; 0: warn level, as in production quiet running).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/round_trips.h"
#include "testing/pipe_client/pipe_client.h"
#include "testing/process/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::PipeClient;

constexpr auto kRunFor = std::chrono::seconds(3);
constexpr char kRequest[] =
    R"({"jsonrpc":"2.0","method":"getVersion","id":"b"})";

void BM_GetVersion(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool info = state.range(1) != 0;
  fs::path dir = testing_support::MakeTempDir("corbith-bench");
  std::string pipe = (dir / "pipe").string();
  testing_support::Process server(
      {"/usr/bin/env",
       std::string("VM_MANAGER_LOG_LEVEL=") + (info ? "info" : "warn"),
       (testing_support::BinDir() / "corbith").string(), "--serve",
       "--task-path=\\", "--task-name=Corbith", "--pipe-path=" + pipe,
       "--log-file=" + (dir / "m.log").string(),
       "--bootstrap-contract-version=1", "--manager-protocol-version=2"},
      dir, dir / "out");
  if (!testing_support::WaitForSocket(pipe, std::chrono::seconds(20))) {
    state.SkipWithError("corbith did not start");
    return;
  }

  bench::RoundTripRun run;
  for (auto _ : state) {
    run = bench::RunRoundTrips(clients, kRunFor, [&]() -> bench::RoundTrip {
      auto c = std::make_shared<PipeClient>();
      if (!c->Connect(pipe)) return {};
      return [c] {
        auto answer = c->Call(kRequest);
        return answer &&
               answer->find("\"protocolVersion\":2") != std::string::npos;
      };
    });
  }
  server.Signal(SIGTERM);
  (void)server.Wait(std::chrono::seconds(10));
  fs::remove_all(dir);

  bench::ReportRoundTrips(state, run);
}

BENCHMARK(BM_GetVersion)
    ->ArgNames({"clients", "info_log"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
