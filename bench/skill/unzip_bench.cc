// Unpacking a skill archive: a 50 MiB zip of 2,000 files (deflated text and
// binary, in folders) into a fresh skill folder, by the import's own
// extractor and by `bsdtar -xf` of the same file, alternating in one run.
// Each round of bsdtar includes starting it, as a user would run it. Prints
// min/median/max of each side, the ratio of the medians and the load.
#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "halvorn/apis/service/skill/archive.h"
#include "testing/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace skill = halvorn::apis::service::skill;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;

// The run's scratch directory, removed on every way out.
fs::path g_dir;
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  std::exit(1);
}

// 2,000 files of 27 KiB in 20 folders: nine in ten random bytes (deflate
// cannot shrink them), one in ten word text that it shrinks about three
// times; about 50 MiB packed.
void MakeZip(const std::string& path) {
  std::mt19937_64 rng(42);
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  std::string data(27 << 10, '\0');
  for (int i = 0; i < kFiles; ++i) {
    if (i % 10 != 9) {
      data.resize(27 << 10);
      for (auto& c : data) c = static_cast<char>(rng());
    } else {
      data.clear();
      while (data.size() < (27u << 10)) {
        data += "w" + std::to_string(rng() % 100000) + " ";
      }
      data.resize(27 << 10);
    }
    const std::string name =
        "skill/part" + std::to_string(i / 100) + "/f" + std::to_string(i);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

double Ours(const std::string& zip, const std::string& out) {
  fs::create_directories(out);
  auto t0 = Clock::now();
  auto r = skill::ExtractArchive(zip, out, skill::ArchiveFormat::kZip);
  auto t1 = Clock::now();
  if (!r || r->entries != kFiles) {
    Die(std::string("extract failed: ") +
        (r ? "wrong count" : r.error().message()));
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double Bsdtar(const std::string& zip, const std::string& out) {
  fs::create_directories(out);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("bsdtar", "bsdtar", "-xf", zip.c_str(), "-C", out.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("bsdtar failed");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

struct Stats {
  double min, median, max;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  g_dir = testing_support::MakeTempDir("skill-unzip-bench-");
  const fs::path dir = g_dir;
  const std::string zip = (dir / "skills.zip").string();
  MakeZip(zip);
  std::printf("zip: %.1f MiB, %d files; load before: %s\n",
              static_cast<double>(fs::file_size(zip)) / (1 << 20), kFiles,
              LoadAverage().c_str());
  std::vector<double> ours, tool;
  // One warm-up of each so both read the zip from the page cache.
  Ours(zip, (dir / "warm-ours").string());
  Bsdtar(zip, (dir / "warm-tool").string());
  for (int i = 0; i < rounds; ++i) {
    const std::string a = (dir / ("o" + std::to_string(i))).string();
    const std::string b = (dir / ("t" + std::to_string(i))).string();
    if (i % 2 == 0) {
      ours.push_back(Ours(zip, a));
      tool.push_back(Bsdtar(zip, b));
    } else {
      tool.push_back(Bsdtar(zip, b));
      ours.push_back(Ours(zip, a));
    }
    fs::remove_all(a);
    fs::remove_all(b);
  }
  const Stats o = Summarise(ours), t = Summarise(tool);
  std::printf("ours    ms: min %.1f  median %.1f  max %.1f\n", o.min, o.median,
              o.max);
  std::printf("bsdtar  ms: min %.1f  median %.1f  max %.1f\n", t.min, t.median,
              t.max);
  std::printf("ratio of medians (ours / bsdtar): %.2f  (min/min %.2f)\n",
              o.median / t.median, o.min / t.min);
  std::printf("load after: %s\n", LoadAverage().c_str());
  fs::remove_all(dir);
  return 0;
}
