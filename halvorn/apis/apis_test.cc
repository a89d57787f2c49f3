// The whole route table on a real loopback server: every route reaches its
// handler through its processor under every prefix, unbound handlers answer
// in their route's shape, and the caller check sits in front of all of it.
#include "halvorn/apis/apis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "halvorn/apis/handler/hub.h"
#include "halvorn/apis/router/kestov/kestov.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/mods/workspace.h"
#include "testing/process/process.h"

namespace halvorn::apis {
namespace {

namespace testutil = webservice::testutil;
using router::Proc;
using router::Route;
using Json = nlohmann::json;

// For raw exchanges the server ends by closing: only a failing test waits
// this long.
constexpr int kReadLimitMs = 20'000;

// One route after prefix expansion, with a concrete path to call it by.
struct Expanded {
  // Not owned: points into the route table itself, so copying or moving an Expanded leaves it
  // valid.
  const Route* row;
  std::string pattern;  // "/w/:workspaceId/skills/:name"
  std::string path;     // "/w/ws1/skills/v-name"
  // What the probe handler is expected to report back. A catch-all's value keeps its leading
  // slash, as in "/a/b".
  Json params;          // {"workspaceId": "ws1", "name": "v-name"}
};

// Yields one entry for each row under each prefix of its group, so a group with two prefixes and
// three rows gives six. The paths are built from the same patterns the router registers, which
// lets a test call a route without listing it by hand.
std::vector<Expanded> expandTable() {
  std::vector<Expanded> out;
  for (const auto& g : router::kRouteGroups) {
    for (std::string_view prefix : router::PrefixList(g.prefixes)) {
      std::string base = webservice::Engine::JoinPaths(prefix, g.sub);
      for (const Route& row : g.rows) {
        // The parameters start as an empty object, not as JSON null: a route without parameters is
        // compared with a probe's {}, and null would not equal it.
        Expanded e{&row, webservice::Engine::JoinPaths(base, row.path), "",
                   Json::object()};
        // A view into e.pattern, so e must not be moved before the loop below is done with it.
        std::string_view rest = e.pattern;
        while (!rest.empty()) {
          // Each round starts on a slash, because the previous one removed its segment up to the
          // next slash. For "/w/:workspaceId/status" the segments are "w", ":workspaceId" and
          // "status", and the path built is "/w/ws1/status".
          rest.remove_prefix(1);  // '/'
          // For the last segment find returns npos, and substr then takes all that is left.
          std::string_view seg = rest.substr(0, rest.find('/'));
          rest.remove_prefix(seg.size());
          std::string value(seg);
          if (seg.starts_with(':')) {
            std::string name(seg.substr(1));
            // The value carries the parameter's name, as in "v-sessionID", so two parameters
            // swapped by the router would show up as a mismatch.
            value = name == "workspaceId" ? "ws1" : "v-" + name;
            e.params[name] = value;
          } else if (seg.starts_with('*')) {
            // Two segments, to show that a catch-all takes slashes too. The path gets "a/b" after
            // the slash added below, while the router reports the value with that slash included.
            value = "a/b";
            e.params[std::string(seg.substr(1))] = "/a/b";
          }
          e.path += "/" + value;
        }
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

// Starts from an empty object so that a request without path values still gives {} and not null.
Json paramsOf(webservice::RequestContext& c) {
  Json j = Json::object();
  for (const auto& [k, v] : c.PathParams()) j[k] = v;
  return j;
}

// Every handler name bound to a probe that reports its name and path values.
void bindProbes(router::Registry& r) {
  // A set, because one handler can serve several rows and binding a name twice ends the process.
  std::set<std::string_view> names;
  for (const auto& g : router::kRouteGroups)
    for (const auto& row : g.rows) names.insert(row.handler);
  // Names that another handler passes calls on to are needed as well; if one also has a row, the
  // set keeps it once.
  for (const auto& row : router::kDelegateHandlers) names.insert(row.handler);
  // Left out so that the real gateway handler can be bound under this name at the end, with probes
  // behind it. Its choice by path is then tested along with the routes.
  names.erase("gatewayHandler");
  for (std::string_view n : names) {
    auto name = router::HandlerName::Lookup(n).value();
    // An owned copy for the lambdas to capture, since they are called long after this loop.
    std::string s(n);
    if (name.own()) {
      // The "own" mark tells the test that the answer came from a handler that writes for itself,
      // with no processor in between.
      r.Bind(name, [s](webservice::RequestContext& c) {
        c.JSON(200,
               Json{{"handler", s}, {"own", true}, {"params", paramsOf(c)}});
      });
    } else {
      // The return type is spelled out because the lambda would otherwise return plain Json, and
      // it is the API result type that makes this a binding for a processor.
      r.Bind(name,
             [s](webservice::RequestContext& c) -> webservice::core::APIResult {
               return Json{{"handler", s}, {"params", paramsOf(c)}};
             });
    }
  }
  r.Bind("gatewayHandler", router::kestov::GatewayHandlerFor(r));
}

// Runs a full engine behind a loopback server and counts session directory lookups. A test fills a
// registry, sets workspace_first_ if it wants that check, calls Serve once and then sends requests
// with Call. The server is declared after the engine it refers to, so it is destroyed first.
class RouteTableTest : public ::testing::Test {
 protected:
  // Reads workspace_first_ at this moment, so a later change to it has no effect. The registry is
  // borrowed, not copied by this method.
  void Serve(router::Registry* registry) {
    UseCallerCheck(engine_, {.allowed_origins = {"app://kestov"},
                             .listen_host = "127.0.0.1"});
    router::Wiring w{
        .registry = registry,
        .session_directory =
            [this](const base::Context&, const std::string& id,
                   const std::string& ws) -> base::Result<std::string> {
          // The lookup is called while a request is being served and the test reads the list from
          // its own thread, hence the lock, which lookups() takes too.
          std::lock_guard lock(mu_);
          lookups_.push_back(id + "@" + ws);
          // A fixed directory for whatever session is asked, so a session route goes on to its
          // handler instead of failing in the lookup.
          return std::string("/home/u/proj");
        },
        .workspace_first =
            workspace_first_ ? router::RefuseUnknownWorkspace : nullptr};
    router::RegisterRoutes(engine_, w);
    // Comes last: the server must not take requests before the check and the routes are in place.
    server_ = std::make_unique<testutil::TestServer>(engine_);
  }

  // Anything but a GET carries an empty JSON object with its content type, DELETE included, so
  // routes that expect a JSON body do not fail for lack of one. Extra headers come first in the
  // list.
  testutil::Response Call(const std::string& method, const std::string& path,
                          std::vector<std::string> headers = {}) {
    testutil::Request req;
    req.method = method;
    req.url = server_->URL(path);
    req.headers = std::move(headers);
    if (method != "GET") {
      req.body = "{}";
      req.send_body = true;
      req.headers.push_back("Content-Type: application/json");
    }
    return testutil::Do(req);
  }

  // A running total for the fixture; tests take it before and after a call and compare the
  // difference.
  size_t lookups() {
    std::lock_guard lock(mu_);
    return lookups_.size();
  }

  webservice::Engine engine_;
  std::unique_ptr<testutil::TestServer> server_;
  // Whether rows that check their workspace first do (as in the server).
  bool workspace_first_ = false;
  std::mutex mu_;
  std::vector<std::string> lookups_;
};

TEST_F(RouteTableTest, EveryRouteReachesItsHandlerThroughItsProcessor) {
  router::Registry registry;
  bindProbes(registry);
  Serve(&registry);

  auto routes = expandTable();
  std::set<std::string> distinct;
  for (const auto& e : routes) {
    // The key holds the pattern and not the concrete path, so two rows registering the same method
    // and pattern collapse into one entry and the size comparison below fails.
    distinct.insert(std::string(e.row->method) + " " + e.pattern);
  }
  // A pinned total, to be updated by hand when the table changes: a new row raises it by the
  // number of prefixes its group has.
  EXPECT_EQ(routes.size(), 296u);
  EXPECT_EQ(distinct.size(), routes.size());
  EXPECT_EQ(router::RouteCount(), routes.size());

  for (const auto& e : routes) {
    SCOPED_TRACE(std::string(e.row->method) + " " + e.path);
    webservice::Params params;
    // Asks the engine directly before going over the network, so a missing route is told apart
    // from a handler or processor that answers wrongly.
    ASSERT_NE(engine_.Lookup(e.row->method, e.path, &params), nullptr);

    size_t before = lookups();
    auto resp = Call(std::string(e.row->method), e.path);
    ASSERT_EQ(resp.status, 200) << resp.body;
    Json body = Json::parse(resp.body);
    std::string handler(e.row->handler);
    // The expanded catch-all path is /a/b, which the real gateway handler passes to GatewaySkill,
    // so that probe's name comes back.
    if (handler == "gatewayHandler") handler = "GatewaySkill";  // path a/b
    Json probe{{"handler", handler}, {"params", e.params}};
    // The same probe comes back in a different shape for each processor: unchanged for plain,
    // under "result" beside a success flag for the envelope, and with the flag added among its own
    // fields for skill. A handler of the last kind shows its "own" mark and nothing added.
    switch (e.row->proc) {
      case Proc::kPlain:
        EXPECT_EQ(body, probe);
        break;
      case Proc::kEnvelope:
        EXPECT_EQ(body, (Json{{"success", true}, {"result", probe}}));
        break;
      case Proc::kSkill:
        probe["success"] = true;
        EXPECT_EQ(body, probe);
        break;
      case Proc::kOwn:
        probe["own"] = true;
        EXPECT_EQ(body, probe);
        break;
    }
    // Looks for the parameter in the pattern, under any prefix. A route on one session must cost
    // exactly one directory lookup, and a route without a session none, so listing or creating
    // sessions is not counted.
    bool per_session =
        e.pattern.find("/session/:sessionID") != std::string::npos;
    EXPECT_EQ(lookups() - before, per_session ? 1u : 0u);
  }
}

TEST_F(RouteTableTest, PrefixesDispatchAndTheEngineRules) {
  router::Registry registry;
  bindProbes(registry);
  Serve(&registry);
  // Hand-written cases for what the expansion cannot show: which prefixes a group does not have,
  // and who wins when patterns overlap. /w/X/skills/square/detail goes to the fixed route, but
  // /w/X/skills/square has no fixed GET route and is read as the skill named "square".
  struct Case {
    std::string method, path;
    long status;
    std::string handler;  // "" when no handler is reached
    // Defaults to an empty object, so a case without path values still checks that none were
    // reported.
    Json params = Json::object();
  } cases[] = {
      {"POST",
       "/w/X/rererora/session/S/prompt_async",
       200,
       "PromptAsync",
       {{"workspaceId", "X"}, {"sessionID", "S"}}},
      {"POST",
       "/rererora/session/S/prompt_async",
       200,
       "PromptAsync",
       {{"sessionID", "S"}}},
      {"GET", "/status", 200, "Status"},
      {"GET", "/w/X/status", 404, ""},
      {"GET", "/rererora/status", 404, ""},
      {"GET", "/global/hub-x", 404, ""},
      {"GET", "/w/X/global/hub", 404, ""},
      {"GET", "/workspace/X/inbox", 200, "ListInbox", {{"workspaceId", "X"}}},
      {"GET", "/inbox", 404, ""},
      {"GET", "/rererora/inbox", 404, ""},
      {"GET",
       "/w/X/rererora-router/identities/telegram",
       200,
       "ListTelegramIdentities",
       {{"workspaceId", "X"}}},
      {"GET", "/rererora-router/identities/telegram", 404, ""},
      {"GET", "/w/X/rererora/identities/telegram", 404, ""},
      {"GET",
       "/api/orvaneproxy/v1/chat/completions",
       200,
       "GatewayLLM",
       {{"proxyPath", "/v1/chat/completions"}}},
      {"POST",
       "/api/orvaneproxy/v1/models",
       200,
       "GatewaySkill",
       {{"proxyPath", "/v1/models"}}},
      {"DELETE",
       "/rererora/sandbox/a/b",
       200,
       "SandboxProxy",
       {{"sandboxPath", "/a/b"}}},
      {"GET",
       "/w/X/skills/square/detail",
       200,
       "GetSquareSkill",
       {{"workspaceId", "X"}}},
      {"GET",
       "/w/X/skills/square",
       200,
       "GetSkill",
       {{"workspaceId", "X"}, {"name", "square"}}},
      {"POST", "/skills/refresh", 200, "RefreshSkill"},
      {"POST", "/w/X/skills/refresh", 404, ""},
      {"POST", "/qhx/v1/chat/completions", 200, "ChatCompletions"},
      {"GET", "/api/kestov/share/query", 200, "QueryShare"},
      {"POST",
       "/w/X/rererora/cli/close",
       200,
       "CLIClose",
       {{"workspaceId", "X"}}},
      {"PUT", "/status", 404, ""},
      {"GET", "/nothing/here", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = Call(c.method, c.path);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    // An unmatched path is answered in plain text, so this branch must come before the JSON parse,
    // which would throw on it.
    if (c.handler.empty()) {
      EXPECT_EQ(resp.body, "404 page not found");
      continue;
    }
    Json body = Json::parse(resp.body);
    // Unwraps the envelope, the one shape that nests the probe; in the others the handler and
    // params fields are already at the top.
    if (body.contains("result")) body = body["result"];
    EXPECT_EQ(body["handler"], c.handler);
    EXPECT_EQ(body["params"], c.params);
  }

  // A trailing slash is redirected to the registered path, query kept.
  auto get = Call("GET", "/status/?a=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.headers["location"], "/status?a=1");
  auto post = Call("POST", "/w/X/inbox/");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.headers["location"], "/w/X/inbox");
  auto sub = Call("GET", "/rererora/session/S/");
  EXPECT_EQ(sub.status, 301);
  EXPECT_EQ(sub.headers["location"], "/rererora/session/S");
}

TEST_F(RouteTableTest, UnboundHandlersAnswerInTheirRoutesShape) {
  router::Registry empty;
  Serve(&empty);
  auto routes = expandTable();
  // Keyed by concrete call and pointing into routes, so that vector must not grow while the map is
  // in use.
  std::map<std::string, const Expanded*> by_call;
  for (const auto& e : routes) {
    by_call[std::string(e.row->method) + " " + e.path] = &e;
  }
  // Every route path under every method: the route's own answer, or 404.
  for (const auto& e : routes) {
    // Tries each path with five methods, whether or not the table has that pair, to find calls
    // that reach a route by accident.
    for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      SCOPED_TRACE(method + " " + e.path);
      auto resp = Call(method, e.path);
      ASSERT_EQ(resp.error, "");
      auto it = by_call.find(method + " " + e.path);
      if (it == by_call.end()) {
        webservice::Params params;
        // A pair missing from the map is not necessarily a 404, so the engine is asked whether
        // some other pattern matches it.
        if (engine_.Lookup(method, e.path, &params) == nullptr) {
          EXPECT_EQ(resp.status, 404);
        } else {
          // Another row's pattern takes it (GET /skills/square/file is the
          // file of the skill named "square").
          Json body = Json::parse(resp.body, nullptr, false);
          // The status is not compared here: it depends on the processor of the row that took the
          // call, which this branch does not look up.
          EXPECT_EQ(body["success"], false) << resp.body;
          EXPECT_TRUE(body["message"].get<std::string>().starts_with(
              "not implemented: "));
        }
        continue;
      }
      const Route& row = *it->second->row;
      std::string message = "not implemented: " + std::string(row.handler);
      Json envelope{{"success", false},
                    {"code", "NOT_IMPLEMENTED"},
                    {"message", message}};
      // Parses without exceptions: a body that is not JSON becomes a discarded value, which fails
      // the comparison below instead of ending the test.
      Json body = Json::parse(resp.body, nullptr, false);
      // The missing handler is reported in the way the route's clients already read errors. Plain
      // gives 400 without a code, the envelope 400 with one, skill 200 with the failure in the
      // body alone, and a self-writing route 501.
      switch (row.proc) {
        case Proc::kPlain:
          EXPECT_EQ(resp.status, 400);
          EXPECT_EQ(body, (Json{{"success", false}, {"message", message}}));
          break;
        case Proc::kEnvelope:
          EXPECT_EQ(resp.status, 400);
          EXPECT_EQ(body, envelope);
          break;
        case Proc::kSkill:
          EXPECT_EQ(resp.status, 200);
          EXPECT_EQ(body, envelope);
          break;
        case Proc::kOwn:
          EXPECT_EQ(resp.status, 501);
          EXPECT_EQ(body, envelope);
          break;
      }
    }
  }
}

// Guards against a row added to the table without a line in BindHandlers. Each missing name adds
// its own failure, so one run lists them all.
TEST(HandlerBindingTest, EveryHandlerIsBound) {
  router::Registry registry;
  BindHandlers(registry);
  for (auto name : registry.Unbound()) ADD_FAILURE() << "unbound: " << name;
}

TEST(HandlerBindingTest, BindingOfTheWrongKindStopsStartUp) {
  router::Registry r;
  // Never called in this test; it is the return type that matters to Bind.
  auto api = [](webservice::RequestContext&) -> webservice::core::APIResult {
    return std::nullopt;
  };
  // A death check runs its statement in a child process, so the registry here is unchanged by it.
  // That is why "ListSkill" is still free for the good binding further down, and why only the
  // attempt after that one counts as a second.
  EXPECT_DEATH(r.Bind("SandboxProxy", api), "writes its own answer");
  EXPECT_DEATH(r.Bind("ListSkill", [](webservice::RequestContext&) {}),
               "goes through a processor");
  r.Bind("ListSkill", api);
  EXPECT_DEATH(r.Bind("ListSkill", api), "bound twice");
}

// The hub over the real table, behind the caller check: it opens from a
// listed origin and from the request's own host and port, and no other
// route takes that origin.
TEST_F(RouteTableTest, HubOpensFromAnAllowedOriginOnly) {
  router::Registry registry;
  BindHandlers(registry);
  // The hub keeps its own list apart from the caller check, so both have to be given the origin.
  // In the server Startup does this from one set of options.
  handler::SetHubAllowedOrigins({"app://kestov"});
  Serve(&registry);

  namespace beast = boost::beast;
  namespace asio = boost::asio;
  // Performs one WebSocket handshake with the given Origin and returns the HTTP status: 101 when
  // the hub opens, otherwise the status of the refusal.
  auto handshake = [&](const std::string& origin) {
    asio::io_context ioc;
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    asio::ip::tcp::resolver resolver(ioc);
    asio::connect(
        ws.next_layer(),
        resolver.resolve("127.0.0.1", std::to_string(server_->port())));
    // Beast sends no Origin by itself, so it is added here as a browser would.
    ws.set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) {
          req.set(beast::http::field::origin, origin);
        }));
    beast::websocket::response_type res;
    beast::error_code ec;
    // The first argument becomes the Host header. It includes the port because the hub compares
    // the origin with the request's own host and port.
    ws.handshake(res, "127.0.0.1:" + std::to_string(server_->port()),
                 "/global/hub", ec);
    // Taken from the response and not from ec: a refused upgrade sets ec too, but the response
    // still holds the server's status. Close below is for an opened stream only and overwrites ec.
    int status = res.result_int();
    if (!ec) ws.close(beast::websocket::close_code::normal, ec);
    return status;
  };
  const std::string self =
      "http://127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(handshake("app://kestov"), 101);
  EXPECT_EQ(handshake(self), 101);
  EXPECT_EQ(handshake("https://evil.example"), 403);
  // The right host with another port is a foreign origin.
  EXPECT_EQ(handshake("http://127.0.0.1:1"), 403);
  // The request's own origin is accepted on the hub's path alone. The next check shows that this
  // path is matched whole, since /global/hub-test begins with it and is still refused.
  EXPECT_EQ(Call("GET", "/w/ws1/health", {"Origin: " + self}).status, 403);
  EXPECT_EQ(Call("POST", "/global/hub-test", {"Origin: " + self}).status, 403);

  auto health = Call("GET", "/w/ws1/health", {"Origin: app://kestov"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers["access-control-allow-origin"], "app://kestov");
  EXPECT_EQ(Json::parse(health.body)["ok"], true);
}

namespace inbox_test {

// Builds a form with one file part and, if path_field is not empty, a path part. The boundary XyZ
// is repeated in the Content-Type header that Upload sends, so the two must change together.
std::string multipart(const std::string& filename, const std::string& content,
                      const std::string& path_field = "") {
  std::string b =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"" +
      filename + "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n";
  // Placed after the file on purpose: the server then learns the destination only once it has read
  // the content.
  if (!path_field.empty()) {
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" +
         path_field + "\r\n";
  }
  return b + "--XyZ--\r\n";
}

// Encodes an inbox path as the item id used in download URLs: the URL alphabet, with no "=" at the
// end. "a" is 97: the first six bits give 24, "Y", and the last two, filled up with zeros, give
// 16, "Q", so the result is "YQ".
std::string base64url(const std::string& s) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // bits is the number of unread bits in val minus six, so zero or more means a full character is
  // ready. Only the low end of val is read, so older bytes may be shifted out of it.
  int val = 0, bits = -6;
  for (unsigned char ch : s) {
    val = (val << 8) + ch;
    bits += 8;
    while (bits >= 0) {
      out.push_back(kAlphabet[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Two or four bits can be left over, and they become one more character. At -6 nothing is left,
  // as for an empty string or a length divisible by three.
  if (bits > -6) out.push_back(kAlphabet[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

}  // namespace inbox_test

// The inbox routes over the real table: uploads, listing and downloads stay
// inside <workspace>/.kestov/inbox whatever the path, id or directory says.
class InboxRoutesTest : public RouteTableTest {
 protected:
  // Lays out a workspace with a sibling directory that requests must not reach. The configuration
  // and the workspace flag are set before Serve, so the server starts with both in effect.
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files; the
    // removal below clears what an earlier run may have left under the same name.
    dir_ = std::filesystem::temp_directory_path() /
           ("inbox_routes_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "ws");
    std::filesystem::create_directories(dir_ / "outside");
    cfg::MutableAppCfg().RereroraWorkspaceDir = (dir_ / "ws").string();
    id_ = mods::WorkspaceDefaultID();
    BindHandlers(registry_);
    workspace_first_ = true;
    Serve(&registry_);
  }
  // The configuration is shared by the whole process, so it is reset here to keep later tests from
  // seeing the deleted directory.
  void TearDown() override {
    cfg::ResetAppCfgForTest();
    std::filesystem::remove_all(dir_);
  }

  // Sends the body as it is, with the boundary that multipart() writes; the file's destination is
  // up to the URL or the form.
  testutil::Response Upload(const std::string& url, const std::string& body) {
    testutil::Request req;
    req.method = "POST";
    req.url = server_->URL(url);
    req.body = body;
    req.send_body = true;
    req.headers = {"Content-Type: multipart/form-data; boundary=XyZ"};
    return testutil::Do(req);
  }

  // Only names the directory. It does not exist until something creates it, which a test placing
  // files there must do first.
  std::filesystem::path inbox() const { return dir_ / "ws/.kestov/inbox"; }

  std::filesystem::path dir_;
  std::string id_;
  router::Registry registry_;
};

TEST_F(InboxRoutesTest, UploadListDownload) {
  std::string base = "/w/" + id_ + "/inbox";
  // The same name uploaded three times: nothing is overwritten, and the number goes before the
  // extension. "hello" accounts for the 5 bytes.
  for (const char* want : {"a.txt", "a(1).txt", "a(2).txt"}) {
    auto r = Upload(base, inbox_test::multipart("a.txt", "hello"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body),
              (Json{{"ok", true}, {"path", want}, {"bytes", 5}}));
  }
  // The path in the query wins over the uploaded name x.pdf, missing folders are created, and the
  // other prefix leads to the same inbox. The name has two dots to show that it is kept whole.
  auto nested =
      Upload("/workspace/" + id_ + "/inbox?path=docs/report.final.pdf",
             inbox_test::multipart("x.pdf", "%PDF"));
  ASSERT_EQ(nested.status, 200) << nested.body;
  EXPECT_TRUE(
      std::filesystem::is_regular_file(inbox() / "docs/report.final.pdf"));
  EXPECT_FALSE(std::filesystem::exists(inbox() / "docs/report.final.pdf.tmp"));
  // A path field after the file says where it lands: the file, read first,
  // waits under a temporary name that nothing leaves behind.
  auto later =
      Upload(base, inbox_test::multipart("y.txt", "later", "notes/y.txt"));
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(Json::parse(later.body),
            (Json{{"ok", true}, {"path", "notes/y.txt"}, {"bytes", 5}}));
  EXPECT_EQ(base::ReadFile(inbox() / "notes/y.txt").value_or(""), "later");

  auto list = Json::parse(Call("GET", base).body);
  // Three copies of a.txt, the report and the note. The last two lie in subfolders, so the listing
  // must descend into them.
  ASSERT_EQ(list["items"].size(), 5u) << list;

  // The id is the encoded path relative to the inbox, folder included, while the suggested file
  // name below is its last part alone.
  auto dl =
      Call("GET", base + "/" + inbox_test::base64url("docs/report.final.pdf"));
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "%PDF");
  EXPECT_EQ(dl.headers["content-type"], "application/pdf");
  EXPECT_EQ(dl.headers["content-disposition"],
            "attachment; filename=\"report.final.pdf\"");
}

TEST_F(InboxRoutesTest, NothingEscapesTheInbox) {
  // Created by hand because the links have to be in place before any upload could create it.
  std::filesystem::create_directories(inbox());
  // The one file outside the workspace. The count at the end relies on it being the only one.
  std::ofstream(dir_ / "outside/secret") << "secret";
  std::filesystem::create_symlink(dir_ / "outside", inbox() / "link");
  std::filesystem::create_symlink(dir_ / "outside/secret", inbox() / "leak");
  // A link inside the workspace that leads out of it.
  std::filesystem::create_symlink(dir_ / "outside", dir_ / "ws/escape");
  const std::string ws = "/w/" + id_;
  struct Case {
    std::string name, method, url, message;
  } cases[] = {
      {"upload ../x", "POST", ws + "/inbox?path=../x", "invalid path"},
      {"upload a/../../x", "POST", ws + "/inbox?path=a/../../x",
       "invalid path"},
      {"upload /etc/x", "POST", ws + "/inbox?path=/etc/x", "invalid path"},
      {"upload through a link", "POST", ws + "/inbox?path=link/x",
       "invalid path"},
      {"upload to another workspace", "POST", "/w/ws_000000000000/inbox",
       "workspace not found"},
      {"upload with id in upper case", "POST",
       "/w/" + base::ToUpper(id_) + "/inbox", "workspace not found"},
      {"upload into a foreign directory", "POST",
       ws + "/inbox?directory=" + (dir_ / "outside").string(), "invalid path"},
      {"list a foreign directory", "GET",
       ws + "/inbox?directory=" + (dir_ / "ws/../outside").string(),
       "invalid path"},
      {"list a relative directory", "GET", ws + "/inbox?directory=outside",
       "invalid path"},
      {"list through a linked directory", "GET",
       ws + "/inbox?directory=" + (dir_ / "ws/escape").string(),
       "invalid path"},
      {"upload through a linked directory", "POST",
       ws + "/inbox?directory=" + (dir_ / "ws/escape").string(),
       "invalid path"},
      {"upload with a NUL in the path", "POST", ws + "/inbox?path=a%00b",
       "invalid path"},
      {"download ../notes", "GET",
       ws + "/inbox/" + inbox_test::base64url("../notes"), "invalid path"},
      {"download a/../../outside/secret", "GET",
       ws + "/inbox/" + inbox_test::base64url("a/../../../outside/secret"),
       "invalid path"},
      {"download through a link", "GET",
       ws + "/inbox/" + inbox_test::base64url("leak"), "inbox item not found"},
      {"download a folder", "GET",
       ws + "/inbox/" + inbox_test::base64url("link"), "inbox item not found"},
      {"download a bad id", "GET", ws + "/inbox/a=b", "invalid inbox item id"},
      {"download from another workspace", "GET",
       "/w/nope/inbox/" + inbox_test::base64url("leak"), "workspace not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uploaded content is the same in each POST case, so the outcome depends on the URL alone.
    auto r = c.method == "POST"
                 ? Upload(c.url, inbox_test::multipart("x", "pwned"))
                 : Call("GET", c.url);
    // Compares the whole body, so an answer that gave away more than the short message, such as a
    // resolved path, would fail.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              (Json{{"success", false}, {"message", c.message}}));
  }
  // Nothing was written anywhere but the inbox, which holds only the links.
  size_t outside = 0;
  // Only the planted file may be found; an upload that got through a link would bring the count to
  // 2.
  for (auto& e :
       std::filesystem::recursive_directory_iterator(dir_ / "outside"))
    outside += e.is_regular_file();
  EXPECT_EQ(outside, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ws/x"));

  // ".." in the request target never matches a route.
  for (std::string target :
       {ws + "/inbox/../../../outside/secret", ws + "/../../outside",
        ws + "/inbox/..%2F..%2Foutside%2Fsecret"}) {
    std::string raw =
        testutil::RawExchange(server_->port(),
                              "GET " + target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                  "close\r\n\r\n",
                              kReadLimitMs);
    EXPECT_EQ(raw.find("secret\r\n"), std::string::npos) << target;
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 404") ||
                raw.starts_with("HTTP/1.1 400"))
        << target << "\n"
        << raw;
  }
}
// An upload to a workspace that does not exist is answered before its body
// is read: nothing invites the body, and the answer comes without it.
TEST_F(InboxRoutesTest, AnUnknownWorkspaceIsRefusedBeforeTheBody) {
  // Declares 20 MB but sends none of it. A server that waited for the body would leave this
  // exchange hanging until the read limit.
  std::string raw = testutil::RawExchange(
      server_->port(),
      "POST /w/nope/inbox HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=x\r\n"
      "Content-Length: 20000000\r\nExpect: 100-continue\r\n\r\n",
      kReadLimitMs);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
  // Matches the text itself, so the order of the fields is checked as well.
  EXPECT_NE(raw.find(R"({"success":false,"message":"workspace not found"})"),
            std::string::npos)
      << raw;
}

TEST_F(InboxRoutesTest, WorkspacesNamesTheOneWorkspace) {
  for (std::string prefix : {std::string(), "/w/" + id_, "/workspace/" + id_}) {
    auto r = Call("GET", prefix + "/workspaces");
    ASSERT_EQ(r.status, 200) << prefix;
    // Checked on the raw text because a parsed Json object sorts its keys and would no longer show
    // that the id comes first.
    EXPECT_TRUE(r.body.starts_with("{\"items\":[{\"id\":\"" + id_)) << r.body;
    EXPECT_EQ(Json::parse(r.body)["activeId"], id_);
  }
}

// The caller check answers before the access log runs: a refused request's
// body is never read (no "100 Continue" invites it) and nothing is logged.
TEST(CallerCheckTest, RefusesBeforeTheAccessLogReadsAnything) {
  std::mutex mu;
  std::vector<std::string> lines;
  webservice::Engine engine;
  // Added before the caller check on purpose: the test shows that the check still ends up in
  // front.
  engine.Use(webservice::requestLogMiddleware(
      [&](const base::Context&, const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
      }));
  engine.Use(webservice::RecoveryMiddleware());
  UseCallerCheck(engine, {.allowed_origins = {"app://kestov"},
                          .listen_host = "127.0.0.1"});
  // Reads the body and answers 200, so a request that slipped past the check would be seen by its
  // status.
  engine.POST("/echo", [](webservice::RequestContext& c) {
    auto body = c.ReadBody();
    c.String(200, body ? std::string(*body) : "no body");
  });
  testutil::TestServer server(engine);
  // Chunked, with no chunk ever sent: whoever tried to read this body would wait for it.
  std::string got = testutil::RawExchange(
      server.port(),
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Origin: https://elsewhere.example\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n",
      kReadLimitMs);
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
  std::lock_guard lock(mu);
  // The streamed front() is evaluated only when the check fails, that is, when there is a line to
  // show.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// Bodies nobody will take cost nothing: a route that takes a small JSON
// body refuses a declared 128 MiB by its length, and the caller check
// refuses a foreign page's upload without asking for it ("100 Continue"),
// both before a byte is read; each client stops sending at the answer, and
// the server's peak memory hardly moves.
TEST(CallerCheckTest, RefusedUploadsAreNeitherReadNorHeld) {
  // The memory bound below means nothing if freed blocks stay resident.
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  std::mutex mu;
  std::vector<std::string> lines;
  webservice::Engine engine;
  UseCallerCheck(engine, {.allowed_origins = {"app://kestov"},
                          .listen_host = "127.0.0.1"});
  engine.Use(webservice::requestLogMiddleware(
      [&](const base::Context&, const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
      }));
  router::Registry registry;  // nothing bound: the limits are the table's
  router::RegisterRoutes(engine, {.registry = &registry});
  testutil::TestServer server(engine);

  // 128 MiB, or 134217728 bytes. Static, so the nested lambdas can use it without capturing it.
  static constexpr uint64_t kSize = uint64_t{128} << 20;
  // Starts an upload on its own thread and returns its future. The extra headers are captured by
  // value, since that thread may outlive this call; each must end in its own line break, and the
  // format adds the blank line.
  auto upload = [&](std::string extra) {
    return std::async(std::launch::async, [&server, extra] {
      return testutil::StreamUpload(
          server.port(),
          fmt::format("POST /rererora/session/s1/abort HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: {}\r\n{}\r\n",
                      kSize, extra),
          kSize);
    });
  };
  // The peak is reset before the starting level is read, so the growth covers just the two
  // uploads.
  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::ResidentKiB();
  auto too_large = upload("");
  auto foreign =
      upload("Origin: https://evil.example\r\nExpect: 100-continue\r\n");
  // Both uploads must be finished before the peak is read, or part of their cost could be missed.
  auto large = too_large.get();
  auto refused = foreign.get();
  const int64_t growth = testing_support::PeakResidentKiB() - before;

  EXPECT_TRUE(large.answer.starts_with("HTTP/1.1 413")) << large.answer;
  EXPECT_TRUE(refused.answer.starts_with("HTTP/1.1 403")) << refused.answer;
  EXPECT_FALSE(refused.got_continue);
  // A quarter is 32 MiB. The limit is not zero because a client can fill socket buffers before it
  // notices the answer.
  EXPECT_LT(large.sent, kSize / 4);
  EXPECT_LT(refused.sent, kSize / 4);
  // 32 << 10 KiB is 32 MiB, against 256 MiB if both bodies were held in memory.
  EXPECT_LT(growth, int64_t{32} << 10) << "KiB";
  // The refused foreign request is not logged; the one too large is.
  std::lock_guard lock(mu);
  // Both lines belong to the one logged request, with its status in the second; a log of the
  // foreign one would raise the count.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("status=413"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace halvorn::apis
