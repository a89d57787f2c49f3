/*
 * Runs a Gateway behind a real loopback HTTP server and checks both what reaches the upstream and
 * what comes back to the caller. A request goes from the test client through the routes set up in
 * the fixture to the Gateway, and from there to a scripted model, a console double or an upstream
 * that keeps only digests. The Gateway asks the fixture for its settings through callbacks that
 * read fields under one mutex, so a test steers it by changing those fields between requests.
 * Errors and quota messages come back through callbacks of the same kind and are collected for the
 * test to read. The later tests also measure the memory of the whole process, so what they
 * allocate and free before taking the baseline matters.
 */
#include "halvorn/apis/handler/gateway/gateway.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/curl/peer_gate.h"
#include "base/strings.h"
#include "halvorn/apis/handler/settings.h"
#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/cloudconsole/test_fixture.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/llmbase/llmbase.h"
#include "testing/llm/fake_llm.h"
#include "testing/process/process.h"

namespace halvorn::apis::handler::gateway {
namespace {

namespace tu = webservice::testutil;
namespace fc = testing_support::console;
using testing_support::llm::FakeLLM;
using testing_support::llm::ScriptedAnswer;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The tests search the logs for this text and for the provider key, so both must be strings that
// no log line would hold by chance.
constexpr char kToken[] = "gw-secret-token-1";
constexpr char kProviderKey[] = "sk-own-provider-key";

// One call of push_err. The callback gets its texts as views, so they are copied here to be read
// after that call has returned.
struct PushedEvent {
  std::string tp, sub, msg;
  base::Json data;
};

// The callbacks run on the server's threads while the test body runs on its own, so what they
// share is read and written under mu_. The lambdas capture this fixture, so the Gateway and the
// server must not outlive it.
class GatewayProxyTest : public clients::cloudconsole::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // The process id keeps test processes that run at the same time from reading or removing each
    // other's logs.
    log_dir_ = std::filesystem::temp_directory_path() /
               ("gateway_test_" + std::to_string(::getpid()));
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = log_dir_.string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);

