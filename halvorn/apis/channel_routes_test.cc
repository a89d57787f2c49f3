// The chat-channel routes through the real route table and access log on
// loopback, against the channel-router double and a WeChat platform double.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/router/router.h"
#include "halvorn/apis/service/channel/channel.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/workspace.h"
#include "testing/process/process.h"
#include "testing/rererora_router/fake_router.h"

namespace halvorn::apis {
namespace {

namespace fs = std::filesystem;
namespace http = webservice::testutil;
namespace svc = service::channel;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::rererora::FakeServer;
using testing_support::rererora::Reply;
using testing_support::rererora::Request;
using testing_support::rererora_router::FakeRouter;

// One reply as the tests see it. The body is kept twice because a reply that isn't JSON, such as
// the plain text "no such device", leaves nothing usable in the parsed form and has to be compared
// through raw.
struct ChannelAnswer {
  long status = 0;
  json body;
  std::string raw;
  std::map<std::string, std::string> headers;
};

// Gives a test its own temporary directory, router double, platform double and loopback server.
// Configuration, logging and the default channel service are process-wide, however, so the
// constructor installs them and the destructor puts them back; two of these fixtures cannot live
// in one process at the same time.
class ChannelRoutesTest : public ::testing::Test {
 protected:
  ChannelRoutesTest() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/channel_routes_XXXXXX";
    root_ = fs::path(mkdtemp(tmpl));
    ws_ = (root_ / "ws").string();
    fs::create_directories(ws_);
    cfg::ResetAppCfgForTest();
    // The workspace directory has to be configured before the default id is taken, because the
    // tests expect id_ and ws_ to describe the same workspace.
    cfg::MutableAppCfg().RereroraWorkspaceDir = ws_;
    id_ = mods::WorkspaceDefaultID();

    infra::dlog::ResetForTest();
    infra::dlog::dlogcore::LogConfigStruct lc;
    // Logs() walks this directory, and keeping it beside the workspace lets one remove_all clear
    // both.
    lc.LogDir = (root_ / "logs").string();
    lc.LogToStd = false;
    lc.LogLevel = 2;  // debug and up
    infra::dlog::SetDefaultConfig(lc);

    svc::Options o;
    o.RouterURL = router_.URL();
    // The added slash is deliberate: the login tests expect request targets with a single slash,
    // and the router to be given platform_.URL() without one, so the service has to strip it.
    o.WeixinBaseURL = platform_.URL() + "/";
    // Short enough that a status call held by the platform double runs into its limit within the
    // test: the poll then answers after about 300 ms.
    o.WeixinLongPollTimeout = 300ms;
    // The clock reads now_ afresh at each call, so a test ages a login by adding seconds to now_
    // instead of sleeping. The lambda captures the fixture, which means this service must not
    // outlive it.
    o.Now = [this] { return std::chrono::system_clock::time_point(now_ * 1s); };
    svc::SetDefault(std::make_shared<svc::Service>(std::move(o)));

    platform_.Answer("GET", "/ilink/bot/get_bot_qrcode",
                     Reply::Json({{"qrcode", "qr-1"},
                                  {"qrcode_img_content", " https://qr/1 "}}));

    engine_.Use(webservice::requestLogMiddleware());
    BindHandlers(registry_);
    router::RegisterRoutes(
        engine_, {.registry = &registry_,
                  .session_directory =
                      [](const base::Context&, const std::string&,
                         const std::string&) -> base::Result<std::string> {
                    return std::string();
                  }});
    // Started last, when the engine already has its middleware and routes and the default service
    // is in place, so the first request finds a complete setup.
    server_ = std::make_unique<http::TestServer>(engine_);
  }
  ~ChannelRoutesTest() override {
    // The server goes first so that no handler is left running while the service, logging and
    // configuration it uses are taken away below.
    server_.reset();
    // Drops the service whose clock points into this fixture, or the one a test has put in its
    // place.
    svc::SetDefault(nullptr);
    infra::dlog::ResetForTest();
    cfg::ResetAppCfgForTest();
    ::unsetenv("XDG_DATA_HOME");
    // Comes after the logging reset, since the log files live under root_ as well.
    fs::remove_all(root_);
  }

  // A route below /w/<id>/rererora-router (or another prefix).
  ChannelAnswer Call(const std::string& method, const std::string& path,
                     const std::string& body = "", std::string prefix = "") {
    // The usual prefix contains id_, a member, and so cannot be written as a default argument. An
    // empty prefix therefore means the workspace's own, not a call without a prefix.
    if (prefix.empty()) prefix = "/w/" + id_ + "/rererora-router";
    http::Request req;
    req.method = method;
    req.url = server_->URL(prefix + path);
    req.body = body;
    // A POST sends its body even when empty, which is how the table gets the "EOF" reply; a GET or
    // DELETE without text sends none.
    req.send_body = !body.empty() || method == "POST";
    req.headers = {"Content-Type: application/json"};
    auto resp = http::Do(req);
    // A transport failure is reported here with its method and path. It has to be an EXPECT,
    // because gtest's ASSERT macros return without a value and don't compile in a function that
    // returns one.
    EXPECT_EQ(resp.error, "") << method << " " << path;
    // With exceptions switched off, a body that isn't JSON parses to a discarded value instead of
    // throwing, so plain-text replies can pass through the same helper.
    ChannelAnswer a{resp.status, json::parse(resp.body, nullptr, false),
                    resp.body, resp.headers};
    return a;
  }

