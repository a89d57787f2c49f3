// The sandbox and browser pass-through through the real route table on
// loopback, against the agent double.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/router/router.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::apis::handler::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::Fnv1a64;
using testing_support::rererora::PatternByte;
using testing_support::rererora::Reply;
namespace http = webservice::testutil;
namespace client = clients::rererora::client;

// Gives a loopback port that nobody listens on. sin_port stays zero, so the kernel picks a free
// port at bind; getsockname reads the number back, and closing the socket gives the port up again.
// A connection made to it soon afterwards is refused, which is how the tests imitate an agent that
// is down.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Puts the real routes and handlers between a test client and the agent double: requests go to
// server_, and the handlers pass them on through the process-wide rererora client, which UseAgent
// points at agent_. Because that client and the logger are global, each test sets them up afresh
// and resets them at the end.
class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    // The process id in the name keeps test processes running at the same time out of each other's
    // log directory.
    log_dir_ = fs::temp_directory_path() /
               ("proxy_routes_" + std::to_string(::getpid()));
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = log_dir_.string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);
    UseAgent(agent_.URL());
    // Handlers are bound before the routes are registered, and the server starts last, so no
    // request can meet a half-built table.
    BindHandlers(registry_);
    router::RegisterRoutes(engine_, {.registry = &registry_});
    server_ = std::make_unique<http::TestServer>(engine_);
  }
  ~ProxyTest() override {
    // The server goes first so that no request is still using the client or the logger when they
    // are reset. The log directory is removed only after the logger has been reset.
    server_.reset();
    clients::rererora::ResetForTest();
    infra::dlog::ResetForTest();
    fs::remove_all(log_dir_);
  }
  static void UseAgent(const std::string& url) {
    // The reset lets a test switch agents midway: the client started by the constructor is dropped
    // before Startup runs with the new URL.
    clients::rererora::ResetForTest();
    (void)clients::rererora::Startup(
        base::Context::Background(),
        {.BaseURL = url, .Directory = "/ws", .AccountID = "acct"});
  }

  fs::path log_dir_;
  FakeAgent agent_;
  webservice::Engine engine_;
  router::Registry registry_;
  std::unique_ptr<http::TestServer> server_;
};

