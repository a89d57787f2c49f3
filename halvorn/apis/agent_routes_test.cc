// The agent pass-through, status, MCP, memory and audit routes through the
// real route table on loopback, against the agent and console doubles.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "base/curl/peer_gate.h"
#include "halvorn/apis/apis.h"
#include "halvorn/apis/handler/agent/agent.h"
#include "halvorn/apis/handler/audit.h"
#include "halvorn/apis/router/router.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/pref/pref.h"
#include "halvorn/mods/workspace.h"
#include "testing/console/fake_console.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::apis::handler::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::console::FakeConsole;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::Reply;
namespace http = webservice::testutil;

// Serves the real route table from an in-process loopback server, with a fake agent behind the
// agent client and a fake console behind the proxy client. Configuration, logging and both clients
// are process-wide, so the constructor points them at this test's folder and fakes and the
// destructor puts them back; a test that swaps one of them relies on that. Tests send requests
// with Call, or with raw connections where many must be open at once, then check both the answer
// and what the fakes received.
class AgentRoutesTest : public ::testing::Test {
 protected:
  AgentRoutesTest() {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the path, so each has to start with it gone, which the destructor sees to.
    dir_ = fs::temp_directory_path() /
           ("agent_routes_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "ws");
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("DADORAZA_DATA_DIR", (dir_ / "dadoraza").c_str(), 1);
    // Reset only after both variables are set, so that a configuration derived from them from here
    // on finds the test's folders and nothing an earlier test left.
    cfg::ResetAppCfgForTest();
    // The one workspace of these tests: /status must report this path both as the workspace's and
    // as the single authorized root.
    cfg::MutableAppCfg().RereroraWorkspaceDir = (dir_ / "ws").string();
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = (dir_ / "logs").string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);
    // Startup must find no client left from an earlier test, whose fake agent is gone.
    // ABusyAgentIsAnswered503WithRetryAfter repeats this pair of calls to put in a client with its
    // own gate.
    clients::rererora::ResetForTest();
    (void)clients::rererora::Startup(
        base::Context::Background(),
        {.BaseURL = agent_.URL(), .Directory = "/ws"});
    UseConsole(console_.Port());
    // The handlers are bound before the routes are registered from the same registry, and the
    // server comes last, so no request can meet a half-built table.
    BindHandlers(registry_);
    router::RegisterRoutes(
        engine_,
        {.registry = &registry_,
         .session_directory = clients::rererora::LookupSessionDirectory});
    server_ = std::make_unique<http::TestServer>(engine_);
  }
  ~AgentRoutesTest() override {
    // The server goes first: its handlers use the clients, configuration and logger that are reset
    // below, and none may still be running then.
    server_.reset();
    // Drops the address of console_, which is destroyed only after this body has run.
    clients::proxy::SetProxyClientOptions({});
    clients::rererora::ResetForTest();
    infra::dlog::ResetForTest();
    cfg::ResetAppCfgForTest();
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("DADORAZA_DATA_DIR");
    // Last, once the server and the logger that write below the folder have been shut down or
    // reset.
    fs::remove_all(dir_);
  }
  // Sends the proxy client to a port on loopback while the target domain stays that of the fake
  // console. UseConsole(1) thus stands for a console that is down, since nothing is expected to
  // listen on port 1. The options are replaced as a whole, so a peer gate set earlier is dropped
  // too.
  void UseConsole(int port) {
    clients::proxy::SetProxyClientOptions(
        {.proxy_host = "127.0.0.1:" + std::to_string(port),
         .target_domain = console_.Origin()});
  }
  // Blocks until the answer is there, so calls that must overlap need threads or RawConn. An empty
  // body means that no body is sent at all, which is how the reply route comes to answer "EOF"
  // below.
  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return http::Do({.method = method,
                     .url = server_->URL(path),
                     .headers = {"Content-Type: application/json"},
                     .body = body,
                     .send_body = !body.empty()});
  }
  // Parses without throwing: text that is not JSON becomes a discarded value, which equals no
  // expected answer and so fails a comparison. Indexing such a value by name still throws.
  static json Body(const http::Response& r) {
    return json::parse(r.body, nullptr, false);
  }

  fs::path dir_;
  FakeAgent agent_;
  FakeConsole console_;
  webservice::Engine engine_;
  router::Registry registry_;
  // Holds on to engine_, so it must not outlive it. Declared last, it would also be destroyed
  // first without the explicit reset.
  std::unique_ptr<http::TestServer> server_;
};

