/*
 * Runs timed request loops on several threads, then turns the merged durations into benchmark
 * counters. Each thread fills its own vector, and the results are read only after the threads have
 * joined.
 */
#include "bench/common/round_trips.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace bench {

RoundTripRun RunRoundTrips(int clients, std::chrono::nanoseconds run_for,
                           const std::function<RoundTrip()>& connect) {
  using Clock = std::chrono::steady_clock;
  RoundTripRun run;
  // Sized before the threads start, so each can write its own slot without a lock.
  run.per_thread.resize(static_cast<size_t>(clients));
  std::atomic<int> failures{0};
  auto start = Clock::now();
  auto stop_at = start + run_for;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        RoundTrip trip = connect();
        if (!trip) {
          ++failures;
          return;
        }
        auto& mine = run.per_thread[static_cast<size_t>(i)];
        mine.reserve(200000);
        // The deadline is checked only between trips, so a slow last trip overruns it; the elapsed
        // time is therefore measured after the join.
        while (Clock::now() < stop_at) {
          auto t0 = Clock::now();
          if (!trip()) {
            ++failures;
            break;
          }
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             Clock::now() - t0)
                             .count());
        }
      });
    }
  }  // joins
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.failures = failures.load();
  return run;
}

void ReportRoundTrips(benchmark::State& state, const RoundTripRun& run) {
  std::vector<int64_t> all;
  for (const auto& v : run.per_thread)
    all.insert(all.end(), v.begin(), v.end());
  // Returning on an empty list also protects size() - 1 and back() below.
  if (all.empty() || run.failures > 0) {
    state.SkipWithError("requests failed");
    return;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    // The index is rounded down: with 5 samples p99 takes index 3 (from 3.96), not the maximum.
    return static_cast<double>(all[static_cast<size_t>(
               p * static_cast<double>(all.size() - 1))]) /
           1000.0;
  };
  state.counters["req_per_s"] = static_cast<double>(all.size()) / run.seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = static_cast<double>(all.back()) / 1000.0;
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

}  // namespace bench
