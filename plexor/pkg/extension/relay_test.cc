#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/json/json.h"
#include "plexor/pkg/extension/log.h"
#include "plexor/pkg/extension/test_util.h"

namespace plexor::extension {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
long StatusKiB(std::string_view field) {
  std::string status = base::ReadFile("/proc/self/status").value_or("");
  auto at = status.find(field);
  return at == std::string::npos
             ? 0
             : std::atol(status.c_str() + at + field.size());
}
// The process's peak resident memory so far.
long PeakRssKiB() { return StatusKiB("VmHWM:"); }

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitLogger(dir_.path() / "logs"));
    opts_.base_dir = dir_.path();
    opts_.extension_wait = 1500ms;
    opts_.request_timeout = 30s;  // a busy machine answers late
  }
  // A failure shows the relay's last lines, which go with the test's folder.
  void TearDown() override {
    if (!HasFailure()) return;
    std::vector<std::string> lines;
    for (const auto& f :
         fs::recursive_directory_iterator(dir_.path() / "logs")) {
      if (!f.path().filename().string().starts_with("relay")) continue;
      std::istringstream in(base::ReadFile(f.path()).value_or(""));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());  // they begin with their time
    const size_t from = lines.size() > 200 ? lines.size() - 200 : 0;
    for (size_t i = from; i < lines.size(); ++i)
      fmt::print(stderr, "relay log: {}\n", lines[i]);
  }
  void Start() { relay_ = std::make_unique<RelayUnderTest>(opts_); }
  int port() const { return relay_->port(); }

  std::unique_ptr<WsPeer> Client(const std::string& conn_id = "") {
    auto c = WsPeer::Connect(
        port(), conn_id.empty() ? "/cdp" : "/cdp?connId=" + conn_id);
    EXPECT_TRUE(c);
    return c;
  }
  std::unique_ptr<WsPeer> Extension() {
    auto e = WsPeer::Connect(port(), "/extension");
    EXPECT_TRUE(e);
    EXPECT_TRUE(WaitExtensionConnected(true));
    return e;
  }
  // Whether the status route says the extension is connected, soon.
  bool WaitExtensionConnected(bool connected) {
    std::string want = fmt::format("{{\"connected\":{}}}\n", connected);
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < end;) {
      auto a = HttpRequest(port(), http::verb::get, "/extension/status");
      if (a.body == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A forwarded command whose params hold `size` bytes and `tag`, which the
  // paced extension reports and answers with.
  static std::string BigCommand(int id, size_t size,
                                std::string_view tag = "") {
    return fmt::format(
        R"({{"id":{},"method":"Runtime.evaluate","params":{{"tag":"{}","expression":"{}"}}}})",
        id, tag, std::string(size, 'x'));
  }
  std::unique_ptr<PacedExtension> Paced(size_t bytes_per_second,
                                        size_t read_size = 0) {
    auto e =
        PacedExtension::Start(port(), bytes_per_second, dir_.path(), read_size);
    EXPECT_TRUE(e);
    EXPECT_TRUE(WaitExtensionConnected(true));
    return e;
  }
  // A client "stuck" that never reads, and 200 events of 64 KiB for it from
  // the extension: far more than the socket buffers hold.
  std::unique_ptr<WsPeer> FloodNonReadingClient(WsPeer& ext) {
    auto stuck = WsPeer::Connect(port(), "/cdp?connId=stuck", {}, nullptr,
                                 /*rcvbuf=*/4096);
    EXPECT_TRUE(stuck);
    std::string big(64 * 1024, 'x');
    for (int i = 0; i < 200; ++i) {
      ext.SendJson({{"method", "forwardCDPEvent"},
                    {"params",
                     {{"connId", "stuck"},
                      {"method", "Big.event"},
                      {"params", {{"data", big}}}}}});
    }
    return stuck;
  }
  // Runs auto-attach for a client: the extension answers with tab `tab_id`.
  // Returns the CDP session id of the attached tab.
  std::string Attach(WsPeer& client, WsPeer& ext, const std::string& conn_id,
                     int tab_id, const std::string& target = "T1") {
    client.SendJson({{"id", 1},
                     {"method", "Target.setAutoAttach"},
                     {"params", {{"autoAttach", true}}}});
    Json req = ext.ReadJson();
    EXPECT_EQ(req["method"], "attachToTab");
    EXPECT_EQ(req["params"]["connId"], conn_id);
    ext.SendJson(
        {{"id", req["id"]},
         {"result",
          {{"targetInfo",
            {{"targetId", target}, {"title", "t"}, {"url", "http://x/"}}},
           {"chromeTabId", tab_id}}}});
    Json ev = client.ReadJson();
    EXPECT_EQ(ev["method"], "Target.attachedToTarget");
    Json reply = client.ReadJson();
    EXPECT_EQ(reply, Json::parse(R"({"id":1,"result":{}})"));
    return ev["params"]["sessionId"];
  }
  // Writes `command` to the client's socket again and again, without
  // waiting, until the socket takes no more for a while: the relay holds the
  // client at its bound, with the kernel's buffers full behind it.
  static void FillSocket(WsPeer& client, const std::string& command) {
    const std::string frame = ClientFrameHeader(command.size()) + command;
    int fd = client.socket().native_handle();
    size_t at = 0;
    for (int idle = 0; idle < 20;) {
      ssize_t n = ::send(fd, frame.data() + at, frame.size() - at,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at = (at + static_cast<size_t>(n)) % frame.size();
        idle = 0;
      } else {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        ++idle;
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  // Resets the client's connection, as a killed process with replies unread
  // does.
  static void Reset(WsPeer& client) {
    client.socket().set_option(net::socket_base::linger(true, 0));
    client.socket().close();
  }
  // Whether the relay, in this process, has read all that the client wrote
  // to its socket (but for the few KiB its WebSocket layer reads ahead):
  // none of it waits in the client's send queue or the relay's receive
  // queue. It reads at once what it reads at all.
  static bool WaitRelayRead(WsPeer& client) {
    const int fd = client.socket().native_handle();
    auto address = [](int s, bool peer) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      int r = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
                   : ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      return r == 0 ? std::make_pair(a.sin_addr.s_addr, a.sin_port)
                    : std::make_pair(in_addr_t{0}, in_port_t{0});
    };
    int relay_fd = -1;
    for (const auto& f : fs::directory_iterator("/proc/self/fd")) {
      const int s = std::atoi(f.path().filename().c_str());
      if (s != fd && address(s, false) == address(fd, true) &&
          address(s, true) == address(fd, false)) {
        relay_fd = s;
      }
    }
    EXPECT_NE(relay_fd, -1) << "the relay's side of the connection";
    for (int i = 0; relay_fd >= 0 && i < 6000; ++i) {
      int unsent = 0;
      int unread = 0;
      if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 &&
          ::ioctl(relay_fd, FIONREAD, &unread) == 0 && unsent == 0 &&
          unread == 0) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A JSON value nested `depth` arrays deep.
  static std::string Deep(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  }
  std::string StateFile() const {
    return (dir_.path() / fmt::format("kestov-plexor-{}-sessions.json", port()))
        .string();
  }
  // The state file's content once `want` holds for it (null: no file); its
  // writer catches up with a change soon after, however busy the machine.
  Json WaitState(const std::function<bool(const Json&)>& want) {
    Json state;
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < end;) {
      auto text = base::ReadFile(StateFile());
      state = text ? Json::parse(*text, nullptr, false) : Json();
      if (want(state)) break;
      std::this_thread::sleep_for(5ms);
    }
    return state;
  }

  TempDir dir_;
  RelayOptions opts_;
  std::unique_ptr<RelayUnderTest> relay_;
};

TEST_F(RelayTest, AnswersOwnMethodsWithoutExtension) {
  Start();
  auto c = Client();
  c->Send("not json at all");  // dropped without reply
  c->SendJson({{"id", 0}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(c->ReadJson(), Json::parse(R"({"result":{"protocolVersion":"1.3",
      "product":"Chrome/Extension-Bridge","userAgent":"CDP-Bridge-Server/1.0.0"}})"));
  c->SendJson(
      {{"id", 2}, {"sessionId", "s"}, {"method", "Target.getTargetInfo"}});
  EXPECT_EQ(c->ReadJson(), Json::parse(R"({"id":2,"sessionId":"s"})"));
  c->SendJson({{"id", 3}, {"method", "Browser.setDownloadBehavior"}});
  EXPECT_EQ(c->ReadJson(), Json::parse(R"({"id":3,"result":{}})"));
  c->SendJson({{"id", 4},
               {"method", "Page.navigate"},
               {"params", {{"url", "http://a/"}}}});
  EXPECT_EQ(
      c->ReadJson(),
      Json::parse(R"({"id":4,"error":{"message":"extension not connected"}})"));
  // Binary frames are read as commands too.
  c->Send(R"({"id":5,"method":"Browser.getVersion"})", /*binary=*/true);
  EXPECT_EQ(c->ReadJson()["id"], 5);
}

TEST_F(RelayTest, AutoAttachWaitsForTheExtensionOrTimesOut) {
  opts_.extension_wait = 300ms;
  Start();
  auto c = Client();
  c->SendJson({{"id", 7}, {"method", "Target.setAutoAttach"}});
  EXPECT_EQ(c->ReadJson()["error"]["message"],
            "Extension connection timeout. Make sure the Chrome extension is "
            "installed and enabled");

  // An extension that connects while the command waits lets it go on.
  c->SendJson({{"id", 8}, {"method", "Target.setAutoAttach"}});
  std::this_thread::sleep_for(100ms);
  auto e = WsPeer::Connect(port(), "/extension");
  ASSERT_TRUE(e);
  Json req = e->ReadJson();
  EXPECT_EQ(
      req,
      Json::parse(
          R"({"id":1,"method":"attachToTab","params":{"newTab":false,"connId":"conn-1"}})"));
  e->SendJson({{"id", 1},
               {"result",
                {{"targetInfo", {{"targetId", "T9"}, {"url", "u"}}},
                 {"chromeTabId", 9.7}}}});
  // The attached event leaves before the reply.
  EXPECT_EQ(c->ReadJson(),
            Json::parse(R"({"method":"Target.attachedToTarget","params":{
      "sessionId":"pw-tab-1","targetInfo":{"targetId":"T9","type":"page","title":"","url":"u",
      "attached":true,"browserContextId":"default"},"waitingForDebugger":false}})"));
  EXPECT_EQ(c->ReadJson(), Json::parse(R"({"id":8,"result":{}})"));
  Json st = WaitState([](const Json& j) { return j.contains("conn-1"); });
  std::string state = base::ReadFile(StateFile()).value_or("");
  EXPECT_EQ(st["conn-1"]["chromeTabId"], 9);
  EXPECT_EQ(st["conn-1"]["sessionId"], "pw-tab-1");
  EXPECT_EQ(state.substr(0, 14), "{\n  \"conn-1\": ");

  // A reply that is not the expected object fails the attach.
  auto c2 = Client();
  c2->SendJson({{"id", 1}, {"method", "Target.setAutoAttach"}});
  req = e->ReadJson();
  e->SendJson({{"id", req["id"]}, {"result", {{"chromeTabId", 1}}}});
  EXPECT_EQ(c2->ReadJson()["error"]["message"],
            "missing targetInfo in response");
}

TEST_F(RelayTest, ForwardsCommandsAndRoutesEvents) {
  Start();
  auto e = Extension();
  auto c = Client("alpha");
  auto other = Client("beta");
  std::string sid = Attach(*c, *e, "alpha", 5);
  std::string other_sid = Attach(*other, *e, "beta", 6, "T2");
  EXPECT_EQ(sid, "pw-tab-1");
  EXPECT_EQ(other_sid, "pw-tab-2");

  // A command to the tab's own page goes without sessionId.
  c->SendJson({{"id", 10},
               {"sessionId", sid},
               {"method", "Runtime.evaluate"},
               {"params", {{"expression", "1"}}}});
  Json req = e->ReadJson();
  EXPECT_EQ(req["method"], "forwardCDPCommand");
  EXPECT_EQ(
      req["params"],
      Json::parse(
          R"({"method":"Runtime.evaluate","params":{"expression":"1"},"connId":"alpha"})"));
  e->SendJson({{"id", req["id"]},
               {"result", {{"result", {{"type", "number"}, {"value", 1}}}}}});
  EXPECT_EQ(
      c->ReadJson(),
      Json::parse(
          R"({"id":10,"sessionId":"pw-tab-1","result":{"result":{"type":"number","value":1}}})"));

  // A browser-level command carries an empty sessionId; errors come back as
  // text.
  c->SendJson({{"id", 11}, {"method", "Target.getTargets"}});
  req = e->ReadJson();
  EXPECT_EQ(req["params"]["sessionId"], "");
  EXPECT_TRUE(req["params"]["params"].is_null());
  e->SendJson({{"id", req["id"]}, {"error", "no such thing"}});
  EXPECT_EQ(c->ReadJson(),
            Json::parse(R"({"id":11,"error":{"message":"no such thing"}})"));

  // Target.createTarget: the attached event for the new tab precedes the reply,
  // and commands to that tab name its target.
  c->SendJson({{"id", 12},
               {"method", "Target.createTarget"},
               {"params", {{"url", "about:blank"}}}});
  req = e->ReadJson();
  e->SendJson({{"id", req["id"]}, {"result", {{"targetId", "NEW"}}}});
  Json ev = c->ReadJson();
  EXPECT_EQ(ev["method"], "Target.attachedToTarget");
  EXPECT_EQ(ev["params"]["sessionId"], "pw-tab-3");
  EXPECT_EQ(ev["params"]["targetInfo"]["url"], "about:blank");
  EXPECT_EQ(c->ReadJson(),
            Json::parse(R"({"id":12,"result":{"targetId":"NEW"}})"));
  c->SendJson(
      {{"id", 13}, {"sessionId", "pw-tab-3"}, {"method", "Page.enable"}});
  req = e->ReadJson();
  EXPECT_EQ(req["params"]["sessionId"], "pw-tab-3");
  EXPECT_EQ(req["params"]["targetId"], "NEW");
  e->SendJson({{"id", req["id"]}, {"result", Json::object()}});
  EXPECT_EQ(c->ReadJson()["id"], 13);

  // Events: to the named session, the tab's own by default; child target
  // events are filtered, except the end of the client's extra tab.
  e->SendJson({{"method", "forwardCDPEvent"},
               {"params",
                {{"connId", "alpha"},
                 {"method", "Page.loadEventFired"},
                 {"params", {{"timestamp", 1}}}}}});
  EXPECT_EQ(
      c->ReadJson(),
      Json::parse(
          R"({"sessionId":"pw-tab-1","method":"Page.loadEventFired","params":{"timestamp":1}})"));
  e->SendJson({{"method", "forwardCDPEvent"},
               {"params",
                {{"connId", "alpha"},
                 {"method", "Target.targetCreated"},
                 {"params", Json::object()}}}});
  e->SendJson({{"method", "forwardCDPEvent"},
               {"params",
                {{"connId", "alpha"},
                 {"method", "Target.targetDestroyed"},
                 {"params", {{"targetId", "NEW"}}},
                 {"sessionId", "pw-tab-3"}}}});
  EXPECT_EQ(
      c->ReadJson(),
      Json::parse(
          R"({"method":"Target.detachedFromTarget","params":{"sessionId":"pw-tab-3","targetId":"NEW"}})"));
  // Unknown connId: every session with a tab gets it.
  e->SendJson({{"method", "forwardCDPEvent"},
               {"params", {{"method", "X.y"}, {"params", {{"a", 1}}}}}});
  EXPECT_EQ(c->ReadJson()["sessionId"], "pw-tab-1");
  EXPECT_EQ(other->ReadJson()["sessionId"], "pw-tab-2");

  // tabClosed ends the session and its client connection.
  e->SendJson(
      {{"method", "tabClosed"},
       {"params", {{"connId", "beta"}, {"tabId", 6}, {"reason", "user"}}}});
  EXPECT_TRUE(other->WaitClosed());
  // An extension reply after its request timed out is ignored.
  e->SendJson({{"id", 999}, {"result", 1}});
  c->SendJson({{"id", 14}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(c->ReadJson()["id"], 14);
}

// The relay reads only the members it acts on: params, results and event
// params reach the other side byte for byte, however they are written.
TEST_F(RelayTest, ParamsResultsAndEventsPassOnAsWritten) {
  Start();
  auto e = Extension();
  auto c = Client("raw");
  std::string sid = Attach(*c, *e, "raw", 7);

  const std::string params =
      R"({ "b" : 1.50, "a":"\u00e9\/x", "n":[1e2, -0, {"d":{"d":null}}],
      "b":2 })";
  c->Send(R"({"params": )" + params + R"(, "method":"Runtime.evaluate",)" +
          R"( "sessionId":"pw-tab-1", "id":21})");
  auto req = e->Read();
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, R"({"id":2,"method":"forwardCDPCommand","params":{"method":)"
                  R"("Runtime.evaluate","params":)" +
                      params + R"(,"connId":"raw"}})" + "\n");
  const std::string result =
      R"({"result": {"type":"number", "value":1.0E0, "s":"\ud83d\ude00"}})";
  e->Send(R"({"result":)" + result + R"(, "id": 2})");
  EXPECT_EQ(c->Read(), R"({"id":21,"sessionId":")" + sid + R"(","result":)" +
                           result + "}");

  const std::string event = R"({"frame" : {"id":"F", "n":[]}})";
  e->Send(
      R"({"method":"forwardCDPEvent","params":{"params":)" + event +
      R"(,"connId":"raw","method":"Page.frameNavigated","sessionId":"S9"}})");
  EXPECT_EQ(c->Read(),
            R"({"sessionId":"S9","method":"Page.frameNavigated","params":)" +
                event + "}");

  // Text that is not UTF-8 is no JSON string: such a frame (binary, so the
  // WebSocket layer does not check it) is dropped, and nothing reaches the
  // extension.
  c->Send(std::string(R"({"id":22,"method":"X.y","params":{"a":")") + "\xff" +
              R"("}})",
          /*binary=*/true);
  // Nesting up to the JSON entry's limit passes; one level more is refused.
  const std::string deepest = Deep(base::kMaxJsonDepth - 1);
  c->Send(R"({"id":23,"method":"X.y","params":)" + deepest + "}");
  req = e->Read();
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, R"({"id":3,"method":"forwardCDPCommand","params":{"method":)"
                  R"("X.y","params":)" +
                      deepest + R"(,"connId":"raw","sessionId":""}})" + "\n");
  e->Send(R"({"id":3,"result":)" + deepest + "}");
  EXPECT_EQ(c->Read(), R"({"id":23,"result":)" + deepest + "}");
  // A large result (a screenshot) passes on as written too.
  c->Send(R"({"id":25,"method":"Page.captureScreenshot","sessionId":")" + sid +
          R"("})");
  ASSERT_TRUE(e->Read());
  const std::string shot =
      R"({ "data" : ")" + std::string(300 << 10, 'Q') + R"(" })";
  e->Send(R"({"id":4,"result":)" + shot + "}");
  EXPECT_EQ(c->Read(),
            R"({"id":25,"sessionId":")" + sid + R"(","result":)" + shot + "}");
  c->Send(R"({"id":24,"method":"X.y","params":)" + Deep(base::kMaxJsonDepth) +
          "}");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->close_reason().code, 1009);
}