// Each row is sent through the server and looked up again in the agent's record of requests. The
// paths mix the bare form with the /w/X and /workspace/X prefixes, all of which must lead to the
// same agent paths.
TEST_F(AgentRoutesTest, EachRouteReachesItsAgentOperationUnderEveryPrefix) {
  struct Case {
    std::string method, path, body;
    std::string agent_method, agent_pattern;
    json answer;
  } cases[] = {
      {"GET", "/rererora/permission", "", "GET", "/permission", json::array()},
      {"POST", "/w/X/rererora/permission/p1/reply",
       R"({"reply":"once","message":"ok"})", "POST", "/permission/p1/reply",
       true},
      {"GET", "/workspace/X/rererora/question", "", "GET", "/question",
       json::array()},
      {"POST", "/rererora/question/q1/reply", R"({"answers":[[]]})", "POST",
       "/question/q1/reply", true},
      {"POST", "/rererora/question/q1/reject", "", "POST",
       "/question/q1/reject", true},
      {"GET",
       "/rererora/provider",
       "",
       "GET",
       "/provider",
       {{"all", json::array()},
        {"default", json::object()},
        {"connected", json::array()}}},
      {"GET", "/rererora/provider/auth", "", "GET", "/provider/auth",
       json::object()},
      {"GET", "/rererora/command", "", "GET", "/command", json::array()},
      {"GET", "/rererora/project", "", "GET", "/project", json::array()},
      {"GET", "/rererora/lsp", "", "GET", "/lsp", json::array()},
      {"GET", "/w/X/rererora/mcp", "", "GET", "/mcp", json::object()},
      {"GET",
       "/rererora/global/health",
       "",
       "GET",
       "/global/health",
       {{"healthy", true}, {"version", "0.0.0-fake"}}},
      {"POST", "/rererora/guide/personal",
       R"({"personal":[{"name":"n","prompt":"p"}],"nickname":"k"})", "POST",
       "/guide/personal", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Without this the count of exactly one request below would include those of earlier rows.
    agent_.ClearRequests();
    auto resp = Call(c.method, c.path + "?directory=%2Fd", c.body);
    EXPECT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(Body(resp), c.answer);
    auto got = agent_.Requests(c.agent_method, c.agent_pattern);
    ASSERT_EQ(got.size(), 1u);
    // The encoded %2Fd must arrive decoded as "/d". The two excepted operations are not held to
    // receiving a directory.
    if (c.agent_pattern != "/global/health" &&
        c.agent_pattern != "/guide/personal") {
      EXPECT_EQ(got[0].Query("directory"), "/d");
    }
    // Checks one direction only: what the caller sent must arrive unchanged, while members added
    // on the way pass. A member that got lost reads as null in arrived and fails the comparison.
    if (!c.body.empty()) {
      json sent = json::parse(c.body);
      json arrived = got[0].Json();
      for (const auto& [k, v] : sent.items()) EXPECT_EQ(arrived[k], v) << k;
    }
  }
  // Kept out of the table because only the number of agents and the first name are compared, not
  // the whole answer.
  auto agents = Body(Call("GET", "/rererora/agent"));
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0]["name"], "build");
}