  // Every log line written so far.
  std::string Logs() {
    // Lines may still sit in the logger's buffers, and a search of half-written files would miss a
    // leaked credential.
    infra::dlog::FlushAll();
    std::string all;
    // Walks subdirectories too, so the helper doesn't depend on how the logger names or splits its
    // files. Directory order is unspecified: the joined text is fit for searching, not for
    // checking the order of lines.
    for (const auto& e : fs::recursive_directory_iterator(root_ / "logs")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  // Expected hashes come from the service's own function. They therefore pin down which text was
  // hashed, for example "ABCDEF" and not "ab-cd ef", but say nothing about the digest itself.
  static std::string Sha256Hex(const std::string& s) {
    return svc::hashPairingCode(s);
  }

  fs::path root_;
  std::string ws_, id_;
  // Seconds since the Unix epoch, read by the service through Options::Now.
  int64_t now_ = 1700000000;
  FakeRouter router_;
  FakeServer platform_;
  webservice::Engine engine_;
  router::Registry registry_;
  // Declared after the engine and the registry, so that it would also be destroyed before them if
  // the destructor's explicit reset were not there.
  std::unique_ptr<http::TestServer> server_;
};

// Every check that stops a call before the router: the status, the reply,
// and that the router heard nothing.
TEST_F(ChannelRoutesTest, ErrorTableStopsBeforeTheRouter) {
  // Target of the binding case that names "file.txt": the path lies inside the workspace but is no
  // folder, so it gets past the first directory check and fails the second.
  std::ofstream(fs::path(ws_) / "file.txt") << "x";
  const std::string mismatch =
      "identity id is scoped to this workspace (" + id_ + ")";
  // Replaces the first three characters, so an id like ws_000000000000 becomes WS_000000000000.
  // The cases using it expect a refusal, which fixes the comparison as case-sensitive.
  const std::string upper = "WS_" + id_.substr(3);
  // Error shape of the routes other than weixin's: success and message, where the weixin routes
  // below use ok and error. A client depends on the difference, so the table compares whole
  // bodies.
  auto plain = [](const std::string& m) {
    return json{{"success", false}, {"message", m}};
  };
  auto weixin = [](const std::string& m) {
    return json{{"ok", false}, {"error", m}};
  };
  // Rows were picked around the limits. "ab-c" loses its dash and has 3 characters, under the
  // minimum of 6; the code from A to Y has 25, one above the maximum of 24. Blank credentials
  // count as missing, and the rows with several missing or partly given fields fix which one is
  // named first. An empty prefix selects the default in Call.
  struct Case {
    std::string method, path, body;
    long status;
    json want;
    std::string prefix = "";
  } cases[] = {
      {"GET", "/identities/telegram", "", 400, plain("workspace not found"),
       "/w/ws_000000000000/rererora-router"},
      {"GET", "/identities/telegram", "", 400, plain("workspace not found"),
       "/workspace/other/rererora-router"},
      {"GET", "/identities/telegram?identityId=" + upper, "", 400,
       plain(mismatch)},
      {"DELETE", "/identities/dingtalk/other-bot", "", 400, plain(mismatch)},
      {"DELETE", "/identities/quillan/" + upper, "", 400, plain(mismatch)},
      {"POST", "/identities/telegram", "", 400, plain("EOF")},
      {"POST", "/identities/telegram", R"({"token":"  "})", 400,
       plain("telegram token is required")},
      {"POST", "/identities/telegram", R"({"token":"t","id":"other"})", 400,
       plain(mismatch)},
      {"POST", "/identities/telegram",
       R"({"token":"t","access":"private","pairingCode":"ab-c"})", 400,
       plain("pairing code must be 6-24 letters or numbers")},
      {"POST", "/identities/telegram",
       R"({"token":"t","access":"private","pairingCode":"ABCDEFGHIJKLMNOPQRSTUVWXY"})",
       400, plain("pairing code must be 6-24 letters or numbers")},
      {"POST", "/identities/feishu", R"({"appId":" ","appSecret":" "})", 400,
       plain("feishu appId is required")},
      {"POST", "/identities/feishu", R"({"appId":"a","appSecret":" "})", 400,
       plain("feishu appSecret is required")},
      {"POST", "/identities/quillan", R"({"appKey":"k","appSecret":"s"})", 400,
       plain("quillan agentId is required")},
      {"POST", "/identities/quillan", R"({"appKey":"k"})", 400,
       plain("quillan appSecret is required")},
      {"POST", "/identities/dingtalk", R"({"clientSecret":""})", 400,
       plain("dingtalk clientId is required")},
      {"POST", "/identities/dingtalk", R"({"clientId":"c"})", 400,
       plain("dingtalk clientSecret is required")},
      {"POST", "/identities/feishu/register", R"({"id":"someone-else"})", 400,
       plain(mismatch)},
      {"POST", "/identities/feishu/register", R"({"directory":"sub"})", 400,
       plain("directory is scoped to workspace root")},
      {"POST", "/identities/feishu/register", "[1]", 400,
       plain("json: cannot unmarshal array into Go value of type "
             "map[string]interface {}")},
      {"POST", "/bindings", R"({"channel":"email","peerId":"p"})", 400,
       plain(svc::kChannelMustBe)},
      {"POST", "/bindings", R"({"channel":"","peerId":"p"})", 400,
       plain(svc::kChannelMustBe)},
      {"POST", "/bindings", R"({"channel":"slack","peerId":" "})", 400,
       plain("peerId is required")},
      {"POST", "/bindings",
       R"({"channel":"slack","peerId":"p","directory":"../out"})", 400,
       plain("directory must stay within workspace root")},
      {"POST", "/bindings",
       R"({"channel":"slack","peerId":"p","directory":"file.txt"})", 400,
       plain("directory must be a folder")},
      {"GET", "/bindings?channel=email", "", 400, plain(svc::kChannelMustBe)},
      {"GET", "/identities/email/config", "", 400, plain(svc::kChannelMustBe)},
      {"POST", "/identities/weixin", R"({"token":" "})", 400,
       weixin("weixin token is required")},
      {"POST", "/identities/weixin", R"({"token":"t","directory":"/tmp"})", 400,
       weixin("directory must stay within workspace root")},
      {"POST", "/identities/weixin", R"({"token":"t","routeTag":"x"})", 400,
       weixin("json: cannot unmarshal string into Go struct field "
              "handler.WeixinIdentityUpsertRequest.routeTag of type int")},
      {"GET", "/identities/weixin", "", 400, weixin("workspace not found"),
       "/w/nope/rererora-router"},
      {"POST", "/identities/weixin/login/poll", "{}", 400,
       weixin("sessionKey is required")},
      {"POST", "/identities/weixin/login/start", R"({"id":"other"})", 400,
       weixin(mismatch)},
      {"POST", "/identities/weixin/login/start",
       R"({"baseUrl":"http://example.com/"})", 400,
       weixin("baseUrl must use https (plain http only for a loopback "
              "address)")},
  };
  for (const auto& c : cases) {
    // Puts the request into the failure output, since the expectations in the loop share the same
    // line for the whole table.
    SCOPED_TRACE(c.method + " " + c.prefix + c.path + " " + c.body);
    auto a = Call(c.method, c.path, c.body, c.prefix);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want) << a.raw;
  }
  // A body that is not JSON gets the decoder's message.
  auto bad = Call("POST", "/identities/telegram", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["success"], false);
  // The wording belongs to the JSON decoder, so the test asks for some text and leaves its content
  // open.
  EXPECT_FALSE(bad.body["message"].get<std::string>().empty());

  // Checked once after the whole table: a single row that slipped through to either double would
  // raise a count. The refused login starts must not have fetched a QR code either.
  EXPECT_EQ(router_.RequestCount(), 0u);
  EXPECT_EQ(platform_.RequestCount(), 0u);
  // The routes live only below the two workspace prefixes.
  EXPECT_EQ(Call("GET", "/identities/telegram", "", "/rererora").status, 404);
  EXPECT_EQ(Call("GET", "/identities/telegram", "", "/rererora-router").status,
            404);
}

// Upserts send the scope's id, the workspace directory, the trimmed
// credentials and only the pairing code's hash; no credential or code
// reaches a log file.
TEST_F(ChannelRoutesTest, UpsertsScopeHashAndKeepCredentialsOutOfLogs) {
  // Asks for private access without giving a code, so the service has to make one up. The spaces
  // around the token and the capitals in "PRIVATE" are there to be normalised.
  auto tg = Call("POST", "/identities/telegram",
                 R"({"token":" tg-secret-1 ","access":"PRIVATE"})");
  ASSERT_EQ(tg.status, 200) << tg.raw;
  // The generated code can't be known beforehand, so it is read from the reply and then used to
  // build the expected reply, the expected hash and the log search.
  const std::string code = tg.body["pairingCode"];
  ASSERT_EQ(code.size(), 8u);
  // The parentheses around json{...} are needed: the preprocessor splits macro arguments at commas
  // inside braces, but not inside parentheses.
  EXPECT_EQ(tg.body, (json{{"id", id_},
                           {"enabled", true},
                           {"access", "private"},
                           {"pairingRequired", true},
                           {"applied", true},
                           {"starting", true},
                           {"pairingCode", code}}));
  json sent = router_.LastRequest().Json();
  // Whole-body comparison, so an extra field fails too. The plain pairing code must not go along
  // with its hash, and "enabled" is absent because the caller didn't give it.
  EXPECT_EQ(sent, (json{{"id", id_},
                        {"token", "tg-secret-1"},
                        {"directory", ws_},
                        {"access", "private"},
                        {"pairingCodeHash", Sha256Hex(code)}}));

  // Named with a trailing underscore because fs is the filesystem alias. The blank
  // verificationToken must vanish from the router's request, while "enabled": false must survive
  // as a given value. "ab-cd ef" becomes "ABCDEF", at 6 characters the shortest code allowed.
  auto fs_ = Call("POST", "/identities/feishu",
                  R"({"appId":"cli_1","appSecret":"fs-secret-2",
                      "encryptKey":"enc-key-3","verificationToken":" ",
                      "enabled":false,"access":"private",
                      "pairingCode":"ab-cd ef"})");
  ASSERT_EQ(fs_.status, 200) << fs_.raw;
  EXPECT_EQ(fs_.body["pairingCode"], "ABCDEF");
  EXPECT_EQ(fs_.body["enabled"], false);
  sent = router_.LastRequest().Json();
  EXPECT_EQ(sent, (json{{"id", id_},
                        {"appId", "cli_1"},
                        {"appSecret", "fs-secret-2"},
                        {"encryptKey", "enc-key-3"},
                        {"enabled", false},
                        {"directory", ws_},
                        {"access", "private"},
                        {"pairingCodeHash", Sha256Hex("ABCDEF")}}));