// A page's title can hold a lone surrogate, which the extension's encoder
// writes as a lone \u escape: every message of the extension reads it as
// U+FFFD, replies and events alike.
TEST_F(RelayTest, LoneSurrogateEscapesFromTheExtensionReadAsReplacement) {
  Start();
  auto e = Extension();
  const std::string fffd = "\xef\xbf\xbd";
  auto c = Client("lone");
  c->SendJson({{"id", 1}, {"method", "Target.setAutoAttach"}});
  Json req = e->ReadJson();
  ASSERT_EQ(req["method"], "attachToTab");
  e->Send(fmt::format(R"({{"id":{},"result":{{"targetInfo":{{"targetId":"T1",)"
                      R"("title":"a\ud800b","url":"u"}},"chromeTabId":3}}}})",
                      req["id"].get<int>()));
  Json ev = c->ReadJson();
  EXPECT_EQ(ev["params"]["targetInfo"]["title"], "a" + fffd + "b");
  EXPECT_EQ(c->ReadJson(), Json::parse(R"({"id":1,"result":{}})"));

  // The re-registration's reply after a reconnect updates the tab.
  c = Client("lone");
  c->SendJson({{"id", 2}, {"method", "Target.setAutoAttach"}});
  req = e->ReadJson();
  ASSERT_EQ(req["params"]["chromeTabId"], 3);
  e->Send(fmt::format(R"({{"id":{},"result":{{"targetInfo":{{"targetId":"T2",)"
                      R"("title":"\udc00","url":"u2"}},"chromeTabId":4}}}})",
                      req["id"].get<int>()));
  ev = c->ReadJson();
  EXPECT_EQ(ev["params"]["targetInfo"]["targetId"], "T2");
  EXPECT_EQ(ev["params"]["targetInfo"]["title"], fffd);
  EXPECT_EQ(c->ReadJson()["id"], 2);

  // A tab the page opened.
  e->Send(R"({"method":"newTabCreated","params":{"connId":"lone",)"
          R"("targetId":"T3","url":"v","title":"x\ud83d"}})");
  ev = c->ReadJson();
  EXPECT_EQ(ev["method"], "Target.attachedToTarget");
  EXPECT_EQ(ev["params"]["targetInfo"]["title"], "x" + fffd);

  // The tab's end deletes the session and closes its client.
  e->Send(R"({"method":"tabClosed","params":{"connId":"lone","tabId":4,)"
          R"("reason":"\udfff"}})");
  EXPECT_TRUE(c->WaitClosed());
  c = Client("lone");
  c->SendJson({{"id", 3}, {"method", "Target.getTargetInfo"}});
  EXPECT_EQ(c->ReadJson(), Json::parse(R"({"id":3})"));
}

TEST_F(RelayTest, ReconnectKeepsTheTabAndReregistersIt) {
  Start();
  auto e = Extension();
  auto first = Client("keep");
  std::string sid = Attach(*first, *e, "keep", 42);
  // A second connection with the same id takes over; the first is closed.
  auto second = Client("keep");
  EXPECT_TRUE(first->WaitClosed());
  second->SendJson({{"id", 1}, {"method", "Target.setAutoAttach"}});
  Json req = e->ReadJson();
  EXPECT_EQ(
      req["params"],
      Json::parse(R"({"connId":"keep","chromeTabId":42,"newTab":false})"));
  e->SendJson({{"id", req["id"]},
               {"result",
                {{"targetInfo", {{"targetId", "T1"}, {"url", "http://y/"}}},
                 {"chromeTabId", 42}}}});
  Json ev = second->ReadJson();
  EXPECT_EQ(ev["params"]["sessionId"], sid);
  EXPECT_EQ(second->ReadJson()["id"], 1);

  // The client goes: the extension hears detachTab, the session stays.
  second.reset();
  req = e->ReadJson();
  EXPECT_EQ(req["method"], "detachTab");
  EXPECT_EQ(req["params"], Json::parse(R"({"connId":"keep"})"));
  e->SendJson({{"id", req["id"]}, {"result", Json::object()}});
  EXPECT_TRUE(WaitState([](const Json& j) {
                return j.contains("keep");
              }).contains("keep"));

  // Browser.close closes the tab and the connection, without a reply.
  auto third = Client("keep");
  third->SendJson({{"id", 2}, {"method", "Browser.close"}});
  EXPECT_TRUE(third->WaitClosed());
  req = e->ReadJson();
  EXPECT_EQ(req["method"], "closeTab");
  EXPECT_EQ(req["params"],
            Json::parse(R"({"connId":"keep","chromeTabId":42})"));
  EXPECT_TRUE(WaitState([](const Json& j) { return j.is_null(); }).is_null());
}

