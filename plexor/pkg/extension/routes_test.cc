/*
 * Sends HTTP requests to a running relay and compares status, body and headers literally, then
 * calls the config decoder and the id check directly. The fixture gives each test its own
 * temporary directory, so the config file starts out absent and a test can tell whether a request
 * wrote it. Within a test the requests share that file, so their order matters wherever one stores
 * a value that a later one reads.
 */
#include "base/files.h"
#include "plexor/pkg/extension/browser_use_config.h"
#include "plexor/pkg/extension/log.h"
#include "plexor/pkg/extension/session.h"
#include "plexor/pkg/extension/test_util.h"

namespace plexor::extension {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is set up before the relay starts, and both use the same temporary directory.
    ASSERT_TRUE(InitLogger(dir_.path() / "logs"));
    RelayOptions o;
    o.base_dir = dir_.path();
    relay_ = std::make_unique<RelayUnderTest>(o);
  }
  HttpAnswer Req(http::verb m, const std::string& target,
                 std::map<std::string, std::string> headers = {},
                 const std::string& body = "") {
    return HttpRequest(relay_->port(), m, target, std::move(headers), body);
  }
  fs::path ConfigFile() const { return getBrowserUseConfigFile(dir_.path()); }

  // Declared before relay_ and therefore destroyed after it, so the directory still exists while
  // the relay goes down.
  TempDir dir_;
  std::unique_ptr<RelayUnderTest> relay_;
};

