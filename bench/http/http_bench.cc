// Throughput and latency of GET /health over keep-alive connections against
// the engine served in-process on a loopback port, with the engine-wide
// middleware in place. Arguments: connections, access log (0: lines are
// formatted and dropped, 1: written to log files as in production).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/round_trips.h"
#include "halvorn/apis/handler/health.h"
#include "halvorn/apis/webservice/server.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/infra/dlog/dlog.h"

namespace {

namespace ws = halvorn::apis::webservice;
namespace dlog = halvorn::infra::dlog;
using Clock = std::chrono::steady_clock;

// Handed to RunRoundTrips as the length of a run, so a benchmark with its single iteration takes
// about this long.
constexpr auto kRunFor = std::chrono::seconds(3);
constexpr char kRequest[] = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";

// One request and its whole response; false on any failure.
bool roundTrip(int fd, std::string& buf) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole process. A short send counts as a failure too.
  if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof kRequest - 1)) {
    return false;
  }
  buf.clear();
  // npos stands for a head that is not complete yet and keeps the loop reading; once the blank
  // line is found, need becomes the length of the whole response.
  size_t need = std::string::npos;
  char tmp[4096];
  while (buf.size() < need) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = buf.find("Content-Length: ");
      // A match past the end of the head would be body text, not a header.
      if (cl == std::string::npos || cl > end) return false;
      // With end at 100 and a length of 15, need is 100 + 4 + 15 = 119. The 16 skips
      // "Content-Length: ", and stoul stops at the CR after the digits.
      need = end + 4 + std::stoul(buf.substr(cl + 16));
    }
  }
  return buf.compare(0, 12, "HTTP/1.1 200") == 0;
}

void BM_HealthKeepAlive(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const bool file_log = state.range(1) != 0;
  auto log_dir = std::filesystem::temp_directory_path() /
                 ("http_bench_" + std::to_string(getpid()));
  if (file_log) {
    dlog::dlogcore::LogConfigStruct cfg;
    cfg.LogDir = log_dir.string() + "/";
    cfg.LogToStd = false;
    dlog::SetDefaultConfig(cfg);
  }

  ws::Engine engine;
  if (file_log) {
    engine.Use(ws::requestLogMiddleware());
  } else {
    engine.Use(ws::requestLogMiddleware(
        [](const base::Context&, const std::string& line) {
          // Counts as a use of the line, so the compiler cannot drop the work of formatting it.
          benchmark::DoNotOptimize(line.data());
        }));
  }
  engine.Use(ws::RecoveryMiddleware());
  halvorn::apis::handler::RegisterHealth(engine);
  ws::Server server(engine);
  // Port 0 lets the kernel pick a free port, which clients learn from server.port(), so Listen has
  // to come before them.
  if (!server.Listen("127.0.0.1", 0)) {
    state.SkipWithError("listen failed");
    return;
  }
  // The jthread joins when it leaves scope, so Serve must have returned by then. Being declared
  // after server, it is joined before server is destroyed.
  std::jthread serving([&] { (void)server.Serve(); });

  bench::RoundTripRun run;
  for (auto _ : state) {
    run = bench::RunRoundTrips(connections, kRunFor, [&]() -> bench::RoundTrip {
      int fd = ws::testutil::ConnectLoopback(server.port());
      if (fd < 0) return {};
      // The function owns the connection: closed when the client is done.
      auto conn = std::shared_ptr<int>(new int(fd), [](int* p) {
        close(*p);
        delete p;
      });
      // Copies of this function share one descriptor, closed when the last copy goes.
      return [conn, buf = std::string()]() mutable {
        return roundTrip(*conn, buf);
      };
    });
  }
  (void)server.Shutdown(base::Context::Background());

  bench::ReportRoundTrips(state, run);
  if (file_log) {
    dlog::ResetForTest();
    std::filesystem::remove_all(log_dir);
  }
}

// One iteration is enough because its body already repeats requests for kRunFor. Real time is used
// since the serving work runs on another thread.
BENCHMARK(BM_HealthKeepAlive)
    ->ArgNames({"conns", "filelog"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