// A re-register that the extension answers with "no such tab" (the browser
// was restarted since the session was saved) gives the client a new tab, as
// a new session gets one; another failure leaves it the tab it had.
TEST_F(RelayTest, AStoredTabTheExtensionNoLongerHasIsReplaced) {
  Start();
  auto e = Extension();
  auto first = Client("keep");
  std::string sid = Attach(*first, *e, "keep", 42);
  first.reset();
  Json req = e->ReadJson();
  ASSERT_EQ(req["method"], "detachTab");
  e->SendJson({{"id", req["id"]}, {"result", Json::object()}});

  auto c = Client("keep");
  struct Case {
    std::string error;
    std::string session_id, target_id;  // what the client is given
  } cases[] = {
      {"Cannot access contents of the page", sid, "T1"},
      {"No tab with id: 42.", "pw-tab-2", "T2"},
  };
  int id = 0;
  for (const Case& k : cases) {
    c->SendJson({{"id", ++id}, {"method", "Target.setAutoAttach"}});
    req = e->ReadJson();
    EXPECT_EQ(
        req["params"],
        Json::parse(R"({"connId":"keep","chromeTabId":42,"newTab":false})"));
    e->SendJson({{"id", req["id"]}, {"error", k.error}});
    if (k.target_id == "T2") {
      req = e->ReadJson();
      EXPECT_EQ(req["method"], "attachToTab");
      EXPECT_EQ(req["params"],
                Json::parse(R"({"newTab":false,"connId":"keep"})"));
      e->SendJson({{"id", req["id"]},
                   {"result",
                    {{"targetInfo", {{"targetId", "T2"}, {"url", "u2"}}},
                     {"chromeTabId", 7}}}});
    }
    Json ev = c->ReadJson();
    EXPECT_EQ(ev["method"], "Target.attachedToTarget") << k.error;
    EXPECT_EQ(ev["params"]["sessionId"], k.session_id) << k.error;
    EXPECT_EQ(ev["params"]["targetInfo"]["targetId"], k.target_id) << k.error;
    EXPECT_EQ(c->ReadJson(), Json({{"id", id}, {"result", Json::object()}}));
    c->SendJson({{"id", ++id}, {"method", "Target.getTargetInfo"}});
    EXPECT_EQ(c->ReadJson()["result"]["targetId"], k.target_id) << k.error;
  }
  // The file records the new tab.
  Json st = WaitState([](const Json& j) {
    return j.is_object() && j.contains("keep") && j["keep"]["chromeTabId"] == 7;
  });
  EXPECT_EQ(st["keep"]["sessionId"], "pw-tab-2") << st.dump();
  EXPECT_EQ(st["keep"]["targetId"], "T2");
}

// A client that reconnects with the connId of one whose command is still
// running gets its own replies, not that command's.
TEST_F(RelayTest, AReconnectedClientGetsNoReplyOfItsPredecessor) {
  Start();
  auto e = Extension();
  auto before = Client("again");
  before->SendJson({{"id", 5}, {"method", "Runtime.evaluate"}});
  Json req = e->ReadJson();
  ASSERT_EQ(req["params"]["connId"], "again");
  auto after = Client("again");
  e->SendJson({{"id", req["id"]}, {"result", {{"value", "old"}}}});
  // An event behind the reply: the relay has dealt with the reply once the
  // event comes.
  e->SendJson({{"method", "forwardCDPEvent"},
               {"params", {{"connId", "again"}, {"method", "X.y"}}}});
  EXPECT_EQ(after->ReadJson()["method"], "X.y");
}

