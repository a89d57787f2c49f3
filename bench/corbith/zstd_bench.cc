// Zstandard decompression of a 1 GiB disk image into a fixed VHD against
// `zstd -d` followed by `sync -f` on the same file, in alternating rounds of
// one run; both sides' times include the sync. The image is a disk's usual
// mix: each MiB holds 256 KiB of incompressible data and zeros. Prints each
// round with decoding and syncing apart, then min/median/max of the ratio
// (zstd's time / ours: above 1 is faster) and the load average.
// Usage: corbith_zstd_bench [rounds] (needs the zstd tool and 1.5 GiB in
// the temporary folder; leaves nothing there).
#include <algorithm>
#include <chrono>
#include <cstdio>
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
using Clock = std::chrono::steady_clock;
constexpr uint64_t kImage = 1ull << 30;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct Times {
  double decode = 0, sync = 0;
  double total() const { return decode + sync; }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path dir = testing_support::MakeTempDir("corbith-zstd-bench-");
  fs::path raw = dir / "disk.img", zst = dir / "disk.img.zst";
  {
    std::ofstream out(raw, std::ios::binary);
    std::vector<char> mib(1 << 20, '\0');
    for (uint64_t i = 0; i < kImage >> 20; ++i) {
      base::RandomBytes(mib.data(), 256 << 10);
      out.write(mib.data(), std::streamsize(mib.size()));
    }
  }
  bool ok =
      sh("zstd -q -3 -T0 -f '" + raw.string() + "' -o '" + zst.string() + "'");
  fs::remove(raw);
  std::printf("load before: %s\n", loadAverage().c_str());
  std::vector<double> ratios;
  fs::path ours_out = dir / "out.vhd", tool_out = dir / "out.img";
  for (int r = 0; ok && r < rounds; ++r) {
    Times ours, tool;
    for (int k = 0; k < 2; ++k) {
      bool ours_now = (k == 0) == (r % 2 == 0);  // alternate the order
      sh("sync -f '" + dir.string() + "'");
      if (ours_now) {
        corbith::internal::disk::DecompressTimes t;
        if (!corbith::internal::disk::DecompressZstTimed(
                zst.string(), ours_out.string(), true, t)) {
          ok = false;
          break;
        }
        ours = {seconds(t.decode), seconds(t.sync)};
        fs::remove(ours_out);
      } else {
        auto a = Clock::now();
        ok = sh("zstd -q -d -f '" + zst.string() + "' -o '" +
                tool_out.string() + "'");
        auto b = Clock::now();
        ok = ok && sh("sync -f '" + tool_out.string() + "'");
        tool = {seconds(b - a), seconds(Clock::now() - b)};
        fs::remove(tool_out);
        if (!ok) break;
      }
    }
    if (!ok) break;
    ratios.push_back(tool.total() / ours.total());
    std::printf(
        "round %d: ours %.3f s (decode %.3f + sync %.3f), zstd -d %.3f s "
        "(decode %.3f + sync -f %.3f), ratio %.2f\n",
        r + 1, ours.total(), ours.decode, ours.sync, tool.total(), tool.decode,
        tool.sync, ratios.back());
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  if (!ok || ratios.empty()) {
    std::fprintf(stderr, "corbith_zstd_bench: a decompression failed\n");
    return 1;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "ratio (zstd -d + sync -f time / ours): min %.2f median %.2f max %.2f\n",
      ratios.front(), ratios[ratios.size() / 2], ratios.back());
  std::printf("load after: %s\n", loadAverage().c_str());
  return 0;
}
