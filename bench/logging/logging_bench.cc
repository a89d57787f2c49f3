// Cost of one log line (buffered .log, no console) and of making a request
// body log-safe.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "halvorn/infra/dlog/dlog.h"
#include "tallix/pkg/h/h.h"

namespace {

namespace dlog = halvorn::infra::dlog;
namespace fs = std::filesystem;

fs::path TempLogDir() {
  std::random_device rd;
  return fs::temp_directory_path() / ("logging_bench_" + std::to_string(rd()));
}

// Set and removed by thread 0 alone; it is global so that it does not depend on any one thread's
// stack.
fs::path g_dir;

void BM_InfoLine(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = TempLogDir();
    dlog::dlogcore::LogConfigStruct cfg;
    cfg.LogDir = g_dir.string();
    cfg.LogToStd = false;
    dlog::SetDefaultConfig(cfg);
  }
  // Built before the loop, so the timing covers the log call and not the making of the context.
  auto ctx = base::Context::Background().WithValue(std::string(dlog::kLogIdKey),
                                                   std::string("abcd1234"));
  for (auto _ : state) {
    dlog::APP(ctx).Infof("request {} done in {} ms", 42, 12);
  }
  // Threads leave the timed loop together, so none is still logging here when the directory is
  // removed.
  if (state.thread_index() == 0) {
    dlog::ResetForTest();
    fs::remove_all(g_dir);
  }
}
BENCHMARK(BM_InfoLine)->Threads(1)->Threads(4);

void BM_LogTextFriendly(benchmark::State& state) {
  // 2,000 letters of message text, then 65,536 letters in the place of an inline image.
  std::string body = R"({"model":"m","messages":[{"role":"user","content":")" +
                     std::string(2000, 'q') + R"("},{"image":")" +
                     std::string(64 * 1024, 'A') + R"("}]})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tallix::pkg::h::LogTextFriendly2(
        body, tallix::pkg::h::MaxLogFriendlyLen));
  }
  // The rate counts bytes of input body, not of the shortened text.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_LogTextFriendly);

}  // namespace

BENCHMARK_MAIN();
