// Object-storage throughput against the loopback double, and the digest
// rates behind it. The double runs in a child process (this binary with
// --storage-double), so the peak memory counted here is the client's alone:
// "extra_peak_MiB" is how far a 64 MiB put raises the peak above one copy
// of the body.
//
//   build/default/bin/storage_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "cloudsdk/services/stovik/api/pipeline.h"
#include "cloudsdk/services/stovik/client.h"
#include "cloudsdk/util/crc64.h"
#include "cloudsdk/util/io.h"
#include "cloudsdk/util/util.h"
#include "testing/storage/fake_storage.h"

namespace {

using namespace cloudsdk;
using services::stovik::Client;

std::string g_endpoint;

std::string Payload(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, std::min<size_t>(8, n - i));
  }
  return s;
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::shared_ptr<Client> NewClient() {
  return Client::NewClient("AK", "SK", g_endpoint).value();
}

void BM_Crc64(benchmark::State& state) {
  std::string data = Payload(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(util::Crc64(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(64 << 20);

void BM_Md5(benchmark::State& state) {
  std::string data = Payload(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(util::Md5Base64(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64 << 20);

void BM_Put(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  auto client = NewClient();
  const std::string source = Payload(n);
  // Baseline: the source and one body-sized copy already at their peak.
  {
    std::string warm = source;
    benchmark::DoNotOptimize(warm.data());
  }
  long before = PeakRssKiB();
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = source;  // the one copy the upload owns
    state.ResumeTiming();
    auto etag =
        client->PutObjectFromBytes("bench", "object", std::move(body), nullptr);
    if (!etag) {
      state.SkipWithError(etag.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["extra_peak_MiB"] = double(PeakRssKiB() - before) / 1024.0;
}
BENCHMARK(BM_Put)->Arg(64 << 20)->Arg(1 << 20)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_Get(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  auto client = NewClient();
  const std::string key = "get-" + std::to_string(n);
  if (!client->PutObjectFromBytes("bench", key, Payload(n), nullptr)) {
    state.SkipWithError("seeding the object failed");
    return;
  }
  std::string sink(1 << 20, '\0');
  for (auto _ : state) {
    services::stovik::api::StovikRequest req;
    services::stovik::api::StovikResponse resp;
    req.SetMethod("GET");
    req.SetUri("/bench/" + key);
    req.BucketName = "bench";
    auto sent = services::stovik::api::SendRequest(*client, req, resp,
                                                   client->NewStovikContext());
    if (!sent) {
      state.SkipWithError(sent.error().message().c_str());
      return;
    }
    size_t got = 0;
    while (true) {
      auto r = resp.Body()->Read(sink.data(), sink.size());
      if (!r) break;
      got += *r;
    }
    (void)util::CloseIfCloser(resp.Body().get());
    if (got != n) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Get)->Arg(64 << 20)->Arg(1 << 20)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// A file in parts (12 MiB, ten at a time) up and back down. The file is
// never read whole: "extra_peak_MiB" shows what the parts in flight cost.
std::string BenchFile(size_t n) {
  std::string path = "/tmp/storage_bench_" + std::to_string(::getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::string data = Payload(n);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path;
}

void BM_UploadSuperFile(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  auto client = NewClient();
  std::string path = BenchFile(n);
  long before = PeakRssKiB();
  for (auto _ : state) {
    auto st = client->UploadSuperFile("bench", "super", path, "");
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["extra_peak_MiB"] = double(PeakRssKiB() - before) / 1024.0;
}
BENCHMARK(BM_UploadSuperFile)
    ->Arg(128 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DownloadSuperFile(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  auto client = NewClient();
  if (!client->PutObjectFromBytes("bench", "super-get", Payload(n), nullptr)) {
    state.SkipWithError("seeding the object failed");
    return;
  }
  std::string path = "/tmp/storage_bench_get_" + std::to_string(::getpid());
  long before = PeakRssKiB();
  for (auto _ : state) {
    auto st = client->DownloadSuperFile("bench", "super-get", path);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["extra_peak_MiB"] = double(PeakRssKiB() - before) / 1024.0;
}
BENCHMARK(BM_DownloadSuperFile)
    ->Arg(128 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Freed bodies stay in the heap for the next one instead of going back to
// the system: page faults on fresh memory are costly in a virtual machine
// and would dwarf the transfer being measured.
// One arena: a thread arena cannot hold a 64 MiB block and would map (and
// fault in) fresh memory for every body.
void KeepFreedMemory() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

int ServeDouble() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  KeepFreedMemory();
  testing_support::storage::FakeStorage store;
  store.AddAccount("AK", "SK");
  std::cout << store.Endpoint() << std::endl;
  pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--storage-double") == 0)
    return ServeDouble();
  KeepFreedMemory();

  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl("/proc/self/exe", argv[0], "--storage-double", nullptr);
    _exit(127);
  }
  close(out[1]);
  char line[256] = {0};
  FILE* f = fdopen(out[0], "r");
  if (!f || !fgets(line, sizeof line, f)) {
    std::cerr << "the storage double did not start\n";
    return 1;
  }
  g_endpoint = line;
  while (!g_endpoint.empty() && (g_endpoint.back() == '\n'))
    g_endpoint.pop_back();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