// No row changes stored state: its posts are refused or name a session that does not exist. The
// final check for a missing file depends on that, so a row that succeeds in storing something
// belongs in another test. The ids of 65 and 64 letters sit on either side of the length limit.
TEST_F(RoutesTest, AnswersAndErrors) {
  using V = http::verb;
  struct Case {
    V method;
    std::string target;
    std::string body;
    int status;
    // The exact body with its closing line feed. It is empty for HEAD, where only the header is
    // sent, and for the preflight.
    std::string answer;
  } cases[] = {
      {V::get, "/extension/status", "", 200, "{\"connected\":false}\n"},
      {V::get, "/extension/enable_status", "", 200,
       "{\"enabled\":true,\"ok\":true}\n"},
      {V::post, "/extension/status", "", 405,
       "{\"error\":\"method not allowed, use GET\"}\n"},
      {V::head, "/extension/notice", "", 405, ""},
      {V::get, "/extension/enable", "", 405,
       "{\"error\":\"method not allowed, use POST\"}\n"},
      {V::options, "/extension/disable", "", 200, ""},
      {V::post, "/session/close", "", 400, "{\"error\":\"connId required\"}\n"},
      {V::post, "/session/close?connId=a.b", "", 400,
       "{\"error\":\"invalid connId format\"}\n"},
      {V::post, "/session/close?connId=" + std::string(65, 'a'), "", 400,
       "{\"error\":\"invalid connId format\"}\n"},
      {V::post, "/session/close?connId=" + std::string(64, 'a'), "", 200,
       "{\"message\":\"session not found\",\"ok\":true}\n"},
      {V::post, "/extension/notice/ttl", "", 400,
       "{\"error\":\"invalid JSON body\"}\n"},
      {V::post, "/extension/notice/ttl", "{\"ttl\":20240101}", 400,
       "{\"error\":\"invalid JSON body\"}\n"},
      {V::post, "/extension/notice/ttl", "{\"ttl\":\"\"}", 400,
       "{\"error\":\"ttl is required\"}\n"},
      {V::get, "/extension/status/", "", 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    auto a = Req(c.method, c.target, {}, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.answer) << c.target;
    // An unknown path is answered in plain text before the JSON content type is set, so 404 is
    // left out.
    if (c.status != 404) {
      EXPECT_EQ(a.headers["Content-Type"], "application/json") << c.target;
    }
  }
  EXPECT_FALSE(fs::exists(ConfigFile())) << "reading creates no file";
}

TEST_F(RoutesTest, SwitchAndNoticeAreStored) {
  EXPECT_EQ(Req(http::verb::post, "/extension/disable").body,
            "{\"enabled\":false,\"ok\":true}\n");
  EXPECT_EQ(Req(http::verb::get, "/extension/enable_status").body,
            "{\"enabled\":false,\"ok\":true}\n");
  // Storing the switch alone also writes the notice key, as null.
  EXPECT_EQ(
      *base::ReadFile(ConfigFile()),
      "{\n  \"extensionEnabled\": false,\n  \"extensionNotice\": null\n}");

  // Keys match without regard to case; text after the first value is ignored.
  auto a = Req(http::verb::post, "/extension/notice/ttl", {},
               "{\"TTL\":\"29991231\"} trailing");
  EXPECT_EQ(a.body, "{\"ok\":true,\"ttl\":\"29991231\"}\n");
  // "29991231" sorts after today's date, so the notice is put off; "20000101" below sorts before
  // it, so the notice is due again.
  EXPECT_EQ(Req(http::verb::get, "/extension/notice").body,
            "{\"notice\":false,\"ok\":true,\"ttl\":\"29991231\"}\n");
  Req(http::verb::post, "/extension/notice/ttl", {}, "{\"ttl\":\"20000101\"}");
  EXPECT_EQ(Req(http::verb::get, "/extension/notice").body,
            "{\"notice\":true,\"ok\":true,\"ttl\":\"20000101\"}\n");
  // Escaped like the rest of the answers.
  Req(http::verb::post, "/extension/notice/ttl", {}, "{\"ttl\":\"<a&b>\"}");
  // The route stores any non-empty text as ttl. This one compares as later than today because "<"
  // is 60 in ASCII and the "2" that starts the date is 50, hence notice false.
  EXPECT_EQ(
      Req(http::verb::get, "/extension/notice").body,
      "{\"notice\":false,\"ok\":true,\"ttl\":\"\\u003ca\\u0026b\\u003e\"}\n");

  // A file with only a reminder reads as disabled; a broken one as enabled.
  ASSERT_TRUE(base::WriteFileAtomic(
      ConfigFile(), R"({"extensionNotice":{"notice":true,"ttl":"1"}})"));
  // The file decodes, and a missing extensionEnabled then counts as false.
  EXPECT_EQ(Req(http::verb::get, "/extension/enable_status").body,
            "{\"enabled\":false,\"ok\":true}\n");
  ASSERT_TRUE(
      base::WriteFileAtomic(ConfigFile(), R"({"extensionEnabled":"yes"})"));
  // A string where a boolean belongs makes decoding fail, and the answer is then the same as with
  // no file at all.
  EXPECT_EQ(Req(http::verb::get, "/extension/enable_status").body,
            "{\"enabled\":true,\"ok\":true}\n");
  // Nothing is taken from the broken file, so there is no ttl to report and the notice is due.
  EXPECT_EQ(Req(http::verb::get, "/extension/notice").body,
            "{\"notice\":true,\"ok\":true}\n");
}

// Covers reading and changing for each origin. A foreign origin still gets 200 on a GET; only the
// missing CORS header keeps a browser from showing it to the page. Loopback over https counts as
// foreign, since only http is accepted there.
TEST_F(RoutesTest, CrossOriginRules) {
  struct Case {
    std::string origin;
    bool echoed;
  } cases[] = {
      {"chrome-extension://abcdef", true}, {"http://127.0.0.1:5173", true},
      {"http://localhost", true},          {"https://127.0.0.1:5173", false},
      {"http://evil.example", false},
  };
  for (auto& c : cases) {
    auto a = Req(http::verb::get, "/extension/status", {{"Origin", c.origin}});
    EXPECT_EQ(a.status, 200) << c.origin;
    EXPECT_EQ(a.headers.count("Access-Control-Allow-Origin") > 0, c.echoed)
        << c.origin;
    if (c.echoed) {
      EXPECT_EQ(a.headers["Access-Control-Allow-Origin"], c.origin);
      EXPECT_EQ(a.headers["Access-Control-Allow-Methods"], "GET, OPTIONS");
      EXPECT_EQ(a.headers["Access-Control-Allow-Headers"], "Content-Type");
    }
    // Changes only from allowed origins: a page elsewhere cannot post them.
    auto p =
        Req(http::verb::post, "/extension/disable", {{"Origin", c.origin}});
    // The same allowance that decides the echoed header decides whether the post goes through.
    EXPECT_EQ(p.status, c.echoed ? 200 : 403) << c.origin;
  }
  // The methods offered follow the route, so a preflight for a POST route names POST.
  EXPECT_EQ(Req(http::verb::options, "/extension/enable",
                {{"Origin", "chrome-extension://x"}})
                .headers["Access-Control-Allow-Methods"],
            "POST, OPTIONS");
}

TEST_F(RoutesTest, ControlRoutesRefuseForeignHosts) {
  // A page whose own name rebinds to the relay's address sends that name.
  for (const char* host :
       {"rebound.example:19228", "localhost.evil.example", ""}) {
    auto a = Req(http::verb::post, "/extension/disable", {{"Host", host}});
    EXPECT_EQ(a.status, 403) << host;
    EXPECT_EQ(a.body, "{\"error\":\"host not allowed\"}\n") << host;
    EXPECT_EQ(
        Req(http::verb::get, "/extension/status", {{"Host", host}}).status, 403)
        << host;
  }
  // Shows that the refused posts above never reached the handler, which would have written the
  // file.
  EXPECT_FALSE(fs::exists(ConfigFile()));
  // The name decides, not the port: localhost passes with port 1, and the bracketed IPv6 loopback
  // passes with no port.
  EXPECT_EQ(Req(http::verb::get, "/extension/status", {{"Host", "localhost:1"}})
                .status,
            200);
  EXPECT_EQ(
      Req(http::verb::get, "/extension/status", {{"Host", "[::1]"}}).status,
      200);
}

TEST(BrowserUseConfigTest, DecodesLikeTheFile) {
  // The two expected values count only where ok is true; rows that must fail to decode skip those
  // checks.
  struct Case {
    std::string text;
    bool ok;
    bool enabled;
    bool has_notice;
  } cases[] = {
      {"{}", true, false, false},
      {"null", true, false, false},
      {R"({"ExtensionEnabled":true})", true, true, false},
      {R"({"extensionEnabled":true,"extensionNotice":null})", true, true,
       false},
      {R"({"extensionEnabled":1})", false, false, false},
      {R"({"extensionNotice":{"ttl":5}})", false, false, false},
      {"[]", false, false, false},
      {"{", false, false, false},
  };
  for (auto& c : cases) {
    auto r = DecodeBrowserUseConfig(c.text);
    // Ends the test on a mismatch, so the value is never read from a result that unexpectedly
    // failed.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->extension_enabled, c.enabled) << c.text;
    EXPECT_EQ(r->extension_notice.has_value(), c.has_notice) << c.text;
  }
  EXPECT_TRUE(isValidConnID("a-Z_0"));
  // In UTF-8 this letter is two bytes, neither of them in the accepted ASCII ranges.
  EXPECT_FALSE(isValidConnID("é"));
  EXPECT_FALSE(isValidConnID(""));
}

}  // namespace
}  // namespace plexor::extension
