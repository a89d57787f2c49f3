// Events per second through the SSE reader and the decoded global event
// stream, from a loopback server that writes a prepared burst of small
// events as fast as the socket takes them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/client/testserver/test_server.h"
#include "halvorn/clients/rererora/service/global_service.h"

namespace {

namespace client = halvorn::clients::rererora::client;
namespace service = halvorn::clients::rererora::service;

// Compares the cost of reading an SSE burst raw with reading it as decoded global events. Both
// benchmarks drive a loopback server in this process that answers each request with the same
// prebuilt text, drain the stream until receiving yields nothing, and check the count against this
// constant.
constexpr int kEvents = 100000;

const std::string& Burst() {
  static const std::string burst = [] {
    std::string out;
    for (int i = 0; i < kEvents; ++i) {
      out +=
          "data: "
          "{\"directory\":\"/home/u/"
          "work\",\"payload\":{\"type\":\"session.idle\","
          "\"properties\":{\"sessionID\":\"ses_" +
          std::to_string(i) + "\"}}}\n\n";
    }
    return out;
  }();
  return burst;
}

class Loopback {
 public:
  Loopback()
      : server_([](const client::testing::RecordedRequest&,
                   client::testing::Conn& c) {
          c.StartStream();
          std::string_view b = Burst();
          // Goes out in 64 KiB slices; substr clamps the last one, so 150,000 bytes would go as
          // 65,536, 65,536 and 18,928. A failed write ends the handler early.
          for (size_t off = 0; off < b.size(); off += 1 << 16) {
            if (!c.Write(b.substr(off, 1 << 16))) return;
          }
        }) {
    client::Config cfg;
    cfg.BaseURL = server_.URL();
    cfg.DeviceID = [] { return base::Result<std::string>("bench"); };
    client_ = std::make_shared<client::BaseClient>(cfg);
  }
  const std::shared_ptr<client::BaseClient>& client() const { return client_; }

 private:
  // Declared before the client so that it is destroyed after it.
  client::testing::TestServer server_;
  std::shared_ptr<client::BaseClient> client_;
};

void BM_RawSSE(benchmark::State& state) {
  Loopback lb;
  // Builds the static text before timing starts; otherwise the first request would pay for it.
  Burst();
  int64_t total = 0;
  for (auto _ : state) {
    client::SSEStream s =
        lb.client()->StreamSSE(base::Context::Background(), "/global/event");
    // Restarts for each stream, while total adds up over iterations: three full streams report
    // 300,000 items.
    int n = 0;
    while (auto ev = s.Events().Recv()) ++n;
    if (n != kEvents) state.SkipWithError("lost events");
    total += n;
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_RawSSE)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobalEventStream(benchmark::State& state) {
  Loopback lb;
  Burst();
  service::GlobalService global{lb.client()};
  int64_t total = 0;
  for (auto _ : state) {
    service::GlobalEventStream s = global.Event(base::Context::Background());
    int n = 0;
    while (auto ev = s.Events().Recv()) ++n;
    if (n != kEvents) state.SkipWithError("lost events");
    total += n;
  }
  state.SetItemsProcessed(total);
}
// Wall-clock time makes the rate include waiting on the socket, which the benchmark thread's CPU
// time would leave out.
BENCHMARK(BM_GlobalEventStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