    Options o = DefaultOptions();
    // Looked up when the gateway asks rather than fixed here, so a test can send later calls to
    // another upstream. An empty desk_gateway_ means the model double.
    o.desk_gateway_domain = [this] {
      std::lock_guard lock(mu_);
      return desk_gateway_.empty() ? llm_.Url() : desk_gateway_;
    };
    o.user_domain_id = [] { return "dom-7"; };
    // With no value, completions go to the desk gateway with kToken; with one, they go to that
    // provider with its own key and model.
    o.provider = [this] {
      std::lock_guard lock(mu_);
      return provider_;
    };
    // The failure text matters: MissingTokenAndUnreachableUpstream expects it word for word after
    // "failed to get gateway token: ".
    o.token = [this](const base::Context&) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      if (!token_ok_) return base::Fail("api returned error, code=3");
      return std::string(kToken);
    };
    o.push_err = [this](const base::Context&, std::string_view tp,
                        std::string_view sub, std::string_view msg,
                        const base::Json& data) {
      std::lock_guard lock(mu_);
      events_.push_back(
          {std::string(tp), std::string(sub), std::string(msg), data});
    };
    o.quota_exhausted = [this](const base::Context&) {
      std::lock_guard lock(mu_);
      ++quota_;
    };
    // Keeps the message rather than just a count, so that a test can check that it is the
    // gateway's own text and not the upstream's.
    o.free_quota_exhausted = [this](const base::Context&,
                                    const base::Error& e) {
      std::lock_guard lock(mu_);
      free_quota_.push_back(e.message());
    };
    o.header_sources.device_id = [] {
      return base::Result<std::string>("dev-1");
    };
    o.header_sources.app_version = "9.9";
    // Builds the title from the id it is given, so session s-1 yields "title of s-1" and a test
    // can see that the caller's session header was used.
    o.header_sources.title = [](const base::Context&, const std::string& id) {
      return base::Result<std::string>("title of " + id);
    };
    gateway_ = std::make_unique<Gateway>(std::move(o));

    // Goes through the gateway_ pointer on each request, so a test may put another Gateway there
    // after the routes are registered, as ABusyConsoleProxyIsAnswered503 does.
    auto dispatch = [this](webservice::RequestContext& c) {
      if (c.Path().ends_with("chat/completions")) {
        gateway_->LLM(c);
      } else {
        gateway_->Skill(c);
      }
    };
    // Bodies read whole before the handler, which takes them in parts, and
    // memory for a completion's rewrite, as the route table has it.
    constexpr auto kBody = webservice::BodyRewritten(
        UINT64_MAX, [](const webservice::RequestContext& c) {
          // Must pick the same paths as dispatch picks for LLM. Otherwise a completion would be
          // rewritten with no memory found for it beforehand, or other calls would claim memory
          // they do not need.
          return c.Path().ends_with("chat/completions");
        });
    engine_.Handle("GET", "/api/orvaneproxy/*proxyPath", dispatch, kBody);
    engine_.Handle("POST", "/api/orvaneproxy/*proxyPath", dispatch, kBody);
    engine_.POST("/api/orvaneproxyadmin/token",
                 [this](webservice::RequestContext& c) { gateway_->Token(c); });
    engine_.POST("/qhx/v1/chat/completions",
                 [this](webservice::RequestContext& c) {
                   gateway_->ChatCompletions(c);
                 });
    // A free function that takes the provider from the request body, so this route uses neither
    // gateway_ nor the fixture's provider_.
    webservice::core::AddRouterWithProcessor(
        engine_, "POST", "/global/setting/gateway/check-llm-provider",
        CheckLLMProvider);
    // Comes last because requests can be served from here on, and they need the routes and
    // gateway_ in place.
    server_ = std::make_unique<tu::TestServer>(engine_);
  }

  void TearDown() override {
    // The server goes first, because its handlers write logs and call the console, which the steps
    // below take away. The logger is reset before its folder is removed.
    server_.reset();
    infra::dlog::ResetForTest();
    std::filesystem::remove_all(log_dir_);
    ConsoleTest::TearDown();
  }

  // Takes effect for requests made after it. The model "own-model" differs from the "m" of the
  // request bodies, which shows whether the body was rewritten.
  void SetProvider(std::string base_url) {
    std::lock_guard lock(mu_);
    provider_ = mods::pref::CustomLLMProvider{.BaseURL = std::move(base_url),
                                              .APIKey = kProviderKey,
                                              .Model = "own-model",
                                              .ContextLimit = 1000,
                                              .OutputLimit = 100};
  }
  // Returns a copy made under the lock, so the caller can look through it while server threads add
  // more.
  std::vector<PushedEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Quota() {
    std::lock_guard lock(mu_);
    return quota_;
  }
  tu::Response PostJSON(const std::string& path, const std::string& body,
                        std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return tu::Post(server_->URL(path), body, headers);
  }
  // Every log line written so far.
  std::string AllLogs() {
    // Lines may still be waiting in the logger, and a search for a leaked key proves nothing
    // unless they are on disk first.
    infra::dlog::FlushAll();
    std::string all;
    // The order in which a directory is walked is unspecified, so the joined text is fit for
    // finding a substring but not for checking the order of lines across files.
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(log_dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  std::filesystem::path log_dir_;
  FakeLLM llm_;
  // Taken by each callback that reads or writes the fields from provider_ to free_quota_.
  std::mutex mu_;
  std::optional<mods::pref::CustomLLMProvider> provider_;
  std::string desk_gateway_;  // else the double's
  // Set to false, it makes the token callback fail, which stands for a console that refuses to
  // issue a token.
  bool token_ok_ = true;
  std::vector<PushedEvent> events_;
  int quota_ = 0;
  std::vector<std::string> free_quota_;
  // Declared before engine_ and server_, so it is destroyed after them, since the route handlers
  // call through it.
  std::unique_ptr<Gateway> gateway_;
  webservice::Engine engine_;
  std::unique_ptr<tu::TestServer> server_;
};

// Carries an extra_parameters object of the caller's own, so that the test can tell replacing it
// from merging into it.
constexpr char kChatBody[] =
    R"({"model":"m","stream":false,"extra_parameters":{"mine":1},"messages":[{"role":"user","content":"hi"}]})";

// Follows one completion with no provider set: path, body, headers and logs.
TEST_F(GatewayProxyTest, LLMCallGoesToTheDeskGatewayTaggedAndAuthorised) {
  auto got = PostJSON("/api/orvaneproxy/v1/chat/completions?x=1", kChatBody,
                      {"Authorization: Bearer agent-own-key",
                       "X-Kestov-Session-Id: s-1", "User-Agent: agent/1"});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers["content-type"], "application/json");
  auto answer = json::parse(got.body);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "Hello");

  auto sent = llm_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The route prefix /api/orvaneproxy is exchanged for /gateway/apis and the query is kept. Skill
  // calls get /gateway without the apis part.
  EXPECT_EQ(sent[0].target, "/gateway/apis/v1/chat/completions?x=1");
  // Compared as exact text, so the order of the keys counts too: extra_parameters stays between
  // stream and messages, and its old content {"mine":1} is gone rather than merged.
  EXPECT_EQ(
      sent[0].body,
      R"({"model":"m","stream":false,"extra_parameters":{"request_source":"orvane-desk","user_domain_id":"dom-7"},"messages":[{"role":"user","content":"hi"}]})");
  // The caller sent a key of its own, which must be replaced and not passed on.
  EXPECT_EQ(sent[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0].Header("X-Kestov-Session-Title"), "title of s-1");
  EXPECT_EQ(sent[0].Header("X-Kestov-Device-Id"), "dev-1");
  EXPECT_EQ(sent[0].Header("User-Agent"), "agent/1 KestovApp/9.9");
  // The new body is longer than the one that came in, so passing on the caller's Content-Length
  // would cut it short.
  EXPECT_EQ(sent[0].Header("Content-Length"),
            std::to_string(sent[0].body.size()));

  // The call must be logged with its outcome, while neither the gateway's token nor the caller's
  // key may show up.
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("LLM out: status=200"), std::string::npos);
  EXPECT_NE(logs.find("finish_reason=stop"), std::string::npos);
  EXPECT_EQ(logs.find(kToken), std::string::npos);
  EXPECT_EQ(logs.find("agent-own-key"), std::string::npos);
}

