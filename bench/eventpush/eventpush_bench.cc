// Event-push throughput: events per second into the batched road (enqueue
// side: de-duplication, payload, queue), the same with the machine facts
// collected per event as in production, and end to end into the loopback
// log-service double (signed pushes of 100-record batches, and the single
// road at one request per event).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/eventpush/eventpush.h"
#include "testing/logservice/fake_log_service.h"

namespace {

namespace eventpush = halvorn::mods::eventpush;
using testing_support::logservice::FakeLogService;

constexpr char kAk[] = "AKIDBENCHBENCHBENCHBENCH01";
constexpr char kSk[] = "benchsecretbenchsecretbenchsecre";

void QuietLogs() {
  static bool done = [] {
    halvorn::infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir =
        (std::filesystem::temp_directory_path() / "eventpush_bench").string();
    lc.LogToStd = false;
    lc.LogLevel = 0;
    halvorn::infra::dlog::SetDefaultConfig(lc);
    return true;
  }();
  (void)done;
}

eventpush::Facts FixedFacts() {
  eventpush::Facts f;
  f.device_id = "1|linux.0123456789abcdef";
  f.os = "linux";
  f.device_info.OS = "linux";
  f.device_info.Manufacturer = "Acme";
  f.device_info.HardwareModel = "Box 1";
  f.device_info.CPU.ModelName = "Some CPU @ 3.00GHz";
  f.user_id = "global";
  f.app_ver = "1.0.0";
  return f;
}

// Every event is new: the window is zero, so nothing is dropped as a repeat.
eventpush::Options BenchOptions(bool live_facts) {
  eventpush::Options o;
  if (!live_facts) o.facts = FixedFacts;
  o.dedup_window = std::chrono::nanoseconds(0);
  o.flush_interval = std::chrono::hours(1);
  o.batch_flush_at = 1u << 30;  // only explicit flushes
  o.batch_hard_size = 1u << 30;
  return o;
}

const base::Json& Extra() {
  static const base::Json j = {{"error", "connection reset by peer"},
                               {"path", "/session/abc/message"}};
  return j;
}

void Enqueue(benchmark::State& state, bool live_facts) {
  QuietLogs();
  FakeLogService svc(kAk, kSk);
  eventpush::Pusher p(BenchOptions(live_facts));
  auto ctx = base::Context::Background();
  p.Start(ctx, {svc.Url(), kAk, kSk}, false);
  int64_t n = 0;
  for (auto _ : state) {
    auto st =
        p.PushEventBatchDedup(ctx, "app.skill", "install",
                              "install builtin skill error=timeout", Extra());
    benchmark::DoNotOptimize(st);
    if (++n % 10000 == 0) {
      state.PauseTiming();
      (void)p.FlushBatchQueue(ctx);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
  p.Stop();
}

void BM_BatchedEnqueue(benchmark::State& state) { Enqueue(state, false); }
void BM_BatchedEnqueueLiveFacts(benchmark::State& state) {
  Enqueue(state, true);
}

// Enqueue 100 events, then push them as one signed request to the double.
void BM_BatchedEndToEnd(benchmark::State& state) {
  QuietLogs();
  FakeLogService svc(kAk, kSk);
  eventpush::Pusher p(BenchOptions(false));
  auto ctx = base::Context::Background();
  p.Start(ctx, {svc.Url(), kAk, kSk}, false);
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      (void)p.PushEventBatchDedup(ctx, "app.skill", "install", "m", Extra());
    }
    if (!p.FlushBatchQueue(ctx)) state.SkipWithError("flush failed");
    n += 100;
  }
  state.SetItemsProcessed(n);
  p.Stop();
  if (svc.Records().size() != size_t(n)) state.SkipWithError("records lost");
}

// One request per event through the single road's worker.
void BM_SingleEndToEnd(benchmark::State& state) {
  QuietLogs();
  FakeLogService svc(kAk, kSk);
  eventpush::Options o = BenchOptions(false);
  o.single_queue_size = 1u << 20;
  eventpush::Pusher p(o);
  auto ctx = base::Context::Background();
  p.Start(ctx, {svc.Url(), kAk, kSk}, false);
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      (void)p.PushErrEvent(ctx, "app.sandbox", "sse_error", "m", Extra());
    }
    n += 50;
    if (!svc.WaitForRequests(size_t(n), std::chrono::seconds(30))) {
      state.SkipWithError("pushes did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(n);
  p.Stop();
}

BENCHMARK(BM_BatchedEnqueue);
BENCHMARK(BM_BatchedEnqueueLiveFacts);
BENCHMARK(BM_BatchedEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
