/*
 * Reads facts about a Linux machine from its proc, sys and etc files and derives a device id from
 * the machine id. LinuxPlatform does the reading below a root directory, and each probe reports on
 * its own whether it found anything. CollectDeviceInfo combines the probes of a Platform into one
 * record and leaves a field at its default when its probe fails. DeviceIDV1 hashes the machine id,
 * or makes up a random id when there is none.
 */
#include "halvorn/mods/statistics/device_info/device_info.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"

namespace halvorn::mods::statistics::device_info {

namespace {

// An unreadable file gives nullopt but an empty one gives an empty string, so callers that need
// content test for both.
std::optional<std::string> ReadTrimmed(const std::filesystem::path& p) {
  auto text = base::ReadFile(p);
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

// "key : value" lines of /proc/cpuinfo, split into processor blocks.
using Block = std::vector<std::pair<std::string, std::string>>;

std::vector<Block> ParseCpuInfo(std::string_view text) {
  std::vector<Block> blocks;
  Block current;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) {
      // Blank lines in a row add no empty blocks. The clear after the move puts current back into
      // a known state before it is reused.
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, colon)));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    // A new "processor" key starts a new entry even without a blank line.
    if (key == "processor" && !current.empty()) {
      // Splits only if the block already has a processor key. "processor : 0" followed by
      // "processor : 1" gives two blocks, while other lines that come before the first processor
      // key stay in its block.
      bool has_processor = false;
      for (auto& [k, v] : current) has_processor |= (k == "processor");
      if (has_processor) {
        blocks.push_back(std::move(current));
        current.clear();
      }
    }
    current.emplace_back(std::move(key), std::move(value));
  }
  // The last block often has no blank line after it and would be lost without this.
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

