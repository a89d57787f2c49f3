// One file read whole with one Tread in flight (a guest kernel's sequential
// read) from 9P servers on loopback, and the same file read from the local
// page cache, in alternating rounds (bench/ninep/run starts the servers).
//   ninep_read_bench --free-port
//   ninep_read_bench ROUNDS MSIZE FILE NAME=PORT:ANAME:PATH...
// PATH is the file's '/'-separated path from the attach point. Each round
// reads through a fresh connection: Tversion, Tattach, Twalk, Tlopen, then
// Treads of msize - 24 bytes (the Linux client's count) until one comes back
// empty; only the reads are timed. A first round, not counted, checks every
// byte against the file. Prints each round, then min/median/max of each
// target's MiB/s and of its ratio to "diod" and to the local read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/net/socket.h"
#include "base/strings.h"
#include "testing/ninep_client/ninep_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::NinePClient;

// The Linux 9P client's I/O header: a Tread asks for msize minus this.
constexpr uint32_t kIoHeader = 24;

struct Target {
  std::string name;
  uint16_t port = 0;  // 0: the local read
  std::string aname;
  std::vector<std::string> path;
  uint32_t msize = 0;  // as the server agreed
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ninep_read_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename R>
auto must(R r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
  if constexpr (!std::is_void_v<typename R::value_type>) {
    return std::move(*r);
  }
}

// Checks `got` against the file's bytes at `offset`.
void verify(int fd, uint64_t offset, const char* got, size_t n,
            std::vector<char>& scratch) {
  scratch.resize(n);
  if (::pread(fd, scratch.data(), n, off_t(offset)) != ssize_t(n) ||
      std::memcmp(scratch.data(), got, n) != 0) {
    die("the bytes at " + std::to_string(offset) + " differ from the file");
  }
}

// Reads the whole file through `t`; returns the seconds the reads took.
double readOnce(Target& t, uint32_t msize, const std::string& file,
                uint64_t size, std::vector<char>& buf, bool check) {
  size_t count = msize - kIoHeader;
  buf.resize(count);
  std::vector<char> scratch;
  int local = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (local < 0) die("open " + file + ": " + std::strerror(errno));
  uint64_t total = 0;
  Clock::time_point start, end;
  if (t.port == 0) {
    start = Clock::now();
    ssize_t n;
    while ((n = ::read(local, buf.data(), count)) > 0) total += uint64_t(n);
    end = Clock::now();
  } else {
    auto c = must(NinePClient::Dial(t.port), t.name + ": dial");
    auto v = must(c->Version(msize), t.name + ": version");
    // A server may agree to less: its largest msize then counts.
    if (v.first < msize) count = v.first - kIoHeader;
    t.msize = v.first;
    must(c->Attach(0, t.aname), t.name + ": attach");
    must(c->Walk(0, 1, t.path), t.name + ": walk");
    must(c->Lopen(1, O_RDONLY), t.name + ": open");
    start = Clock::now();
    for (;;) {
      size_t n = must(c->ReadInto(1, total, std::span<char>(buf.data(), count)),
                      t.name + ": read");
      if (n == 0) break;
      if (check) verify(local, total, buf.data(), n, scratch);
      total += n;
    }
    end = Clock::now();
  }
  ::close(local);
  if (total != size) {
    die(t.name + ": read " + std::to_string(total) + " of " +
        std::to_string(size) + " bytes");
  }
  return std::chrono::duration<double>(end - start).count();
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--free-port") {
    auto l = base::net::Listener::Tcp("127.0.0.1", 0);
    if (!l) die(l.error().message());
    std::printf("%u\n", (*l)->port());
    return 0;
  }
  if (argc < 5) {
    die("usage: ninep_read_bench ROUNDS MSIZE FILE NAME=PORT:ANAME:PATH...");
  }
  const int rounds = std::atoi(argv[1]);
  const auto msize = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const std::string file = argv[3];
  if (rounds < 1 || msize <= kIoHeader) die("bad ROUNDS or MSIZE");
  std::vector<Target> targets{{.name = "local"}};
  for (int i = 4; i < argc; ++i) {
    std::string spec = argv[i];
    size_t eq = spec.find('=');
    auto parts = base::Split(spec.substr(eq + 1), ":");
    if (eq == std::string::npos || parts.size() != 3) die("bad target " + spec);
    Target t{.name = spec.substr(0, eq),
             .port = static_cast<uint16_t>(std::stoul(parts[0])),
             .aname = parts[1]};
    for (const std::string& p : base::Split(parts[2], "/")) {
      if (!p.empty()) t.path.push_back(p);
    }
    targets.push_back(std::move(t));
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) die("stat " + file);
  const auto size = uint64_t(st.st_size);
  const double mib = double(size) / (1 << 20);

  std::vector<char> buf;
  for (Target& t : targets) readOnce(t, msize, file, size, buf, true);
  // rates[target][round] in MiB/s
  std::vector<std::vector<double>> rates(targets.size());
  std::printf("msize %u, %.0f MiB, one Tread in flight", msize, mib);
  for (const Target& t : targets) {
    if (t.port != 0 && t.msize != msize) {
      std::printf(" (%s agrees to %u at most)", t.name.c_str(), t.msize);
    }
  }
  std::printf("\n");
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < targets.size(); ++k) {
      size_t i = (k + size_t(r)) % targets.size();
      double secs = readOnce(targets[i], msize, file, size, buf, false);
      rates[i].push_back(mib / secs);
    }
    std::printf("round %d:", r + 1);
    for (size_t i = 0; i < targets.size(); ++i) {
      std::printf("  %s %.0f", targets[i].name.c_str(), rates[i].back());
    }
    std::printf(" MiB/s\n");
    std::fflush(stdout);
  }
  size_t diod = targets.size();
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].name == "diod") diod = i;
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    Spread s = spread(rates[i]);
    std::printf("%-10s MiB/s min/median/max %.0f / %.0f / %.0f",
                targets[i].name.c_str(), s.min, s.median, s.max);
    auto ratio = [&](size_t ref, const char* label) {
      if (ref == i || ref >= targets.size()) return;
      std::vector<double> v;
      for (int r = 0; r < rounds; ++r) v.push_back(rates[i][r] / rates[ref][r]);
      Spread q = spread(v);
      std::printf("; x %s %.2f / %.2f / %.2f", label, q.min, q.median, q.max);
    };
    ratio(diod, "diod");
    ratio(0, "local");
    std::printf("\n");
  }
  return 0;
}