// Replies are checked before the agent is called. The match is case-sensitive, so "Always" is
// refused although "always" is allowed, and an empty answers list counts as missing. A row with an
// empty message fixes only the status, not the wording.
TEST_F(AgentRoutesTest, RepliesTheAgentWouldRejectNeverReachIt) {
  struct Case {
    std::string path, body, message;
  } cases[] = {
      {"/rererora/permission/p1/reply", R"({"reply":"Always"})",
       "reply must be one of: once, always, reject"},
      {"/rererora/permission/p1/reply", "", "EOF"},
      {"/rererora/question/q1/reply", R"({"answers":[]})",
       "answers is required"},
      {"/rererora/question/q1/reply", R"({"answers":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto resp = Call("POST", c.path, c.body);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(Body(resp)["success"], false);
    if (!c.message.empty()) {
      EXPECT_EQ(Body(resp)["message"], c.message);
    }
  }
  // Counts from the fixture's start, so it also shows that starting the client sends the agent no
  // request.
  EXPECT_EQ(agent_.RequestCount(), 0u);
}

// The agent's 500 is not passed on as such: the caller sees 400, with the agent's own text
// somewhere inside the message.
TEST_F(AgentRoutesTest, AgentFailuresAnswer400WithTheClientsText) {
  agent_.Answer("GET", "/provider", Reply::Error(500, "provider store down"));
  auto resp = Call("GET", "/rererora/provider");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(Body(resp)["success"], false);
  EXPECT_NE(
      Body(resp)["message"].get<std::string>().find("provider store down"),
      std::string::npos)
      << resp.body;
}

// A directory in the query wins over the workspace in the path, and then the workspace is not sent
// at all; with no query, /w/X becomes workspace=X.
TEST_F(AgentRoutesTest, ConfigFollowsTheQueryElseThePathsWorkspace) {
  agent_.SetConfig({{"model", "p/m"}});
  auto got = Call("GET", "/w/X/rererora/config");
  EXPECT_EQ(Body(got), json({{"model", "p/m"}}));
  EXPECT_EQ(agent_.LastRequest().Query("workspace"), "X");

  Call("GET", "/w/X/rererora/config?directory=D");
  EXPECT_EQ(agent_.LastRequest().Query("directory"), "D");
  EXPECT_FALSE(agent_.LastRequest().HasQuery("workspace"));

  // Members the agent's record does not know are dropped on the way.
  auto patched =
      Call("PATCH", "/rererora/config", R"({"model":"a/b","notAConfigKey":1})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(agent_.LastRequest().Json(), json({{"model", "a/b"}}));
  EXPECT_EQ(Body(patched)["model"], "a/b");
  // Unfinished JSON is refused with 400 instead of being forwarded as an empty change.
  EXPECT_EQ(Call("PATCH", "/rererora/config", "[1").status, 400);
}

TEST_F(AgentRoutesTest, StatusAndCapabilitiesDescribeTheOneWorkspace) {
  console_.SetUserID("u-42");
  auto status = Body(Call("GET", "/status"));
  EXPECT_EQ(status["ok"], true);
  // The identifier comes from the configured workspace, not from the request; further down, a path
  // that names workspace Y still gets this same one.
  EXPECT_EQ(status["activeWorkspaceId"], mods::WorkspaceDefaultID());
  EXPECT_EQ(status["workspace"]["path"], (dir_ / "ws").string());
  EXPECT_EQ(status["authorizedRoots"], json::array({(dir_ / "ws").string()}));
  EXPECT_EQ(
      status["server"],
      json({{"host", "127.0.0.1"}, {"port", 8980}, {"configPath", nullptr}}));
  EXPECT_EQ(status["cloudUserInfo"]["nimbraUserId"], "u-42");
  auto [provider, model] = mods::pref::GetCurLLMProvider();
  EXPECT_EQ(status["curLLM"], provider + "/" + model);

  // The console down: still 200, the user at zero values.
  UseConsole(1);
  auto down = Call("GET", "/status");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(Body(down)["cloudUserInfo"],
            json::parse(R"({"accountType":0,"displayName":"","userId":0,
                            "nimbraUserId":"","domainId":""})"));
  // Compares the raw text because the order of members matters here, and a parsed json object no
  // longer shows it.
  EXPECT_EQ(down.body.find("{\"ok\":true,\"version\":"), 0u) << down.body;

  // The capability follows RereroraBaseURL in the configuration, not the running client: it is
  // false here although the client already talks to agent_, and turns true once the URL is set.
  EXPECT_EQ(Body(Call("GET", "/capabilities"))["proxy"]["rererora"], false);
  cfg::MutableAppCfg().RereroraBaseURL = agent_.URL();
  auto caps = Body(Call("GET", "/w/X/capabilities"));
  EXPECT_EQ(caps["proxy"],
            json({{"rererora", true}, {"rereroraRouter", false}}));
  EXPECT_EQ(caps["toolProviders"]["files"]["maxBytes"], 50000000);

  auto ws = Body(Call("GET", "/workspace/Y/workspaces"));
  EXPECT_EQ(ws["activeId"], mods::WorkspaceDefaultID());
  ASSERT_EQ(ws["items"].size(), 1u);
  EXPECT_EQ(ws["items"][0]["id"], mods::WorkspaceDefaultID());
}

TEST_F(AgentRoutesTest, McpReloadReportsInItsCodeAlwaysWith200) {
  // The reload first fetches the tool configuration from the console and only then calls the
  // agent, so this answer decides whether the agent is reached.
  console_.Reply(testing_support::console::kMcpToolConfigPath, 200,
                 R"({"code":0,"result":{"data":{"s":{"type":"remote"}}}})");
  auto ok = Call("POST", "/workspace/X/rererora/mcp/reload");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"code":0,"message":"success","result":null})");
  EXPECT_EQ(agent_.Count("POST", "/mcp/reload"), 1u);

  // With the console failing, the error shows only as code -1 in the body, and the agent's count
  // stays at the 1 of the first reload.
  console_.Reply(testing_support::console::kMcpToolConfigPath, 500, "down");
  auto failed = Call("POST", "/rererora/mcp/reload");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(Body(failed)["code"], -1);
  EXPECT_TRUE(Body(failed)["message"].get<std::string>().starts_with(
      "get mcp tool config failed: "))
      << failed.body;
  EXPECT_EQ(agent_.Count("POST", "/mcp/reload"), 1u);
}