// Returns the first match, compared with case, as a pointer into the block; it is valid only while
// the block lives unchanged.
const std::string* Find(const Block& b, std::string_view key) {
  for (auto& [k, v] : b) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool IsProcessor(const Block& b) { return Find(b, "processor") != nullptr; }

std::optional<int64_t> ParseInt(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  std::string tmp(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would make a
  // good number look bad.
  errno = 0;
  long long v = std::strtoll(tmp.c_str(), &end, 10);
  if (errno != 0 || end == tmp.c_str()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  std::string tmp(s);
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  // Infinity, NaN and values that overflow to infinity are refused along with text that has no
  // number.
  if (end == tmp.c_str() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string Unquote(std::string_view v) {
  v = base::TrimSpace(v);
  // Strips one pair of matching quotes: "22.04" in quotes becomes 22.04. The length test keeps a
  // lone quote character from counting as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
      v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

}  // namespace

LinuxPlatform::LinuxPlatform(std::filesystem::path root)
    : root_(std::move(root)) {}

std::filesystem::path LinuxPlatform::At(std::string_view rel) const {
  // Drops the leading slash first, because joining an absolute path would replace root_
  // altogether. With root /tmp/r, /etc/machine-id becomes /tmp/r/etc/machine-id.
  return root_ / std::filesystem::path(rel).relative_path();
}

base::Result<std::string> LinuxPlatform::MachineID() const {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // An empty file counts as missing, so the second path still gets its turn.
    if (auto id = ReadTrimmed(At(p)); id && !id->empty()) return *id;
  }
  return base::Fail("machine id not found", &base::kNotFound);
}

base::Result<HostFacts> LinuxPlatform::Host() const {
  HostFacts h;
  std::optional<std::string> release;
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first readable file wins and the two are not merged. The assignment inside the condition
    // also records whether either was found, which the final check uses.
    if ((release = ReadTrimmed(At(p)))) break;
  }
  if (release) {
    for (const std::string& line : base::Split(*release, "\n")) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string_view key =
          base::TrimSpace(std::string_view(line).substr(0, eq));
      std::string value = Unquote(std::string_view(line).substr(eq + 1));
      // Keys must match exactly, so VERSION or ID_LIKE does not disturb these two. If a key is
      // repeated, the last line wins.
      if (key == "ID") h.Platform = value;
      if (key == "VERSION_ID") h.PlatformVersion = value;
    }
  }
  // The file comes first; uname is asked only when the root is the real one, since it describes
  // the running kernel and not a tree mounted or built elsewhere.
  if (auto k = ReadTrimmed(At("/proc/sys/kernel/osrelease"));
      k && !k->empty()) {
    h.KernelVersion = *k;
  } else if (root_ == "/") {
    struct utsname u {};
    if (::uname(&u) == 0) h.KernelVersion = u.release;
  }
  if (auto stat = base::ReadFile(At("/proc/stat"))) {
    for (const std::string& line : base::Split(*stat, "\n")) {
      // The prefix with its space is 6 characters, so "btime 1700000000" yields 1700000000, in
      // seconds since the epoch.
      if (line.rfind("btime ", 0) == 0) {
        if (auto v = ParseInt(std::string_view(line).substr(6)))
          h.BootTime = *v;
      }
    }
  }
  // Fails only when all three sources gave nothing; a partial result is returned with the other
  // fields at their defaults.
  if (!release && h.KernelVersion.empty() && h.BootTime == 0) {
    return base::Fail("host facts not readable", &base::kNotFound);
  }
  return h;
}

std::optional<std::string> LinuxPlatform::SystemManufacturer() const {
  return ReadTrimmed(At("/sys/class/dmi/id/sys_vendor"));
}

std::optional<std::string> LinuxPlatform::SystemProductName() const {
  return ReadTrimmed(At("/sys/class/dmi/id/product_name"));
}

// Tries three sources in turn: distinct core ids in cpuinfo, then the "cpu cores" count times the
// packages, then the sysfs topology.
base::Result<int> LinuxPlatform::PhysicalCores() const {
  auto text = base::ReadFile(At("/proc/cpuinfo"));
  if (text) {
    std::set<std::pair<std::string, std::string>> cores;
    std::set<std::string> packages;
    int64_t per_package = 0;
    for (const Block& b : ParseCpuInfo(*text)) {
      if (!IsProcessor(b)) continue;
      const std::string* phys = Find(b, "physical id");
      const std::string* core = Find(b, "core id");
      // Core ids repeat from one package to the next, so the pair is the key. Two packages with
      // cores 0 to 3 and two threads each list 16 processors but give 8 pairs.
      if (core) cores.emplace(phys ? *phys : "", *core);
      if (phys) packages.insert(*phys);
      if (const std::string* cc = Find(b, "cpu cores")) {
        per_package = ParseInt(*cc).value_or(per_package);
      }
    }
    if (!cores.empty()) return static_cast<int>(cores.size());
    if (per_package > 0) {
      // With "cpu cores" 4 and two physical ids this gives 8. Without any physical id the machine
      // counts as one package, so the product does not become 0.
      return static_cast<int>(per_package *
                              std::max<size_t>(packages.size(), 1));
    }
  }
  // Processors without core ids in cpuinfo (most ARM kernels): sysfs topology.
  std::set<std::pair<std::string, std::string>> cores;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception, and the function ends in its own error.
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(At("/sys/devices/system/cpu"), ec)) {
    std::string name = entry.path().filename().string();
    // Accepts cpu0 or cpu12, but not cpufreq or cpuidle, which sit in the same directory.
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    auto pkg = ReadTrimmed(entry.path() / "topology/physical_package_id");
    auto core = ReadTrimmed(entry.path() / "topology/core_id");
    // An entry without a readable core_id is skipped; a missing package id only leaves that half
    // of the pair empty.
    if (core) cores.emplace(pkg.value_or(""), *core);
  }
  if (!cores.empty()) return static_cast<int>(cores.size());
  return base::Fail("physical core count not readable", &base::kNotFound);
}

base::Result<int> LinuxPlatform::LogicalProcessors() const {
  TRY(std::string text, base::ReadFile(At("/proc/cpuinfo")));
  int n = 0;
  for (const Block& b : ParseCpuInfo(text)) n += IsProcessor(b) ? 1 : 0;
  // Zero is reported as an error, so the collector keeps its default instead of storing a count.
  if (n == 0) return base::Fail("no processor entries", &base::kNotFound);
  return n;
}

// Gives one entry per logical processor. A missing name stays empty and a missing or bad clock
// becomes 0, which the collector takes as the sign to ask the fallback. No processors means an
// empty list, not an error.
base::Result<std::vector<ProcessorEntry>> LinuxPlatform::Processors() const {
  TRY(std::string text, base::ReadFile(At("/proc/cpuinfo")));
  std::vector<ProcessorEntry> out;
  for (const Block& b : ParseCpuInfo(text)) {
    if (!IsProcessor(b)) continue;
    ProcessorEntry e;
    if (const std::string* m = Find(b, "model name")) e.ModelName = *m;
    if (const std::string* mhz = Find(b, "cpu MHz"))
      e.Mhz = ParseDouble(*mhz).value_or(0);
    out.push_back(std::move(e));
  }
  return out;
}

ProcessorEntry LinuxPlatform::ProcessorFallback() const {
  ProcessorEntry e;
  // Kernels that print no clock in cpuinfo still expose cpufreq (in kHz).
  for (const char* p :
       {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
        "/sys/devices/system/cpu/cpu0/cpufreq/base_frequency"}) {
    if (auto v = ReadTrimmed(At(p))) {
      if (auto khz = ParseDouble(*v); khz && *khz > 0) {
        // Converts kHz to MHz: 3600000 becomes 3600. The first file with a positive value ends the
        // search, and the model name is left empty.
        e.Mhz = *khz / 1000.0;
        break;
      }
    }
  }
  return e;
}

base::Result<uint64_t> LinuxPlatform::TotalMemoryBytes() const {
  TRY(std::string text, base::ReadFile(At("/proc/meminfo")));
  for (const std::string& line : base::Split(text, "\n")) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::string_view rest = base::TrimSpace(std::string_view(line).substr(9));
    uint64_t scale = 1;
    // The unit is cut off before parsing and applied as a factor: "16384256 kB" gives 16384256 *
    // 1024 = 16777478144 bytes. Without a unit the number is taken as bytes.
    if (rest.ends_with("kB")) {
      scale = 1024;
      rest = base::TrimSpace(rest.substr(0, rest.size() - 2));
    }
    if (auto v = ParseInt(rest); v && *v >= 0)
      return static_cast<uint64_t>(*v) * scale;
  }
  return base::Fail("MemTotal not found", &base::kNotFound);
}