// With a provider set, the leading /v1 is taken off the path as plain text, so
// /v1beta/chat/completions becomes /beta/chat/completions, while /v2 stays whole. The query ?x=1
// is dropped, unlike on the way to the desk gateway.
TEST_F(GatewayProxyTest, LLMCallGoesToTheUsersProviderWithItsKeyAndModel) {
  SetProvider(llm_.Url() + "/prov");
  struct Case {
    std::string path;
    std::string target;
  } cases[] = {
      {"/api/orvaneproxy/v1/chat/completions?x=1", "/prov/chat/completions"},
      {"/api/orvaneproxy/v1beta/chat/completions",
       "/prov/beta/chat/completions"},
      {"/api/orvaneproxy/v2/chat/completions", "/prov/v2/chat/completions"},
  };
  for (const auto& c : cases) {
    auto got = PostJSON(c.path, kChatBody);
    ASSERT_EQ(got.status, 200) << c.path << " " << got.body;
    auto sent = llm_.Requests().back();
    EXPECT_EQ(sent.target, c.target);
    // The model is exchanged in place and the key after it keeps its position, so a prefix is
    // enough to check both.
    EXPECT_TRUE(
        sent.body.starts_with(R"({"model":"own-model","stream":false,)"))
        << sent.body;
    EXPECT_EQ(sent.Header("Authorization"),
              std::string("Bearer ") + kProviderKey);
  }

  // Bodies that are no chat completion never leave.
  const size_t before = llm_.RequestCount();
  struct Bad {
    std::string body;
    std::string message;
  } bad[] = {
      {"", "invalid llm request body: request body is empty"},
      {"[1]", "invalid llm request body: json: cannot unmarshal array"},
      {"{nope", "invalid llm request body: "},
  };
  for (const auto& b : bad) {
    auto got = PostJSON("/api/orvaneproxy/v1/chat/completions", b.body);
    EXPECT_EQ(got.status, 400) << b.body;
    auto j = json::parse(got.body);
    EXPECT_EQ(j["success"], false);
    // Only the start is compared, since what follows is the parser's own wording.
    EXPECT_TRUE(j["message"].get<std::string>().starts_with(b.message))
        << got.body;
  }
  EXPECT_EQ(llm_.RequestCount(), before);
  EXPECT_EQ(AllLogs().find(kProviderKey), std::string::npos);
}

// Reads from `fd` until `want` has arrived or `limit` passes.
bool ReadUntil(int fd, std::string& got, std::string_view want,
               std::chrono::milliseconds limit) {
  // One end point for the whole call: each poll waits only for what is left of it, so data that
  // trickles in cannot stretch the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  // Looks before it reads, so text that came with an earlier call counts at once. Bytes past
  // `want` stay in `got`, and the next call must be given the same string.
  while (got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
  }
  return true;
}

std::string StreamRequest(std::string_view path) {
  const std::string body = R"({"model":"m","stream":true,"messages":[]})";
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      path, body.size(), body);
}

// Checks that a stream is passed on piece by piece and not gathered first: with the double holding
// back its second event, a gateway that waited for the end would deliver nothing within the limit.
TEST_F(GatewayProxyTest, StreamReachesTheCallerEventByEvent) {
  llm_.HoldAfterFirstEvent();
  int fd = tu::ConnectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  std::string req = StreamRequest("/api/orvaneproxy/v1/chat/completions");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL),
            ssize_t(req.size()));
  std::string got;
  // The first event arrives while the double still holds the second.
  ASSERT_TRUE(ReadUntil(fd, got, R"("content":"Hel")", 20s)) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(got.find(R"("content":"lo")"), std::string::npos);
  llm_.Release();
  // The zero-length chunk ends a chunked body. It has to serve as the end mark here, because the
  // request does not ask for the connection to be closed.
  ASSERT_TRUE(ReadUntil(fd, got, "0\r\n\r\n", 20s)) << got;
  EXPECT_NE(got.find("data: [DONE]"), std::string::npos);
  ::close(fd);

  const std::string logs = AllLogs();
  // The pieces "Hel" and "lo" are joined again for the log, so the whole answer can be found there
  // although it went out in parts.
  EXPECT_NE(logs.find("[aggr:Hello] Hello"), std::string::npos);
  EXPECT_NE(logs.find("finish_reason=stop"), std::string::npos);
}

TEST_F(GatewayProxyTest, UpstreamCallEndsWhenTheCallerLeaves) {
  // 5000 pieces at 20 ms apart cannot run out within the 20 s allowed below, so an end seen by
  // then comes from the caller's leaving.
  llm_.SetPieces(std::vector<std::string>(5000, "x"));
  llm_.SetEventPause(20ms);
  int fd = tu::ConnectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  std::string req = StreamRequest("/api/orvaneproxy/v1/chat/completions");
  ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  std::string got;
  // Waits for a first piece so that the upstream call is surely under way before the caller
  // closes.
  ASSERT_TRUE(ReadUntil(fd, got, R"("content":"x")", 20s)) << got;
  ::close(fd);
  // Well before the 100 s the whole stream would take.
  EXPECT_TRUE(llm_.WaitAborted(1, 20s));
}

