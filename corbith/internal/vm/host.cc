/*
 * Works out limits for a VM from this machine's memory and usable processors, and parses the
 * shared folders from the environment. Unknown values fall back to usable defaults, and malformed
 * share entries are skipped without an error.
 */
#include "corbith/internal/vm/host.h"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"

namespace corbith::internal::vm {

namespace {

constexpr uint64_t kFallbackPhysicalMemory = 16ull << 30;

uint64_t SysinfoTotalRam() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  // totalram counts units of mem_unit bytes, not bytes.
  return uint64_t(si.totalram) * uint64_t(si.mem_unit);
}

int CountUsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Respects the process's affinity mask, so a pinned process counts fewer than the machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

}  // namespace

std::function<uint64_t()> physicalMemoryQuery = SysinfoTotalRam;

int MaxCPUCount() {
  static const int count = CountUsableCpus();
  return count;
}

uint64_t getPhysicalMemory() {
  uint64_t total = physicalMemoryQuery ? physicalMemoryQuery() : 0;
  return total == 0 ? kFallbackPhysicalMemory : total;
}

// Multiplying first keeps precision: 16 GiB gives 12 GiB.
uint64_t MaxMemorySize() { return (getPhysicalMemory() * 3) >> 2; }

std::vector<driveShare> enumerateFixedDrives() {
  std::vector<driveShare> drives;
  const char* env = std::getenv("CORBITH_SHARES");
  if (env == nullptr) return drives;
  for (const std::string& entry : base::Split(env, ",")) {
    std::string_view e = base::TrimSpace(entry);
    size_t eq = e.find('=');
    // Demands a one-character key: "c=/dir" passes, "cd=/dir" does not.
    if (eq != 1) continue;
    char letter = e[0];
    if (letter >= 'A' && letter <= 'Z') letter = char(letter - 'A' + 'a');
    if (letter < 'a' || letter > 'z') continue;
    std::string_view path = e.substr(2);
    if (path.empty() || path.front() != '/') continue;
    std::string tag(1, letter);
    // Compared after lower-casing, so "C=/a,c=/b" keeps only /a.
    if (std::any_of(drives.begin(), drives.end(),
                    [&](const driveShare& d) { return d.Tag == tag; })) {
      continue;
    }
    drives.push_back({tag, std::string(path)});
  }
  std::sort(
      drives.begin(), drives.end(),
      [](const driveShare& a, const driveShare& b) { return a.Tag < b.Tag; });
  return drives;
}

}  // namespace corbith::internal::vm
