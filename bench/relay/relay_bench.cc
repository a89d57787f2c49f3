// Events per second from the agent double to an SSE client, read by the
// agent client alone and through Halvorn's two relayed streams, in one run;
// and the time one event takes on each road, whose difference is what the
// relay adds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/router/router.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "testing/rererora/fake_agent.h"

namespace {

namespace client = halvorn::clients::rererora::client;
namespace web = halvorn::apis::webservice;
namespace router = halvorn::apis::router;
using testing_support::rererora::FakeAgent;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 50000;

std::string Event(int i) {
  return "{\"directory\":\"/home/u/work\",\"payload\":{\"type\":"
         "\"message.part.delta\",\"properties\":{\"sessionID\":\"ses_1\","
         "\"messageID\":\"msg_1\",\"partID\":\"prt_1\",\"field\":\"text\","
         "\"delta\":\"token " +
         std::to_string(i) + "\"}}}";
}

const std::vector<std::string>& Chunks() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> out(1);
    for (int i = 0; i < kBurst; ++i) {
      if (out.back().size() > (1 << 16)) out.emplace_back();
      out.back() += "data: " + Event(i) + "\n\n";
    }
    return out;
  }();
  return chunks;
}

// The agent double, and Halvorn's routes served in this process.
class Rig {
 public:
  Rig() {
    log_dir_ = std::filesystem::temp_directory_path() /
               ("relay_bench_log_" + std::to_string(::getpid()));
    halvorn::infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = log_dir_.string();
    lc.LogToStd = false;
    halvorn::infra::dlog::SetDefaultConfig(lc);
    (void)halvorn::clients::rererora::Startup(base::Context::Background(),
                                              {.BaseURL = agent_.URL()});
    halvorn::apis::BindHandlers(registry_);
    router::RegisterRoutes(engine_, {.registry = &registry_});
    server_ = std::make_unique<web::testutil::TestServer>(engine_);
    direct_ = std::make_unique<client::BaseClient>(
        client::Config{.BaseURL = agent_.URL()});
    relayed_ = std::make_unique<client::BaseClient>(
        client::Config{.BaseURL = server_->URL("")});
    // The agent client's start-up may hold a stream of its own.
    base_streams_ = agent_.OpenStreams();
  }
  ~Rig() {
    server_.reset();
    halvorn::infra::dlog::ResetForTest();
    std::filesystem::remove_all(log_dir_);
  }

  FakeAgent& agent() { return agent_; }
  // The agent client on the agent's stream ("" path), or on Halvorn's.
  client::SSEStream Open(const std::string& path) {
    auto s =
        path.empty()
            ? direct_->StreamSSE(base::Context::Background(), "/global/event")
            : relayed_->StreamSSE(base::Context::Background(), path);
    // Events pushed before the stream is open upstream would be lost.
    if (!agent_.WaitForStreams(base_streams_ + 1)) std::abort();
    return s;
  }
  void Closed(client::SSEStream& s) {
    s.Close();
    if (!agent_.WaitForStreams(base_streams_)) std::abort();
  }

 private:
  std::filesystem::path log_dir_;
  FakeAgent agent_;
  size_t base_streams_ = 0;
  router::Registry registry_;
  web::Engine engine_;
  std::unique_ptr<web::testutil::TestServer> server_;
  std::unique_ptr<client::BaseClient> direct_;
  std::unique_ptr<client::BaseClient> relayed_;
};

// Made on first use, ended by main: its end removes the log folder.
std::unique_ptr<Rig> the_rig;

Rig& TheRig() {
  if (!the_rig) the_rig = std::make_unique<Rig>();
  return *the_rig;
}

void Throughput(benchmark::State& state, const std::string& path) {
  Rig& rig = TheRig();
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = rig.Open(path);
    state.ResumeTiming();
    for (const auto& c : Chunks()) rig.agent().PushRaw(c);
    for (int i = 0; i < kBurst; ++i) {
      if (!s.Events().Recv()) {
        state.SkipWithError("stream ended early");
        break;
      }
    }
    events += kBurst;
    state.PauseTiming();
    rig.Closed(s);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(events);
}

// One event at a time: push, wait for it at the client.
void Latency(benchmark::State& state, const std::string& path) {
  Rig& rig = TheRig();
  auto s = rig.Open(path);
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    rig.agent().PushData(Event(i++));
    if (!s.Events().Recv()) {
      state.SkipWithError("stream ended early");
      break;
    }
    us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  rig.Closed(s);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_AgentClientAlone(benchmark::State& s) { Throughput(s, ""); }
void BM_RelayGlobalEvent(benchmark::State& s) {
  Throughput(s, "/rererora/global/event");
}
void BM_RelayEvent(benchmark::State& s) { Throughput(s, "/rererora/event"); }
void BM_LatencyAgentClientAlone(benchmark::State& s) { Latency(s, ""); }
void BM_LatencyRelayGlobalEvent(benchmark::State& s) {
  Latency(s, "/rererora/global/event");
}
void BM_LatencyRelayEvent(benchmark::State& s) {
  Latency(s, "/rererora/event");
}

// Rates by wall time: the work is on other threads than the benchmark's.
BENCHMARK(BM_AgentClientAlone)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_RelayGlobalEvent)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_RelayEvent)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_LatencyAgentClientAlone)->Iterations(3000);
BENCHMARK(BM_LatencyRelayGlobalEvent)->Iterations(3000);
BENCHMARK(BM_LatencyRelayEvent)->Iterations(3000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_rig.reset();
  return 0;
}