// Status, body and content type must reach the caller unchanged, and each failure pushes exactly
// one event. A quota message follows only for the 402 answer with points_exceeded as error.code in
// a JSON body; the 429 answer carries the same code inside an event stream and yields none.
TEST_F(GatewayProxyTest, UpstreamErrorsAreRelayedAndReported) {
  struct Case {
    ScriptedAnswer answer;
    int quota;  // hub messages expected
  } cases[] = {
      {{402,
        R"({"error":{"code":"points_exceeded","message":"points used up","type":"quota"}})",
        {{"Content-Type", "application/json"}}},
       1},
      {{500,
        R"({"code":500,"error_code":"x","message":"boom"})",
        {{"Content-Type", "application/json"}}},
       0},
      {{400, "plain failure", {{"Content-Type", "text/plain"}}}, 0},
      {{429,
        "data: {\"error\":{\"code\":\"points_exceeded\"}}\n\n",
        {{"Content-Type", "text/event-stream"}}},
       0},
  };
  for (const auto& c : cases) {
    // The counters run on through the whole test, so each case is judged by its difference.
    const int quota_before = Quota();
    const size_t events_before = Events().size();
    llm_.Script(c.answer);
    auto got = PostJSON("/api/orvaneproxy/v1/chat/completions", kChatBody);
    EXPECT_EQ(got.status, c.answer.status);
    EXPECT_EQ(got.body, c.answer.body);
    EXPECT_EQ(got.headers["content-type"], c.answer.headers[0].second);
    EXPECT_EQ(Quota() - quota_before, c.quota) << c.answer.body;
    auto events = Events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().tp, "cloudservice.gateway");
    EXPECT_EQ(events.back().sub, "llm_error");
    EXPECT_EQ(events.back().msg, fmt::format("status={}, body={}",
                                             c.answer.status, c.answer.body));
    // The headers are stored as a list of values under each name, hence the index.
    EXPECT_EQ(events.back().data["response_headers"]["Content-Type"][0],
              c.answer.headers[0].second);
  }

  // The skill proxy relays errors too, with its own event and no hub message.
  llm_.ScriptPointsExceeded();
  auto got = tu::Get(server_->URL("/api/orvaneproxy/skill/run"));
  EXPECT_EQ(got.status, 402);
  EXPECT_EQ(Events().back().sub, "skill_error");
  // Still the single message from the first case of the table: the 402 of the skill call added
  // nothing.
  EXPECT_EQ(Quota(), 1);
}

// Path, query and body pass unchanged behind /gateway, and only the Authorization header is
// exchanged. The double answers these calls with an echo of what it got, which is what the checks
// read.
TEST_F(GatewayProxyTest, SkillCallsGoToTheDeskGatewayAsTheyCame) {
  struct Case {
    std::string method, path, body, target;
  } cases[] = {
      {"GET", "/api/orvaneproxy/skill/run?id=7", "", "/gateway/skill/run?id=7"},
      {"GET", "/api/orvaneproxy/", "", "/gateway/"},
      {"POST", "/api/orvaneproxy/v1/models", R"({"a":[1,2]})",
       "/gateway/v1/models"},
  };
  for (const auto& c : cases) {
    tu::Request req{.method = c.method,
                    .url = server_->URL(c.path),
                    .headers = {"Authorization: Bearer caller-key"},
                    .body = c.body,
                    .send_body = !c.body.empty()};
    auto got = tu::Do(req);
    ASSERT_EQ(got.status, 200) << c.path << got.body << got.error;
    auto echo = json::parse(got.body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["target"], c.target);
    EXPECT_EQ(echo["body"], c.body);
    auto sent = llm_.Requests().back();
    EXPECT_EQ(sent.Header("Authorization"), std::string("Bearer ") + kToken);
    // A call without a body may go out with no Content-Length or with 0; any other value would
    // leave the upstream waiting for bytes that never come.
    if (c.body.empty()) {
      EXPECT_FALSE(sent.HasHeader("Content-Length") &&
                   sent.Header("Content-Length") != "0");
    }
  }
  EXPECT_TRUE(Events().empty());
}

// Covers a failing token first and an unreachable provider after it. The three routes that need
// the token give the same 500 and the same text.
TEST_F(GatewayProxyTest, MissingTokenAndUnreachableUpstream) {
  {
    std::lock_guard lock(mu_);
    token_ok_ = false;
  }
  const std::string want =
      R"({"success":false,"message":"failed to get gateway token: api returned error, code=3"})";
  auto llm = PostJSON("/api/orvaneproxy/v1/chat/completions", kChatBody);
  EXPECT_EQ(llm.status, 500);
  EXPECT_EQ(llm.body, want);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].sub, "get_gateway_token");
  auto skill = tu::Get(server_->URL("/api/orvaneproxy/v1/models"));
  EXPECT_EQ(skill.status, 500);
  EXPECT_EQ(skill.body, want);
  auto token = PostJSON("/api/orvaneproxyadmin/token", "");
  EXPECT_EQ(token.status, 500);
  EXPECT_EQ(token.body, want);
  // Still one: only the completion route pushes an event when the token fails, while the skill and
  // token routes just answer.
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(llm_.RequestCount(), 0u);

  {
    std::lock_guard lock(mu_);
    token_ok_ = true;
  }
  token = PostJSON("/api/orvaneproxyadmin/token", "");
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.body, std::string(R"({"success":true,"data":{"token":")") +
                            kToken + R"("}})");

  // Nothing is expected to listen on loopback port 1, so the connection fails at once instead of
  // running into a timeout.
  SetProvider("http://127.0.0.1:1");
  auto down = PostJSON("/api/orvaneproxy/v1/chat/completions", kChatBody);
  EXPECT_EQ(down.status, 500);
  EXPECT_NE(down.body.find(R"("message":"failed to forward request: )"),
            std::string::npos)
      << down.body;
}

