// Reporting of round-trip benchmarks that run several client threads for a
// fixed time and note each round trip's duration.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace bench {

// One client's round trip: true when it succeeded.
using RoundTrip = std::function<bool()>;

struct RoundTripRun {
  std::vector<std::vector<int64_t>> per_thread;  // nanoseconds each
  int failures = 0;  // clients that could not connect or saw a failure
  double seconds = 0;
};

// Runs `clients` threads for `run_for`. Each calls `connect` once for its
// round trip (an empty function when it cannot connect; the function owns
// its connection) and repeats it until the time is up or it fails.
RoundTripRun RunRoundTrips(int clients, std::chrono::nanoseconds run_for,
                           const std::function<RoundTrip()>& connect);

// Sets the counters req_per_s, p50_us, p99_us and max_us and the items
// processed from the run; marks the benchmark failed instead when a client
// failed or no round trip was made.
void ReportRoundTrips(benchmark::State& state, const RoundTripRun& run);

}  // namespace bench