const Platform& SystemPlatform() {
  // Built at the first call and kept until the process ends, so callers may hold the reference.
  static const LinuxPlatform platform("/");
  return platform;
}

std::string_view OSName() { return "linux"; }

// Settled when the program is built, so a 386 build reports 386 even on a 64-bit kernel.
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

double RoundGB(uint64_t bytes) {
  // Divides by 2^30, then keeps two decimals: 16777478144 bytes is about 15.6252, which becomes
  // 15.63.
  double gb = static_cast<double>(bytes) / 1073741824.0;
  return std::round(gb * 100) / 100;  // std::round: half away from zero
}

std::string ProtectedID(std::string_view machine_id, std::string_view app_id) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The machine id is the key and the application id the message, so the result differs per
  // application and does not show the machine id itself. SHA-256 gives 32 bytes, hence 64 hex
  // characters; a failed call gives an empty string.
  if (HMAC(EVP_sha256(), machine_id.data(), static_cast<int>(machine_id.size()),
           reinterpret_cast<const unsigned char*>(app_id.data()), app_id.size(),
           mac, &len) == nullptr) {
    return "";
  }
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

types::DeviceInfo CollectDeviceInfo(const Platform& platform) {
  types::DeviceInfo d;
  d.OS = std::string(OSName());
  d.Arch = std::string(BuildArch());
  if (auto h = platform.Host()) {
    d.OSVersion = h->PlatformVersion;
    d.OSPlatform = h->Platform;
    d.KernelVersion = h->KernelVersion;
    d.BootTime = h->BootTime;
  }
  if (auto m = platform.SystemManufacturer())
    d.Manufacturer = std::string(base::TrimSpace(*m));
  if (auto p = platform.SystemProductName())
    d.HardwareModel = std::string(base::TrimSpace(*p));
  if (auto c = platform.PhysicalCores()) d.CPU.Cores = *c;
  if (auto t = platform.LogicalProcessors()) d.CPU.Threads = *t;
  // The first processor stands for the whole machine. The emptiness test must come before front(),
  // since an empty list is a successful result.
  if (auto procs = platform.Processors(); procs && !procs->empty()) {
    d.CPU.ModelName = procs->front().ModelName;
    d.CPU.Mhz = procs->front().Mhz;
  }
  // The fallback is asked when either value is missing, but each value is filled only if it is
  // still unset, so what cpuinfo gave is kept.
  if (d.CPU.ModelName.empty() || d.CPU.Mhz == 0) {
    ProcessorEntry fb = platform.ProcessorFallback();
    if (d.CPU.ModelName.empty())
      d.CPU.ModelName = std::string(base::TrimSpace(fb.ModelName));
    if (d.CPU.Mhz == 0 && fb.Mhz != 0) d.CPU.Mhz = fb.Mhz;
  }
  if (auto mem = platform.TotalMemoryBytes()) d.Memory.TotalGB = RoundGB(*mem);
  return d;
}

types::DeviceInfo CollectDeviceInfo() {
  return CollectDeviceInfo(SystemPlatform());
}

// Gives "1|linux." followed by the 64 hex characters, the same on each call while the machine id
// stays. The random form differs from call to call, so a caller that needs a stable id has to
// store the result.
std::string DeviceIDV1(const Platform& platform) {
  std::string part;
  if (auto id = platform.MachineID()) part = ProtectedID(*id, kAppID);
  // Catches both a missing machine id and a failed hash, as each leaves part empty.
  if (part.size() < 16) {
    uint64_t r = 0;
    base::RandomBytes(&r, sizeof r);
    // Clears the top bit, so the number also fits a signed 64-bit integer and prints without a
    // sign.
    r &= 0x7fffffffffffffffULL;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Joins the clock in nanoseconds with the random number, so two ids made at the same instant
    // still differ unless the random parts agree.
    part = fmt::format("ran_{}_{}", ns, r);
  }
  return fmt::format("1|{}.{}", OSName(), part);
}

std::string DeviceIDV1() { return DeviceIDV1(SystemPlatform()); }

}  // namespace halvorn::mods::statistics::device_info
