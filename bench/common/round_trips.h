// Reporting of round-trip benchmarks that run several client threads for a
// fixed time and note each round trip's duration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace bench {

// Sets the counters req_per_s, p50_us, p99_us and max_us and the items
// processed from each thread's round-trip times (nanoseconds) over
// `seconds`. False, and nothing set, when no round trip was noted.
bool ReportRoundTrips(benchmark::State& state,
                      const std::vector<std::vector<int64_t>>& per_thread,
                      double seconds);

}  // namespace bench
