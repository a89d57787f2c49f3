// The LLM gateway proxy beside nginx (proxy_buffering off) in front of the
// same loopback LLM double, in one run. Each proxy runs alone on one core
// (the gateway in a child process of this program, nginx with one worker),
// while the callers and the double run on the other cores. Figures: the
// streaming throughput with several callers at once and the proxy's CPU
// time per GB relayed, and the first-event latency that each proxy adds to
// a direct call. Both proxies keep their upstream connections open, while
// every call (direct ones too) opens a fresh connection to the proxy or the
// double. Rounds alternate between the roads; min/median/max are reported
// with the load average. Usage: gateway_bench [rounds] [proxy cpu]
// (nginx must be on PATH).
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/apis/handler/gateway/gateway.h"
#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/infra/dlog/dlog.h"
#include "testing/llm/fake_llm.h"

namespace {

namespace gw = halvorn::apis::handler::gateway;
namespace ws = halvorn::apis::webservice;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Enough callers at once to keep a proxy's core busy.
constexpr int kCallers = 8;
constexpr int kCalls = 5;

constexpr char kPath[] = "/api/orvaneproxy/v1/chat/completions";
constexpr char kBody[] = R"({"model":"m","stream":true,"messages":[]})";

struct Exchange {
  bool ok = false;
  double first_event_ms = 0;
  size_t bytes = 0;
};

// One streamed call on a fresh connection: the time until the first event
// arrives and the bytes until the closing chunk.
Exchange Call(int port) {
  Exchange ex;
  int fd = ws::testutil::ConnectLoopback(port);
  if (fd < 0) return ex;
  std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kPath, std::strlen(kBody), kBody);
  auto start = Clock::now();
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return ex;
  }
  std::string tail;
  bool first = false;
  static thread_local std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    ex.bytes += size_t(n);
    // Only the last bytes are kept: a large read costs the caller no copy.
    std::string_view got(buf.data(), size_t(n));
    if (!first && (got.find("data: ") != std::string_view::npos ||
                   (tail + std::string(got.substr(0, 5))).find("data: ") !=
                       std::string::npos)) {
      first = true;
      ex.first_event_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - start)
              .count();
    }
    tail.append(got.substr(got.size() > 64 ? got.size() - 64 : 0));
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.ends_with("0\r\n\r\n")) {
      ex.ok = first;
      break;
    }
  }
  ::close(fd);
  return ex;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string Show(const Spread& s, const char* format) {
  return fmt::format("{} / {} / {}", fmt::format(fmt::runtime(format), s.min),
                     fmt::format(fmt::runtime(format), s.median),
                     fmt::format(fmt::runtime(format), s.max));
}

// Median first-event latency of `n` sequential calls.
double FirstEventMs(int port, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto ex = Call(port);
    if (ex.ok) t.push_back(ex.first_event_ms);
  }
  return Of(t).median;
}