// A console proxy with as many calls waiting on it as the bound allows:
// the gateway's routes that need the console (its token, free-quota
// inference) answer 503 with Retry-After, naming the proxy, and send
// nothing anywhere.
TEST_F(GatewayProxyTest, ABusyConsoleProxyIsAnswered503) {
  // With one place per peer, a single waiting call is enough to fill the gate.
  auto gate = std::make_shared<base::curl::PeerGate>(
      base::curl::PeerGate::Bounds{.per_peer = 1});
  const std::string proxy_host =
      "127.0.0.1:" + std::to_string(console().Port());
  clients::proxy::SetProxyClientOptions({.proxy_host = proxy_host,
                                         .target_domain = console().Origin(),
                                         .peer_gate = gate});
  auto waiting = gate->Enter("http://" + proxy_host);
  ASSERT_TRUE(waiting);
  // The console's token, not the fixture's.
  Options o = DefaultOptions();
  o.desk_gateway_domain = [this] { return llm_.Url(); };
  o.provider = [] { return std::optional<mods::pref::CustomLLMProvider>(); };
  o.push_err = [](auto&&...) {};
  // Replaces the fixture's gateway. The routes need no change, since they look up gateway_ on each
  // request.
  gateway_ = std::make_unique<Gateway>(std::move(o));

  for (const auto& [path, body] :
       {std::pair{"/api/orvaneproxy/v1/chat/completions", kChatBody},
        std::pair{"/api/orvaneproxyadmin/token", ""},
        std::pair{"/qhx/v1/chat/completions", R"({"model":"m"})"}}) {
    auto got = PostJSON(path, body);
    EXPECT_EQ(got.status, 503) << path << ": " << got.body;
    EXPECT_EQ(got.headers["retry-after"], "1") << path;
    EXPECT_NE(got.body.find("1 calls already wait for an answer of http://" +
                            proxy_host),
              std::string::npos)
        << got.body;
  }
  // Refused before sending: neither the console nor the model has seen a request.
  EXPECT_TRUE(console().Requests().empty());
  EXPECT_EQ(llm_.RequestCount(), 0u);
}

