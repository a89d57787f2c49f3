// Route lookup over the whole table, one in-process dispatch through the
// caller check and a processor, and hub broadcast fan-out to 50 WebSocket
// clients connected over loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/handler/hub.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/mods/deskhub/deskhub.h"

namespace {

namespace ws = halvorn::apis::webservice;
namespace router = halvorn::apis::router;

// Two benchmarks share one engine holding the full route table, which tableEngine builds on first
// use. BM_RouteLookup hands Lookup the concrete paths that tableCalls derives from the same table;
// BM_Dispatch sends a complete request through ServeHTTP and catches the response in a NullWriter,
// so neither needs a socket. BM_HubBroadcast puts a small engine of its own behind a test server,
// runs one reader thread per client and learns from an atomic counter when a broadcast has arrived
// everywhere.
struct Call {
  std::string method, path;
};

// One concrete call per route of the table.
std::vector<Call> tableCalls() {
  std::vector<Call> out;
  for (const auto& g : router::kRouteGroups) {
    for (auto prefix : router::PrefixList(g.prefixes)) {
      std::string base = ws::Engine::JoinPaths(prefix, g.sub);
      for (const auto& row : g.rows) {
        std::string pattern = ws::Engine::JoinPaths(base, row.path), path;
        std::string_view rest = pattern;
        while (!rest.empty()) {
          // Drops the slash, so pattern has to begin with one. At the last segment find gives npos
          // and substr takes all that is left; a trailing slash yields an empty segment and is
          // kept.
          rest.remove_prefix(1);
          std::string_view seg = rest.substr(0, rest.find('/'));
          rest.remove_prefix(seg.size());
          path += "/";
          path += seg.starts_with(':')   ? "v1"
                  : seg.starts_with('*') ? "a/b"
                                         : std::string(seg);
        }
        out.push_back({std::string(row.method), path});
      }
    }
  }
  return out;
}

ws::Engine& tableEngine() {
  // Never deleted, so it lasts until exit. The registry is static because its address goes to
  // RegisterRoutes and must outlive this lambda.
  static ws::Engine* engine = [] {
    auto* e = new ws::Engine();
    e->Use(router::CorsMiddleware(
        {.allowed_origins = {"app://kestov"}, .listen_host = {}}));
    static router::Registry registry;  // nothing bound: not-implemented rows
    halvorn::apis::router::RegisterRoutes(
        *e, {.registry = &registry,
             .session_directory = [](const base::Context&, const std::string&,
                                     const std::string&)
                 -> base::Result<std::string> { return std::string("/d"); }});
    return e;
  }();
  return *engine;
}

void BM_RouteLookup(benchmark::State& state) {
  const ws::Engine& engine = tableEngine();
  auto calls = tableCalls();
  ws::Params params;
  size_t i = 0;
  for (auto _ : state) {
    // Goes round the table, so the figure is a mean over its routes: with 3 calls, i = 4 picks
    // calls[1]. An empty table would divide by zero here.
    const Call& c = calls[i++ % calls.size()];
    params.clear();
    benchmark::DoNotOptimize(engine.Lookup(c.method, c.path, &params));
  }
  state.SetLabel(std::to_string(calls.size()) + " routes");
}
BENCHMARK(BM_RouteLookup);

// Keeps the status and byte count but drops the body. The first Write or WriteHeaderNow freezes
// the status, and a later WriteHeader changes nothing. Size is -1 until then, which tells an
// unsent response from an empty one at 0.
class NullWriter : public ws::ResponseWriter {
 public:
  ws::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!written_) status_ = status;
  }
  void WriteHeaderNow() override { written_ = true; }
  base::Status Write(std::string_view data) override {
    written_ = true;
    size_ += static_cast<int64_t>(data.size());
    return {};
  }
  base::Status Flush() override { return {}; }
  base::Result<ws::HijackedConn> Hijack() override {
    return base::Fail("no hijack");
  }
  int Status() const override { return status_; }
  int64_t Size() const override { return written_ ? size_ : -1; }
  bool Written() const override { return written_; }

 private:
  ws::Headers headers_;
  int status_ = 200;
  int64_t size_ = 0;
  bool written_ = false;
};

// A GET of an A route from the interface's origin: caller check, CORS
// grant, match, processor and JSON encoding of the error envelope.
void BM_Dispatch(benchmark::State& state) {
  const ws::Engine& engine = tableEngine();
  base::Context ctx;
  for (auto _ : state) {
    // Rebuilt on every pass because info is moved into the context below; these string copies are
    // part of the measured time.
    ws::RequestInfo info;
    info.method = "GET";
    info.path = "/w/ws1/rererora/session/S1/message";
    info.raw_path = info.path;
    info.raw_query = "directory=/d";
    info.request_uri = info.path + "?directory=/d";
    info.host = "127.0.0.1:8980";
    info.headers.Set("Origin", "app://kestov");
    NullWriter writer;
    ws::RequestContext c(std::move(info), &writer, nullptr, ctx);
    engine.ServeHTTP(c);
    benchmark::DoNotOptimize(writer.Status());
  }
}
BENCHMARK(BM_Dispatch);

// Hub fan-out: time from one broadcast until each of 50 loopback clients has
// read it.
void BM_HubBroadcast(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  const int n = static_cast<int>(state.range(0));
  ws::Engine engine;
  engine.Use(router::CorsMiddleware(
      {.allowed_origins = {"app://kestov"}, .listen_host = {}}));
  engine.GET("/global/hub", halvorn::apis::handler::DeskGlobalHub);
  ws::testutil::TestServer server(engine);
  auto& hub = halvorn::mods::deskhub::GlobalHub();

  std::atomic<int64_t> received{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < n; ++i) {
    readers.emplace_back([&, port = server.port()] {
      asio::io_context ioc;
      beast::websocket::stream<asio::ip::tcp::socket> wsock(ioc);
      asio::ip::tcp::resolver resolver(ioc);
      asio::connect(wsock.next_layer(),
                    resolver.resolve("127.0.0.1", std::to_string(port)));
      beast::error_code ec;
      wsock.handshake("127.0.0.1:" + std::to_string(port), "/global/hub", ec);
      if (ec) return;
      beast::flat_buffer buf;
      while (true) {
        wsock.read(buf, ec);
        if (ec) return;
        bool last = beast::buffers_to_string(buf.data()) == "bye";
        // read appends to buf, so without this the next message would be joined to the last and
        // "bye" would not be recognised.
        buf.consume(buf.size());
        if (last) {
          wsock.close(beast::websocket::close_code::normal, ec);
          return;
        }
        received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (hub.ClientCount() != static_cast<size_t>(n)) std::this_thread::yield();

  const std::string msg =
      R"({"type":"user.cli.success","properties":{"message":"success"}})";
  int64_t want = 0;
  for (auto _ : state) {
    hub.BroadcastRaw(msg);
    // Neither count is reset between iterations: with 50 clients the third broadcast waits for
    // 150.
    want += n;
    while (received.load(std::memory_order_relaxed) < want) {
      std::this_thread::yield();
    }
  }
  // Ends the read loops before clear joins the threads; they do not watch for a jthread stop
  // request, so the join would otherwise block.
  hub.BroadcastRaw("bye");
  readers.clear();
  while (hub.ClientCount() != 0) std::this_thread::yield();
  state.SetLabel(std::to_string(n) + " clients");
}
// Wall-clock time, since the delivery runs in other threads while this one yields.
BENCHMARK(BM_HubBroadcast)->Arg(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