  // Dashes go and letters are raised, so "abc-def-gh" is returned and hashed as "ABCDEFGH". The
  // same text is looked for in the logs at the end.
  auto dt = Call("POST", "/identities/dingtalk",
                 R"({"clientId":"ding","clientSecret":"dt-secret-4",
                     "access":"private","pairingCode":"abc-def-gh"})");
  ASSERT_EQ(dt.status, 200) << dt.raw;
  EXPECT_EQ(dt.body["pairingCode"], "ABCDEFGH");
  EXPECT_EQ(router_.LastRequest().Json()["pairingCodeHash"],
            Sha256Hex("ABCDEFGH"));

  // Public access ignores a pairing code: no hash, no code in the result.
  auto qn = Call("POST", "/identities/quillan",
                 R"({"appKey":"qk-key-5","appSecret":"qn-secret-6",
                     "agentId":"7","pairingCode":"ZZZZZZZZ"})");
  ASSERT_EQ(qn.status, 200) << qn.raw;
  EXPECT_FALSE(qn.body.contains("pairingCode"));
  EXPECT_EQ(qn.body["access"], "public");
  sent = router_.LastRequest().Json();
  EXPECT_FALSE(sent.contains("pairingCodeHash"));
  EXPECT_FALSE(sent.contains("enabled"));
  EXPECT_EQ(sent["access"], "public");
  // Reads the double's stored identity, which shows that the credentials were filed under the
  // workspace's id and not just sent.
  EXPECT_EQ(router_.Identity("quillan", id_)["appSecret"], "qn-secret-6");

  auto wx = Call("POST", "/identities/weixin",
                 R"({"token":"wx-secret-8","botId":"b1","routeTag":0,
                     "directory":"sub"})");
  ASSERT_EQ(wx.status, 200) << wx.raw;
  EXPECT_EQ(wx.body["ok"], true);
  // The weixin reply nests the identity under "weixin" beside "ok", unlike the flat replies above.
  EXPECT_EQ(wx.body["weixin"]["id"], id_);
  sent = router_.LastRequest().Json();
  EXPECT_EQ(sent["routeTag"], 0);  // 0 given is kept apart from absent
  // A relative directory is resolved against the workspace root. Nothing in the test creates "sub"
  // beforehand, so a folder that doesn't exist yet is accepted, where an existing file would be
  // refused.
  EXPECT_EQ(sent["directory"], ws_ + "/sub");

  // The stored credentials come back through the configuration route.
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  fs::create_directories(root_ / "data");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the request below reads it.
  std::ofstream(root_ / "data" / "rererora-router.json")
      << json{{"channels",
               {{"telegram",
                 {{"bots", {{{"id", id_}, {"token", "tg-secret-1"}}}}}}}}}
             .dump();
  auto cfg = Call("GET", "/identities/telegram/config");
  EXPECT_EQ(cfg.body, (json{{"identityId", id_}, {"token", "tg-secret-1"}}));

  // Taken after the configuration call, whose reply carries the token in clear, so the search
  // covers reading credentials as well as storing them.
  const std::string logs = Logs();
  // Guards the loop below: with an empty or misplaced log, the searches for secrets would succeed
  // without proving anything.
  EXPECT_NE(logs.find("/rererora-router/identities/telegram"),
            std::string::npos);  // the requests are logged ...
  for (const std::string& secret : std::vector<std::string>{
           "tg-secret-1", "fs-secret-2", "enc-key-3", "dt-secret-4", "qk-key-5",
           "qn-secret-6", "wx-secret-8", code, std::string("ABCDEFGH")}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;  // ... bare
  }
}