// Checks the relay of the console's inference answers, then which error bodies raise which
// message, then bodies that are no JSON object, and last a console that is gone.
TEST_F(GatewayProxyTest, FreeQuotaChatCompletionsRelayAndQuotaMessages) {
  auto got =
      PostJSON("/qhx/v1/chat/completions", R"({"model":"m","stream":true})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers["content-type"], "text/event-stream");
  EXPECT_TRUE(got.body.starts_with("data: ")) << got.body;
  EXPECT_TRUE(got.body.ends_with("data: [DONE]\n\n")) << got.body;

  // The place of the code decides: quota_limit_exceeded as error_code raises the free-quota
  // message, and points_exceeded inside error raises the other one. The third case has
  // points_exceeded as error_code and raises neither.
  struct Case {
    int status;
    std::string body;
    int quota;
    int free_quota;
  } cases[] = {
      {429, R"({"code":429,"error_code":"quota_limit_exceeded","message":"m"})",
       0, 1},
      {402, R"({"error":{"code":"points_exceeded","message":"m"}})", 1, 0},
      {402, R"({"code":402,"error_code":"points_exceeded"})", 0, 0},
      {500, "not json", 0, 0},
  };
  for (const auto& c : cases) {
    const int quota_before = Quota();
    const size_t free_before = free_quota_.size();
    console().Reply(fc::kInferencePath, c.status, c.body);
    got = PostJSON("/qhx/v1/chat/completions", R"({"model":"m"})");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(Quota() - quota_before, c.quota) << c.body;
    EXPECT_EQ(free_quota_.size() - free_before, size_t(c.free_quota)) << c.body;
  }
  // The upstream's message was just "m", so the stored text must come from the gateway.
  EXPECT_EQ(free_quota_.at(0), kErrFreeUsageExhausted);

  // The second body nests 100,000 arrays. It must end as an ordinary parse error, where a parser
  // that recurses for each level could run out of stack.
  for (std::string bad :
       {std::string("[not an object"),
        std::string(100'000, '[') + std::string(100'000, ']')}) {
    got = PostJSON("/qhx/v1/chat/completions", bad);
    EXPECT_EQ(got.status, 502);
    EXPECT_TRUE(json::parse(got.body)["error"].get<std::string>().starts_with(
        "unmarshal request body failed: "))
        << got.body;
  }

  // Takes the console double away, so the next call fails in transport. This route answers that
  // with 502, whereas the proxy route answers 500.
  console_.reset();
  got = PostJSON("/qhx/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(got.status, 502);
  EXPECT_NE(got.body.find("proxy request failed"), std::string::npos);
}

// A digest of a body read in parts (FNV-1a), so that a large one is checked
// without being kept.
struct Digest {
  // Carries the hash state from one Add to the next, so the way a body is split does not matter:
  // adding "ab" gives the same value as adding "a" and then "b".
  uint64_t value = 0xcbf29ce484222325;
  void Add(std::string_view bytes) {
    // Without the cast to uint8_t, a byte above 127 would be sign-extended where char is signed,
    // and would flip the upper bits of the state as well.
    for (char c : bytes) value = (value ^ uint8_t(c)) * 0x100000001b3;
  }
};
uint64_t DigestOf(std::string_view bytes) {
  Digest d;
  d.Add(bytes);
  return d.value;
}

// An upstream that reads requests with a Content-Length, each on a thread
// of its own, and keeps only each body's size, first bytes and digest, so
// that the process holds a large body only where the gateway does.
class DiscardingUpstream {
 public:
  struct Body {
    uint64_t received = 0;
    std::string head;  // the first 64 bytes
    uint64_t digest = 0;
  };

  DiscardingUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Left zeroed, so the port is 0 and the system picks a free one; getsockname reads it back
    // below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set, as Accept and the tests use both
    // without a lock.
    thread_ = std::jthread([this] { Accept(); });
  }
  ~DiscardingUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    // Assigning an empty jthread joins the old one. The shutdown before it makes the blocked
    // accept fail so that the join can end, and the close comes after it so that the descriptor
    // number is not reused while Accept still holds it.
    thread_ = {};
    ::close(fd_);
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  // The bodies read to their end, in the order they ended.
  std::vector<Body> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // Of the first exchange, after it.
  uint64_t received() { return Bodies().at(0).received; }
  std::string head() { return Bodies().at(0).head; }

 private:
  void Accept() {
    // Leaving Accept joins these threads, so the destructor waits for each connection still being
    // served.
    std::vector<std::jthread> conns;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      conns.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string in;
    std::vector<char> buf(1 << 16);
    size_t end;
    // The end of the head can be split over two reads, so the search runs over all that was
    // gathered. A peer that leaves before it is complete is not recorded.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf.data(), size_t(n));
    }
    // Header names are case-insensitive, so the search runs on a lowercased copy.
    std::string lower = base::ToLower(in.substr(0, end));
    size_t at = lower.find("content-length:");
    // Without the header the body counts as empty. The 15 skips "content-length:" itself, and
    // strtoull passes over the blank after it.
    uint64_t want = at == std::string::npos
                        ? 0
                        : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    Body body;
    Digest digest;
    auto take = [&](std::string_view bytes) {
      if (body.head.size() < 64)
        body.head.append(bytes.substr(0, 64 - body.head.size()));
      digest.Add(bytes);
      body.received += bytes.size();
    };
    // The read that completed the head may have brought the start of the body along. It has to be
    // counted first, or the loop below would wait for bytes that were already taken.
    take(std::string_view(in).substr(end + 4));
    while (body.received < want) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      // A body cut short is still recorded and answered; the tests notice it by its size and
      // digest.
      if (n <= 0) break;
      take(std::string_view(buf.data(), size_t(n)));
    }
    body.digest = digest.value;
    {
      // Recorded before the answer is sent, so a caller that has its answer can rely on finding
      // the body in Bodies().
      std::lock_guard lock(mu_);
      bodies_.push_back(std::move(body));
    }
    constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Body> bodies_;
  std::jthread thread_;
};

TEST_F(GatewayProxyTest, LargeBodyIsHeldOnce) {
  // Where freed memory stays with the allocator, the peak says nothing about what is held at one
  // time.
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  DiscardingUpstream upstream;
  SetProvider(upstream.Url());
  // 64 messages of 1 MiB each, sent in parts as they are made.
  constexpr size_t kMessages = 64;
  const std::string text(size_t{1} << 20, 'x');
  const std::string open = R"({"model":"m","messages":[)";
  const std::string close = "]}";
  auto message = [&](size_t i) {
    return std::string(i == 0 ? "" : ",") + R"({"role":"user","content":")" +
           text + "\"}";
  };
  // The length must be in the head before any message is sent, so each one is built here just to
  // be measured and is built again for sending. Holding them all would add the test's own 64 MiB
  // to the peak.
  uint64_t length = open.size() + close.size();
  for (size_t i = 0; i < kMessages; ++i) length += message(i).size();

  // The peak from here on is what this request costs.
  testing_support::ResetPeakMemory();
  const uint64_t before = testing_support::ResidentKiB();

  int fd = tu::ConnectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  std::string head = fmt::format(
      "POST /api/orvaneproxy/v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      length, open);
  auto sendAll = [&](const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  };
  ASSERT_TRUE(sendAll(head));
  for (size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(sendAll(message(i)));
  ASSERT_TRUE(sendAll(close));
  std::string answer;
  char buf[4096];
  // Reads until the server closes, which the request's Connection: close brings about.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, size_t(n));
  }
  ::close(fd);
  const uint64_t peak = testing_support::PeakResidentKiB();

  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_EQ(
      upstream.head(),
      (R"({"model":"own-model","messages":[{"role":"user","content":")" + text)
          .substr(0, 64));
  // "own-model" in place of "m" alone makes the body 8 bytes longer.
  EXPECT_GT(upstream.received(), length);
  // Held once, with room for buffers; text, tree and a new text would be
  // three times the body.
  const uint64_t body_kib = length / 1024;
  EXPECT_LT(peak - before, body_kib * 3 / 2)
      << "peak growth " << (peak - before) / 1024 << " MiB for a "
      << body_kib / 1024 << " MiB body";
}

// What handlers hold of bodies stays within the body budget however many
// large calls run at once: each body is rewritten (a completion, with
// memory found for its rewrite first) or passed on as it came (any other
// call) from where the server holds it. A call the budget has no room for
// is answered 503 with Retry-After and sent again, and the upstream gets
// every body whole.
TEST_F(GatewayProxyTest, ConcurrentLargeBodiesStayWithinTheBodyBudget) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  // Two bodies of 24 MiB fit into 64 MiB and three, at 72 MiB, do not, so the six calls cannot all
  // have theirs in memory together.
  constexpr uint64_t kBudget = uint64_t{64} << 20;
  constexpr size_t kBody = size_t{24} << 20;
  constexpr int kEach = 3;  // completions, and as many other calls
  // As the program has it, so that large blocks freed go back.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Spilled bodies go to a folder on disk, where they cost no memory.
  const auto spill = testing_support::BinDir().parent_path() /
                     ("gateway_spill_" + std::to_string(::getpid()));
  std::filesystem::create_directories(spill);
  webservice::ServerOptions opts;
  opts.max_body_memory = kBudget;
  opts.body_spill_dir = spill.string();
  // The running server is stopped before its successor starts on the same engine_, so the routes
  // stay and only the limits change.
  server_.reset();
  server_ = std::make_unique<tu::TestServer>(engine_, opts);

  DiscardingUpstream upstream;
  SetProvider(upstream.Url());
  {
    std::lock_guard lock(mu_);
    // Completions follow the provider and other calls follow the desk gateway, so both must point
    // at this upstream.
    desk_gateway_ = upstream.Url();
  }
  const std::string text(kBody, 'x');
  const std::string chat =
      R"({"model":"m","messages":[{"role":"user","content":")" + text + "\"}]}";
  const std::string raw = testing_support::Noise(kBody);
  // The expected text is made by the rewrite function itself, so the digest shows that the body
  // arrived whole and in order, not that the rewrite is right.
  auto rewritten =
      mods::llmbase::OverwriteLLMRequest(chat, "own-model", "dom-7");
  ASSERT_TRUE(rewritten);
  const uint64_t chat_digest = DigestOf(*rewritten);
  const size_t chat_size = rewritten->size();
  // Given back before the baseline is taken; from here on the digest and the size are enough.
  rewritten = {};
  const uint64_t raw_digest = DigestOf(raw);

  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::ResidentKiB();
  // Each caller writes only to its own element and the vector keeps its size, so no lock is
  // needed.
  std::vector<std::string> answers(2 * kEach);
  std::atomic<int> refused = 0;
  {
    // The end of this block joins the callers, so the peak is read after the last answer.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2 * kEach; ++i) {
      callers.emplace_back([&, i] {
        // Even numbers are completions and odd ones other calls: 0, 2 and 4 against 1, 3 and 5.
        const bool completion = i % 2 == 0;
        const std::string& body = completion ? chat : raw;
        const std::string head = fmt::format(
            "POST /api/orvaneproxy/{} HTTP/1.1\r\nHost: x\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n",
            completion ? "v1/chat/completions" : "skills/upload", body.size());
        for (int tries = 0; tries < 100; ++tries) {
          // A new connection for each try, since the request asks for the old one to be closed.
          tu::RawConn conn(server_->port());
          // A failed send gives up with no 200 stored, which the check on answers then reports.
          if (!conn.Send(head) || !conn.Send(body)) break;
          answers[i] = conn.ReadResponse(120'000);
          if (!answers[i].starts_with("HTTP/1.1 503")) break;
          EXPECT_NE(answers[i].find("Retry-After: 1"), std::string::npos);
          ++refused;
          std::this_thread::sleep_for(100ms);
        }
      });
    }
  }
  const int64_t peak = testing_support::PeakResidentKiB();

  for (const std::string& got : answers) {
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 300);
  }
  auto bodies = upstream.Bodies();
  // Exactly six, although some calls may have been sent more than once: a refused try must not
  // reach the upstream.
  ASSERT_EQ(bodies.size(), size_t{2 * kEach});
  int chats = 0, raws = 0;
  for (const auto& b : bodies) {
    if (b.received == chat_size && b.digest == chat_digest) ++chats;
    if (b.received == raw.size() && b.digest == raw_digest) ++raws;
  }
  EXPECT_EQ(chats, kEach);
  EXPECT_EQ(raws, kEach);
  // Six bodies of 24 MiB held by their handlers beside the budget would
  // be 144 MiB more, and each completion's parse twice as much again.
  const int64_t grew_mib = (peak - before) / 1024;
  RecordProperty("peak_growth_mib", std::to_string(grew_mib));
  // The limit is 64 + 32 = 96 MiB. The test's own two bodies were there before the baseline was
  // taken, so they do not count as growth.
  EXPECT_LT(grew_mib, int64_t(kBudget >> 20) + 32)
      << "peak grew " << grew_mib << " MiB against a body budget of "
      << (kBudget >> 20) << " MiB (" << refused.load() << " calls refused)";
  // The server is stopped before the folder it spills to is removed; the reset in TearDown then
  // finds nothing to do.
  server_.reset();
  std::filesystem::remove_all(spill);
}