TEST_F(AgentRoutesTest, MemoryRoutesReadAndWriteTheUsersFiles) {
  console_.SetUserID("u-7");
  // Before anything is saved, the list still has both entries, with empty names and contents,
  // rather than an error or missing members.
  auto empty = Call("GET", "/memory/list/self");
  EXPECT_EQ(Body(empty), json::parse(R"({"success":true,"code":0,"result":
      {"memory":{"userProfile":{"fileName":"","content":""},
                 "soul":{"fileName":"","content":""}}}})"));

  auto saved = Call("POST", "/memory/save",
                    R"({"fileName":"User.MD","content":"I am me"})");
  EXPECT_EQ(saved.body, R"({"success":true,"code":0})");
  // An empty file name is answered with the bare JSON text null, not with an error object, and the
  // file saved before is still listed afterwards.
  EXPECT_EQ(
      Call("POST", "/memory/save", R"({"fileName":"","content":"x"})").body,
      "null");
  auto listed = Body(Call("GET", "/memory/list/self"));
  // "User.MD" is recognized as the user profile whatever its letter case, and is listed under the
  // spelling it was saved with.
  EXPECT_EQ(listed["result"]["memory"]["userProfile"],
            json({{"fileName", "User.MD"}, {"content", "I am me"}}));
  // The folder is named by the user id the console reported, here u-7, so each user's files lie
  // apart.
  EXPECT_TRUE(fs::exists(fs::path(cfg::SystemUserDataDir()) / "u-7" / "config" /
                         "rererora" / "User.MD"));

  // A path that climbs out of the user's folder is refused.
  auto out = Call("POST", "/memory/save",
                  R"({"fileName":"x.md","path":"../../escape"})");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(Body(out)["message"], "invalid path");

  // The user's folder cannot be found without the console, so the list fails with 400, unlike
  // /status, which stays at 200.
  UseConsole(1);
  EXPECT_EQ(Call("GET", "/memory/list/self").status, 400);
}

