// The scheduler routes through the real route table on loopback, over a
// real scheduler service in a temporary folder and the agent double.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/router/router.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/notify/notify.h"
#include "halvorn/scheduler/fake_clock.h"
#include "halvorn/scheduler/service.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::apis {
namespace {

namespace fs = std::filesystem;
namespace sched = ::halvorn::scheduler;
namespace http = webservice::testutil;
namespace client = clients::rererora::client;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::Reply;
using testing_support::rererora::Request;

constexpr int64_t kStartMs = 1704067200000;  // 2024-01-01 00:00 UTC

using ::testing_support::Eventually;

struct RouteAnswer {
  long status = 0;
  json body;
  std::map<std::string, std::string> headers;
};

class NoNotifications : public notify::Sender {
 public:
  base::Status Send(const base::Context&, const notify::Request&) override {
    return {};
  }
};

// A raw event-stream request: reads the response head, then leaves.
class RawStream {
 public:
  RawStream(int port, const std::string& target)
      : fd_(http::ConnectLoopback(port)) {
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: "
                      "text/event-stream\r\n\r\n";
    if (fd_ >= 0) (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~RawStream() { Leave(); }
  // The bytes up to the end of the head, or "" when they did not come (the
  // limit only ends a failing test).
  std::string Head(int timeout_ms = 20'000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(timeout_ms);
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(0, got.find("\r\n\r\n"));
  }
  void Leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SchedulerRoutesTest : public ::testing::Test {
 protected:
  SchedulerRoutesTest()
      : clock_(sched::SysTime(std::chrono::milliseconds(kStartMs))) {
    char tmpl[] = "/tmp/sched_routes_XXXXXX";
    root_ = fs::path(mkdtemp(tmpl));
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = (root_ / "logs").string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);
    client::Config cfg;
    cfg.BaseURL = agent_.URL();
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    agent_client_ = clients::rererora::CreateRereroraClient(cfg);

    sched::Service::Options o;
    o.dir = root_ / "scheduler";
    o.default_workspace_id = "ws_default";
    o.rules.default_workspace_id = "ws_default";
    o.clock = &clock_;
    o.agent = &agent_client_;
    o.sender = std::make_shared<NoNotifications>();
    o.executor.poll_interval = 10ms;
    o.executor.abort_timeout = 300ms;
    service_ = std::make_shared<sched::Service>(std::move(o));
    EXPECT_TRUE(service_->Start());
    sched::SetDefault(service_);

    BindHandlers(registry_);
    router::RegisterRoutes(
        engine_, {.registry = &registry_,
                  .session_directory =
                      [](const base::Context&, const std::string&,
                         const std::string&) -> base::Result<std::string> {
                    return std::string();
                  }});
    server_ = std::make_unique<http::TestServer>(engine_);
  }
  ~SchedulerRoutesTest() override {
    server_.reset();
    sched::SetDefault(nullptr);
    (void)service_->Stop();
    service_.reset();
    infra::dlog::ResetForTest();
    fs::remove_all(root_);
  }

  RouteAnswer Call(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    auto r = http::Do({.method = method,
                       .url = server_->URL(path),
                       .body = body,
                       .send_body = !body.empty()});
    EXPECT_EQ(r.error, "") << method << " " << path;
    return {r.status, json::parse(r.body, nullptr, false), r.headers};
  }
  // The result of a call that must succeed.
  json Ok(const std::string& method, const std::string& path,
          const std::string& body = "") {
    RouteAnswer a = Call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body;
    EXPECT_EQ(a.body.value("success", false), true) << a.body;
    return a.body.contains("result") ? a.body["result"] : json();
  }
  // The message of a call that must be refused through the envelope.
  std::string Refused(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    RouteAnswer a = Call(method, path, body);
    EXPECT_EQ(a.status, 400) << method << " " << path << ": " << a.body;
    EXPECT_EQ(a.body.value("success", true), false) << a.body;
    EXPECT_EQ(a.body.value("code", ""), "Error") << a.body;
    return a.body.value("message", "");
  }

  static json JobBody(const std::string& name, const std::string& workspace,
                      const std::string& cron = "0 9 * * *") {
    json j = {{"name", name},
              {"cronExpr", cron},
              {"timezone", "UTC"},
              {"workdir", "/work/p"},
              {"executor", {{"message", "hello"}}}};
    if (!workspace.empty()) j["workspaceId"] = workspace;
    return j;
  }
  json Create(const json& body,
              const std::string& path = "/rererora/scheduler/job") {
    return Ok("POST", path, body.dump());
  }

  client::SSEStream Subscribe(const std::string& path) {
    sse_client_ = std::make_unique<client::BaseClient>(
        client::Config{.BaseURL = server_->URL("")});
    return sse_client_->StreamSSE(base::Context::Background(), path);
  }
  static std::vector<json> Frames(client::SSEStream& s, size_t n,
                                  std::chrono::milliseconds wait = 20s) {
    std::vector<json> out;
    while (out.size() < n) {
      auto f = s.Events().RecvFor(base::Context::Background(), wait);
      if (!f) break;
      out.push_back(json::parse(*f, nullptr, false));
    }
    return out;
  }
  size_t Subscribers() const { return service_->events().SubscriberCount(); }

  sched::FakeClock clock_;
  fs::path root_;
  FakeAgent agent_;
  clients::rererora::Client agent_client_;
  std::shared_ptr<sched::Service> service_;
  router::Registry registry_;
  webservice::Engine engine_;
  std::unique_ptr<http::TestServer> server_;
  std::unique_ptr<client::BaseClient> sse_client_;
};

TEST_F(SchedulerRoutesTest,
       CreateTakesThePathWorkspaceFirstAndRefusesDelivery) {
  struct Case {
    std::string path, body_workspace, want;
  } cases[] = {
      {"/w/ws1/rererora/scheduler/job", "ws2", "ws1"},
      {"/rererora/scheduler/job", " ws2 ", "ws2"},
      {"/workspace/ws3/rererora/scheduler/job", " ", "ws3"},
      {"/rererora/scheduler/job", "", "ws_default"},
  };
  for (const Case& c : cases) {
    json job = Create(JobBody("J", c.body_workspace), c.path);
    EXPECT_EQ(job.value("workspaceId", ""), c.want) << c.path;
    EXPECT_EQ(job.value("cronExpr", ""), "0 9 * * *");
    EXPECT_EQ(job.value("enabled", false), true);
  }
  // The workspace of the path (then of the query) selects the list.
  json listed = Ok("GET", "/w/ws1/rererora/scheduler/job?workspaceId=ws2");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["workspaceId"], "ws1");
  EXPECT_EQ(Ok("GET", "/rererora/scheduler/job?workspaceId=ws2").size(), 1u);
  EXPECT_EQ(Ok("GET", "/rererora/scheduler/job").size(), 4u);

  // A delivery, even an empty one, is refused before anything else; null
  // counts as absent.
  const std::string id = listed[0]["id"];
  json with = JobBody("D", "");
  with["delivery"] = json::object();
  EXPECT_EQ(Refused("POST", "/rererora/scheduler/job", with.dump()),
            "delivery is temporarily unsupported");
  EXPECT_EQ(Refused("POST", "/rererora/scheduler/job/update",
                    R"({"delivery":{"mode":"none"}})"),
            "delivery is temporarily unsupported");
  EXPECT_EQ(Refused("POST", "/rererora/scheduler/job/update",
                    json({{"id", id}, {"delivery", json::object()}}).dump()),
            "delivery is temporarily unsupported");
  with["delivery"] = nullptr;
  EXPECT_FALSE(Create(with).contains("delivery"));
  json updated = Ok(
      "POST", "/rererora/scheduler/job/update",
      json({{"id", " " + id + " "}, {"name", "Renamed"}, {"delivery", nullptr}})
          .dump());
  EXPECT_EQ(updated["name"], "Renamed");
  EXPECT_EQ(updated["cronExpr"], "0 9 * * *");  // absent: unchanged
  EXPECT_EQ(Ok("GET", "/rererora/scheduler/job").size(), 5u);
}

TEST_F(SchedulerRoutesTest, ListSortsByLatestTriggerStably) {
  // Created a second apart, so the plain list is in creation order.
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C", "D"}) {
    ids.push_back(Create(JobBody(name, "ws1"))["id"]);
    clock_.Advance(1s);
  }
  auto set = [&](const std::string& id, int64_t latest, int64_t last_run) {
    ASSERT_TRUE(service_->store().Update(id, [&](sched::Job& j) {
      j.state.latest_session_updated_at_ms = latest;
      j.state.last_run_at_ms = last_run;
      return base::Ok();
    }));
  };
  set(ids[0], 100, 500);  // the latest session wins over the last run
  set(ids[1], 0, 200);
  set(ids[3], 100, 0);  // ties with A: stays after it
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const json& j : Ok("GET", "/w/ws1/rererora/scheduler/job" + query)) {
      out.push_back(j["name"]);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("?sort=latestTriggeredAtDesc"), (V{"B", "A", "D", "C"}));
  EXPECT_EQ(names("?sort=%20latestTriggeredAtDesc%20"),
            (V{"B", "A", "D", "C"}));
  EXPECT_EQ(names("?sort=latesttriggeredatdesc"), (V{"A", "B", "C", "D"}));
  EXPECT_EQ(names(""), (V{"A", "B", "C", "D"}));
}