// CPU seconds (user and system) of a process and of its children that
// are still running (nginx's worker).
double CpuSeconds(pid_t pid) {
  auto one = [](const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / double(::sysconf(_SC_CLK_TCK));
  };
  double total = one(fmt::format("/proc/{}/stat", pid));
  std::ifstream kids(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (pid_t kid; kids >> kid;) total += one(fmt::format("/proc/{}/stat", kid));
  return total;
}

struct Rate {
  double mib_s = 0;
  double cpu_s_per_gb = 0;
};

// MiB/s over `clients` callers making `calls` calls each, and the CPU time
// the proxy process `pid` spent per GB (0 for none).
Rate Throughput(int port, pid_t pid, int clients, int calls, int* failures) {
  std::atomic<size_t> bytes{0};
  std::atomic<int> failed{0};
  const double cpu0 = pid > 0 ? CpuSeconds(pid) : 0;
  auto start = Clock::now();
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        auto ex = Call(port);
        if (!ex.ok) ++failed;
        bytes += ex.bytes;
      }
    });
  }
  threads.clear();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  *failures += failed;
  Rate r;
  r.mib_s = double(bytes) / (1 << 20) / secs;
  if (pid > 0)
    r.cpu_s_per_gb = (CpuSeconds(pid) - cpu0) / (double(bytes) / 1e9);
  return r;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool WaitListening(int port) {
  for (int i = 0; i < 250; ++i) {
    int fd = ws::testutil::ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void PinTo(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(pid, sizeof set, &set);
}

// The child: the gateway alone on its core, until its parent goes away
// (standard input ends).
int ServeGateway(const std::string& upstream, int port, int cpu,
                 const fs::path& log_dir) {
  PinTo(0, cpu);
  halvorn::infra::dlog::dlogcore::LogConfigStruct lc;
  lc.LogDir = log_dir.string();
  lc.LogToStd = false;
  halvorn::infra::dlog::SetDefaultConfig(lc);
  gw::Options o = gw::DefaultOptions();
  o.desk_gateway_domain = [&] { return upstream; };
  o.user_domain_id = [] { return "bench"; };
  o.provider = [] { return std::nullopt; };
  o.token = [](const base::Context&) {
    return base::Result<std::string>("bench-token");
  };
  o.push_err = [](const base::Context&, std::string_view, std::string_view,
                  std::string_view, const base::Json&) {};
  o.header_sources = {};
  o.header_sources.title = [](const base::Context&, const std::string&) {
    return base::Result<std::string>("");
  };
  gw::Gateway gateway(std::move(o));
  ws::Engine engine;
  engine.POST("/api/orvaneproxy/*proxyPath",
              [&](ws::RequestContext& c) { gateway.LLM(c); });
  ws::Server server(engine);
  if (!server.Listen("127.0.0.1", port)) return 1;
  std::jthread serving([&] { (void)server.Serve(); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)server.Shutdown(base::Context::Background());
  serving = {};
  halvorn::infra::dlog::FlushAll();
  return 0;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--serve") {
    return ServeGateway(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                        argv[5]);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  int proxy_cpu = argc > 2 ? std::atoi(argv[2]) : -1;
  if (proxy_cpu < 0) {
    for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
      if (CPU_ISSET(i, &allowed)) {
        proxy_cpu = i;
        break;
      }
    }
  }
  // Callers and the double keep off the proxies' core.
  CPU_CLR(proxy_cpu, &allowed);
  if (CPU_COUNT(&allowed) > 0) ::sched_setaffinity(0, sizeof allowed, &allowed);

  fs::path work = fs::temp_directory_path() /
                  ("gateway_bench_" + std::to_string(::getpid()));
  fs::create_directories(work / "log");
  fs::create_directories(work / "tmp");
  testing_support::llm::FakeLLM llm;

  // The gateway, in a child process on the proxy core.
  const int hport = FreePort();
  int to_child[2];
  if (::pipe(to_child) != 0) return 1;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string up = llm.Url(), hp = std::to_string(hport),
              cpu = std::to_string(proxy_cpu), logs = (work / "log").string();
  const char* hargv[] = {self.c_str(), "--serve",    up.c_str(), hp.c_str(),
                         cpu.c_str(),  logs.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  pid_t hpid = 0;
  if (posix_spawn(&hpid, self.c_str(), &fa, nullptr, const_cast<char**>(hargv),
                  environ) != 0) {
    std::fprintf(stderr, "the gateway could not be started\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);

  const int nport = FreePort();
  {
    std::ofstream conf(work / "nginx.conf");
    conf << fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log {0}/nginx-access.log combined buffer=64k flush=3s;
  client_body_temp_path {0}/tmp;
  proxy_temp_path {0}/tmp;
  fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp;
  scgi_temp_path {0}/tmp;
  upstream llm {{
    server 127.0.0.1:{2};
    keepalive 16;
  }}
  server {{
    listen 127.0.0.1:{1};
    location / {{
      proxy_pass http://llm/gateway/apis/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_set_header Authorization "Bearer bench-token";
    }}
  }}
}}
)",
                        work.string(), nport, llm.Port());
  }
  std::string conf_arg = (work / "nginx.conf").string();
  std::string prefix_arg = work.string();
  const char* nargv[] = {
      "taskset",        "-c", cpu.c_str(),        "nginx", "-c",
      conf_arg.c_str(), "-p", prefix_arg.c_str(), nullptr};
  pid_t npid = 0;
  if (posix_spawnp(&npid, "taskset", nullptr, nullptr,
                   const_cast<char**>(nargv), environ) != 0) {
    std::fprintf(stderr, "nginx could not be started\n");
    return 1;
  }
  auto stop = [&] {
    ::close(to_child[1]);
    ::kill(npid, SIGTERM);
    ::waitpid(npid, nullptr, 0);
    ::waitpid(hpid, nullptr, 0);
    fs::remove_all(work);
  };

  const int dport = llm.Port();
  int failures = 0;
  if (!WaitListening(hport) || !WaitListening(nport) || !Call(hport).ok ||
      !Call(nport).ok || !Call(dport).ok) {
    std::fprintf(stderr, "a proxy did not relay the stream\n");
    stop();
    return 1;
  }
  const std::string load_before = LoadAverage();

  // Latency: short streams.
  llm.SetPieces({"Hello"});
  std::vector<double> lat_d, lat_h, lat_n;
  for (int r = 0; r < rounds; ++r) {
    lat_d.push_back(FirstEventMs(dport, 200));
    lat_h.push_back(FirstEventMs(hport, 200));
    lat_n.push_back(FirstEventMs(nport, 200));
  }

  // Throughput: 2,000 events of 1 KiB each per stream.
  llm.SetPieces(std::vector<std::string>(2000, std::string(1024, 'x')));
  std::vector<double> tp_d, tp_h, tp_n, cpu_h, cpu_n, ratio;
  for (int r = 0; r < rounds; ++r) {
    tp_d.push_back(Throughput(dport, 0, kCallers, kCalls, &failures).mib_s);
    Rate h = Throughput(hport, hpid, kCallers, kCalls, &failures);
    Rate n = Throughput(nport, npid, kCallers, kCalls, &failures);
    tp_h.push_back(h.mib_s);
    tp_n.push_back(n.mib_s);
    cpu_h.push_back(h.cpu_s_per_gb);
    cpu_n.push_back(n.cpu_s_per_gb);
    ratio.push_back(n.mib_s > 0 ? h.mib_s / n.mib_s : 0);
  }
  const std::string load_after = LoadAverage();
  stop();

  std::vector<double> added_h, added_n;
  for (int r = 0; r < rounds; ++r) {
    added_h.push_back(lat_h[r] - lat_d[r]);
    added_n.push_back(lat_n[r] - lat_d[r]);
  }
  std::printf("proxies on cpu %d; %d rounds, min / median / max\n", proxy_cpu,
              rounds);
  std::printf("first event, median of 200 calls per round (ms):\n");
  std::printf("  direct %s\n", Show(Of(lat_d), "{:.3f}").c_str());
  std::printf("  gateway added %s\n", Show(Of(added_h), "{:.3f}").c_str());
  std::printf("  nginx added %s\n", Show(Of(added_n), "{:.3f}").c_str());
  std::printf("streaming throughput, %d callers, ~2.3 MiB streams (MiB/s):\n",
              kCallers);
  std::printf("  direct %s\n", Show(Of(tp_d), "{:.1f}").c_str());
  std::printf("  gateway %s\n", Show(Of(tp_h), "{:.1f}").c_str());
  std::printf("  nginx %s\n", Show(Of(tp_n), "{:.1f}").c_str());
  std::printf("  gateway/nginx %s\n", Show(Of(ratio), "{:.2f}").c_str());
  std::printf("proxy CPU seconds per GB relayed:\n");
  std::printf("  gateway %s\n", Show(Of(cpu_h), "{:.2f}").c_str());
  std::printf("  nginx %s\n", Show(Of(cpu_n), "{:.2f}").c_str());
  std::printf("load average before %s, after %s\n", load_before.c_str(),
              load_after.c_str());
  std::printf("failed calls: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