// Lists keep only the workspace's identity (after normalising the router's
// ids); results take the router's flags and the normalised access.
TEST_F(ChannelRoutesTest, ListsAndResultsFollowTheRouter) {
  // Three items: the plain id, a foreign id and the plain id wrapped in spaces. The first and
  // third match after trimming and come back with the clean id. Flags the router leaves out read
  // as false, a missing access reads as "public", and pairingRequired appears with private access
  // alone.
  router_.Answer("GET", "/identities/telegram",
                 Reply::Json({{"ok", true},
                              {"items",
                               {{{"id", id_}, {"enabled", true}},
                                {{"id", "other"}, {"enabled", true}},
                                {{"id", " " + id_ + " "},
                                 {"running", true},
                                 {"access", "PRIVATE"}}}}}));
  auto list = Call("GET", "/identities/telegram?identityId=" + id_);
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body, (json{{"items",
                              {{{"id", id_},
                                {"enabled", true},
                                {"running", false},
                                {"access", "public"}},
                               {{"id", id_},
                                {"enabled", false},
                                {"running", true},
                                {"access", "private"},
                                {"pairingRequired", true}}}}}));

  // Nothing of the workspace's: [] rather than null.
  EXPECT_EQ(Call("GET", "/identities/feishu").body,
            (json{{"items", json::array()}}));

  // Weixin items are matched after trimming too, but are returned with the id as the router wrote
  // it, leading space included, and without an access field. The item "x" is dropped.
  router_.Answer(
      "GET", "/identities/weixin",
      Reply::Json(
          {{"ok", true},
           {"items", {{{"id", " " + id_}, {"botId", "b"}}, {{"id", "x"}}}}}));
  auto wx = Call("GET", "/identities/weixin");
  EXPECT_EQ(wx.body, (json{{"ok", true},
                           {"items",
                            {{{"id", " " + id_},
                              {"enabled", false},
                              {"running", false},
                              {"botId", "b"}}}}}));

  // A private access at the top level of a flat reply wins over the
  // router's pairingRequired; the router's error text arrives trimmed.
  router_.Answer("POST", "/identities/quillan",
                 Reply::Json({{"ok", true},
                              {"id", "whatever"},
                              {"enabled", true},
                              {"access", "private"},
                              {"pairingRequired", false},
                              {"error", "bot failed to start "}}));
  auto qn = Call("POST", "/identities/quillan",
                 R"({"appKey":"k","appSecret":"s","agentId":"a"})");
  // The scope's id replaces the router's "whatever". The request named no access, so "private" can
  // only come from the reply. "applied" and "starting" are missing here because the router didn't
  // send them.
  EXPECT_EQ(qn.body, (json{{"id", id_},
                           {"enabled", true},
                           {"access", "private"},
                           {"pairingRequired", true},
                           {"error", "bot failed to start"}}));

  // Deletes send the scope's id; a router failure is the message.
  ASSERT_EQ(Call("POST", "/identities/telegram", R"({"token":"t"})").status,
            200);
  // The upsert just above put this identity into the double, so the first delete has something to
  // remove.
  auto del = Call("DELETE", "/identities/telegram/" + id_);
  EXPECT_EQ(del.body,
            (json{{"id", id_}, {"deleted", true}, {"applied", true}}));
  EXPECT_EQ(router_.LastRequest().path, "/identities/telegram/" + id_);
  // %20 decodes to a blank id, which stands for the workspace's own. That identity was deleted a
  // moment ago, so the router's not-found reply comes back and names id_, proving the
  // substitution.
  auto again = Call("DELETE", "/identities/telegram/%20");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "not found: identity not found: " + id_)
      << again.raw;
}

// The router's status is not handed on. Its text becomes the message, under a fixed status per
// route family: a 500 on dingtalk turns into 400 with success and message, a 503 on weixin into
// 502 with ok and error.
TEST_F(ChannelRoutesTest, RouterFailuresAndUnreachableRouter) {
  router_.Answer("GET", "/identities/dingtalk",
                 Reply::Error(500, "router exploded"));
  auto a = Call("GET", "/identities/dingtalk");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, (json{{"success", false}, {"message", "router exploded"}}));

  router_.Answer("POST", "/identities/weixin", Reply::Error(503, "busy"));
  auto w = Call("POST", "/identities/weixin", R"({"token":"t"})");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, (json{{"ok", false}, {"error", "busy"}}));
}