TEST_F(SchedulerRoutesTest, JobOperationsAndTheirRefusals) {
  const std::string id = Create(JobBody("Job", "ws1"))["id"];
  const std::string job_id_body = json({{"jobId", " " + id + " "}}).dump();

  json disabled = Ok("POST", "/rererora/scheduler/job/disable", job_id_body);
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(disabled["state"]["nextRunAtMs"], 0);
  EXPECT_EQ(disabled["name"], "Job");
  json enabled =
      Ok("POST", "/w/ws9/rererora/scheduler/job/enable", job_id_body);
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_NE(enabled["state"]["nextRunAtMs"], 0);
  EXPECT_EQ(Ok("GET", "/rererora/scheduler/job/%20" + id)["id"], id);

  struct Case {
    std::string method, path, body, message;
  } cases[] = {
      {"GET", "/rererora/scheduler/job/%20", "", "jobID is required"},
      {"GET", "/rererora/scheduler/job/%20/history", "", "jobID is required"},
      {"GET", "/rererora/scheduler/job/nope", "", "job not found"},
      {"POST", "/rererora/scheduler/job/update", R"({"name":"x"})",
       "id is required"},
      {"POST", "/rererora/scheduler/job/delete", R"({"jobId":" "})",
       "jobId is required"},
      {"POST", "/rererora/scheduler/job/enable", "{}", "jobId is required"},
      {"POST", "/rererora/scheduler/job/disable", "null", "jobId is required"},
      {"POST", "/rererora/scheduler/job/trigger", "",
       "非法请求. Illegal request. 解析请求体失败. EOF"},
      {"POST", "/rererora/scheduler/job/trigger", R"({"jobId":7})",
       "非法请求. Illegal request. 解析请求体失败. field \"jobId\": want "
       "string"},
      {"POST", "/rererora/scheduler/job", "[1]",
       "非法请求. Illegal request. 解析请求体失败. job input: want object, got "
       "array"},
      {"POST", "/rererora/scheduler/job", R"({"name":)",
       ""},  // the parser's own text after the prefix
      {"GET", "/rererora/scheduler/history?limit=ten", "",
       "非法请求. Illegal request. 解析请求参数失败. strconv.ParseInt: parsing "
       "\"ten\": invalid syntax"},
      {"POST", "/rererora/scheduler/job/delete",
       json({{"jobId", id}, {"cleanupMode", "JobOnly"}}).dump(),
       "cleanupMode must be jobOnly, jobAndExecutions or executionsOnly"},
      {"POST", "/rererora/scheduler/job/update",
       json({{"id", id}, {"cronExpr", "bad"}}).dump(), ""},  // the rule's text
  };
  for (const Case& c : cases) {
    std::string message = Refused(c.method, c.path, c.body);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.method << " " << c.path;
    } else {
      EXPECT_FALSE(message.empty()) << c.path;
    }
  }
  EXPECT_EQ(Refused("POST", "/rererora/scheduler/job", R"({"name":)")
                .rfind("非法请求. Illegal request. 解析请求体失败. ", 0),
            0u);
  // Nothing changed on a refused request.
  json kept = Ok("GET", "/rererora/scheduler/job/" + id);
  EXPECT_EQ(kept["cronExpr"], "0 9 * * *");
  EXPECT_EQ(kept["name"], "Job");

  EXPECT_EQ(Ok("POST", "/rererora/scheduler/job/trigger", job_id_body),
            json::object());
  // The record is written before the run lets go of its job.
  ASSERT_TRUE(Eventually([&] {
    return Ok("GET", "/rererora/scheduler/job/" + id + "/history")
                   .value("totalCount", 0) == 1 &&
           service_->running().Running(id) == 0;
  }));
  EXPECT_EQ(
      Ok("POST", "/rererora/scheduler/job/delete",
         json({{"jobId", id}, {"cleanupMode", "jobAndExecutions"}}).dump()),
      json::object());
  EXPECT_EQ(Refused("GET", "/rererora/scheduler/job/" + id), "job not found");
  EXPECT_EQ(Ok("GET", "/rererora/scheduler/history"),
            json({{"totalCount", 0}}));
}