TEST_F(RelayTest, ExtensionChannelKeepAliveReplacementAndBadFrames) {
  Start();
  auto first = Extension();
  first->Send("ping");
  EXPECT_EQ(first->Read(), "pong");
  auto second = WsPeer::Connect(port(), "/extension");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_EQ(first->close_reason().code, 1001);
  EXPECT_EQ(std::string(first->close_reason().reason.c_str()),
            "New connection established");

  // Types the protocol does not allow close the channel with 1003.
  for (const char* bad :
       {"Ping", R"({"id":1,"error":{"x":1}})", R"({"id":"1"})", "[1,2]"}) {
    auto ext = WsPeer::Connect(port(), "/extension");
    ASSERT_TRUE(ext);
    ext->Send(bad);
    EXPECT_TRUE(ext->WaitClosed()) << bad;
    EXPECT_EQ(ext->close_reason().code, 1003) << bad;
    EXPECT_EQ(std::string(ext->close_reason().reason.c_str()), "Invalid JSON");
  }
  // The relay still serves.
  auto c = Client();
  c->SendJson({{"id", 1}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(c->ReadJson()["id"], 1);
}

TEST_F(RelayTest, PeersThatMisbehaveDoNotStallOthers) {
  opts_.max_queued_bytes = 1 << 20;
  opts_.write_timeout = 1s;
  Start();
  auto e = Extension();
  auto good = Client("good");
  Attach(*good, *e, "good", 1);

  // A client that stops reading while events flood in loses its connection.
  auto stuck = FloodNonReadingClient(*e);
  ASSERT_TRUE(stuck);
  // Meanwhile the good client is served (the cap only bounds a failing test).
  good->SendJson({{"id", 5}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(good->ReadJson(30s)["id"], 5);

  // A client that sends a frame that is not valid text, and one that closes
  // in the middle of a message.
  auto garbage = Client();
  std::string invalid_utf8 = "\xff\xfe{}";
  garbage->Send(invalid_utf8);
  EXPECT_TRUE(garbage->WaitClosed());
  {
    net::io_context ioc;
    tcp::socket raw(ioc);
    raw.connect({net::ip::make_address("127.0.0.1"),
                 static_cast<unsigned short>(port())});
    std::string hs =
        "GET /cdp HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    net::write(raw, net::buffer(hs));
    // Frame header of a 1000-byte masked text frame, then only 10 bytes.
    std::string partial =
        "\x81\xfe\x03\xe8"
        "abcd"
        "0123456789";
    net::write(raw, net::buffer(partial));
  }
  // A flood of commands from one client.
  auto flood = Client();
  for (int i = 0; i < 2000; ++i)
    flood->SendJson({{"id", i + 1}, {"method", "Browser.getVersion"}});
  good->SendJson({{"id", 6}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(good->ReadJson(30s)["id"], 6);
  int replies = 0;
  while (replies < 2000 && flood->Read(30s)) ++replies;
  EXPECT_EQ(replies, 2000);
  EXPECT_TRUE(stuck->WaitClosed(30s));
}

TEST_F(RelayTest, AWriteStuckPastItsTimeoutClosesTheClient) {
  // The queue has room for everything: only the write time-out can act.
  opts_.max_queued_bytes = 64 << 20;
  opts_.max_queued_frames = 100000;
  opts_.write_timeout = 500ms;
  Start();
  auto e = Extension();
  auto good = Client("good");
  Attach(*good, *e, "good", 1);
  auto stuck = FloodNonReadingClient(*e);
  ASSERT_TRUE(stuck);
  // A client that keeps reading is never timed out, however long it lives.
  for (int i = 0; i < 15; ++i) {
    good->SendJson({{"id", i + 1}, {"method", "Browser.getVersion"}});
    EXPECT_EQ(good->ReadJson(30s)["id"], i + 1);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stuck->WaitClosed(30s));
  good->SendJson({{"id", 99}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(good->ReadJson(30s)["id"], 99);
}

// A write is judged by progress: a client that reads a frame steadily is
// kept however long the frame takes it, and one that takes nothing for the
// write timeout is cut, with a line at info level that says so.
TEST_F(RelayTest, AWriteIsJudgedByProgressNotByItsSize) {
  // A 12 MiB result read at 2 MB/s takes 6 s: past what the kernel's
  // buffers absorb (4 MiB here), seconds past the write timeout.
  opts_.write_timeout = 2s;
  Start();
  auto e = Extension();
  auto steady = WsPeer::Connect(port(), "/cdp?connId=steady", {}, nullptr,
                                /*rcvbuf=*/64 << 10);
  auto deaf = WsPeer::Connect(port(), "/cdp?connId=deaf", {}, nullptr,
                              /*rcvbuf=*/4096);
  ASSERT_TRUE(steady && deaf);
  for (WsPeer* c : {steady.get(), deaf.get()}) {
    c->SendJson({{"id", 1}, {"method", "Page.captureScreenshot"}});
  }
  // The steady client reads from the start, as the answers come.
  size_t got = 0;
  std::jthread reading([&](std::stop_token stop) {
    ReadPaced(steady->socket().native_handle(), 2'000'000, stop,
              [&](int op, std::string_view payload) {
                if (op != 1) return true;
                got = payload.size();
                return false;
              });
  });
  const std::string big(12 << 20, 's');
  // Both read before either is answered: the extension, which the same
  // write timeout judges, leaves nothing unread while it sends.
  Json reqs[2] = {e->ReadJson(), e->ReadJson()};
  for (const Json& req : reqs) {
    ASSERT_FALSE(req.is_null());
    e->SendJson({{"id", req["id"]}, {"result", {{"data", big}}}});
  }
  reading.join();
  EXPECT_GT(got, big.size()) << "the steady reader got its result whole";
  EXPECT_TRUE(deaf->WaitClosed(30s));
  steady->SendJson({{"id", 2}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(steady->ReadJson(30s)["id"], 2) << "and is still served";
  relay_.reset();
  std::string relay_log;
  for (const auto& f : fs::recursive_directory_iterator(dir_.path() / "logs")) {
    relay_log += base::ReadFile(f.path()).value_or("");
  }
  const auto cut = relay_log.find("Write timed out");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(relay_log.find("Write timed out", cut + 1), std::string::npos)
      << "only the client that took nothing";
  const auto line = relay_log.rfind('\n', cut) + 1;
  EXPECT_EQ(relay_log.substr(line, cut - line).find("[Debug]"),
            std::string::npos)
      << "at info level";
}

// Events that go to many clients are held once, whoever has yet to read
// them, and what waits for all clients together is bounded: past it, the
// client furthest behind is dropped, and the one that reads gets every
// event.
TEST_F(RelayTest, EventsForManyClientsAreHeldOnceAndTheFurthestBehindGo) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  opts_.max_queued_total_bytes = 48 << 20;
  opts_.write_timeout = 120s;  // only the bound acts here
  Start();
  auto e = Extension();
  constexpr int kBehind = 8;
  std::vector<std::unique_ptr<WsPeer>> behind;
  for (int i = 0; i < kBehind; ++i) {
    const std::string id = fmt::format("behind-{}", i);
    behind.push_back(
        WsPeer::Connect(port(), "/cdp?connId=" + id, {}, nullptr, 4096));
    ASSERT_TRUE(behind.back());
    Attach(*behind.back(), *e, id, 10 + i);
  }
  auto reader = Client("reader");
  Attach(*reader, *e, "reader", 1);
  constexpr int kEvents = 40;  // 80 MiB for each that reads nothing
  const std::string data(2 << 20, 'e');
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKiB("VmRSS:");
  std::atomic<int> got{0};
  std::jthread reading([&] {
    while (got < kEvents) {
      auto m = reader->Read();
      if (!m) break;
      if (m->find("\"method\":\"Big.event\"") != std::string::npos) ++got;
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    // For no session: every client with a tab gets it.
    e->SendJson({{"method", "forwardCDPEvent"},
                 {"params",
                  {{"connId", "nobody"},
                   {"method", "Big.event"},
                   {"params", {{"data", data}}}}}});
  }
  reading.join();
  EXPECT_EQ(got, kEvents);
  const long grown = PeakRssKiB() - before;
  EXPECT_LT(grown, (opts_.max_queued_total_bytes + (24 << 20)) >> 10)
      << "KiB of peak memory for " << kEvents << " events of 2 MiB to "
      << kBehind + 1 << " clients";
  for (auto& c : behind) EXPECT_TRUE(c->WaitClosed());
  // The relay serves on.
  auto c = Client();
  c->SendJson({{"id", 1}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(c->ReadJson()["id"], 1);
}

TEST_F(RelayTest, AFloodOfCommandsIsReadAtTheExtensionsPace) {
  opts_.max_inflight_per_client = 8;
  Start();
  auto e = Extension();
  auto flood = Client("flood");
  Attach(*flood, *e, "flood", 1);
  for (int i = 0; i < 100; ++i)
    flood->SendJson({{"id", 100 + i}, {"method", "Page.enable"}});
  std::vector<Json> pending;
  for (int i = 0; i < 8; ++i) pending.push_back(e->ReadJson());
  EXPECT_FALSE(e->Read(300ms)) << "more requests than the in-flight limit";
  // Other clients are not held up by it.
  auto other = Client();
  other->SendJson({{"id", 1}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(other->ReadJson()["id"], 1);
  // Each answered turn lets the next one through, up to the limit.
  int answered = 0;
  while (answered < 100) {
    for (auto& req : pending)
      e->SendJson({{"id", req["id"]}, {"result", Json::object()}});
    answered += static_cast<int>(pending.size());
    pending.clear();
    for (int i = 0, turn = std::min(8, 100 - answered); i < turn; ++i) {
      Json req = e->ReadJson(30s);
      ASSERT_FALSE(req.is_null()) << "request " << answered + i + 1;
      pending.push_back(std::move(req));
    }
  }
  int replies = 0;
  while (replies < 100 && flood->Read(30s)) ++replies;
  EXPECT_EQ(replies, 100);
}

TEST_F(RelayTest, IdleSessionsExpireAndDeadOnesArePinged) {
  opts_.upkeep_period = 100ms;
  opts_.idle_limit = 300ms;
  Start();
  auto e = Extension();
  auto c = Client("idle");
  Attach(*c, *e, "idle", 3);
  // A connected client is never expired.
  std::this_thread::sleep_for(600ms);
  c->SendJson({{"id", 2}, {"method", "Target.getTargetInfo"}});
  EXPECT_EQ(c->ReadJson()["result"]["targetId"], "T1");

  c.reset();
  Json req = e->ReadJson();
  EXPECT_EQ(req["method"], "detachTab");
  e->SendJson({{"id", req["id"]}, {"result", Json::object()}});
  req = e->ReadJson(30s);  // the expiry's own detachTab
  EXPECT_EQ(req["method"], "detachTab");
  EXPECT_EQ(req["params"]["connId"], "idle");
  e->SendJson({{"id", req["id"]}, {"result", Json::object()}});
  // Gone once the reply is dealt with, however busy the machine.
  for (int i = 0; i < 3000 && fs::exists(StateFile()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(StateFile()));
  // The same id now starts afresh: a new attach, not a re-register.
  auto again = Client("idle");
  again->SendJson({{"id", 1}, {"method", "Target.setAutoAttach"}});
  req = e->ReadJson();
  EXPECT_FALSE(req["params"].contains("chromeTabId"));
}

// A client that reads, however much waits for it, is never taken for a dead
// one: the upkeep's ping goes out once the frame in progress has, and its
// deadline counts from when the socket has taken what was before it. Here
// the replies queued ahead of a ping take the client seconds to read, past
// the ping's deadline.
TEST_F(RelayTest, AClientThatReadsIsNeverTakenForAZombie) {
  opts_.upkeep_period = 500ms;
  // Pings come every half second, while each 2 MiB reply takes the client
  // about 2 s to read: a ping whose deadline counted from when it was queued,
  // behind the reply being written, would wait 0.5 to 2.5 s (measured: one
  // second is passed in every run). Once the socket has taken what was
  // before it, a ping leaves with the next bytes the client reads room for;
  // a second is ten times the relay's own deadline, for a starved machine
  // (it held at 300 ms on two cores kept busy).
  opts_.ping_deadline = 1s;
  Start();
  auto e = Extension();
  auto z = WsPeer::Connect(port(), "/cdp?connId=z", {}, nullptr,
                           /*rcvbuf=*/64 << 10);
  ASSERT_TRUE(z);
  const int fd = z->socket().native_handle();
  auto send = [&](int id) {
    const std::string cmd = fmt::format(
        R"({{"id":{},"method":"Runtime.evaluate","params":{{}}}})", id);
    const std::string frame = ClientFrameHeader(cmd.size()) + cmd;
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  };
  // Three commands outstanding, each answered with 2 MiB, read at 1 MB/s.
  constexpr int kOutstanding = 3;
  constexpr int kPings = 3;
  std::atomic<int> pings{0};
  std::atomic<bool> open{true};
  std::jthread client([&](std::stop_token stop) {
    int next = 1;
    for (; next <= kOutstanding; ++next) ASSERT_TRUE(send(next));
    open = ReadPaced(fd, 1'000'000, stop, [&](int op, std::string_view) {
      if (op == 9 && ++pings >= kPings) return false;
      return op != 1 || send(next++);
    });
  });
  const std::string big(2 << 20, 'r');
  for (auto end = std::chrono::steady_clock::now() + 2 * kPatience;
       open && pings < kPings && std::chrono::steady_clock::now() < end;) {
    Json req = e->ReadJson(100ms);
    if (req.is_null()) continue;
    e->SendJson({{"id", req["id"]}, {"result", {{"data", big}}}});
  }
  client.request_stop();
  client.join();
  EXPECT_TRUE(open) << "cut after " << pings << " pings";
  EXPECT_GE(pings, kPings);
  relay_.reset();
  std::string relay_log;
  for (const auto& f : fs::recursive_directory_iterator(dir_.path() / "logs")) {
    relay_log += base::ReadFile(f.path()).value_or("");
  }
  EXPECT_EQ(relay_log.find("zombie"), std::string::npos);
}

TEST_F(RelayTest, RestoresSessionsFromTheStateFile) {
  // The port is known only after binding; write the file for a fixed free one.
  net::io_context ioc;
  tcp::acceptor probe(ioc, {net::ip::make_address("127.0.0.1"), 0});
  int fixed = probe.local_endpoint().port();
  probe.close();
  opts_.port = fixed;
  auto now = std::chrono::system_clock::now();
  auto rfc = [](std::chrono::system_clock::time_point t) {
    time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(b);
  };
  Json st = {
      {"fresh",
       {{"connId", "fresh"},
        {"sessionId", "pw-tab-7"},
        {"targetId", "TF"},
        {"tabUrl", "http://f/"},
        {"chromeTabId", 11},
        {"createdAt", rfc(now - 10s)}}},
      {"old",
       {{"connId", "old"},
        {"sessionId", "pw-tab-2"},
        {"targetId", "TO"},
        {"tabUrl", "http://o/"},
        {"chromeTabId", 12},
        {"createdAt", rfc(now - 400s)}}},
      {"nodate",
       {{"connId", "nodate"},
        {"sessionId", "pw-tab-3"},
        {"targetId", "TN"},
        {"tabUrl", "http://n/"},
        {"chromeTabId", 13},
        {"createdAt", "yesterday"}}},
  };
  const fs::path file =
      dir_.path() / fmt::format("kestov-plexor-{}-sessions.json", fixed);
  ASSERT_TRUE(base::WriteFileAtomic(file, st.dump(2)));
  // What a relay killed while it wrote the file left beside it.
  const fs::path stale = file.string() + ".00112233aabbccdd.tmp";
  ASSERT_TRUE(base::WriteFileAtomic(stale, "{\"half\": "));
  Start();
  ASSERT_EQ(port(), fixed);
  auto e = Extension();  // answered once the relay has started
  EXPECT_FALSE(fs::exists(stale));
  auto c = Client("fresh");
  c->SendJson({{"id", 1}, {"method", "Target.getTargetInfo"}});
  EXPECT_EQ(
      c->ReadJson(),
      Json::parse(
          R"({"id":1,"result":{"targetId":"TF","type":"page","title":"","url":"http://f/"}})"));
  c->SendJson({{"id", 2}, {"method", "Target.setAutoAttach"}});
  Json req = e->ReadJson();
  EXPECT_EQ(req["params"]["chromeTabId"], 11);
  e->SendJson({{"id", req["id"]},
               {"result",
                {{"targetInfo", {{"targetId", "TF2"}}}, {"chromeTabId", 14}}}});
  EXPECT_EQ(c->ReadJson()["params"]["sessionId"], "pw-tab-7");
  EXPECT_EQ(c->ReadJson()["id"], 2);
  c->SendJson({{"id", 3}, {"method", "Target.getTargetInfo"}});
  EXPECT_EQ(c->ReadJson()["result"]["targetId"], "TF2");

  auto n = Client("nodate");
  n->SendJson({{"id", 1}, {"method", "Target.getTargetInfo"}});
  EXPECT_EQ(n->ReadJson()["result"]["targetId"], "TN");
  auto o = Client("old");
  o->SendJson({{"id", 1}, {"method", "Target.getTargetInfo"}});
  EXPECT_EQ(o->ReadJson(), Json::parse(R"({"id":1})"));
  // New session ids do not repeat a restored one.
  std::string sid = Attach(*o, *e, "old", 20);
  EXPECT_EQ(sid, "pw-tab-8");
}

TEST_F(RelayTest, WebSocketRoutesRefuseForeignHostsAndOrigins) {
  Start();
  int status = 0;
  std::string self = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    bool ok;
  } cases[] = {
      {"/cdp", {}, true},
      {"/cdp", {{"Host", "localhost:1"}}, true},
      {"/cdp", {{"Origin", "http://" + self}}, true},
      {"/cdp", {{"Origin", "http://evil.example"}}, false},
      {"/cdp", {{"Origin", "chrome-extension://abc"}}, false},
      {"/extension", {{"Origin", "chrome-extension://abc"}}, true},
      {"/cdp", {{"Host", "evil.example:80"}}, false},
      {"/extension", {{"Host", "rebound.example"}}, false},
  };
  for (auto& c : cases) {
    auto p = WsPeer::Connect(port(), c.target, c.headers, &status);
    EXPECT_EQ(p != nullptr, c.ok)
        << c.target << " "
        << (c.headers.empty() ? "" : c.headers.begin()->second);
    if (!c.ok) {
      EXPECT_EQ(status, 403);
    }
  }
  EXPECT_EQ(HttpRequest(port(), http::verb::get, "/cdp").status, 400);
}

TEST_F(RelayTest, MessagesNestedTooDeeplyAreRefused) {
  Start();
  auto e = Extension();
  auto c = Client("deep");
  Attach(*c, *e, "deep", 1);
  const std::string deep = Deep(100000);

  // A client's command params, while an extension is connected.
  auto client = Client("deep-params");
  client->Send(R"({"id":1,"method":"Runtime.evaluate","params":)" + deep + "}");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->close_reason().code, 1009);

  // An extension's event.
  e->Send(
      R"({"method":"forwardCDPEvent","params":{"connId":"deep","method":"X.y","params":)" +
      deep + "}}");
  EXPECT_TRUE(e->WaitClosed());
  EXPECT_EQ(e->close_reason().code, 1009);

  // An extension's result: the command waiting for it fails when the
  // channel ends.
  auto e2 = Extension();
  c->SendJson({{"id", 5}, {"method", "Page.enable"}});
  Json req = e2->ReadJson();
  ASSERT_EQ(req["method"], "forwardCDPCommand");
  e2->Send(
      fmt::format(R"({{"id":{},"result":{}}})", req["id"].get<int>(), deep));
  EXPECT_TRUE(e2->WaitClosed());
  EXPECT_EQ(e2->close_reason().code, 1009);
  Json reply = c->ReadJson();
  EXPECT_EQ(reply["id"], 5);
  EXPECT_TRUE(reply.contains("error")) << reply.dump();

  // An unterminated array of 7 MiB (within a client's message limit) ends
  // at the nesting limit without building the arrays.
  auto huge = Client("huge");
  long before = PeakRssKiB();
  huge->Send(std::string(7 << 20, '['));
  EXPECT_TRUE(huge->WaitClosed(120s));
  EXPECT_EQ(huge->close_reason().code, 1009);
  EXPECT_LT(PeakRssKiB() - before, 1024 * 1024) << "KiB of peak memory";

  // The relay still serves.
  c->SendJson({{"id", 6}, {"method", "Browser.getVersion"}});
  EXPECT_EQ(c->ReadJson()["id"], 6);
}

// A client's message may be as large as the extension takes, past the
// client's own bound: messages share room that all clients hold together,
// waiting for it (unread) instead of failing, so three clients sending 60
// MiB at once cost the relay that room, not their messages. Only a message
// that could never fit is refused.
TEST_F(RelayTest, LargeMessagesShareRoomAcrossClients) {
  opts_.request_timeout = 60s;
  Start();
  {
    // A separate process, whose copies of the messages count nowhere here.
    auto e = Paced(512 << 20);
    ASSERT_TRUE(e);
    constexpr size_t kRoom = 96 << 20;
    ASSERT_EQ(opts_.max_waiting_bytes, kRoom);
    // Made before the peak is reset; the clients send it without a copy.
    const std::string huge = BigCommand(1, 60 << 20, "huge");

    std::ofstream("/proc/self/clear_refs") << "5";
    [[maybe_unused]] const long before = StatusKiB("VmRSS:");
    constexpr int kClients = 3;
    std::vector<Json> replies(kClients);
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < kClients; ++i) {
        senders.emplace_back([&, i] {
          auto c = Client(fmt::format("huge-{}", i));
          ASSERT_TRUE(c);
          // The relay takes one at a time, at the extension's pace.
          c->Send(huge, false, 120s);
          replies[i] = c->ReadJson(120s);
        });
      }
    }
    for (const Json& r : replies) {
      EXPECT_EQ(r, Json::parse(R"({"id":1,"result":{"tag":"huge"}})"));
    }
    for (int i = 0; i < kClients; ++i) {
      Json f = e->Next(30s);
      EXPECT_GT(f["bytes"].get<size_t>(), size_t{60} << 20) << f.dump();
    }
    if (!testing_support::kAllocatorKeepsFreedMemory) {
      // The room, the messages held once, and what the clients here and the
      // allocator keep (its threshold for giving large blocks back rises as
      // they are freed). Holding each message twice on its way took 145 MiB.
      const long grown = PeakRssKiB() - before;
      EXPECT_LT(grown, (kRoom + (24 << 20)) >> 10)
          << "KiB of peak memory for " << kClients << " commands of 60 MiB";
    }
  }
  relay_.reset();

  // Bounds small enough to see each edge: a client's 1 MiB, 3 MiB shared,
  // and an extension that takes 2.5 MiB.
  opts_.max_client_waiting_bytes = 1 << 20;
  opts_.max_waiting_bytes = 3 << 20;
  opts_.max_message_bytes = (5 << 20) / 2;
  Start();
  auto e = Extension();
  std::vector<std::unique_ptr<WsPeer>> c;
  for (const char* id : {"first", "second", "small"}) c.push_back(Client(id));
  const size_t fill = opts_.max_message_bytes - BigCommand(2, 0, "big").size();
  const std::string at_limit = BigCommand(2, fill, "big");
  ASSERT_EQ(at_limit.size(), opts_.max_message_bytes);
  c[0]->Send(at_limit);
  // Its request is on its way to the extension, which does not read yet.
  for (int i = 0; i < 30'000 && e->socket().available() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // The second waits for the room the first holds until the extension has
  // read it; a small command behind it waits for neither.
  std::jthread second([&] { c[1]->Send(at_limit, false, 60s); });
  c[2]->SendJson({{"id", 2}, {"method", "Page.enable"}});
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    Json req = e->ReadJson(60s);
    ASSERT_EQ(req["method"], "forwardCDPCommand") << i;
    order.push_back(req["params"]["connId"]);
    if (req["params"]["connId"] != "small") {
      EXPECT_EQ(req["params"]["params"]["expression"].get<std::string>().size(),
                fill);
    }
    e->SendJson({{"id", req["id"]}, {"result", {{"ok", true}}}});
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "small", "second"}));
  for (auto& client : c) {
    EXPECT_EQ(client->ReadJson(60s),
              Json::parse(R"({"id":2,"result":{"ok":true}})"));
  }

  auto over = Client("over");
  over->Send(BigCommand(3, fill + 1, "big"));
  EXPECT_TRUE(over->WaitClosed());
  EXPECT_EQ(over->close_reason().code, 1009);
  EXPECT_EQ(over->close_reason().reason, "message too big");
  EXPECT_FALSE(e->Read(200ms)) << "nothing of the refused command is relayed";
}

// A client that stops half-way through a large message, or trickles it on
// slower than the room it holds asks (a byte now and then: never silent for
// the pace window), holds that room only while no one waits for it: once
// another client's large message waits, it is closed (1008) and its room
// goes to the one waiting. Alone, it is left as it is.
TEST_F(RelayTest, AClientStalledInALargeMessageGivesUpTheRoomOthersWaitFor) {
  opts_.max_client_waiting_bytes = 1 << 20;
  opts_.max_waiting_bytes = 3 << 20;
  opts_.max_message_bytes = (5 << 20) / 2;
  opts_.message_stall_limit = 200ms;
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickling" : "stalled");
    Start();
    auto e = Extension();
    auto stalled = Client("stalled");
    auto active = Client("active");
    const size_t fill =
        opts_.max_message_bytes - BigCommand(1, 0, "big").size();
    // Past its bound, with room it took, and no further.
    const size_t sent = (1 << 20) + (64 << 10);
    net::write(stalled->socket(),
               net::buffer(ClientFrameHeader(opts_.max_message_bytes) +
                           std::string(sent, 'x')));
    ASSERT_TRUE(WaitRelayRead(*stalled));
    std::atomic<size_t> trickled{0};
    std::jthread trickler;
    if (trickle) {
      trickler = std::jthread(
          [&, fd = stalled->socket().native_handle()](std::stop_token stop) {
            while (!stop.stop_requested()) {
              std::this_thread::sleep_for(opts_.message_stall_limit / 4);
              if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
              ++trickled;
            }
          });
    }
    EXPECT_FALSE(stalled->Read(3 * opts_.message_stall_limit));
    EXPECT_FALSE(stalled->closed()) << "closed with no one waiting";

    {
      std::jthread send([&] { active->Send(BigCommand(1, fill, "big")); });
      Json req = e->ReadJson();
      ASSERT_EQ(req["method"], "forwardCDPCommand") << req.dump();
      EXPECT_EQ(req["params"]["connId"], "active");
      EXPECT_EQ(req["params"]["params"]["expression"].get<std::string>().size(),
                fill);
      e->SendJson({{"id", req["id"]}, {"result", {{"ok", true}}}});
    }
    EXPECT_EQ(active->ReadJson(),
              Json::parse(R"({"id":1,"result":{"ok":true}})"));
    if (trickle) {
      trickler.request_stop();
      trickler.join();
    }
    // Sending on, it reads the close and no reset: the rest of its message
    // is read and dropped.
    const size_t rest = opts_.max_message_bytes - sent - trickled;
    beast::error_code ec;
    net::write(stalled->socket(), net::buffer(std::string(rest, 'x')), ec);
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(stalled->WaitClosed());
    EXPECT_EQ(stalled->close_reason().code, 1008);
    EXPECT_EQ(stalled->close_reason().reason, "message stalled");
    EXPECT_EQ(stalled->close_error(), websocket::error::closed)
        << stalled->close_error().message();
    EXPECT_FALSE(e->Read(200ms)) << "nothing of the stalled message is relayed";
    relay_.reset();
  }
  size_t logged = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir_.path() / "logs")) {
    if (f.path().filename().string().starts_with("relay.")) {
      std::string text = base::ReadFile(f.path()).value_or("");
      for (size_t at = 0;
           (at = text.find("(close 1008)", at)) != std::string::npos; ++at) {
        ++logged;
      }
    }
  }
  EXPECT_EQ(logged, 2u);
}

// What a message in progress holds of the room follows the bytes it has
// received: a client that stops early in a large message leaves the rest of
// the room to others, whose large message is read without waiting for it,
// and it is not cut. (Room taken for the whole of a message that might come
// would have made the other wait, and cut the first.)
TEST_F(RelayTest, TheRoomAMessageHoldsFollowsItsBytes) {
  opts_.max_client_waiting_bytes = 256 << 10;
  opts_.max_waiting_bytes = (4 << 20) + (256 << 10);
  opts_.max_message_bytes = (5 << 20) / 2;
  opts_.message_stall_limit = 200ms;
  Start();
  auto e = Extension();
  auto early = Client("early");
  auto other = Client("other");
  const std::string command = BigCommand(
      1, opts_.max_message_bytes - BigCommand(1, 0, "big").size(), "big");
  const std::string frame = ClientFrameHeader(command.size()) + command;
  const size_t first = frame.size() - command.size() + (320 << 10);
  net::write(early->socket(), net::buffer(frame.data(), first));
  ASSERT_TRUE(WaitRelayRead(*early));
  {
    std::jthread sender([&] { other->Send(BigCommand(1, 2 << 20, "big")); });
    Json req = e->ReadJson();
    ASSERT_EQ(req["method"], "forwardCDPCommand") << req.dump();
    EXPECT_EQ(req["params"]["connId"], "other");
    e->SendJson({{"id", req["id"]}, {"result", {{"ok", true}}}});
  }
  EXPECT_EQ(other->ReadJson(), Json::parse(R"({"id":1,"result":{"ok":true}})"));
  // Well past the pace window, the first ends its message, which is relayed.
  std::this_thread::sleep_for(3 * opts_.message_stall_limit);
  net::write(early->socket(),
             net::buffer(frame.data() + first, frame.size() - first));
  Json req = e->ReadJson();
  ASSERT_EQ(req["method"], "forwardCDPCommand") << req.dump();
  EXPECT_EQ(req["params"]["connId"], "early");
  e->SendJson({{"id", req["id"]}, {"result", {{"ok", true}}}});
  EXPECT_EQ(early->ReadJson(), Json::parse(R"({"id":1,"result":{"ok":true}})"));
}

// A client that sends its large message slowly but steadily, at a pace the
// room it holds asks, keeps that room to the message's end while another
// client's large message waits for it.
TEST_F(RelayTest, AClientSendingALargeMessageSteadilyKeepsTheRoom) {
  opts_.max_client_waiting_bytes = 1 << 20;
  opts_.max_waiting_bytes = 3 << 20;
  opts_.max_message_bytes = (5 << 20) / 2;
  opts_.message_stall_limit = 1s;
  opts_.request_timeout = 30s;
  Start();
  auto e = Extension();
  auto steady = Client("steady");
  auto other = Client("other");
  const size_t fill = opts_.max_message_bytes - BigCommand(1, 0, "big").size();
  const std::string command = BigCommand(1, fill, "big");
  const std::string frame = ClientFrameHeader(command.size()) + command;
  size_t at = frame.size() - command.size() + (1 << 20) + (64 << 10);
  net::write(steady->socket(), net::buffer(frame.data(), at));
  ASSERT_TRUE(WaitRelayRead(*steady));

  std::jthread send([&] { other->Send(command, false, 60s); });
  // The rest in 25 pieces, one every tenth of the stall limit.
  const size_t piece = (frame.size() - at) / 25 + 1;
  while (at < frame.size()) {
    std::this_thread::sleep_for(opts_.message_stall_limit / 10);
    const size_t n = std::min(piece, frame.size() - at);
    net::write(steady->socket(), net::buffer(frame.data() + at, n));
    at += n;
  }
  std::vector<std::string> order;
  for (int i = 0; i < 2; ++i) {
    Json req = e->ReadJson(30s);
    ASSERT_EQ(req["method"], "forwardCDPCommand") << i << req.dump();
    order.push_back(req["params"]["connId"]);
    e->SendJson({{"id", req["id"]}, {"result", {{"ok", true}}}});
  }
  EXPECT_EQ(order, (std::vector<std::string>{"steady", "other"}));
  send.join();
  for (WsPeer* c : {steady.get(), other.get()}) {
    EXPECT_EQ(c->ReadJson(), Json::parse(R"({"id":1,"result":{"ok":true}})"));
  }
}

// A message past the limit is refused with 1009 at once, and the rest of it
// is read and dropped at the client's own pace, however long that takes, so
// that the client ends its send and reads the close instead of a reset. A
// client that then sends nothing is cut after the write timeout, as usual.
TEST_F(RelayTest, ARefusedMessageIsReadToItsEndAtTheClientsPace) {
  opts_.write_timeout = 1s;
  struct Case {
    const char* limit;
    size_t room;
    size_t max_message;
  } cases[] = {
      {"the room all clients share", 256 << 10, 64 << 20},
      {"what the extension takes", 96 << 20, 256 << 10},
  };
  // Three times the write timeout to send, the refusal coming early on.
  constexpr size_t kChunk = 64 << 10;
  constexpr int kChunks = 30;
  const std::string chunk(kChunk, 'x');
  const std::string head = ClientFrameHeader(kChunk * kChunks);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.limit);
    opts_.max_waiting_bytes = t.room;
    opts_.max_message_bytes = t.max_message;
    Start();
    auto c = Client("slow");
    ASSERT_TRUE(c);
    beast::error_code ec;
    net::write(c->socket(), net::buffer(head), ec);
    for (int i = 0; i < kChunks && !ec; ++i) {
      net::write(c->socket(), net::buffer(chunk), ec);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(ec) << "the send failed: " << ec.message();
    ASSERT_TRUE(c->WaitClosed());
    EXPECT_EQ(c->close_reason().code, 1009);
    EXPECT_EQ(c->close_reason().reason, "message too big");
    EXPECT_EQ(c->close_error(), websocket::error::closed)
        << c->close_error().message();
    if (t.room < t.max_message) {
      // One that stops sending half-way is cut.
      auto stalled = Client("stalled");
      ASSERT_TRUE(stalled);
      net::write(stalled->socket(), net::buffer(head), ec);
      net::write(stalled->socket(), net::buffer(std::string(1 << 20, 'x')), ec);
      ASSERT_FALSE(ec);
      EXPECT_TRUE(stalled->WaitClosed(30s));
    }
    relay_.reset();
  }
}

// Many clients flooding a slow extension with large commands hold no more
// of the relay than the room all clients share, however many they are:
// past it they are not read. A client with a small command is still served.
TEST_F(RelayTest, ClientsFloodingTogetherShareOneBound) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  opts_.max_waiting_bytes = 32 << 20;
  Start();
  auto e = Paced(1'000'000);
  ASSERT_TRUE(e);
  constexpr int kClients = 24;  // 192 MiB of their own bounds
  const std::string command = BigCommand(1, 2 << 20, "flood");
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKiB("VmRSS:");
  std::vector<std::unique_ptr<WsPeer>> flood;
  for (int i = 0; i < kClients; ++i) {
    flood.push_back(Client(fmt::format("flood-{}", i)));
    ASSERT_TRUE(flood.back());
    FillSocket(*flood.back(), command);
  }
  const long grown = PeakRssKiB() - before;
  EXPECT_LT(grown, (opts_.max_waiting_bytes + (24 << 20)) >> 10)
      << "KiB of peak memory for " << kClients << " flooding clients";
  auto light = Client("light");
  light->SendJson({{"id", 7},
                   {"method", "Runtime.evaluate"},
                   {"params", {{"tag", "light"}}}});
  EXPECT_EQ(light->ReadJson(),
            Json::parse(R"({"id":7,"result":{"tag":"light"}})"));
  for (auto& c : flood) Reset(*c);
}

// An extension that reads every request and never answers: a command keeps
// none of its bytes once its request is written, so a flood of large ones
// costs the relay about one of them, however many wait.
TEST_F(RelayTest, CommandsWaitingForTheExtensionHoldNoneOfTheirBytes) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  opts_.request_timeout = 60s;  // every command still waits at the end
  Start();
  auto e = Extension();
  auto c = Client("big");
  Attach(*c, *e, "big", 1);
  constexpr int kCommands = 32;
  constexpr size_t kSize = 4 << 20;
  const std::string command =
      R"({"id":2,"method":"Runtime.evaluate","params":{"expression":")" +
      std::string(kSize, 'x') + R"("}})";

  // The peak from here on is what the flood costs.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKiB("VmRSS:");
  for (int i = 0; i < kCommands; ++i) {
    c->Send(command);
    auto req = e->Read();
    ASSERT_TRUE(req) << i;
    ASSERT_GT(req->size(), kSize);
  }
  const long grown = PeakRssKiB() - before;
  // Holding each command once would be 128 MiB; the relay and this test's
  // own peers each have a few in hand at a time.
  EXPECT_LT(grown, 48 * 1024) << "KiB of peak memory for " << kCommands
                              << " commands of " << (kSize >> 20) << " MiB";
}

// An extension that reads steadily but slowly, as a real one under load: a
// burst of large commands is read from its client at the extension's pace,
// the extension is not dropped for it, and other clients keep it.
TEST_F(RelayTest, ASlowExtensionSlowsTheClientThatFillsItsQueue) {
  opts_.max_queued_bytes = 2 << 20;
  // Room for the extension's own pauses: under the sanitizers it takes a few
  // hundred milliseconds to handle one of these commands, reading nothing.
  opts_.write_timeout = 3s;
  opts_.request_timeout = 30s;
  Start();
  auto e = Paced(8 << 20);
  ASSERT_TRUE(e);
  auto burst = Client("burst");
  auto other = Client("other");
  constexpr int kCommands = 6;
  constexpr size_t kSize = 2 << 20;
  for (int i = 1; i <= kCommands; ++i)
    burst->Send(BigCommand(i, kSize, "burst"));
  other->SendJson(
      {{"id", 1}, {"method", "Page.enable"}, {"params", {{"tag", "other"}}}});

  std::vector<int64_t> burst_order;
  for (int i = 0; i <= kCommands; ++i) {
    Json req = e->Next();
    ASSERT_TRUE(req.contains("id")) << "request " << i << " never came";
    if (req["connId"] == "burst") {
      EXPECT_GT(req["bytes"].get<size_t>(), kSize);
      burst_order.push_back(req["id"]);
    }
  }
  EXPECT_TRUE(std::is_sorted(burst_order.begin(), burst_order.end()));
  EXPECT_EQ(burst_order.size(), kCommands);
  for (int i = 1; i <= kCommands; ++i) {
    EXPECT_EQ(burst->ReadJson(), Json::parse(R"({"id":)" + std::to_string(i) +
                                             R"(,"result":{"tag":"burst"}})"));
  }
  EXPECT_EQ(other->ReadJson(),
            Json::parse(R"({"id":1,"result":{"tag":"other"}})"));
  EXPECT_TRUE(WaitExtensionConnected(true));
}

// An extension that stops reading is closed once a write to it has made no
// progress for the write timeout, and the commands waiting on it fail.
TEST_F(RelayTest, AnExtensionWhoseWritesStallIsClosed) {
  opts_.max_queued_bytes = 2 << 20;
  opts_.write_timeout = 300ms;
  opts_.request_timeout = 30s;
  Start();
  auto e = Paced(0);
  ASSERT_TRUE(e);
  auto c = Client("stalled");
  // More than the socket buffers take, so that a write waits.
  constexpr int kCommands = 6;
  for (int i = 1; i <= kCommands; ++i) c->Send(BigCommand(i, 2 << 20));
  std::set<std::string> errors;
  for (int i = 1; i <= kCommands; ++i) {
    Json reply = c->ReadJson();
    EXPECT_TRUE(reply.contains("error")) << reply.dump().substr(0, 200);
    if (reply.contains("error")) errors.insert(reply["error"]["message"]);
  }
  EXPECT_TRUE(errors.contains("WebSocket closed"))
      << fmt::format("{}", fmt::join(errors, ", "));
  EXPECT_TRUE(WaitExtensionConnected(false));
}

// An extension that stops reading is closed once it has read nothing for the
// write timeout, though it keeps sending (a "ping" every so often): where its
// unread queue shows what it reads, only reading counts.
TEST_F(RelayTest, AnExtensionThatSendsButReadsNothingIsClosed) {
  opts_.write_timeout = 1s;
  Start();
  auto e = Extension();
  auto c = Client("c");
  for (int i = 1; i <= 3; ++i) c->Send(BigCommand(i, 1 << 20));
  // Pings for as long as the test may wait, on the extension's own socket,
  // which nothing here reads.
  std::jthread pinger([&](std::stop_token stop) {
    const std::string ping = ClientFrameHeader(4) + "ping";
    const int fd = e->socket().native_handle();
    while (!stop.stop_requested() &&
           ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) > 0) {
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(WaitExtensionConnected(false));
  Json reply = c->ReadJson();
  EXPECT_EQ(reply["error"]["message"], "WebSocket closed") << reply.dump();
}

// An extension that reads slowly but steadily is no stalled one, however
// long a write to it takes: at 8 KB/s its receive window opens a few times a
// minute, but every byte it reads counts. Where its unread queue cannot be
// looked up (sock_diag not allowed), what it sends counts, and that is
// logged once.
TEST_F(RelayTest, AnExtensionThatReadsSlowlyButSteadilyStays) {
  opts_.write_timeout = 3s;
  opts_.request_timeout = 30s;
  for (bool look : {true, false}) {
    SCOPED_TRACE(look ? "its queue looked up" : "its queue unknown");
    opts_.look_at_extension_queue = look;
    Start();
    auto e = Paced(8'000);
    ASSERT_TRUE(e);
    auto c = Client("steady");
    // More than every buffer on the way holds, so that a write to the
    // extension waits for it the whole time.
    for (int i = 1; i <= 1536; ++i) c->Send(BigCommand(i, 4 << 10, "steady"));
    // Eight frames take the extension more than four seconds to read, past
    // the write timeout, however fast the machine; the cap only bounds a
    // failing test.
    int read = 0;
    while (read < 8) {
      Json f = e->Next(30s);
      ASSERT_FALSE(f.contains("event")) << "closed after " << read << " frames";
      ASSERT_TRUE(f.contains("id")) << "frame " << read + 1 << " never came";
      ++read;
    }
    EXPECT_TRUE(WaitExtensionConnected(true));
    // What the extension read, it answered.
    for (int i = 0; i < read; ++i) {
      EXPECT_EQ(c->ReadJson()["result"]["tag"], "steady");
    }
    // Another extension connection is looked at alike; the fallback is
    // logged once all the same.
    auto again = Paced(64 << 20);
    ASSERT_TRUE(again);
    c->Send(BigCommand(9999, 16, "again"), false, 30s);
    for (;;) {
      Json f = again->Next(30s);
      ASSERT_TRUE(f.contains("tag")) << f.dump();
      if (f["tag"] == "again") break;
    }
    relay_.reset();
    // Each log file that has the line has it once.
    std::set<size_t> logged;
    for (const auto& f :
         fs::recursive_directory_iterator(dir_.path() / "logs")) {
      std::string text = base::ReadFile(f.path()).value_or("");
      size_t n = 0;
      for (size_t at = 0;
           (at = text.find("(sock_diag)", at)) != std::string::npos; ++at) {
        ++n;
      }
      logged.insert(n);
    }
    EXPECT_EQ(*logged.rbegin(), look ? 0u : 1u);
  }
}

// A command's time limit starts once the extension has read it, not when
// the relay has handed it to the socket: at a slow, steady pace commands
// wait their turn without failing, and none reaches the extension after its
// client was told that it timed out.
TEST_F(RelayTest, ACommandsTimeLimitStartsOnceTheExtensionHasReadIt) {
  opts_.request_timeout = 3s;
  Start();
  auto e = Paced(16'000);
  ASSERT_TRUE(e);
  auto c = Client("steady");
  // Five seconds of the extension's reading, in the socket's buffers at once
  // if the relay let them.
  constexpr int kCommands = 40;
  for (int i = 1; i <= kCommands; ++i) c->Send(BigCommand(i, 2 << 10, "s"));
  int failed = 0;
  for (int i = 1; i <= kCommands; ++i) {
    Json r = c->ReadJson(30s);
    ASSERT_FALSE(r.is_null()) << "reply " << i << " never came";
    if (r.contains("error")) ++failed;
  }
  EXPECT_EQ(failed, 0);
  for (int i = 1; i <= kCommands; ++i) {
    ASSERT_TRUE(e->Next(30s).contains("id")) << "command " << i;
  }
  EXPECT_TRUE(e->Next(500ms).is_null()) << "more commands than were sent";
}

// One client floods an extension that reads slowly with large commands;
// another's commands reach the extension in turn with them, behind one or
// two of the flood's at most, however the extension reads: what the relay
// sends ahead of a command is bounded where it waits, in the extension's own
// unread queue too. What the relay answers itself waits for none of it.
// (The latencies are bench/plexor's.)
TEST_F(RelayTest, EachClientTakesItsTurnAtASlowExtension) {
  opts_.request_timeout = 60s;  // turns, not times, are what is asserted
  Start();
  struct Case {
    size_t rate;
    size_t read;  // bytes per read, 0: small ones
  } cases[] = {{3'000'000, 256 << 10}, {3'000'000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes/s, reads of {}", c.rate, c.read));
    auto e = Paced(c.rate, c.read);
    ASSERT_TRUE(e);
    auto flood = Client("flood");
    auto other = Client("other");
    // Joined however the case ends; it stops at the first failure too.
    std::jthread flooder([&](std::stop_token stop) {
      const std::string command = BigCommand(1, 512 << 10, "flood");
      while (!stop.stop_requested() && !HasFailure()) flood->Send(command);
    });
    ASSERT_EQ(e->Next()["tag"], "flood");
    std::this_thread::sleep_for(500ms);  // the flood fills what it may

    auto read_reply = [&](int id) {
      for (;;) {
        Json r = other->ReadJson(30s);
        if (r.is_null() || r["id"] == id) return r;
      }
    };
    // The flood's frames the extension read from the moment the other
    // client sent its command to the moment it read that command.
    std::vector<int> ahead;
    for (int id = 1; id <= 5; ++id) {
      while (!e->Next(0ms).is_null()) {
      }
      other->SendJson({{"id", id},
                       {"method", "Runtime.evaluate"},
                       {"params", {{"tag", fmt::format("other-{}", id)}}}});
      if (id == 1) {
        // Sent behind a command that waits for the extension, answered
        // first.
        other->SendJson({{"id", 100}, {"method", "Browser.getVersion"}});
        Json own = other->ReadJson(30s);
        EXPECT_EQ(own["id"], 100) << own.dump().substr(0, 200);
      }
      Json r = read_reply(id);
      ASSERT_EQ(r["result"]["tag"], fmt::format("other-{}", id)) << r.dump();
      int floods = 0;
      for (;;) {
        Json f = e->Next();
        ASSERT_TRUE(f.contains("tag")) << f.dump();
        if (f["tag"] != "flood") break;
        ++floods;
      }
      ahead.push_back(floods);
    }
    // Small commands sent together, as by a client with several pages that
    // does not wait for replies, share the turns by bytes: they go in one
    // or two turns, not each in a turn of its own behind one of the flood's.
    std::vector<int> amid;
    for (int round = 0; round < 2; ++round) {
      constexpr int kTogether = 8;
      const int first = 10 + round * kTogether;
      for (int id = first; id < first + kTogether; ++id) {
        other->SendJson({{"id", id},
                         {"method", "Runtime.evaluate"},
                         {"params", {{"tag", fmt::format("other-{}", id)}}}});
      }
      // The flood's frames the extension read between the first of them
      // and the last.
      int seen = 0;
      int floods = 0;
      while (seen < kTogether) {
        Json f = e->Next(30s);
        ASSERT_TRUE(f.contains("tag")) << f.dump();
        if (f["tag"] != "flood") {
          ++seen;
        } else if (seen > 0) {
          ++floods;
        }
      }
      amid.push_back(floods);
      ASSERT_EQ(read_reply(first + kTogether - 1)["result"]["tag"],
                fmt::format("other-{}", first + kTogether - 1));
    }
    flooder.request_stop();
    flooder.join();
    // Counted from the extension's output, a frame read just before the
    // command was sent may count too; the rate the bound follows is an
    // estimate: a margin on the worst.
    std::string seen = fmt::format("{}", fmt::join(ahead, " "));
    std::sort(ahead.begin(), ahead.end());
    EXPECT_LE(ahead[ahead.size() / 2], 3) << seen;
    EXPECT_LE(ahead.back(), 5) << seen;
    // The order of turns is the relay's own decision: no margin.
    EXPECT_THAT(amid, ::testing::Each(::testing::Le(1)))
        << fmt::format("{}", fmt::join(amid, " "));
    EXPECT_TRUE(WaitExtensionConnected(true));
  }
}

// However many clients flood the extension, a client that has just sent a
// small command waits behind about one of their large commands (the one
// being written), not one of each: its lane takes its first turn ahead of
// the round.
TEST_F(RelayTest, ASmallCommandWaitsForNoTurnOfEachFlooder) {
  opts_.request_timeout = 60s;  // turns, not times, are what is asserted
  Start();
  auto e = Paced(3'000'000, 256 << 10);
  ASSERT_TRUE(e);
  constexpr int kFlooders = 6;
  std::vector<std::unique_ptr<WsPeer>> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.push_back(Client(fmt::format("flood-{}", i)));
    ASSERT_TRUE(flood.back());
    FillSocket(*flood.back(), BigCommand(1, 512 << 10, "flood"));
  }
  auto light = Client("light");
  std::vector<int> ahead;
  for (int id = 1; id <= 5; ++id) {
    while (!e->Next(0ms).is_null()) {
    }
    light->SendJson({{"id", id},
                     {"method", "Runtime.evaluate"},
                     {"params", {{"tag", "light"}}}});
    int floods = 0;
    for (;;) {
      Json f = e->Next();
      ASSERT_TRUE(f.contains("tag")) << f.dump();
      if (f["tag"] == "light") break;
      ++floods;
    }
    ahead.push_back(floods);
    for (;;) {
      Json r = light->ReadJson();
      ASSERT_FALSE(r.is_null());
      if (r["id"] == id) break;
    }
  }
  // A frame read just before the command was sent may count, and what the
  // relay lets ahead follows an estimate of the pace: a margin.
  std::string seen = fmt::format("{}", fmt::join(ahead, " "));
  std::sort(ahead.begin(), ahead.end());
  EXPECT_LE(ahead[ahead.size() / 2], 3) << seen;
  for (auto& c : flood) Reset(*c);
}

// At an extension slower than 64 KiB a quarter second, what waits unread
// ahead of a command is about a quarter second of its pace, or one frame:
// at 8 KB/s, two or three of the flood's 1 KiB commands, not the dozens that
// a fixed floor would let ahead.
TEST_F(RelayTest, WhatWaitsAheadScalesDownWithASlowExtension) {
  opts_.request_timeout = 60s;
  Start();
  auto e = Paced(8'000);
  ASSERT_TRUE(e);
  auto flood = Client("flood");
  auto other = Client("other");
  // Minutes of the extension's reading, in the socket's buffers and the
  // relay's lane: the flood lasts the whole test.
  FillSocket(*flood, BigCommand(1, 1 << 10, "flood"));
  ASSERT_EQ(e->Next()["tag"], "flood");
  std::this_thread::sleep_for(1s);  // the relay learns the extension's pace

  std::vector<int> ahead;
  for (int id = 1; id <= 3; ++id) {
    while (!e->Next(0ms).is_null()) {
    }
    other->SendJson({{"id", id},
                     {"method", "Runtime.evaluate"},
                     {"params", {{"tag", "other"}}}});
    int floods = 0;
    for (;;) {
      Json f = e->Next(30s);
      ASSERT_TRUE(f.contains("tag")) << f.dump();
      if (f["tag"] != "flood") break;
      ++floods;
    }
    ahead.push_back(floods);
    for (;;) {
      Json r = other->ReadJson(30s);
      ASSERT_FALSE(r.is_null());
      if (r["id"] == id) break;
    }
  }
  // The rate is an estimate and a frame read just before the command was
  // sent may count: a margin.
  EXPECT_THAT(ahead, ::testing::Each(::testing::Le(8)))
      << fmt::format("{}", fmt::join(ahead, " "));
  Reset(*flood);
}

// A command waits for its turn without a time limit: the limit starts once
// its request is written, and the request of a client that has left is never
// written.
TEST_F(RelayTest, ACommandIsWrittenOnlyWhileItsClientWaitsForIt) {
  opts_.request_timeout = 1500ms;
  Start();
  auto e = Paced(1'000'000);
  ASSERT_TRUE(e);
  auto flood = Client("flood");
  auto other = Client("other");
  auto gone = Client("gone");
  // Twice the request time limit's worth of the extension's reading.
  constexpr int kFlood = 6;
  for (int i = 1; i <= kFlood; ++i)
    flood->Send(BigCommand(i, 512 << 10, "flood"));
  auto navigate = [](std::string_view tag) {
    return Json{{"id", 1},
                {"method", "Page.navigate"},
                {"params", {{"url", "http://x/"}, {"tag", tag}}}};
  };
  // The flood has the extension's attention before the others come.
  std::map<std::string, int> read;
  Json first = e->Next(20s);
  ASSERT_EQ(first["tag"], "flood") << first.dump();
  ++read["flood"];
  gone->SendJson(navigate("gone"));
  gone.reset();
  // The relay's own request for a client that left goes unwritten too.
  auto gone_attach = Client("gone-attach");
  gone_attach->SendJson({{"id", 1}, {"method", "Target.setAutoAttach"}});
  gone_attach.reset();
  other->SendJson(navigate("other"));
  EXPECT_EQ(other->ReadJson(20s),
            Json::parse(R"({"id":1,"result":{"tag":"other"}})"));

  while (read["flood"] < kFlood) {
    Json f = e->Next(20s);
    ASSERT_TRUE(f.contains("id")) << f.dump();
    ++read[f["tag"].is_string() ? f["tag"].get<std::string>()
                                : f["method"].get<std::string>() + " " +
                                      f["connId"].get<std::string>()];
  }
  // Anything still on its way would have come by now.
  EXPECT_TRUE(e->Next(500ms).is_null());
  EXPECT_EQ(read["other"], 1);
  EXPECT_EQ(read["gone"], 0);
  EXPECT_EQ(read["attachToTab gone-attach"], 0);
  // Nor is the client that left recorded as holding a tab.
  const std::string state_file = StateFile();
  relay_.reset();
  Json state = Json::parse(base::ReadFile(state_file).value_or("{}"));
  EXPECT_FALSE(state.contains("gone-attach")) << state.dump();
}

// A client held at its bound (its socket not read) that resets its
// connection, as a killed process with replies unread does, is seen at once:
// its commands still waiting go unwritten, and at most the one being written
// at that moment reaches the extension. The next client waits behind none
// of them.
TEST_F(RelayTest, AHeldClientThatResetsTakesItsWaitingCommandsAlong) {
  opts_.request_timeout = 60s;
  Start();
  auto e = Paced(2'000'000);
  ASSERT_TRUE(e);
  constexpr int kClients = 5;
  std::vector<std::unique_ptr<WsPeer>> gone;
  for (int i = 0; i < kClients; ++i) {
    gone.push_back(Client(fmt::format("gone-{}", i)));
    ASSERT_TRUE(gone.back());
  }
  for (auto& c : gone) FillSocket(*c, BigCommand(1, 512 << 10, "gone"));
  while (!e->Next(0ms).is_null()) {
  }
  for (auto& c : gone) Reset(*c);
  // Another client's commands, one after another, and the flood's frames
  // the extension read meanwhile.
  auto next = Client("next");
  int after = 0;
  for (int id = 1; id <= 3; ++id) {
    next->SendJson({{"id", id},
                    {"method", "Runtime.evaluate"},
                    {"params", {{"tag", "next"}}}});
    for (;;) {
      Json f = e->Next(60s);
      ASSERT_TRUE(f.contains("tag")) << f.dump();
      if (f["tag"] == "next") break;
      ++after;
    }
    EXPECT_EQ(next->ReadJson(60s)["id"], id);
  }
  // The frame being written, one that the extension's pace let ahead, and
  // one read before the resets but not yet counted.
  EXPECT_LE(after, 3);
}

// Fifty clients numbering their commands alike: each client's commands
// reach the extension in the order sent, and each reply reaches the client
// that sent its command.
TEST_F(RelayTest, ClientsWithTheSameIdsGetTheirOwnRepliesInOrder) {
  Start();
  auto e = Paced(64 << 20);
  ASSERT_TRUE(e);
  constexpr int kClients = 50;
  constexpr int kCommands = 20;
  std::vector<std::unique_ptr<WsPeer>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Client(fmt::format("c{}", i)));
    ASSERT_TRUE(clients.back());
  }
  for (int id = 1; id <= kCommands; ++id) {
    for (int i = 0; i < kClients; ++i) {
      clients[i]->SendJson(
          {{"id", id},
           {"method", "Runtime.evaluate"},
           {"params", {{"tag", fmt::format("c{}-{}", i, id)}}}});
    }
  }
  for (int i = 0; i < kClients; ++i) {
    for (int id = 1; id <= kCommands; ++id) {
      Json want = {{"id", id},
                   {"result", {{"tag", fmt::format("c{}-{}", i, id)}}}};
      ASSERT_EQ(clients[i]->ReadJson(30s), want) << "client " << i;
    }
  }
  std::map<std::string, int> last;  // per client, the last command read
  for (int n = 0; n < kClients * kCommands; ++n) {
    Json f = e->Next(30s);
    ASSERT_TRUE(f.contains("tag")) << f.dump();
    std::string tag = f["tag"];
    std::string client = tag.substr(0, tag.find('-'));
    int id = std::stoi(tag.substr(tag.find('-') + 1));
    EXPECT_EQ(id, last[client] + 1) << tag;
    last[client] = id;
  }
}

// A client may hold only so many bytes of commands in the relay: past it a
// command is answered with an error, and the client is served on.
TEST_F(RelayTest, CommandsPastTheClientsByteBoundAreRefused) {
  opts_.max_client_pending_bytes = 5 << 20;
  opts_.request_timeout = 120s;
  // An extension that reads nothing keeps every request in the relay, and
  // is not closed for it while the test runs, however slowly.
  opts_.write_timeout = 120s;
  Start();
  auto e = Paced(0);
  ASSERT_TRUE(e);
  auto c = Client("greedy");
  constexpr int kCommands = 16;
  std::vector<int64_t> refused;
  for (int i = 1; i <= kCommands; ++i) {
    c->Send(BigCommand(i, 1 << 20));
    // A command the relay answers itself: its reply comes after the big
    // one's refusal, if any.
    c->SendJson({{"id", 100 + i}, {"method", "Browser.getVersion"}});
    Json reply = c->ReadJson();
    if (reply["id"] == i) {
      EXPECT_EQ(
          reply["error"]["message"],
          "too many bytes queued for the extension (limit 5242880 bytes)");
      refused.push_back(i);
      reply = c->ReadJson();
    }
    ASSERT_EQ(reply["id"], 100 + i) << "the client is served on";
  }
  // The first may be on its way to the extension (the socket's buffers took
  // part of it), the next ones wait in the relay up to the bound (four of 1
  // MiB and a little), and the rest are refused.
  ASSERT_FALSE(refused.empty());
  EXPECT_GE(refused.front(), 5);
  EXPECT_EQ(refused.back(), kCommands);
  EXPECT_EQ(refused.size(), kCommands - refused.front() + 1);
}

TEST_F(RelayTest, ACloseCodeOutsideTheProtocolsRangeIsRefused) {
  Start();
  for (uint16_t code : {5000, 65535}) {
    auto c = Client();
    EXPECT_TRUE(c->Close(code));
    EXPECT_EQ(c->close_reason().code, 1002) << code;
  }
  auto ok = Client();
  EXPECT_TRUE(ok->Close(4000));
  EXPECT_EQ(ok->close_reason().code, 4000);
}

TEST_F(RelayTest, AReplacedExtensionsRequestsFailAtOnce) {
  opts_.request_timeout = 20s;
  Start();
  auto first = Extension();
  auto c = Client("waiting");
  Attach(*c, *first, "waiting", 1);
  c->SendJson({{"id", 9}, {"method", "Page.enable"}});
  ASSERT_EQ(first->ReadJson()["method"], "forwardCDPCommand");
  auto second = WsPeer::Connect(port(), "/extension");
  ASSERT_TRUE(second);
  // Waiting out the request's own limit would end it with "timeout waiting
  // for response" instead.
  Json reply = c->ReadJson(60s);
  EXPECT_EQ(reply,
            Json::parse(R"({"id":9,"error":{"message":"WebSocket closed"}})"));
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_EQ(first->close_reason().code, 1001);
  // The new extension is the relay's.
  c->SendJson({{"id", 10}, {"method", "Page.enable"}});
  Json req = second->ReadJson();
  EXPECT_EQ(req["method"], "forwardCDPCommand");
}

TEST_F(RelayTest, StoppingSendsEveryPeerItsCloseFrame) {
  Start();
  auto e = Extension();
  auto c = Client("leaving");
  Attach(*c, *e, "leaving", 1);
  c->SendJson({{"id", 3}, {"method", "Page.enable"}});
  ASSERT_EQ(e->ReadJson()["method"], "forwardCDPCommand");
  const std::string state_file = StateFile();
  relay_.reset();  // stops and joins the relay
  // The state file's last write is done once the relay has stopped.
  EXPECT_TRUE(Json::parse(base::ReadFile(state_file).value_or("{}"))
                  .contains("leaving"));
  EXPECT_TRUE(e->WaitClosed());
  EXPECT_EQ(e->close_reason().code, 1001);
  EXPECT_EQ(std::string(e->close_reason().reason.c_str()),
            "Server shutting down");
  // The client hears why its command ended, then the close.
  Json reply = c->ReadJson();
  EXPECT_EQ(reply["id"], 3);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->close_reason().code, 1001);
}

// Clients that come and go, each leaving a command on its way to the
// extension or waiting for its answer, leave nothing behind in the relay.
TEST_F(RelayTest, ClientsThatComeAndGoLeaveNothingBehind) {
  Start();
  auto e = Paced(64 << 20);
  ASSERT_TRUE(e);
  auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"),
                         fs::directory_iterator());
  };
  auto heap_in_use = [] { return static_cast<long>(mallinfo2().uordblks); };
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = Client("cycle");
      ASSERT_TRUE(c);
      c->SendJson({{"id", i},
                   {"method", "Page.enable"},
                   {"params", {{"tag", "cycle"}}}});
      // Some wait for their answer; the rest leave at once.
      if (i % 16 == 0) {
        EXPECT_FALSE(c->ReadJson().is_null()) << i;
      }
    }
  };
  // The relay closes a client's socket soon after the client closed its own.
  // What is counted once settled is what is told: the state file's writer
  // holds a descriptor for a moment now and then.
  auto settled = [&](long fds) {
    long n = descriptors();
    for (int i = 0; i < 3000 && n > fds; ++i) {
      std::this_thread::sleep_for(10ms);
      n = descriptors();
    }
    return n;
  };
  // What the process holds, to tell which one stayed.
  auto held = [] {
    std::string out;
    for (const auto& f : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      out += fmt::format("{}:{} ", f.path().filename().string(),
                         fs::read_symlink(f.path(), ec).string());
    }
    return out;
  };
  const long fds = descriptors();
  const std::string before = held();
  cycles(200);
  EXPECT_LE(settled(fds), fds) << before << "\n" << held();
  [[maybe_unused]] const long heap = heap_in_use();
  cycles(1000);
  EXPECT_LE(settled(fds), fds) << before << "\n" << held();
  if (!testing_support::kAllocatorKeepsFreedMemory) {
    EXPECT_LT(heap_in_use() - heap, 256L << 10);
  }
  EXPECT_TRUE(WaitExtensionConnected(true));
}

TEST(RelaySettingsTest, ClientByteBoundFromTheEnvironment) {
  constexpr size_t kDefault = kDefaultMaxClientBytes;
  struct Case {
    const char* value;
    std::optional<size_t> want;  // nullopt: refused
  } cases[] = {
      {nullptr, kDefault},
      {"", kDefault},
      {"1048576", 1048576},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"12MB", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      // Digits only: no sign, no white space.
      {" -1", std::nullopt},
      {"\t-5", std::nullopt},
      {" 4096", std::nullopt},
      {"+4096", std::nullopt},
      {"4096 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = MaxClientBytesSetting(c.value);
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(),
                  ::testing::HasSubstr("CDP_RELAY_MAX_CLIENT_BYTES"));
    }
  }
  // A value that would forge a line of the warning is shown escaped.
  auto bad = MaxClientBytesSetting("1\nERROR forged");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace plexor::extension
