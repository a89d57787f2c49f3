// The LLM gateway proxy beside nginx (proxy_buffering off) in front of the
// same loopback LLM double, in one run: streaming throughput with several
// callers at once, and the first-event latency that each proxy adds to a
// direct call. Both proxies keep their upstream connections open, while
// every call (direct ones too) opens a fresh connection to the proxy or the
// double, so the direct figure carries the double's per-connection start.
// Rounds alternate between the two proxies; medians are reported. Usage:
// gateway_bench [rounds] (nginx must be on PATH).
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
    tail.append(buf.data(), size_t(n));
    if (!first && tail.find("data: ") != std::string::npos) {
      first = true;
      ex.first_event_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - start)
              .count();
    }
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.ends_with("0\r\n\r\n")) {
      ex.ok = first;
      break;
    }
  }
  ::close(fd);
  return ex;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median first-event latency of `n` sequential calls.
double FirstEventMs(int port, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto ex = Call(port);
    if (ex.ok) t.push_back(ex.first_event_ms);
  }
  return Median(t);
}

// MiB/s over `clients` callers making `calls` calls each.
double Throughput(int port, int clients, int calls, int* failures) {
  std::atomic<size_t> bytes{0};
  std::atomic<int> failed{0};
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
  return double(bytes) / (1 << 20) / secs;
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  namespace fs = std::filesystem;
  fs::path work = fs::temp_directory_path() /
                  ("gateway_bench_" + std::to_string(::getpid()));
  fs::create_directories(work / "log");
  fs::create_directories(work / "tmp");

  halvorn::infra::dlog::dlogcore::LogConfigStruct lc;
  lc.LogDir = (work / "log").string();
  lc.LogToStd = false;
  halvorn::infra::dlog::SetDefaultConfig(lc);

  testing_support::llm::FakeLLM llm;
  gw::Options o = gw::DefaultOptions();
  o.desk_gateway_domain = [&] { return llm.Url(); };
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
  ws::testutil::TestServer server(engine);

  const int nport = FreePort();
  {
    std::ofstream conf(work / "nginx.conf");
    conf << fmt::format(R"(worker_processes auto;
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
      "nginx", "-c", conf_arg.c_str(), "-p", prefix_arg.c_str(), nullptr};
  pid_t npid = 0;
  if (posix_spawnp(&npid, "nginx", nullptr, nullptr, const_cast<char**>(nargv),
                   environ) != 0) {
    std::fprintf(stderr, "nginx could not be started\n");
    return 1;
  }
  // nginx strips the route prefix the same way the gateway maps it.
  for (int i = 0; i < 200; ++i) {
    int fd = ws::testutil::ConnectLoopback(nport);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }

  const int hport = server.port();
  const int dport = llm.Port();
  int failures = 0;
  if (!Call(hport).ok || !Call(nport).ok || !Call(dport).ok) {
    std::fprintf(stderr, "a proxy did not relay the stream\n");
    ::kill(npid, SIGTERM);
    return 1;
  }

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
  std::vector<double> tp_d, tp_h, tp_n;
  for (int r = 0; r < rounds; ++r) {
    tp_d.push_back(Throughput(dport, 4, 10, &failures));
    tp_h.push_back(Throughput(hport, 4, 10, &failures));
    tp_n.push_back(Throughput(nport, 4, 10, &failures));
  }
  ::kill(npid, SIGTERM);
  ::waitpid(npid, nullptr, 0);

  const double ld = Median(lat_d), lh = Median(lat_h), ln = Median(lat_n);
  const double td = Median(tp_d), th = Median(tp_h), tn = Median(tp_n);
  std::printf("first event, median of %d rounds x 200 calls (ms):\n", rounds);
  std::printf("  direct %.3f  gateway %.3f (+%.3f)  nginx %.3f (+%.3f)\n", ld,
              lh, lh - ld, ln, ln - ld);
  std::printf("streaming throughput, 4 callers, ~2.3 MiB streams (MiB/s):\n");
  std::printf("  direct %.1f  gateway %.1f  nginx %.1f  gateway/nginx %.2f\n",
              td, th, tn, tn > 0 ? th / tn : 0);
  std::printf("failed calls: %d\n", failures);
  halvorn::infra::dlog::FlushAll();
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