TEST_F(ChannelRoutesTest, BindingsSetClearAndList) {
  // Trimming applies to both names but lower-casing to the channel alone: " Slack " becomes
  // "slack", while " U1 " becomes "U1" because a peer id is case-sensitive text. "proj" is
  // answered as an absolute path below the workspace.
  auto set =
      Call("POST", "/bindings",
           R"({"channel":" Slack ","peerId":" U1 ","directory":"proj"})");
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.body, (json{{"ok", true},
                            {"channel", "slack"},
                            {"identityId", id_},
                            {"peerId", "U1"},
                            {"directory", ws_ + "/proj"}}));
  // An absolute path is accepted when it is the workspace root itself. ws_ can be spliced into the
  // JSON unescaped, as a mkdtemp path holds no quotes or backslashes.
  auto root = Call(
      "POST", "/bindings",
      R"({"channel":"telegram","peerId":"P2","directory":")" + ws_ + R"("})");
  ASSERT_EQ(root.status, 200) << root.raw;
  EXPECT_EQ(root.body["directory"], ws_);

  // Leaving out the directory is the way to clear a binding. The reply then carries "cleared" in
  // place of "directory".
  auto cleared =
      Call("POST", "/bindings", R"({"channel":"slack","peerId":"U1"})");
  EXPECT_EQ(cleared.body, (json{{"ok", true},
                                {"channel", "slack"},
                                {"identityId", id_},
                                {"peerId", "U1"},
                                {"cleared", true}}));
  // The router must see the field missing, not empty.
  EXPECT_FALSE(router_.LastRequest().Json().contains("directory"));

  // Another identity's binding is filtered out of the list.
  router_.Answer("GET", "/bindings",
                 Reply::Json({{"ok", true},
                              {"items",
                               {{{"channel", "telegram"},
                                 {"identityId", id_},
                                 {"peerId", "P2"},
                                 {"directory", ws_},
                                 {"updatedAt", 5}},
                                {{"channel", "telegram"},
                                 {"identityId", "other"},
                                 {"peerId", "P3"},
                                 {"directory", "/x"}}}}}));
  // A channel parameter that is present but empty has to behave like one that was not given,
  // unlike "email", which the error table expects to be refused.
  auto list = Call("GET", "/bindings?channel=");
  EXPECT_EQ(list.body, (json{{"items",
                              {{{"channel", "telegram"},
                                {"identityId", id_},
                                {"peerId", "P2"},
                                {"directory", ws_},
                                {"updatedAt", 5}}}}}));
  // The list's own call: other calls may reach the router meanwhile.
  auto lists = router_.Requests("GET", "/bindings");
  // An ASSERT, because back() on an empty vector is undefined behaviour.
  ASSERT_FALSE(lists.empty());
  const auto& q = lists.back();
  EXPECT_FALSE(q.HasQuery("channel"));  // empty channel: all channels
  EXPECT_EQ(q.Query("identityId"), id_);
}

TEST_F(ChannelRoutesTest, FeishuRegistrationPassesThrough) {
  // An empty body is fine on this route, although a telegram upsert answers it with "EOF". The id
  // and directory of the workspace are filled in.
  auto start = Call("POST", "/identities/feishu/register", "");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body["deviceCode"], "fake-device-code");
  EXPECT_EQ(router_.LastRequest().Json(),
            (json{{"id", id_}, {"directory", ws_}}));

  // An id that isn't a string is overwritten with the workspace's, whereas the error table has the
  // string "someone-else" refused. The directory with a trailing slash still counts as the root
  // and is sent without it; the unrelated "name" field goes through unchanged.
  Call("POST", "/identities/feishu/register",
       R"({"id":42,"directory":")" + ws_ + R"(/","name":"bot"})");
  EXPECT_EQ(router_.LastRequest().Json(),
            (json{{"id", id_}, {"directory", ws_}, {"name", "bot"}}));

  router_.Answer(
      "POST", "/identities/feishu/register/poll",
      Reply::Raw(404, "no such device", "text/plain; charset=utf-8"));
  // Polling is not scoped like the start: the foreign id reaches the router as given, and the
  // status, text and content type come back as the router sent them.
  auto poll = Call("POST", "/identities/feishu/register/poll",
                   R"({"deviceCode":"d","id":"untouched"})");
  EXPECT_EQ(poll.status, 404);
  EXPECT_EQ(poll.raw, "no such device");
  EXPECT_EQ(poll.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(router_.LastRequest().Json(),
            (json{{"deviceCode", "d"}, {"id", "untouched"}}));
}

// The service as the server builds it sends the device and account of this
// installation with every router request, the pass-through ones included.
TEST_F(ChannelRoutesTest, RouterRequestsCarryTheIdentityHeaders) {
  testing_support::TempHome home("channel_identity_");
  // The spaces check that the configured address is trimmed; otherwise none of the three calls
  // below would reach the double.
  cfg::MutableAppCfg().RereroraRouterURL = " " + router_.URL() + " ";
  cfg::MutableAppCfg().VarnelUserID = "acct-9";
  // Replaces the fixture's service with one built from the configuration, which is why the
  // settings come first. This service no longer uses the fixture's clock or platform address.
  svc::SetDefault(svc::New(nullptr));

  EXPECT_EQ(Call("GET", "/identities/telegram").status, 200);
  EXPECT_EQ(Call("POST", "/identities/feishu/register", "").status, 200);
  EXPECT_EQ(Call("POST", "/identities/feishu/register/poll", "{}").status, 200);
  // Exactly one router request per call. The count also keeps the loop below from passing on an
  // empty list.
  ASSERT_EQ(router_.RequestCount(), 3u);
  for (const auto& r : router_.Requests()) {
    EXPECT_EQ(r.Header("x-kestov-account-id"), "acct-9") << r.target;
    // The account is known from the setting above, but the device id belongs to the installation,
    // so the test can ask no more than that there is one.
    EXPECT_FALSE(r.Header("x-kestov-device-id").empty()) << r.target;
    EXPECT_FALSE(r.HasHeader("x-rererora-directory")) << r.target;
  }
}