TEST_F(SchedulerRoutesTest, HistoryPagesNewestFirstWithDefaults) {
  for (int i = 0; i < 25; ++i) {
    sched::ExecutionLog r;
    r.run_id = "run_" + std::to_string(i);
    r.job_id = i % 2 == 0 ? "job_a" : "job_b";
    r.started_at = r.finished_at = kStartMs + i;
    r.status = "ok";
    ASSERT_TRUE(service_->logger().Append(r));
  }
  auto runs = [](const json& page) {
    std::vector<std::string> out;
    for (const json& r : page.value("items", json::array())) {
      out.push_back(r["runId"]);
    }
    return out;
  };
  // limit 0 becomes 20, a negative offset 0; the path's workspace does not
  // filter the history.
  json all = Ok("GET", "/w/ws9/rererora/scheduler/history?limit=0&offset=-5");
  EXPECT_EQ(all["totalCount"], 25);
  ASSERT_EQ(all["items"].size(), 20u);
  EXPECT_EQ(runs(all).front(), "run_24");
  EXPECT_EQ(runs(all).back(), "run_5");
  json a =
      Ok("GET", "/rererora/scheduler/job/%20job_a%20/history?limit=2&offset=1");
  EXPECT_EQ(a["totalCount"], 13);
  EXPECT_EQ(runs(a), (std::vector<std::string>{"run_22", "run_20"}));
  EXPECT_EQ(Ok("GET", "/rererora/scheduler/job/job_a/history?limit=-1")["items"]
                .size(),
            13u);
  // No records: the list is left out.
  EXPECT_EQ(Ok("GET", "/rererora/scheduler/job/none/history"),
            json({{"totalCount", 0}}));
  EXPECT_EQ(Ok("GET", "/rererora/scheduler/history?offset=30"),
            json({{"totalCount", 25}}));
}

