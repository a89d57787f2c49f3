// Next-fire computation of cron expressions: the search alone (a parsed
// schedule, from an instant that moves on with each fire), and the whole
// job path that parses the expression and locates its zone each time.
#include <benchmark/benchmark.h>

#include <string>

#include "halvorn/scheduler/cron.h"
#include "halvorn/scheduler/rules.h"

namespace sched = halvorn::scheduler;

namespace {

const char* kSpecs[] = {
    "CRON_TZ=UTC * * * * *",
    "CRON_TZ=UTC 0 9 * * *",
    "CRON_TZ=UTC */15 8-18 * * 1-5",
    "CRON_TZ=Europe/Berlin 30 2 * * *",  // crosses daylight-saving changes
    "CRON_TZ=America/New_York 0 0 1 * 1",
    "CRON_TZ=UTC 0 12 29 2 *",  // leap days only
    "CRON_TZ=UTC 0 0 30 2 *",   // never: the whole five-year search
    "0 9 * * *",                // the machine's zone
};

const sched::SysTime kStart{std::chrono::milliseconds(1704067200000)};

void BM_NextFire(benchmark::State& state) {
  const char* spec = kSpecs[state.range(0)];
  auto schedule = sched::ParseCronSpec(spec).value();
  sched::SysTime from = kStart;
  for (auto _ : state) {
    auto next = schedule.Next(from);
    // Walk forward fire by fire; start over when there is none or after
    // a century (instants in nanoseconds end in 2262).
    from = next && *next < kStart + std::chrono::hours(24 * 365 * 100) ? *next
                                                                       : kStart;
    benchmark::DoNotOptimize(from);
  }
  state.SetLabel(spec);
}
BENCHMARK(BM_NextFire)->DenseRange(0, std::size(kSpecs) - 1);

void BM_JobNextRunAt(benchmark::State& state) {
  sched::Job job;
  job.cron_expr = "*/15 8-18 * * 1-5";
  job.timezone = "Europe/Berlin";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sched::NextRunAt(job, kStart));
  }
}
BENCHMARK(BM_JobNextRunAt);

}  // namespace

BENCHMARK_MAIN();