TEST_F(ChannelRoutesTest, IdentityConfigFromTheRoutersFile) {
  const fs::path data = root_ / "data";
  fs::create_directories(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // Opening the stream truncates the file and the end of the statement closes it, so each call
  // leaves just the new text for the next request to read.
  auto write = [&](const std::string& text) {
    std::ofstream(data / "rererora-router.json") << text;
  };
  // Two telegram bots match once " " + id_ is trimmed, and the first one wins. Slack keeps its
  // entries under "apps" where the other channels use "bots". Dingtalk has an entry for another id
  // and quillan has no section; both must end in the same "not found" reply.
  json file = {
      {"other", "ignored"},
      {"channels",
       {{"telegram",
         {{"bots",
           {{{"id", " " + id_}, {"token", " first "}},
            {{"id", id_}, {"token", "second"}}}}}},
        {"slack",
         {{"apps", {{{"id", id_}, {"botToken", "xb"}, {"appToken", "xa"}}}}}},
        {"feishu",
         {{"bots", {{{"id", id_}, {"appId", "a"}, {"appSecret", "s"}}}}}},
        {"weixin",
         {{"bots",
           {{{"id", id_},
             {"token", "t"},
             {"botId", "b"},
             {"routeTag", 0},
             {"baseUrl", "  "}}}}}},
        {"dingtalk", {{"bots", {{{"id", "else"}, {"clientId", "c"}}}}}}}}};
  write(file.dump());
  // Optional fields differ by channel: feishu returns absent ones as "", while weixin leaves out
  // its blank baseUrl and turns routeTag 0 into the text "0". The escaped spaces and capital in
  // "%20Telegram%20" check that the channel in the path is normalised.
  struct Case {
    std::string channel;
    long status;
    json want;
  } cases[] = {
      {"%20Telegram%20", 200, {{"identityId", id_}, {"token", "first"}}},
      {"slack",
       200,
       {{"identityId", id_}, {"botToken", "xb"}, {"appToken", "xa"}}},
      {"feishu",
       200,
       {{"identityId", id_},
        {"appId", "a"},
        {"appSecret", "s"},
        {"verificationToken", ""},
        {"encryptKey", ""}}},
      {"weixin",
       200,
       {{"identityId", id_},
        {"token", "t"},
        {"botId", "b"},
        {"routeTag", "0"}}},
      {"dingtalk",
       400,
       {{"success", false},
        {"message", "dingtalk identity config not found for " + id_}}},
      {"quillan",
       400,
       {{"success", false},
        {"message", "quillan identity config not found for " + id_}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    // The empty identityId stands for the workspace's own id, as if the parameter were missing.
    auto a = Call("GET", "/identities/" + c.channel + "/config?identityId=");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want) << a.raw;
  }
  // Keys come out sorted.
  EXPECT_EQ(
      Call("GET", "/identities/slack/config").raw,
      R"({"appToken":"xa","botToken":"xb","identityId":")" + id_ + R"("})");

  // For calls expected to fail: get<std::string>() throws when there is no message, which gtest
  // reports as a failure of the test.
  auto message = [&](const std::string& channel) {
    return Call("GET", "/identities/" + channel + "/config")
        .body["message"]
        .get<std::string>();
  };
  // A file of nothing but whitespace reads as an empty configuration, so the reply is "not found"
  // and not a decoding error.
  write("  \n");
  EXPECT_EQ(message("telegram"),
            "telegram identity config not found for " + id_);
  // The file is decoded as a whole: a routeTag of the wrong type in the weixin section makes even
  // a telegram lookup fail, with the field named in the message.
  file["channels"]["weixin"]["bots"][0]["routeTag"] = "7";
  write(file.dump());
  EXPECT_NE(message("telegram").find("routeTag"), std::string::npos);
  write("{broken");
  EXPECT_FALSE(message("slack").empty());

  // "~/" is the home directory; blank means unset (~/.local/share).
  const fs::path home = root_ / "home";
  // HOME is restored at the end of the test because the fixture's destructor clears XDG_DATA_HOME
  // but leaves HOME alone. getenv may return null, which must not reach std::string.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "~/xdg", 1);
  // Neither location exists, and the error spells out the full path it tried; that is how the test
  // sees where the setting was resolved to.
  EXPECT_EQ(message("telegram"),
            "rererora-router config file not found: " +
                (home / "xdg/rererora-router.json").string());
  ::setenv("XDG_DATA_HOME", "   ", 1);
  EXPECT_EQ(message("telegram"),
            "rererora-router config file not found: " +
                (home / ".local/share/rererora-router.json").string());
  ::setenv("HOME", old_home.c_str(), 1);
}

// ---- the WeChat QR-code login

TEST_F(ChannelRoutesTest, WeixinLoginStartIssuesKeysAndReportsPlatformErrors) {
  auto a = Call("POST", "/identities/weixin/login/start", "{}");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Without an id in the request the key is generated: 32 lower-case hex digits. A second start
  // must give a different one, so that two logins can run side by side.
  const std::string key = a.body["login"]["sessionKey"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
  EXPECT_EQ(a.body,
            (json{{"ok", true},
                  {"login",
                   {{"sessionKey", key},
                    {"qrcodeUrl", "https://qr/1"},
                    {"message", "使用微信扫描以下二维码，以完成连接。"}}}}));
  // The base address was configured with a trailing slash, so the single leading slash here shows
  // that it was removed before joining.
  EXPECT_EQ(platform_.LastRequest().target,
            "/ilink/bot/get_bot_qrcode?bot_type=3");
  auto b = Call("POST", "/identities/weixin/login/start", "{}");
  EXPECT_NE(b.body["login"]["sessionKey"], key);

  // With the workspace's id the key is that id; a caller's base is used
  // without its trailing slashes.
  FakeServer other;
  other.Answer("GET", "/ilink/bot/get_bot_qrcode",
               Reply::Json({{"qrcode", "q"}}));
  // The address is plain http and still accepted because it is loopback, the exception stated in
  // the error table. The reply has no image content, so qrcodeUrl is left out and not returned
  // empty.
  auto c =
      Call("POST", "/identities/weixin/login/start",
           R"({"id":")" + id_ + R"(","baseUrl":")" + other.URL() + R"(///"})");
  EXPECT_EQ(c.body["login"]["sessionKey"], id_);
  EXPECT_FALSE(c.body["login"].contains("qrcodeUrl"));
  EXPECT_EQ(other.LastRequest().target, "/ilink/bot/get_bot_qrcode?bot_type=3");

  platform_.Answer("GET", "/ilink/bot/get_bot_qrcode",
                   Reply::Raw(500, "  oops \n", "text/plain"));
  // The status number shows up twice in the expected text: once by itself and once at the head of
  // the status text "500 Internal Server Error". The body follows with its surrounding whitespace
  // removed.
  auto d = Call("POST", "/identities/weixin/login/start", "{}");
  EXPECT_EQ(d.status, 502);
  EXPECT_EQ(d.body, (json{{"ok", false},
                          {"error",
                           "failed to fetch QR code: 500 500 Internal "
                           "Server Error body=oops"}}));
  // The reason phrase is the platform's own, whatever the status.
  platform_.Answer("GET", "/ilink/bot/get_bot_qrcode",
                   Reply::Raw(451, "nope", "text/plain"));
  EXPECT_EQ(Call("POST", "/identities/weixin/login/start", "{}").body["error"],
            "failed to fetch QR code: 451 451 Unavailable For Legal Reasons "
            "body=nope");

  // The platform's fields are texts: another type fails the decoding, while
  // null and absent fields read as empty.
  const struct {
    // In the first row both fields have the wrong type, yet the error names "qrcode" alone: that
    // field is checked first and ends the decoding. The two rows with status 200 have no error
    // text and are checked for the missing qrcodeUrl instead.
    const char* reply;
    int status;
    const char* error;
  } replies[] = {
      {R"({"qrcode":["tok"],"qrcode_img_content":{"x":1}})", 502,
       R"(decode QR code reply: "qrcode" must be a string, got array)"},
      {R"({"qrcode":"q","qrcode_img_content":{"x":1}})", 502,
       R"(decode QR code reply: "qrcode_img_content" must be a string, got object)"},
      {R"({"qrcode":7})", 502,
       R"(decode QR code reply: "qrcode" must be a string, got number)"},
      {R"({"qrcode":"q","qrcode_img_content":false})", 502,
       R"(decode QR code reply: "qrcode_img_content" must be a string, got boolean)"},
      {R"({"qrcode":null,"qrcode_img_content":null})", 200, ""},
      {R"({})", 200, ""},
  };
  for (const auto& r : replies) {
    platform_.Answer("GET", "/ilink/bot/get_bot_qrcode",
                     Reply::Json(json::parse(r.reply)));
    auto got = Call("POST", "/identities/weixin/login/start", "{}");
    EXPECT_EQ(got.status, r.status) << r.reply;
    if (r.status == 200) {
      EXPECT_EQ(got.body["ok"], true) << r.reply;
      EXPECT_FALSE(got.body["login"].contains("qrcodeUrl")) << r.reply;
    } else {
      EXPECT_EQ(got.body, (json{{"ok", false}, {"error", r.error}})) << r.reply;
    }
  }

  // Nothing is expected to listen on port 1, so the connection fails before there is an HTTP
  // status. The wording comes from the network layer and is left open; 502 and ok=false are not.
  auto gone = Call("POST", "/identities/weixin/login/start",
                   R"({"baseUrl":"http://127.0.0.1:1"})");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body["ok"], false);
  EXPECT_FALSE(gone.body["error"].get<std::string>().empty());
}

TEST_F(ChannelRoutesTest, WeixinLoginPollThroughExpiriesAndTimeouts) {
  // Numbers the QR codes as they are handed out, which lets the test tell from a status request
  // which code the login currently holds. It is atomic because the double's handler runs on
  // another thread than the test.
  std::atomic<int> issued{0};
  platform_.On("GET", "/ilink/bot/get_bot_qrcode", [&](const Request&) {
    int n = ++issued;
    // The space in "code 1" is there to show up as "code+1" in the status request's query.
    return Reply::Json({{"qrcode", "code " + std::to_string(n)},
                        {"qrcode_img_content", "img"}});
  });
  // Captured by reference, so assigning to it changes the platform's next answer without
  // installing a new handler. It is changed between calls, not during one.
  std::string status = "wait";
  platform_.On("GET", "/ilink/bot/get_qrcode_status", [&](const Request&) {
    return Reply::Json({{"status", status}});
  });
  const std::string key = Call("POST", "/identities/weixin/login/start", "{}")
                              .body["login"]["sessionKey"];
  const std::string poll_body = R"({"sessionKey":")" + key + R"("})";
  auto poll = [&] {
    return Call("POST", "/identities/weixin/login/poll", poll_body).body;
  };
  auto reply = [](const std::string& s, const std::string& m) {
    return json{{"ok", true}, {"login", {{"status", s}, {"message", m}}}};
  };

  // The bot token would come back over the base: no plain http to others.
  auto insecure =
      Call("POST", "/identities/weixin/login/poll",
           R"({"sessionKey":")" + key + R"(","baseUrl":"http://10.1.2.3:80"})");
  EXPECT_EQ(insecure.status, 400);
  EXPECT_EQ(platform_.Count("GET", "/ilink/bot/get_qrcode_status"), 0u);

  EXPECT_EQ(poll(), reply("pending", "等待扫码..."));
  auto req = platform_.LastRequest();
  EXPECT_EQ(req.Header("iLink-App-ClientVersion"), "1");
  EXPECT_EQ(req.raw_query, "qrcode=code+1");  // query-escaped token

  // No answer within the limit counts as "wait", and the call is given up.
  platform_.On("GET", "/ilink/bot/get_qrcode_status",
               [&](const Request&) { return Reply::Hold(); });
  // Returns after the 300 ms set in the fixture's options. The timeout leaves the login and its
  // code in place, as the polls that follow go on with the same key.
  EXPECT_EQ(poll(), reply("pending", "等待扫码..."));
  EXPECT_TRUE(platform_.WaitForHeld(0)) << platform_.HeldRequests();

  platform_.On("GET", "/ilink/bot/get_qrcode_status", [&](const Request&) {
    return Reply::Json({{"status", status}});
  });
  // Three expiries are made good with a new code: the polls replace code 1 by 2, 2 by 3 and 3 by
  // 4, each still answering "pending". The fourth poll finds code 4 expired, reports it and drops
  // the login, so the fifth finds none.
  status = "expired";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(poll(), reply("pending", "等待扫码...")) << i;
  }
  EXPECT_EQ(issued.load(), 4);  // the start and three new codes
  EXPECT_EQ(poll(), reply("expired", "登录超时：二维码多次过期，请重新开始。"));
  EXPECT_EQ(platform_.LastRequest().raw_query, "qrcode=code+4");
  EXPECT_EQ(poll(), reply("failed", "当前没有进行中的登录，请先发起登录。"));

  // An unknown status keeps the login; 300 s after its code it is gone.
  Call("POST", "/identities/weixin/login/start", R"({"id":")" + id_ + R"("})");
  // The starts around this line issue codes 5 and 6 under the same key, the workspace's id. The
  // next poll must ask about "code 6".
  const std::string own = R"({"sessionKey":")" + id_ + R"("})";
  // A second start under the same key replaces the first login's code.
  Call("POST", "/identities/weixin/login/start", R"({"id":")" + id_ + R"("})");
  status = "wait";
  Call("POST", "/identities/weixin/login/poll", own);
  EXPECT_EQ(platform_.LastRequest().raw_query, "qrcode=code+6");
  status = "odd";
  EXPECT_EQ(Call("POST", "/identities/weixin/login/poll", own).body,
            reply("failed", "未知扫码状态: odd"));
  // The inner braces make a one-element array, so the status has the wrong type. During a poll
  // such a decoding error is reported as a failed login inside an ok reply, not as the 502 that a
  // start gives.
  platform_.Answer("GET", "/ilink/bot/get_qrcode_status",
                   Reply::Json({{"status", {"confirmed"}}}));
  EXPECT_EQ(Call("POST", "/identities/weixin/login/poll", own).body,
            reply("failed",
                  "登录失败: decode QR status reply: \"status\" must be a "
                  "string, got array"));
  platform_.On("GET", "/ilink/bot/get_qrcode_status", [&](const Request&) {
    return Reply::Json({{"status", status}});
  });
  status = "wait";
  // One second past the 300 s lifetime. The status was set back to "wait" first, so a login that
  // was still alive would answer "pending" and the test would notice.
  now_ += 301;
  EXPECT_EQ(Call("POST", "/identities/weixin/login/poll", own).body,
            reply("failed", "当前没有进行中的登录，请先发起登录。"));
}

TEST_F(ChannelRoutesTest, WeixinLoginConfirmationStoresTheBotInTheRouter) {
  platform_.Answer("GET", "/ilink/bot/get_qrcode_status",
                   Reply::Json({{"status", "confirmed"},
                                {"bot_token", "wx-bot-token-9"},
                                {"ilink_user_id", "u"}}));
  // The body gives no id, so each start returns a fresh key.
  auto start = [&] {
    return Call("POST", "/identities/weixin/login/start", "{}")
        .body["login"]["sessionKey"]
        .get<std::string>();
  };
  auto poll = [&](const std::string& key) {
    return Call("POST", "/identities/weixin/login/poll",
                R"({"sessionKey":")" + key + R"("})")
        .body;
  };
  std::string key = start();
  // Confirmed, but without ilink_bot_id: there is no bot to store, so the login fails and is used
  // up. The second poll finds nothing in progress, and the router has not been called.
  EXPECT_EQ(poll(key)["login"],
            (json{{"status", "failed"},
                  {"message", "登录失败：服务器未返回 ilink_bot_id。"}}));
  EXPECT_EQ(poll(key)["login"]["message"],
            "当前没有进行中的登录，请先发起登录。");
  EXPECT_EQ(router_.RequestCount(), 0u);

  platform_.Answer("GET", "/ilink/bot/get_qrcode_status",
                   Reply::Json({{"status", "confirmed"},
                                {"bot_token", " wx-bot-token-9 "},
                                {"ilink_bot_id", "bot@im"}}));
  // A new start is needed because the failed confirmation removed the first login.
  key = start();
  auto done = Call("POST", "/identities/weixin/login/poll",
                   R"({"sessionKey":")" + key + R"("})");
  // The identity in the reply comes back from the router after the upsert and has no token field.
  EXPECT_EQ(done.body, (json{{"ok", true},
                             {"login",
                              {{"status", "confirmed"},
                               {"message", "✅ 与微信连接成功！"},
                               {"identity",
                                {{"id", id_},
                                 {"enabled", true},
                                 {"running", true},
                                 {"botId", "bot@im"}}}}}}));
  // Searches the raw text, so the token would be found in whatever field it turned up.
  EXPECT_EQ(done.raw.find("wx-bot-token-9"), std::string::npos);
  // The token is trimmed and the base address is stored without the slash from the options. The id
  // and directory are the workspace's, as in a manual upsert.
  EXPECT_EQ(router_.LastRequest().Json(), (json{{"id", id_},
                                                {"token", "wx-bot-token-9"},
                                                {"botId", "bot@im"},
                                                {"baseUrl", platform_.URL()},
                                                {"enabled", true},
                                                {"directory", ws_}}));
  EXPECT_EQ(poll(key)["login"]["status"], "failed");  // the login is gone
  EXPECT_EQ(Logs().find("wx-bot-token-9"), std::string::npos);
}

// A router that stops answering on one route holds the threads of its
// callers there and nothing else: however many wait, none is refused, every
// other route answers at once (the router's own other routes included), the
// threads stay in step with the callers, and callers that leave take their
// router calls with them.
TEST_F(ChannelRoutesTest, AHungRouterLocksNobodyOut) {
  constexpr int kCallers = 300;
  // A caller takes about four descriptors in this one process, both ends of its own connection and
  // both ends of the service's call to the router. That is some 1200 for 300 callers, above the
  // common soft limit of 1024.
  testing_support::RaiseDescriptorLimit(4096);
  // Linux lists one entry per thread in this directory, so the distance between the iterators is
  // the thread count of the whole process, the doubles included.
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"),
                         fs::directory_iterator());
  };
  // Taken before the first caller connects, so that the later comparison measures growth and not
  // the threads of the fixture.
  const auto threads_before = threads();
  router_.Answer("GET", "/identities/telegram", Reply::Hold());

  std::vector<std::unique_ptr<http::RawConn>> callers;
  // Written out by hand because Call waits for its answer, which here doesn't come. The empty line
  // at the end completes the request.
  const std::string request = "GET /w/" + id_ +
                              "/rererora-router/identities/telegram "
                              "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<http::RawConn>(server_->port()));
    ASSERT_TRUE(callers.back()->Send(request));
  }
  // The router holding 300 requests at once is the proof that none was refused or queued on the
  // way. The checks below mean nothing before that point, hence the ASSERT.
  ASSERT_TRUE(router_.WaitForHeld(kCallers, 30s)) << router_.HeldRequests();
  std::vector<pollfd> fds;
  for (auto& caller : callers) fds.push_back({caller->fd(), POLLIN, 0});
  // With a timeout of 0, poll returns at once with the number of connections that have something
  // to read. A connection closed by the server would count as well, so 0 means that the callers
  // are still waiting.
  EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 0) << "a caller was answered";

  // The last path goes to the same router on another route, so it fails if the hung calls block
  // the router client as a whole.
  for (const std::string& path : std::vector<std::string>{
           "/health", "/w/" + id_ + "/skills",
           "/w/" + id_ + "/rererora-router/identities/feishu"}) {
    auto answer = http::Get(server_->URL(path));
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    // Answered while every held caller still waits: not queued behind them.
    EXPECT_EQ(router_.HeldRequests(), static_cast<size_t>(kCallers)) << path;
    EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 0) << path;
  }
  // Allows about one new thread per caller plus 64 to spare, 364 in all. A second thread per
  // caller would bring the growth to around 600 and fail.
  EXPECT_LT(threads() - threads_before, kCallers + 64);

  // Destroying the connections closes them, as a client that leaves would. The held count can
  // reach 0 only if the service then gives up its own calls to the router; the 20 s leave time for
  // it to notice.
  callers.clear();
  EXPECT_TRUE(router_.WaitForHeld(0, 20s)) << router_.HeldRequests();
}

}  // namespace
}  // namespace halvorn::apis