TEST_F(AgentRoutesTest, AuditListsTheNewestWellFormedLinesFirst) {
  std::string id = mods::WorkspaceDefaultID();
  // No audit file exists yet: that is an empty list. An identifier other than the one workspace's
  // is an error instead.
  EXPECT_EQ(Body(Call("GET", "/w/" + id + "/audit")),
            json({{"items", json::array()}}));
  EXPECT_EQ(Call("GET", "/w/other/audit").status, 400);

  fs::create_directories(dir_ / "dadoraza" / "audit");
  // Five records, of which three count: "not json" does not parse, and record 4 has a text where
  // the timestamp must be a number. That leaves 5, 2, 1 in the newest-first answer. Unknown
  // members such as "extra" do not spoil a record; they are dropped.
  std::ofstream(dir_ / "dadoraza" / "audit" / (id + ".jsonl"))
      << R"({"id":"1","action":"a","timestamp":1,"extra":true})"
         "\n"
      << R"({"id":"2","actor":{"type":"user","clientId":"c"},"timestamp":2})"
         "\n"
      << "not json\n"
      << R"({"id":"4","timestamp":"late"})"
         "\n"
      << R"({"id":"5","timestamp":5})"
         "\n\n\n";
  auto raw = Call("GET", "/workspace/" + id + "/audit");
  auto all = Body(raw);
  ASSERT_EQ(all["items"].size(), 3u);
  EXPECT_EQ(all["items"][0]["id"], "5");
  EXPECT_EQ(all["items"][1]["actor"],
            json({{"type", "user"}, {"clientId", "c"}}));
  // Record 1 has only an id, an action and a timestamp. The other members are written out as empty
  // strings in a fixed order, which is why the raw text is compared.
  EXPECT_TRUE(raw.body.ends_with(
      R"({"id":"1","workspaceId":"","actor":{"type":""},"action":"a","target":"","summary":"","timestamp":1}]})"))
      << raw.body;

  // The window is the last `limit` lines; broken ones in it are not made up.
  auto two = Body(Call("GET", "/w/" + id + "/audit?limit=2"));
  // The blank lines at the end do not use up the limit: the last two lines with text are records 4
  // and 5, and 4 is dropped as malformed, so one item is left. Older records do not move up to
  // fill the gap.
  ASSERT_EQ(two["items"].size(), 1u);
  EXPECT_EQ(two["items"][0]["id"], "5");
}

TEST_F(AgentRoutesTest, UserAndIndicatorRoutesFillInThisUserAndDevice) {
  console_.SetUserID("u-9");
  auto who = Body(Call("GET", "/userAndDeviceInfo"));
  EXPECT_EQ(who["userId"], "u-9");
  // Kept to compare with the indicator requests, which must carry the same device id even when the
  // user is unknown.
  std::string device = who["deviceId"];
  EXPECT_FALSE(device.empty());

  Call("GET", "/dataIndicatorQuery?startTime=s&endTime=e");
  auto sent = console_.RequestsFor(testing_support::console::kIndicatorPath);
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared: the query's startTime and endTime become start_time and end_time,
  // and the user and device are added by the server.
  EXPECT_EQ(json::parse(sent[0].body), json({{"user_id", "u-9"},
                                             {"device_id", device},
                                             {"start_time", "s"},
                                             {"end_time", "e"}}));

  // Without the user information the console is still asked, for nobody.
  console_.Reply(testing_support::console::kUserInfoPath, 500, "down");
  EXPECT_EQ(Call("GET", "/userAndDeviceInfo").status, 400);
  auto anyway = Call("GET", "/dataIndicatorQuery?startTime=s");
  EXPECT_EQ(anyway.status, 200) << anyway.body;
  sent = console_.RequestsFor(testing_support::console::kIndicatorPath);
  // The record still holds the first request, so the new one is at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[1].body)["user_id"], "");
  EXPECT_EQ(json::parse(sent[1].body)["device_id"], device);
}

