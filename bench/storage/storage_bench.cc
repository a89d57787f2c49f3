// Object-storage throughput against the loopback double, and the digest
// rates behind it. The double runs in a child process (this binary with
// --storage-double), so the peak memory counted here is the client's alone:
// "extra_peak_MiB" is how far a 64 MiB put raises the peak above one copy
// of the body. A share upload (a stream of known size, held once for
// retries) is measured in a fresh process of its own (--share-peak), where
// "peak_x_body" is the rise of the peak resident size over the body's size;
// curl sending the same bytes from a file is the peer.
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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "cloudsdk/services/stovik/api/pipeline.h"
#include "cloudsdk/services/stovik/client.h"
#include "cloudsdk/util/crc64.h"
#include "cloudsdk/util/io.h"
#include "cloudsdk/util/util.h"
#include "halvorn/clients/stovik/stovik.h"
#include "halvorn/infra/dlog/dlog.h"
#include "testing/storage/fake_storage.h"

namespace {

using namespace cloudsdk;
using services::stovik::Client;

std::string g_endpoint;

// The share upload logs a line per upload: into a directory of this process
// under the system's temporary one, removed at the end, never into the
// caller's working directory.
class BenchLogDir {
 public:
  BenchLogDir()
      : dir_(std::filesystem::temp_directory_path() /
             ("storage_bench_log_" + std::to_string(::getpid()))) {
    halvorn::infra::dlog::dlogcore::LogConfigStruct cfg;
    cfg.LogDir = dir_.string() + "/";
    cfg.LogToStd = false;
    halvorn::infra::dlog::SetDefaultConfig(cfg);
  }
  ~BenchLogDir() {
    halvorn::infra::dlog::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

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

// `n` generated bytes that the reader never holds: what a share upload's
// request stream looks like to the client.
class GeneratedReader : public util::Reader {
 public:
  explicit GeneratedReader(int64_t n) : left_(n) {}
  base::Result<size_t> Read(char* buf, size_t len) override {
    if (left_ == 0) return base::Fail(util::Eof());
    size_t n = size_t(std::min<int64_t>(int64_t(len), left_));
    for (size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      buf[i] = char(x_);
    }
    left_ -= int64_t(n);
    return n;
  }

 private:
  int64_t left_;
  uint64_t x_ = 0x9E3779B97F4A7C15ULL;
};

base::Status ShareUpload(int64_t n) {
  halvorn::clients::stovik::Credential cred{"TAK", "TSK", "TOKEN", g_endpoint,
                                            "bench"};
  GeneratedReader reader(n);
  return halvorn::clients::stovik::UploadReaderWithCredential(
      base::Context::Background(), reader, n, cred, "share/object");
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + strlen(field));
  }
  return -1;
}

// One share upload in this fresh process: the rise of the peak resident size
// (reset just before) over the body's size.
int SharePeak(const char* endpoint, int64_t n) {
  BenchLogDir logs;
  g_endpoint = endpoint;
  if (!ShareUpload(1024)) return 1;  // transport and logger set up
  std::ofstream("/proc/self/clear_refs") << "5";
  long base = StatusKiB("VmRSS:");
  auto st = ShareUpload(n);
  long peak = StatusKiB("VmHWM:");
  if (!st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  std::printf("peak_x_body %.3f\n", double(peak - base) * 1024.0 / double(n));
  return 0;
}

// This program's own path: a shell's /proc/self/exe would be the shell.
std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

double ChildSharePeak(int64_t n) {
  std::string cmd = SelfPath() + " --share-peak " + g_endpoint + " " +
                    std::to_string(n) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  // The upload's log lines come first.
  double ratio = -1;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    if (std::sscanf(line, "peak_x_body %lf", &ratio) == 1) break;
  }
  pclose(p);
  return ratio;
}

void BM_ShareUpload(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    auto st = ShareUpload(n);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
  state.counters["peak_x_body"] = ChildSharePeak(n);
}
BENCHMARK(BM_ShareUpload)
    ->Arg(64 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The peer: curl sending the same number of bytes from a file to a bucket
// open to anonymous writes; "peak_x_body" is curl's own peak resident size
// over the body (measured by time(1): a child forked from this process would
// count this process's pages too).
void BM_CurlPut(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string path = BenchFile(size_t(n));
  std::string cmd = "/usr/bin/time -f %M curl -sf -T " + path + " " +
                    g_endpoint + "/bench-public/curl-object 2>&1 >/dev/null";
  long peak_kib = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    long kib = 0;
    bool read = p && std::fscanf(p, "%ld", &kib) == 1;
    int status = p ? pclose(p) : -1;
    if (!read || status != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    peak_kib = std::max(peak_kib, kib);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
  state.counters["peak_x_body"] = double(peak_kib) * 1024.0 / double(n);
}
BENCHMARK(BM_CurlPut)
    ->Arg(64 << 20)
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
  store.AddTemporaryAccount("TAK", "TSK", "TOKEN");
  store.SetPublic("bench-public");
  std::cout << store.Endpoint() << std::endl;
  pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--storage-double") == 0)
    return ServeDouble();
  if (argc > 3 && std::strcmp(argv[1], "--share-peak") == 0)
    return SharePeak(argv[2], std::atoll(argv[3]));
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

  {
    BenchLogDir logs;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