TEST_F(SchedulerRoutesTest, WithoutSchedulerTheEnvelopeSays400AndTheStream503) {
  sched::SetDefault(nullptr);
  EXPECT_EQ(Refused("GET", "/rererora/scheduler/job"),
            "scheduler is not ready");
  EXPECT_EQ(
      Refused("POST", "/rererora/scheduler/job/trigger", R"({"jobId":"x"})"),
      "scheduler is not ready");
  RouteAnswer ev = Call("GET", "/w/ws1/rererora/scheduler/event");
  EXPECT_EQ(ev.status, 503);
  EXPECT_EQ(ev.body, json({{"error", "scheduler is not ready"}}));
  EXPECT_EQ(Subscribers(), 0u);
}

TEST_F(SchedulerRoutesTest, EventStreamFiltersByWorkspaceAndEndsWithItsClient) {
  const std::string in_ws1 = Create(JobBody("One", "ws1"))["id"];
  const std::string in_ws2 = Create(JobBody("Two", "ws2"))["id"];

  // The head comes at once, before any event.
  {
    RawStream raw(server_->port(), "/w/ws1/rererora/scheduler/event");
    std::string head = raw.Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    for (const char* h :
         {"Content-Type: text/event-stream", "Cache-Control: no-cache",
          "Connection: keep-alive", "X-Accel-Buffering: no"}) {
      EXPECT_NE(head.find(h), std::string::npos) << h << " in " << head;
    }
    EXPECT_EQ(Subscribers(), 1u);
    // The client leaves while no event comes: the stream ends anyway.
    raw.Leave();
    EXPECT_TRUE(Eventually([&] { return Subscribers() == 0; }));
  }

  client::BaseClient c2({.BaseURL = server_->URL("")});
  client::BaseClient c3({.BaseURL = server_->URL("")});
  auto by_path = Subscribe("/w/ws1/rererora/scheduler/event");
  auto by_query = c2.StreamSSE(base::Context::Background(),
                               "/rererora/scheduler/event?workspaceId=%20ws1");
  auto all = c3.StreamSSE(base::Context::Background(),
                          "/workspace/%20/rererora/scheduler/event");
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 3; }));

  // ws2's run first: the filtered streams must skip its two events.
  for (const std::string& id : {in_ws2, in_ws1}) {
    Ok("POST", "/rererora/scheduler/job/trigger", json({{"jobId", id}}).dump());
    ASSERT_TRUE(Eventually([&] {
      return service_->HistoryPage(id, 0, 0)->total == 1 &&
             service_->running().Running(id) == 0;
    }));
  }
  auto summary = [](const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const json& f : frames) {
      EXPECT_EQ(f.value("type", ""), "scheduler.job.latest-session.updated");
      out.push_back(f["properties"]["job"]["name"].get<std::string>() + ":" +
                    f["properties"]["phase"].get<std::string>());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(summary(Frames(all, 4)), (V{"Two:started", "Two:completed",
                                        "One:started", "One:completed"}));
  for (auto* s : {&by_path, &by_query}) {
    EXPECT_EQ(summary(Frames(*s, 2)), (V{"One:started", "One:completed"}));
    EXPECT_FALSE(s->Events().RecvFor(base::Context::Background(), 100ms));
  }
  by_path.Close();
  by_query.Close();
  all.Close();
  EXPECT_TRUE(Eventually([&] { return Subscribers() == 0; }));
}

