// Zstandard decompression of a 1 GiB disk image into a fixed VHD, against
// the zstd tool decompressing the same file in the same run. The image is
// a disk's usual mix: each MiB holds 256 KiB of incompressible data and
// zeros. Rates are of decoded bytes; our side also syncs the finished file
// to disk before renaming it into place.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "corbith/internal/disk/image.h"
#include "testing/process/process.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kImage = 1ull << 30;

struct Fixture {
  fs::path dir;
  fs::path zst;
  Fixture() {
    dir = testing_support::MakeTempDir("corbith-zstd-bench-");
    fs::path raw = dir / "disk.img";
    {
      std::ofstream out(raw, std::ios::binary);
      std::vector<char> mib(1 << 20, '\0');
      for (uint64_t i = 0; i < kImage >> 20; ++i) {
        base::RandomBytes(mib.data(), 256 << 10);
        out.write(mib.data(), std::streamsize(mib.size()));
      }
    }
    zst = dir / "disk.img.zst";
    std::string cmd =
        "zstd -q -3 -T0 -f '" + raw.string() + "' -o '" + zst.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    fs::remove(raw);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_DecompressZstToVHD(benchmark::State& state) {
  Fixture& f = Shared();
  fs::path out = f.dir / "out.vhd";
  for (auto _ : state) {
    if (!corbith::internal::disk::DecompressZstToVHD(f.zst.string(),
                                                     out.string())) {
      state.SkipWithError("decompression failed");
      break;
    }
  }
  fs::remove(out);
  state.SetBytesProcessed(int64_t(state.iterations() * kImage));
}

// Argument 0: the tool's default (sparse output files); 1: --no-sparse,
// plain writes as ours; 2: --no-sparse and the output synced to disk, as
// ours is before its rename.
void BM_ZstdTool(benchmark::State& state) {
  Fixture& f = Shared();
  fs::path out = f.dir / "out.img";
  std::string cmd = std::string("zstd -q -d -f ") +
                    (state.range(0) ? "--no-sparse " : "") + "'" +
                    f.zst.string() + "' -o '" + out.string() + "'";
  if (state.range(0) == 2) cmd += " && sync '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("zstd -d failed");
      break;
    }
  }
  fs::remove(out);
  state.SetBytesProcessed(int64_t(state.iterations() * kImage));
}

// Wall-clock rates: the tool runs in a child process.
BENCHMARK(BM_DecompressZstToVHD)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK(BM_ZstdTool)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