// A burst to a slow but answering model is served whole: 100 completions
// that take 3 s each, all at once, all succeed; no bound on the calls that
// wait for one peer refuses them.
TEST_F(GatewayProxyTest, ABurstOfSlowCompletionsIsServedWhole) {
  constexpr int kCalls = 100;
  // Both ends of each caller's connection live in this process, and the gateway opens further ones
  // to the model, so 100 calls need several hundred descriptors.
  testing_support::RaiseDescriptorLimit(2048);
  SetProvider(llm_.Url() + "/prov");
  llm_.SetAnswerDelay(3s);
  const std::string request = fmt::format(
      "POST /api/orvaneproxy/v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      std::strlen(kChatBody), kChatBody);
  // All requests are sent before any answer is read, so that the calls really overlap.
  std::vector<std::unique_ptr<tu::RawConn>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<tu::RawConn>(server_->port()));
    ASSERT_TRUE(calls.back()->Send(request));
  }
  for (auto& call : calls) {
    // Served one after another, the calls would need 300 s, so the 30 s limit also shows that they
    // run side by side.
    std::string got = call->ReadResponse(30'000);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 300);
    EXPECT_NE(got.find("chatcmpl-double"), std::string::npos);
  }
  // One upstream request for each call: none was dropped and none was sent twice.
  EXPECT_EQ(llm_.RequestCount(), size_t{kCalls});
}