// Nobody reads the stream: the publisher drops what the full queue cannot
// take, so every run of a flood of triggers still starts, publishes and
// finishes.
TEST_F(SchedulerRoutesTest, AFloodOfTriggersNeverWaitsForAStalledStream) {
  json body = JobBody("Flood", "ws1");
  body["concurrency"] = "allow";
  const std::string id = Create(body)["id"];
  RawStream stalled(server_->port(), "/rererora/scheduler/event");
  ASSERT_FALSE(stalled.Head().empty());
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 1; }));

  const int kTriggers = 60;
  for (int i = 0; i < kTriggers; ++i) {
    Ok("POST", "/rererora/scheduler/job/trigger", json({{"jobId", id}}).dump());
  }
  ASSERT_TRUE(Eventually(
      [&] { return service_->HistoryPage(id, 0, 0)->total == kTriggers; },
      30s));
  EXPECT_TRUE(Eventually([&] { return service_->running().Running(id) == 0; }));
  stalled.Leave();
  EXPECT_TRUE(Eventually([&] { return Subscribers() == 0; }));
}

// Many clients hold the stream open at once, half of them with a body of 64
// KiB (the largest that takes a small body's place): each is answered, and
// none holds a handler thread or its body's memory while it waits, so short
// requests are served meanwhile. Each stream then gets every event in order,
// and when the clients leave, their subscriptions, connections and threads
// go.
TEST_F(SchedulerRoutesTest, ManyStreamsHoldNoThreadAndEachGetsEveryEvent) {
  constexpr int kStreams = 300;
  testing_support::RaiseDescriptorLimit(2 * kStreams + 512);
  webservice::ServerOptions opts;
  opts.threads = 1;
  opts.max_threads = 8;
  opts.max_body_memory = 4 << 20;  // small bodies: 16 places of 64 KiB
  http::TestServer server(engine_, opts);
  ASSERT_EQ(http::Get(server.URL("/health")).status, 200);
  // A first run starts the threads that the process keeps (log writers,
  // deadlines) before they are counted.
  const std::string id = Create(JobBody("One", "ws1"))["id"];
  Ok("POST", "/rererora/scheduler/job/trigger", json({{"jobId", id}}).dump());
  ASSERT_TRUE(Eventually([&] {
    return service_->HistoryPage(id, 0, 0)->total == 1 &&
           service_->running().Running(id) == 0;
  }));
  const int threads_before = testing_support::ThreadCount("log-writer");

  const std::string body(64 * 1024, 'b');
  std::vector<std::unique_ptr<http::RawConn>> clients;
  for (int i = 0; i < kStreams; ++i) {
    std::string req =
        "GET /w/ws1/rererora/scheduler/event HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    req += i % 2 ? "Content-Length: 65536\r\n\r\n" + body : "\r\n";
    clients.push_back(std::make_unique<http::RawConn>(server.port()));
    ASSERT_TRUE(clients.back()->Send(req));
  }
  // Every client is answered.
  ASSERT_EQ(http::HeadsStartingWith(clients, "HTTP/1.1 200"), kStreams);
  EXPECT_TRUE(Eventually([&] { return Subscribers() == kStreams; }));
  // Short requests are served while every stream waits for its next event;
  // no body is held.
  EXPECT_EQ(http::Get(server.URL("/health")).status, 200);
  EXPECT_EQ(http::Post(server.URL("/rererora/scheduler/job/trigger"),
                       "{\"jobId\":\"" + id + "\"}")
                .status,
            200);
  EXPECT_TRUE(Eventually([&] {
    return server.server().Bodies() == webservice::Server::BodyLoad{};
  }));
  EXPECT_LE(testing_support::ThreadCount("log-writer"),
            threads_before + static_cast<int>(opts.max_threads));

  // The run's two events reach every stream, in order.
  const http::ReadLimit limit;
  int complete = 0;
  for (auto& c : clients) {
    std::vector<std::string> phases;
    for (int k = 0; k < 2; ++k) {
      std::string frame = c->ReadUntil("\n\n", limit.Left());
      size_t data = frame.find("data: ");
      if (data == std::string::npos) break;
      json event = json::parse(frame.substr(data + 6), nullptr, false);
      phases.push_back(event["properties"].value("phase", ""));
    }
    complete += phases == std::vector<std::string>{"started", "completed"};
  }
  EXPECT_EQ(complete, kStreams);

  clients.clear();
  EXPECT_TRUE(Eventually([&] { return Subscribers() == 0; }));
  EXPECT_TRUE(
      Eventually([&] { return server.server().ConnectionCount() == 0; }));
  EXPECT_TRUE(Eventually([&] {
    return testing_support::ThreadCount("log-writer") <= threads_before;
  }));
}

