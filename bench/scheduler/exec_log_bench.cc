// Paging the run history: a page of 50 records, newest first, from an
// execution log of 1,000,000 lines (20 jobs in turn, a few hundred bytes a
// line), for all jobs and for one job, at the top and deep inside; beside
// it the same page from a log of 1,000 lines, whose cost it should match.
// "ColdFirstPage" is the one-time read that builds the index.
//
//   build/default/bench/scheduler/exec_log_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "halvorn/scheduler/exec_log.h"

namespace {

namespace fs = std::filesystem;
using halvorn::scheduler::ExecutionLog;
using halvorn::scheduler::ExecutionLogger;

constexpr int kJobs = 20;

ExecutionLog Record(int64_t i) {
  ExecutionLog r;
  r.run_id = std::to_string(1000000000 + i) + "0123456789abcdef0123456";
  r.job_id = "job" + std::to_string(i % kJobs);
  r.job_name = "Daily summary of the workspace";
  r.session_id = "ses_" + std::to_string(i);
  r.started_at = 1700000000000 + i * 60000;
  r.finished_at = r.started_at + 42000;
  r.status = i % 7 == 0 ? "error" : "ok";
  r.duration_ms = 42000;
  if (i % 7 == 0) r.error = "scheduled job execution timed out";
  r.output = "Summary: three notes were written and two tasks closed today.";
  r.model = "provider/model-name";
  return r;
}

class Log {
 public:
  explicit Log(int64_t lines) {
    char tmpl[] = "/tmp/execlog-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::path path = dir_ / "executions.jsonl";
    {
      std::ofstream out(path, std::ios::binary);
      std::string buf;
      for (int64_t i = 0; i < lines; ++i) {
        buf += halvorn::scheduler::EncodeExecutionLog(Record(i));
        buf += '\n';
        if (buf.size() > (1 << 20)) {
          out << buf;
          buf.clear();
        }
      }
      out << buf;
    }
    logger_ = std::make_unique<ExecutionLogger>(path);
  }
  ~Log() { fs::remove_all(dir_); }
  ExecutionLogger& logger() { return *logger_; }

 private:
  fs::path dir_;
  std::unique_ptr<ExecutionLogger> logger_;
};

Log& Large() {
  static Log* log = new Log(1000000);
  return *log;
}
Log& Small() {
  static Log* log = new Log(1000);
  return *log;
}

void Page(benchmark::State& state, Log& log, const char* job, int64_t offset) {
  auto warm = log.logger().QueryPage(job, 50, offset);
  if (!warm) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto page = log.logger().QueryPage(job, 50, offset);
    benchmark::DoNotOptimize(page);
    if (!page || page->records.size() != 50) {
      state.SkipWithError("short page");
      break;
    }
  }
  state.counters["total"] = static_cast<double>(warm->total);
}

void BM_ColdFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Log& log = Large();
    // A new logger has no index: its first query reads the whole file.
    ExecutionLogger fresh(log.logger().path());
    state.ResumeTiming();
    auto page = fresh.QueryPage("", 50, 0);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ColdFirstPage)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PageAllJobs_1M(benchmark::State& s) { Page(s, Large(), "", 0); }
void BM_PageOneJob_1M(benchmark::State& s) { Page(s, Large(), "job7", 0); }
void BM_PageOneJobDeep_1M(benchmark::State& s) {
  Page(s, Large(), "job7", 40000);
}
void BM_PageAllJobsDeep_1M(benchmark::State& s) {
  Page(s, Large(), "", 900000);
}
void BM_PageAllJobs_1K(benchmark::State& s) { Page(s, Small(), "", 0); }
void BM_PageOneJob_1K(benchmark::State& s) { Page(s, Small(), "job7", 0); }
BENCHMARK(BM_PageAllJobs_1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageOneJob_1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageOneJobDeep_1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageAllJobsDeep_1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageAllJobs_1K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageOneJob_1K)->Unit(benchmark::kMicrosecond);

// A run is recorded, then the first page is read again: the index follows
// the append without reading the file anew.
void BM_AppendThenPage_1M(benchmark::State& state) {
  Log& log = Large();
  if (!log.logger().QueryPage("", 50, 0)) return;
  int64_t i = 1000000;
  for (auto _ : state) {
    if (!log.logger().Append(Record(i++))) {
      state.SkipWithError("append failed");
      break;
    }
    auto page = log.logger().QueryPage("", 50, 0);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_AppendThenPage_1M)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