// A burst to a slow but answering agent is served whole: 120 calls that all
// wait for the agent at once all succeed; no bound on the calls that wait
// for one peer refuses them.
TEST_F(AgentRoutesTest, ABurstToASlowAgentIsServedWhole) {
  constexpr int kCalls = 120;
  // Both ends of every caller's connection live in this process, and the server's connections to
  // the agent come on top, so 120 calls need several hundred descriptors.
  testing_support::RaiseDescriptorLimit(2048);
  // The agent answers once every call waits for it (far past any wait here
  // unless let go).
  agent_.Answer("GET", "/permission",
                Reply::Json(json::array()).After(std::chrono::minutes(5)));
  // Raw connections let one thread have all the calls under way: Send does not wait for an answer,
  // as Call would.
  std::vector<std::unique_ptr<http::RawConn>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<http::RawConn>(server_->port()));
    ASSERT_TRUE(calls.back()->Send(
        "GET /rererora/permission?directory=%2Fd HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n\r\n"));
  }
  // Not an ASSERT, so that EndDelays below still runs and lets the waiting calls go when fewer
  // than 120 arrived.
  EXPECT_TRUE(agent_.WaitForDelayed(kCalls, std::chrono::seconds(60)))
      << agent_.DelayedRequests() << " of " << kCalls << " calls reached it";
  agent_.EndDelays();
  for (auto& call : calls) {
    std::string got = call->ReadResponse(20'000);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    // The blank line that ends the headers must be followed directly by the empty array, so the
    // body is complete and nothing else.
    EXPECT_TRUE(got.ends_with("\r\n\r\n[]")) << got;
  }
  // Exactly one agent request for each caller: none was repeated and none was answered without the
  // agent.
  EXPECT_EQ(agent_.Count("GET", "/permission"), size_t{kCalls});
}