TEST_F(ProxyTest, ForwardsMethodPathQueryAndBodyButNoCallerHeaders) {
  agent_.Answer("GET", "/sandbox/status", Reply::Json({{"up", true}}));
  // The Connection header also names X-Custom, which makes it a hop-by-hop header; it must not
  // reach the agent on that ground either.
  auto got = http::Do(
      {.url = server_->URL("/rererora/sandbox/status?directory=%2Fd&x=1"),
       .headers = {"Origin: http://page.example", "Cookie: sid=1",
                   "Authorization: Bearer t", "X-Custom: 1",
                   "Connection: keep-alive, X-Custom"}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"up":true})");
  EXPECT_EQ(got.headers["content-type"], "application/json");
  auto seen = agent_.LastRequest();
  // Only the /rererora prefix is taken off. The query arrives as it was written, with %2F still
  // escaped.
  EXPECT_EQ(seen.target, "/sandbox/status?directory=%2Fd&x=1");
  // The directory comes from this request's query, still escaped, and not from the "/ws" given at
  // startup. The account id below is the one given at startup.
  EXPECT_EQ(seen.Header("x-rererora-directory"), "%2Fd");
  EXPECT_EQ(seen.Header("x-kestov-account-id"), "acct");
  for (const char* h : {"origin", "cookie", "authorization", "x-custom"}) {
    EXPECT_FALSE(seen.HasHeader(h)) << h;
  }

  // The same proxy is reached under a /w/X prefix, which is removed as well. Content-Type is the
  // caller's header that does go through, because the agent needs it to read the body.
  agent_.Answer("POST", "/browser/tab/open", Reply::Json(true));
  auto post = http::Do({.method = "POST",
                        .url = server_->URL("/w/X/rererora/browser/tab/open"),
                        .headers = {"Content-Type: text/x-mine"},
                        .body = "payload",
                        .send_body = true});
  EXPECT_EQ(post.body, "true");
  EXPECT_EQ(agent_.LastRequest().body, "payload");
  EXPECT_EQ(agent_.LastRequest().Header("content-type"), "text/x-mine");

  // A chunked upload arrives whole; an empty one arrives as no body.
  agent_.Answer("PUT", "/sandbox/file", Reply::NoContent());
  http::Do({.method = "PUT",
            .url = server_->URL("/rererora/sandbox/file"),
            .body = std::string(100'000, 'z'),
            .chunked = true,
            .send_body = true});
  EXPECT_EQ(agent_.LastRequest().body, std::string(100'000, 'z'));
  // With send_body set and an empty body, the agent must see neither body bytes nor a
  // Transfer-Encoding header left over from the forwarding.
  auto empty = http::Do({.method = "PUT",
                         .url = server_->URL("/rererora/sandbox/file"),
                         .send_body = true});
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(agent_.LastRequest().body.empty());
  EXPECT_FALSE(agent_.LastRequest().HasHeader("transfer-encoding"));
}

// An error status from the agent is an answer like any other: the 404 and its body pass through
// unchanged and are not turned into a 502. The path uses the third prefix form, /workspace/X.
TEST_F(ProxyTest, TheAgentsAnswerComesBackWithOnlyItsContentType) {
  Reply r = Reply::Raw(404, R"({"error":"no such tab"})");
  r.headers = {{"Set-Cookie", "s=1"}, {"Cache-Control", "max-age=60"}};
  agent_.Answer("DELETE", "/browser/tab/9", r);
  auto got =
      http::Do({.method = "DELETE",
                .url = server_->URL("/workspace/X/rererora/browser/tab/9")});
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, R"({"error":"no such tab"})");
  EXPECT_EQ(got.headers["content-type"], "application/json");
  EXPECT_FALSE(got.headers.contains("set-cookie"));
  EXPECT_FALSE(got.headers.contains("cache-control"));
}

TEST_F(ProxyTest, AgentFailuresAnswer502OrCutTheReply) {
  // Cut off after the status line: the interface must not see a complete
  // (short) answer.
  agent_.Answer("GET", "/sandbox/cut",
                Reply::CutBody(200, std::string(400'000, 'c')));
  auto cut = http::Do({.url = server_->URL("/rererora/sandbox/cut")});
  EXPECT_FALSE(cut.error.empty() && cut.body.size() == 400'000u)
      << cut.status << " " << cut.body.size();

  // From here the client points at a refused port. The 502 is then the proxy's own JSON answer,
  // and its message must name the agent path that was tried.
  UseAgent("http://127.0.0.1:" + std::to_string(ClosedPort()));
  auto down = http::Do({.url = server_->URL("/rererora/sandbox/status")});
  EXPECT_EQ(down.status, 502);
  auto body = json::parse(down.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_NE(body["message"].get<std::string>().find("/sandbox/status"),
            std::string::npos)
      << down.body;

  // A reset without a new Startup leaves no client at all, which is a different case from an
  // unreachable agent and has its own fixed message.
  clients::rererora::ResetForTest();
  auto none = http::Do({.url = server_->URL("/rererora/browser/x")});
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(
      none.body,
      R"({"success":false,"message":"rererora client is not initialized"})");
}

// Sends `size` pattern bytes in parts and hashes the answer as it comes.
class PatternExchange : public client::ResponseHandler {
 public:
  bool OnResponse(int s, const client::Header&) override {
    status = s;
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    // The hash so far is the seed for the next chunk, so the result depends on the bytes and their
    // order but not on how the transfer was split.
    fnv = Fnv1a64(chunk, fnv);
    size += chunk.size();
    return true;
  }
  int status = 0;
  uint64_t size = 0;
  // Hashing the empty string yields the starting value. PatternFnv starts from the same one,
  // otherwise equal bytes would give different hashes.
  uint64_t fnv = Fnv1a64("");
};

// Computes the expected hash without holding the whole body, in parts of at most 65,536 bytes. A
// size of 100,000 gives parts of 65,536 and 34,464 bytes; a size of zero skips the loop and
// returns the hash of the empty string.
uint64_t PatternFnv(uint64_t size) {
  uint64_t fnv = Fnv1a64("");
  std::string part;
  for (uint64_t off = 0; off < size; off += part.size()) {
    part.resize(static_cast<size_t>(std::min<uint64_t>(65536, size - off)));
    // The pattern depends on the offset in the whole body, not in the part, so lost or shifted
    // bytes can show up in the hash.
    for (size_t i = 0; i < part.size(); ++i) part[i] = PatternByte(off + i);
    fnv = Fnv1a64(part, fnv);
  }
  return fnv;
}

TEST_F(ProxyTest, A100MiBBodyCrossesBothWaysInBoundedMemory) {
  constexpr uint64_t kSize = uint64_t{100} << 20;
  agent_.StreamBodies("PUT", "/sandbox/big");
  agent_.Answer("PUT", "/sandbox/big", Reply::Pattern(kSize));
  // Computed before the peak is reset, so this work does not count towards the measured exchange.
  const uint64_t want = PatternFnv(kSize);

  client::HttpClient http_client;
  // The body reader holds a reference to the local counter sent, so it may run only while Stream
  // is running; the lambda returns after that call has ended.
  auto exchange = [&] {
    uint64_t sent = 0;
    client::Request req{.ctx = base::Context::Background(),
                        .method = "PUT",
                        .url = server_->URL("/rererora/sandbox/big")};
    req.header.Set("Content-Type", "application/octet-stream");
    req.body_length = kSize;
    req.body_reader = [&](char* buf, size_t n) -> base::Result<size_t> {
      // The last read is cut to what remains, and once sent equals kSize the reader returns 0. The
      // buffer is filled before sent moves on, because sent is the offset of its first byte.
      size_t m = static_cast<size_t>(std::min<uint64_t>(n, kSize - sent));
      for (size_t i = 0; i < m; ++i) buf[i] = PatternByte(sent + i);
      sent += m;
      return m;
    };
    PatternExchange got;
    auto st = http_client.Stream(req, got);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has to return
    // got.
    EXPECT_TRUE(st) << st.error().message();
    return got;
  };

  // Resets the peak so that it measures this exchange only.
  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::ResidentKiB();
  PatternExchange got = exchange();
  const int64_t peak = testing_support::PeakResidentKiB();

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.size, kSize);
  EXPECT_EQ(got.fnv, want);
  auto seen = agent_.LastRequest();
  EXPECT_EQ(seen.body_size, kSize);
  EXPECT_EQ(seen.body_fnv, want);
  EXPECT_EQ(seen.Header("content-length"), std::to_string(kSize));
  // Without a positive starting figure the growth computed below would mean nothing, so the test
  // stops here.
  ASSERT_GT(before, 0);
  RecordProperty("rss_growth_kib", std::to_string(peak - before));
  // The limit is 32 MiB, under a third of the 100 MiB body, so holding the whole body in memory in
  // either direction would exceed it.
  EXPECT_LT(peak - before, 32 * 1024)
      << "peak " << peak << " KiB, before " << before << " KiB";
}

}  // namespace
}  // namespace halvorn::apis::handler::agent