TEST_F(GatewayProxyTest, CheckProviderSendsOneSmallCompletion) {
  const std::string url = "/global/setting/gateway/check-llm-provider";
  // The base URL already names the endpoint and ends in a slash. The expected target shows that
  // the slash is removed and the path is not appended a second time.
  auto ok = PostJSON(url, json{{"baseURL", llm_.Url() + "/p/chat/completions/"},
                               {"apiKey", "sk-check"},
                               {"model", "mm"},
                               {"contextLimit", 10},
                               {"outputLimit", 5}}
                              .dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"success":true})");
  auto sent = llm_.Requests().back();
  EXPECT_EQ(sent.target, "/p/chat/completions");
  // The outputLimit of 5 goes out as max_completion_tokens. The keys stand in alphabetical order,
  // which this comparison of exact text depends on.
  EXPECT_EQ(
      sent.body,
      R"({"max_completion_tokens":5,"messages":[{"content":"1+1=？  快速、简洁回答结果，不要思考，直接回答","role":"user"}],"model":"mm"})");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-check");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");

  json provider = {{"baseURL", llm_.Url()},
                   {"apiKey", ""},
                   {"model", "mm"},
                   {"contextLimit", 10},
                   {"outputLimit", 5}};
  struct Case {
    ScriptedAnswer answer;
    std::string message;
  } cases[] = {
      {{401, R"({"error":"bad key"})", {}},
       R"(provider returned status 401: {"error":"bad key"})"},
      // A redirect is not followed: the key goes nowhere else.
      {{302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}},
       "provider returned status 302: "},
  };
  // Whatever status the provider gives, the check itself answers 400 and puts that status and the
  // provider's body into the message. For the redirect the body is empty, so the message ends
  // after the colon and blank.
  for (const auto& c : cases) {
    llm_.Script(c.answer);
    auto got = PostJSON(url, provider.dump());
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(json::parse(got.body)["message"], c.message);
  }
  // An empty key still sends the header.
  EXPECT_TRUE(llm_.Requests().back().HasHeader("Authorization"));
  // Trimmed because the blank after "Bearer" may or may not survive the transfer when no key
  // follows it.
  EXPECT_EQ(base::TrimmedSpace(llm_.Requests().back().Header("Authorization")),
            "Bearer");

  // A scheme other than HTTP is answered with 400, like a provider that cannot be reached.
  provider["baseURL"] = "ftp://example.test";
  auto bad = PostJSON(url, provider.dump());
  EXPECT_EQ(bad.status, 400);
  provider["baseURL"] = "http://127.0.0.1:1";
  auto down = PostJSON(url, provider.dump());
  EXPECT_EQ(down.status, 400);
  EXPECT_TRUE(json::parse(down.body)["message"].get<std::string>().starts_with(
      "failed to reach provider: "))
      << down.body;
}

}  // namespace
}  // namespace halvorn::apis::handler::gateway
