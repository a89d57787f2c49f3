#include "bench/common/round_trips.h"

#include <algorithm>

namespace bench {

bool ReportRoundTrips(benchmark::State& state,
                      const std::vector<std::vector<int64_t>>& per_thread,
                      double seconds) {
  std::vector<int64_t> all;
  for (const auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) return false;
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return static_cast<double>(all[static_cast<size_t>(
               p * static_cast<double>(all.size() - 1))]) /
           1000.0;
  };
  state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = static_cast<double>(all.back()) / 1000.0;
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
  return true;
}

}  // namespace bench