// Where a bound on the calls waiting for a peer must refuse one, the caller
// gets 503 with Retry-After and a message naming the busy peer, through a
// processed route and the relay alike.
TEST_F(AgentRoutesTest, ABusyAgentIsAnswered503WithRetryAfter) {
  namespace client = clients::rererora::client;
  // Replaces the fixture's client by one whose gate lets two calls wait per peer, so that two held
  // calls are enough to fill it.
  clients::rererora::ResetForTest();
  (void)clients::rererora::Startup(
      base::Context::Background(),
      {.BaseURL = agent_.URL(),
       .HTTPClient =
           std::make_shared<client::HttpClient>(client::HttpClient::Options{
               .peer_gate = std::make_shared<base::curl::PeerGate>(
                   base::curl::PeerGate::Bounds{.per_peer = 2})}),
       .Directory = "/ws"});
  // Held far past any wait here until the refusals are seen.
  agent_.Answer("GET", "/permission",
                Reply::Json(json::array()).After(std::chrono::minutes(5)));
  std::vector<std::future<http::Response>> waiting;
  for (int i = 0; i < 2; ++i) {
    // Call blocks until the agent lets go, so each of the two needs its own thread.
    waiting.push_back(std::async(std::launch::async, [this] {
      return Call("GET", "/rererora/permission?directory=%2Fd");
    }));
  }
  // Both places must be taken before the next calls are sent; otherwise one of those would get a
  // place instead of a refusal.
  ASSERT_TRUE(agent_.WaitForDelayed(2));

  for (const auto& [method, path] :
       {std::pair{"GET", "/rererora/lsp?directory=%2Fd"},
        std::pair{"POST", "/rererora/sandbox/files"},
        std::pair{"POST", "/rererora/cli/registration_async"},
        // The session's directory is looked up first, and that call is
        // refused.
        std::pair{"GET", "/rererora/session/ses_1/todo"}}) {
    SCOPED_TRACE(path);
    auto busy = Call(method, path, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(busy.headers["retry-after"], "1");
    const json answer = Body(busy);
    // The routes do not agree on the member for the text, so "message" is tried first and then
    // "error". The number in the text is the gate's bound of 2.
    EXPECT_NE(
        answer.value("message", answer.value("error", ""))
            .find("2 calls already wait for an answer of " + agent_.URL()),
        std::string::npos)
        << busy.body;
    EXPECT_EQ(agent_.DelayedRequests(), 2u);
  }
  agent_.EndDelays();
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
  // Only the two held calls ever arrived. The four refused ones, the directory lookup among them,
  // were stopped before anything was sent.
  EXPECT_EQ(agent_.RequestCount(), 2u);
}

// A caller that leaves takes its agent call with it, on every kind of agent
// route: nothing stays open at the agent to hold a place among the calls
// that may wait on it.
TEST_F(AgentRoutesTest, CallersThatLeaveCloseTheirAgentCalls) {
  // The session has to exist at the agent for the routes that name ses_1.
  agent_.PutSession(FakeAgent::MakeSession("ses_1", "/home/u/proj", "T"));
  const std::string config = R"({"model":"m"})";
  struct Case {
    std::string method, path, body;
    std::string agent_method, agent_pattern;
  } cases[] = {
      {"GET", "/rererora/agent", "", "GET", "/agent"},
      {"GET", "/w/X/rererora/config", "", "GET", "/config"},
      {"PATCH", "/rererora/config", config, "PATCH", "/config"},
      {"GET", "/rererora/permission?directory=%2Fd", "", "GET", "/permission"},
      {"GET", "/rererora/global/health", "", "GET", "/global/health"},
      {"GET", "/rererora/session?directory=%2Fd", "", "GET", "/session"},
      {"GET", "/rererora/session/ses_1/todo?directory=%2Fd", "", "GET",
       "/session/{id}/todo"},
      // The session's directory is looked up first, and that call goes too.
      {"GET", "/rererora/session/ses_1/message", "", "GET", "/session/{id}"},
      {"POST", "/rererora/session/ses_1/prompt_async?directory=%2Fd",
       R"({"parts":[{"type":"text","text":"hi"}]})", "POST",
       "/session/{id}/prompt_async"},
  };
  constexpr int kCallers = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Hold gives no answer, so a call can end only by being closed, which is what the test wants
    // to see.
    agent_.Answer(c.agent_method, c.agent_pattern, Reply::Hold());
    std::vector<std::unique_ptr<http::RawConn>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back(std::make_unique<http::RawConn>(server_->port()));
      ASSERT_TRUE(callers.back()->Send(
          c.method + " " + c.path +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
          "application/json\r\nContent-Length: " +
          std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
    }
    // All four must be open at the agent before the callers leave; otherwise the count of 0 below
    // could be met by calls that never got there.
    ASSERT_TRUE(agent_.WaitForHeld(kCallers));
    // Destroying the connections is how the callers leave. The wait for 0 that follows also gives
    // the next row a clean start.
    callers.clear();
    EXPECT_TRUE(agent_.WaitForHeld(0))
        << agent_.HeldRequests() << " calls still open at the agent";
  }
}

// A console proxy that stops answering holds no more callers than the bound
// on calls waiting for one peer: the callers of a console-backed route past
// it get 503 with Retry-After naming the proxy, while /health and a route of
// another peer answer at once. (A test-sized gate and thread bound: the
// process's are 512 per peer under 1,024 threads.) Callers that leave free
// their places.
TEST_F(AgentRoutesTest, AHungConsoleProxyLocksNobodyOut) {
  // The sizes matter together: 24 callers are more than the 16 threads, so unbounded they could
  // take every thread, while a bound of 6 leaves at least 10 for other routes.
  constexpr int kBound = 6, kCallers = 24;
  testing_support::RaiseDescriptorLimit(1024);
  // The new server starts on the same engine before the old one is destroyed by the assignment.
  // Later URLs and ports must be read from server_ again.
  server_ = std::make_unique<http::TestServer>(
      engine_, webservice::ServerOptions{.max_threads = 16});
  // Set directly because UseConsole passes no gate.
  clients::proxy::SetProxyClientOptions(
      {.proxy_host = "127.0.0.1:" + std::to_string(console_.Port()),
       .target_domain = console_.Origin(),
       .peer_gate = std::make_shared<base::curl::PeerGate>(
           base::curl::PeerGate::Bounds{.per_peer = kBound})});
  console_.On(testing_support::console::kUserInfoPath,
              [](const auto&, auto& conn) {
                (void)conn.WaitStop(std::chrono::minutes(1));
              });
  std::vector<std::unique_ptr<http::RawConn>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<http::RawConn>(server_->port()));
    ASSERT_TRUE(callers.back()->Send(
        "GET /memory/list/self HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Once six requests are at the console the gate is full, and what follows is measured against a
  // proxy that is really stuck.
  ASSERT_TRUE(testing_support::Eventually([&] {
    return console_.CountFor(testing_support::console::kUserInfoPath) >= kBound;
  }));
  for (const std::string path :
       {"/health", "/rererora/permission?directory=%2Fd"}) {
    agent_.Answer("GET", "/permission", Reply::Json(json::array()));
    auto answer = http::Get(server_->URL(path));
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    // Answered while the callers the proxy holds still wait for their
    // minute: not queued behind them.
    std::vector<pollfd> waiting;
    for (auto& caller : callers) waiting.push_back({caller->fd(), POLLIN, 0});
    // A poll with no waiting time counts the callers that have something to read. At most 24 - 6 =
    // 18 may, the refused ones; a higher count would mean that a held caller had ended before the
    // route answered.
    EXPECT_LE(::poll(waiting.data(), waiting.size(), 0), kCallers - kBound)
        << path;
  }

  // The callers past the bound are answered at once, the others wait.
  std::vector<pollfd> fds;
  for (auto& caller : callers) fds.push_back({caller->fd(), POLLIN, 0});
  // The last poll leaves its result in fds, and the loop below uses it to tell answered callers
  // from held ones, so fds must stay in the order of callers.
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return ::poll(fds.data(), fds.size(), 0) >= kCallers - kBound; }));
  const std::string proxy =
      "http://127.0.0.1:" + std::to_string(console_.Port());
  int busy = 0;
  std::vector<std::unique_ptr<http::RawConn>> held;
  for (size_t i = 0; i < callers.size(); ++i) {
    // Nothing to read means the caller is still held by the proxy. Its connection is moved to
    // held, so that exactly these can be closed later.
    if (fds[i].revents == 0) {
      held.push_back(std::move(callers[i]));
      continue;
    }
    std::string got = callers[i]->ReadResponse(20'000);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
    EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find(std::to_string(kBound) +
                       " calls already wait for an answer of " + proxy),
              std::string::npos)
        << got;
    ++busy;
  }
  EXPECT_EQ(busy, kCallers - kBound);
  EXPECT_EQ(held.size(), size_t{kBound});
  // The 18 refused callers never reached the console: only the 6 with a place did.
  EXPECT_EQ(console_.CountFor(testing_support::console::kUserInfoPath),
            size_t{kBound});

  // Closing the held connections has to free their places. The console answers normally again
  // after Clear, but the places may take a moment to come free, so the call is repeated until it
  // gets 200.
  held.clear();
  console_.Clear(testing_support::console::kUserInfoPath);
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return Call("GET", "/memory/list/self").status == 200; }));
}

// Empty, zero, negative and non-numeric limits all fall back to 50, spaces around a number are
// ignored, and larger values are cut to 200, so "500" gives 200 while "200" itself passes
// unchanged.
TEST(AuditLimitTest, DefaultsAndCaps) {
  struct Case {
    std::string in;
    int want;
  } cases[] = {{"", 50}, {"0", 50},  {"-3", 50},   {"abc", 50},
               {"7", 7}, {" 9 ", 9}, {"500", 200}, {"200", 200}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseAuditLimit(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace halvorn::apis::handler::agent