// Clients that never read hold the stream while runs publish large events:
// each event is encoded once and held once for all of them, so memory grows
// by about what a few events take, not that times the clients; short
// requests are answered and every run finishes meanwhile (the publisher
// never waits), and when the clients leave, so do their subscriptions.
TEST_F(SchedulerRoutesTest, StalledStreamsShareEachEvent) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  constexpr int kStreams = 200;
  constexpr int kRuns = 3;
  testing_support::RaiseDescriptorLimit(2 * kStreams + 512);
  json body = JobBody("Large", "ws1");
  body["concurrency"] = "allow";
  body["executor"]["message"] = std::string(900 * 1000, 'm');
  const std::string id = Create(body)["id"];
  std::vector<std::unique_ptr<http::RawConn>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<http::RawConn>(server_->port(), 4096));
    ASSERT_TRUE(clients.back()->Send(
        "GET /rererora/scheduler/event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_EQ(http::HeadsStartingWith(clients, "HTTP/1.1 200"), kStreams);
  ASSERT_TRUE(Eventually([&] { return Subscribers() == kStreams; }));

  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::PeakResidentKiB();
  for (int r = 0; r < kRuns; ++r) {
    Ok("POST", "/rererora/scheduler/job/trigger", json({{"jobId", id}}).dump());
  }
  ASSERT_TRUE(Eventually(
      [&] {
        return service_->HistoryPage(id, 0, 0)->total == kRuns &&
               service_->running().Running(id) == 0;
      },
      30s));
  EXPECT_EQ(http::Get(server_->URL("/health")).status, 200);
  // Six events of about 900 KB went to every stream. The runs alone take
  // about 70 MiB (the job's copies, the store, the agent double); a copy
  // of an event for each stream would take 180 MiB more.
  const int64_t grown = testing_support::PeakResidentKiB() - before;
  EXPECT_LT(grown, 160 * 1024) << grown << " KiB";
  EXPECT_EQ(Subscribers(), size_t{kStreams});

  clients.clear();
  EXPECT_TRUE(Eventually([&] { return Subscribers() == 0; }));
}

// End to end: a job created by the agent over the MCP endpoint runs on its
// cron time, retries a transient agent failure after the table's first
// delay, and its runs show in the history and on the event stream.
TEST_F(SchedulerRoutesTest, McpJobRunsOnItsCronTimeRetriesAndIsSeenEverywhere) {
  // The first session creation fails like an overloaded server.
  std::atomic<int> creates{0};
  agent_.On("POST", "/session", [&](const Request& r) {
    if (creates++ == 0) return Reply::Error(429, "Too Many Requests");
    json s = FakeAgent::MakeSession("ses_" + std::to_string(creates.load()),
                                    r.Query("directory"), "t");
    agent_.PutSession(s);
    return Reply::Json(s);
  });
  auto stream = Subscribe("/w/ws1/rererora/scheduler/event");
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 1; }));

  json call = {{"jsonrpc", "2.0"},
               {"id", 7},
               {"method", "tools/call"},
               {"params",
                {{"name", "scheduler_create_job"},
                 {"arguments",
                  {{"name", "Minutely"},
                   {"cronExpr", "* * * * *"},
                   {"timezone", "UTC"},
                   {"message", "hello"},
                   {"model", "fake/fake-1"},
                   {"retry", {{"maxRetries", 2}, {"maxDelayMs", 0}}}}}}}};
  auto created = http::Do({.method = "POST",
                           .url = server_->URL("/w/ws1/rererora/scheduler/mcp"),
                           .headers = {"Content-Type: application/json"},
                           .body = call.dump(),
                           .send_body = true});
  ASSERT_EQ(created.status, 200) << created.body;
  json rpc = json::parse(created.body);
  ASSERT_EQ(rpc["result"]["isError"], false) << rpc;
  const json job = rpc["result"]["structuredContent"];
  const std::string id = job["id"];
  EXPECT_EQ(job["workspaceId"], "ws1");
  EXPECT_EQ(job["state"]["nextRunAtMs"], kStartMs + 60000);

  // 00:01: the cron run fails on the agent and waits 30 s to retry.
  clock_.Advance(60s);
  json failed;
  ASSERT_TRUE(Eventually([&] {
    failed = Ok("GET", "/rererora/scheduler/job/" + id);
    return failed["state"].value("retryAfterMs", 0) != 0 &&
           service_->running().Running(id) == 0;
  }));
  EXPECT_EQ(failed["state"]["retryAfterMs"], kStartMs + 90000);
  EXPECT_EQ(failed["state"]["consecutiveErrors"], 1);
  EXPECT_EQ(failed["state"]["lastStatus"], "error");

  // 00:01:30: the retry succeeds.
  clock_.Advance(30s);
  json history;
  ASSERT_TRUE(Eventually([&] {
    history = Ok("GET", "/w/ws1/rererora/scheduler/job/" + id + "/history");
    return history.value("totalCount", 0) == 2;
  }));
  ASSERT_EQ(history["items"].size(), 2u);
  EXPECT_EQ(history["items"][0]["status"], "ok");
  EXPECT_EQ(history["items"][0]["sessionId"], "ses_2");
  EXPECT_EQ(history["items"][0]["output"], "reply: hello");
  EXPECT_EQ(history["items"][0]["model"], "fake/fake-1");
  EXPECT_EQ(history["items"][1]["status"], "error");
  EXPECT_EQ(history["items"][1]["error"], "Too Many Requests");

  // Only the run that had a session is announced: started, then completed.
  auto frames = Frames(stream, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["properties"]["phase"], "started");
  EXPECT_EQ(frames[0]["properties"]["job"]["state"]["latestSessionStatus"],
            "running");
  EXPECT_EQ(frames[1]["properties"]["phase"], "completed");
  for (const json& f : frames) {
    EXPECT_EQ(f["type"], "scheduler.job.latest-session.updated");
    EXPECT_EQ(f["properties"]["job"]["id"], id);
    EXPECT_EQ(f["properties"]["job"]["state"]["latestSessionId"], "ses_2");
  }
  json done =
      Ok("GET", "/w/ws1/rererora/scheduler/job?sort=latestTriggeredAtDesc");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["state"]["latestSessionStatus"], "ok");
  EXPECT_EQ(done[0]["state"]["consecutiveErrors"], 0);
  EXPECT_EQ(done[0]["state"]["retryAfterMs"], 0);
  EXPECT_EQ(done[0]["state"]["nextRunAtMs"], kStartMs + 120000);
}

// End to end: a manual trigger while a run is active follows the job's
// concurrency rule.
TEST_F(SchedulerRoutesTest, ManualTriggerWhileARunIsActiveFollowsConcurrency) {
  agent_.SetAutoReply(false);  // runs stay active until stopped
  json forbid_body = JobBody("Forbid", "ws1");
  forbid_body["concurrency"] = "forbid";
  json allow_body = JobBody("Allow", "ws1");
  allow_body["concurrency"] = "allow";
  const std::string forbid = Create(forbid_body)["id"];
  const std::string allow = Create(allow_body)["id"];
  const std::string forbid_req = json({{"jobId", forbid}}).dump();
  const std::string allow_req = json({{"jobId", allow}}).dump();

  EXPECT_EQ(Ok("POST", "/rererora/scheduler/job/trigger", forbid_req),
            json::object());
  ASSERT_TRUE(Eventually([&] {
    return Ok("GET", "/rererora/scheduler/job/" + forbid)["state"].value(
               "latestSessionStatus", "") == "running";
  }));
  EXPECT_EQ(Refused("POST", "/rererora/scheduler/job/trigger", forbid_req),
            "任务已在运行中");
  // Nor can a cleanup take the running job away.
  EXPECT_EQ(
      Refused("POST", "/rererora/scheduler/job/delete",
              json({{"jobId", forbid}, {"cleanupMode", "jobAndExecutions"}})
                  .dump()),
      "任务已在运行中");
  EXPECT_EQ(service_->running().Running(forbid), 1);

  Ok("POST", "/rererora/scheduler/job/trigger", allow_req);
  Ok("POST", "/rererora/scheduler/job/trigger", allow_req);
  EXPECT_EQ(service_->running().Running(allow), 2);
  EXPECT_TRUE(Eventually([&] { return agent_.SessionCount() == 3; }));
}

}  // namespace
}  // namespace halvorn::apis
