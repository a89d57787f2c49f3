// The guest daemon client against the real guest daemon over the loopback
// port map, and against a scripted loopback daemon for the link's failures.
#include "corbith/internal/vmsocket/daemon_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/json/json.h"
#include "base/net/line_conn.h"
#include "base/net/socket.h"
#include "testing/guest/guest_daemon.h"
#include "testing/process/process.h"

namespace corbith::internal::vmsocket {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Await(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

DialFunc DialPort(int port, std::atomic<int>* dials = nullptr) {
  return [port, dials](const base::Context& ctx) {
    if (dials) ++*dials;
    return base::net::DialTcp(ctx, "127.0.0.1", static_cast<uint16_t>(port),
                              2s);
  };
}

// Records every state report.
struct States {
  std::mutex mu;
  std::vector<ConnectionState> seen;
  void Attach(DaemonClient& c) {
    c.OnConnectionStateChanged([this](ConnectionState s) {
      std::lock_guard l(mu);
      seen.push_back(s);
    });
  }
  size_t Count(ConnectionState s) {
    std::lock_guard l(mu);
    return std::count(seen.begin(), seen.end(), s);
  }
};

class RealDaemonTest : public ::testing::Test {
 protected:
  testing_support::GuestDaemon daemon_;
};

TEST_F(RealDaemonTest, CallsReachTheGuestAndItsRefusalsComeBack) {
  DaemonClientOptions opts;
  opts.retry_wait = 100ms;
  std::atomic<int> dials = 0;
  States states;  // outlives the client, whose tasks report to it
  DaemonClient c(DialPort(daemon_.port(), &dials), opts);
  states.Attach(c);
  EXPECT_FALSE(c.IsConnected());
  auto gone = c.SpawnProcess("/bin/true", {}, "s1", {}, "/home/u", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "process_spawn failed: not connected to daemon");

  // The daemon comes up while the client is already dialling.
  std::jthread late([&] {
    (void)Await([&] { return dials.load() > 1; }, 60s);
    daemon_.Start();
  });
  ASSERT_TRUE(c.Connect(base::Context::Background()));
  late.join();
  EXPECT_GT(dials.load(), 1);
  EXPECT_TRUE(c.IsConnected());
  EXPECT_TRUE(Await([&] { return states.Count(kStateConnected) == 1; }));
  EXPECT_TRUE(c.SendPing());

  auto st = c.GetInitStatus();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->Complete);
  EXPECT_EQ(st->Status, "pending");
  auto waited = c.WaitForInitComplete(base::Context::Background(), 300ms, 50ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(),
            "VM initialization timed out after 300ms");
  // The guest's init finishes while the host waits.
  std::jthread init([&] {
    std::this_thread::sleep_for(200ms);
    daemon_.MarkInitDone();
  });
  waited = c.WaitForInitComplete(base::Context::Background(), 10s, 50ms);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_TRUE(waited->Complete);
  EXPECT_EQ(waited->Status, "complete");
  EXPECT_TRUE(waited->TamsenExists);
  EXPECT_FALSE(waited->AgentExists);

  auto spawned =
      c.SpawnProcess("/bin/sleep", {"30"}, "s1", {"A=1"}, "/home/u", {});
  ASSERT_TRUE(spawned) << spawned.error().message() << daemon_.Log();
  // The pid is the guest's, in its own process namespace: the host sees the
  // process through the session's cgroup.
  pid_t pid = static_cast<pid_t>(spawned->PID);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(daemon_.SessionProcesses(), 1u);

  struct KillCase {
    std::string signal;
    std::string error;  // "" for success
  } kills[] = {
      {"SIGQUIT", "invalid signal: SIGQUIT"},
      {"SIGSTOP",
       "process_kill failed: daemon error [-32602]: unsupported signal "
       "\"SIGSTOP\""},
      {"", ""},  // SIGTERM
  };
  for (const auto& k : kills) {
    auto r = c.KillProcess(static_cast<uint32_t>(pid), k.signal);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << k.signal;
      EXPECT_EQ(r.error().message().substr(0, k.error.size()), k.error);
    }
  }
  EXPECT_TRUE(Await([&] { return daemon_.SessionProcesses() == 0; }));

  auto exec = c.ExecuteInVM("vm1", "", "1+1", "", 0, "", {}, {});
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message(),
            "executeInVM failed: daemon error [-32601]: method not found: "
            "executeInVM");
  auto bad_spawn = c.SpawnProcess("/bin/true", {}, "../x", {}, "/home/u", {});
  ASSERT_FALSE(bad_spawn);
  EXPECT_EQ(bad_spawn.error().message().rfind(
                "process_spawn failed: daemon error [-32602]: ", 0),
            0u)
      << bad_spawn.error().message();

  // The daemon dies: the reader reports the loss and the client comes back
  // on its own once the daemon is up again.
  // Counts are taken afresh: on a loaded machine a late heartbeat may
  // already have cycled the link once.
  const size_t ups = states.Count(kStateConnected);
  const size_t downs = states.Count(kStateDisconnected);
  daemon_.Stop();
  EXPECT_TRUE(Await([&] {
    return states.Count(kStateDisconnected) > downs && !c.IsConnected();
  }));
  daemon_.Start();
  EXPECT_TRUE(Await([&] { return c.IsConnected(); }, 20s)) << daemon_.Log();
  EXPECT_TRUE(Await([&] { return states.Count(kStateConnected) > ups; }));
  EXPECT_TRUE(Await([&] { return c.SendPing(); }));

  c.Disconnect();
  EXPECT_FALSE(c.IsConnected());
  EXPECT_GT(states.Count(kStateDisconnected), downs);
  EXPECT_FALSE(c.SendPing());
}

// A loopback daemon whose answers the test scripts. Each connection is
// served on its own thread; `answer` returns the lines to write back for
// one request line (none: stay silent).
class FakeDaemon {
 public:
  using Answer = std::function<std::vector<std::string>(const base::Json&)>;
  explicit FakeDaemon(Answer answer) : answer_(std::move(answer)) {
    listener_ = std::move(*base::net::Listener::Tcp("127.0.0.1", 0));
    accept_ = std::jthread([this] {
      for (;;) {
        auto fd = listener_->Accept();
        if (!fd) return;
        base::net::LineOptions lo;
        lo.max_line = 64 << 20;
        auto conn = std::make_shared<base::net::LineConn>(std::move(*fd), lo);
        {
          std::lock_guard l(mu_);
          conns_.push_back(conn);
          ++accepted_;
        }
        threads_.emplace_back([this, conn] { Serve(*conn); });
      }
    });
  }
  ~FakeDaemon() { Close(); }
  void Close() {
    listener_->Close();
    if (accept_.joinable()) accept_.join();
    DropConnections();
    threads_.clear();
  }
  void DropConnections() {
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->Close();
  }
  // Writes raw text to the latest connection.
  void Push(const std::string& line) {
    std::lock_guard l(mu_);
    ASSERT_FALSE(conns_.empty());
    (void)conns_.back()->WriteLine(line);
  }
  int port() const { return static_cast<int>(listener_->port()); }
  int accepted() {
    std::lock_guard l(mu_);
    return accepted_;
  }

 private:
  void Serve(base::net::LineConn& conn) {
    for (;;) {
      auto line = conn.ReadLine();
      if (!line) return;
      auto req = base::ParseJson(*line);
      if (!req) continue;
      for (const auto& out : answer_(*req)) {
        if (!conn.WriteLine(out)) return;
      }
    }
  }

  Answer answer_;
  std::unique_ptr<base::net::Listener> listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::net::LineConn>> conns_;
  int accepted_ = 0;
  std::vector<std::jthread> threads_;
  std::jthread accept_;
};

std::string Ok(const base::Json& req, std::string_view result = "{}") {
  return fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":{}}})", result,
                     req["id"].dump());
}

TEST(DaemonClientTest, ConnectGivesUpWhenItsContextEnds) {
  int port = testing_support::FreePort();  // nobody listens
  DaemonClientOptions opts;
  opts.retry_wait = 300s;  // only the cancel can end the wait
  std::atomic<int> dials = 0;
  DaemonClient c(DialPort(port, &dials), opts);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto connect = std::async(std::launch::async, [&] { return c.Connect(ctx); });
  // Cancelled once the first dial has failed: the client waits to retry.
  const bool dialled = Await([&] { return dials.load() == 1; });
  cancel();
  EXPECT_TRUE(dialled);
  ASSERT_EQ(connect.wait_for(60s), std::future_status::ready)
      << "the cancel did not end the wait between dials";
  auto st = connect.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connect cancelled: context canceled");
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_EQ(dials.load(), 1);
}

// A dial this process cannot make for want of descriptors or memory says
// nothing of the guest: with a number of such dials given, that many in a row
// end Connect with the shortage, and any other failure between them starts
// the count again.
TEST(DaemonClientTest, DialsShortOfResourcesEndConnectAfterTheirTries) {
  const auto shortage = [] { return base::net::SysFail("dial", EMFILE); };
  const auto refused = [] { return base::net::SysFail("dial", ECONNREFUSED); };
  DaemonClientOptions opts;
  opts.retry_wait = 1ms;
  struct Case {
    std::vector<bool> short_dials;  // then a dial that connects
    bool connects;
  } cases[] = {
      {{true, true, true}, false},
      {{true, true, false, true, true}, true},
      {{false, false, false, false}, true},
  };
  for (const auto& c : cases) {
    size_t dials = 0;
    base::Fd daemon_end;  // open while the client is: the link stays up
    DaemonClient client(
        [&](const base::Context&) -> base::Result<base::Fd> {
          const size_t i = dials++;
          if (i < c.short_dials.size())
            return c.short_dials[i] ? shortage() : refused();
          int sv[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return base::net::SysFail("socketpair", errno);
          daemon_end = base::Fd(sv[1]);
          return base::Fd(sv[0]);
        },
        opts);
    auto st = client.Connect(base::Context::Background(), 3);
    if (c.connects) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(dials, c.short_dials.size() + 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "dial: Too many open files");
      EXPECT_TRUE(st.error().Is(base::net::kResourceShortage));
      EXPECT_EQ(dials, 3u);
    }
    client.Disconnect();
  }
}

TEST(DaemonClientTest, AnswersFindTheirCallersAndStrayLinesAreSkipped) {
  // "slow" requests are never answered until the test pushes the answer.
  std::mutex mu;
  std::string slow_id;
  FakeDaemon fake([&](const base::Json& req) -> std::vector<std::string> {
    std::string method = req["method"];
    if (method == "process_kill") {  // held back
      std::lock_guard l(mu);
      slow_id = req["id"];
      return {};
    }
    if (method == "process_spawn") {
      return {
          "not json",
          R"({"jsonrpc":"2.0","method":"note"})",  // no id
          R"({"jsonrpc":"2.0","result":{},"id":"unknown-id"})",
          R"({"jsonrpc":"2.0","result":{},"id":7})",  // not a text id
          "",
          Ok(req, R"({"pid":4242})") + "\r",
      };
    }
    if (method == "mount") {
      return {fmt::format(
          R"({{"jsonrpc":"2.0","error":{{"code":-32603,"message":"boom"}},"id":{}}})",
          req["id"].dump())};
    }
    if (method == "getInitStatus") return {Ok(req, "[1]")};
    return {Ok(req)};
  });
  DaemonClientOptions opts;
  // Only the held request may run out: the others are answered at once.
  opts.request_timeout = 2s;
  opts.heartbeat_interval = 1h;
  DaemonClient c(DialPort(fake.port()), opts);
  ASSERT_TRUE(c.Connect(base::Context::Background()));

  auto spawned = c.SpawnProcess("/bin/x", {"a"}, "s", {}, "/h",
                                {{"/h/a", "rw", "/"}, {"/h/b", "rwd", ""}});
  ASSERT_TRUE(spawned) << spawned.error().message();
  EXPECT_EQ(spawned->PID, 4242u);

  auto timed_out = c.KillProcess(1, "SIGKILL");
  ASSERT_FALSE(timed_out);
  std::string id;
  {
    std::lock_guard l(mu);
    id = slow_id;
  }
  EXPECT_EQ(id.rfind("kill-", 0), 0u);
  EXPECT_EQ(id.size(), 5u + 36u);
  EXPECT_EQ(
      timed_out.error().message(),
      "process_kill failed: request timeout for process_kill (id=" + id + ")");
  // Its late answer is dropped; the link still serves others.
  fake.Push(fmt::format(R"({{"jsonrpc":"2.0","result":{{}},"id":"{}"}})", id));
  EXPECT_TRUE(c.SendPing());

  auto mounted = c.MountDirectory(1, "/h", {});
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().message(),
            "mount failed: daemon error [-32603]: boom");
  auto init = c.GetInitStatus();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message().rfind("failed to parse init status: ", 0),
            0u);
  EXPECT_TRUE(c.IsConnected());
}

TEST(DaemonClientTest, RequestsCarryTheGuestsParameters) {
  std::mutex mu;
  std::vector<base::Json> seen;
  FakeDaemon fake([&](const base::Json& req) -> std::vector<std::string> {
    {
      std::lock_guard l(mu);
      seen.push_back(req);
    }
    if (req["method"] == "executeInVM") {
      return {Ok(req, R"({"success":true,"output":"2","error":5,"x":1})")};
    }
    return {Ok(req)};
  });
  DaemonClientOptions opts;
  opts.heartbeat_interval = 1h;
  DaemonClient c(DialPort(fake.port()), opts);
  ASSERT_TRUE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(c.SpawnProcess("/p", {}, "s", {}, "/h", {}));
  ASSERT_TRUE(c.SpawnProcess("/p", {"a"}, "s", {"A=1"}, "/h",
                             {{"/h/a", "rw", ""}, {"/h/b", "rwd", "/s"}}));
  ASSERT_TRUE(c.KillProcess(9, ""));
  ASSERT_TRUE(c.MountDirectory(9, "/h", {}));
  EXPECT_TRUE(c.SendPing());
  auto exec = c.ExecuteInVM("vm", "", "1+1", "", -1, "", {}, {});
  ASSERT_TRUE(exec) << exec.error().message();
  EXPECT_TRUE(exec->Success);
  EXPECT_EQ(exec->Output, "2");
  EXPECT_EQ(exec->Error, "");  // not a text: left out
  ASSERT_TRUE(
      c.ExecuteInVM("vm", "t1", "c", "python", 5, "/w", {{"K", "V"}}, {"x"}));
  // Text that is not UTF-8 cannot go over the wire: nothing is sent.
  auto bad = c.SpawnProcess("/p\xff", {}, "s", {}, "/h", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind(
                "process_spawn failed: failed to marshal request: ", 0),
            0u);

  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 7u);
  auto params = [&](size_t i) { return seen[i]["params"].dump(); };
  EXPECT_EQ(params(0),
            R"({"args":[],"home_dir":"/h","path":"/p","session_id":"s"})");
  EXPECT_EQ(
      params(1),
      R"({"args":["a"],"env":["A=1"],"home_dir":"/h","mount_paths":[{"path":"/h/a","perm":"rw"},{"path":"/h/b","perm":"rwd","share_path":"/s"}],"path":"/p","session_id":"s"})");
  EXPECT_EQ(params(2), R"({"pid":9,"signal":"SIGTERM"})");
  EXPECT_EQ(params(3), R"({"home_dir":"/h","pid":9})");
  EXPECT_FALSE(seen[4].contains("params"));
  EXPECT_EQ(seen[4]["method"], "heartbeat");
  EXPECT_EQ(seen[4]["jsonrpc"], "2.0");
  // A fresh task id stands both in the params and behind "exec-".
  std::string task = seen[5]["params"]["taskId"];
  EXPECT_EQ(task.size(), 36u);
  EXPECT_EQ(seen[5]["id"], "exec-" + task);
  EXPECT_EQ(seen[5]["params"]["language"], "javascript");
  EXPECT_EQ(seen[5]["params"]["timeout"], 30000);
  EXPECT_EQ(seen[6]["id"], "exec-t1");
  EXPECT_EQ(
      params(6),
      R"({"args":["x"],"code":"c","cwd":"/w","env":{"K":"V"},"language":"python","taskId":"t1","timeout":5,"vmId":"vm"})");
  EXPECT_EQ(std::string(seen[0]["id"]).rfind("spawn-", 0), 0u);
  EXPECT_EQ(std::string(seen[3]["id"]).rfind("mount-", 0), 0u);
  EXPECT_EQ(std::string(seen[4]["id"]).rfind("heartbeat-", 0), 0u);
}

TEST(DaemonClientTest, HeartbeatFailuresInARowReconnect) {
  // Heartbeats fail as scripted: true = answer with an error.
  std::mutex mu;
  std::vector<bool> script = {true, true, false, true, true, true};
  size_t next = 0;
  FakeDaemon fake([&](const base::Json& req) -> std::vector<std::string> {
    if (req["method"] == "heartbeat") {
      std::lock_guard l(mu);
      bool fail = next < script.size() ? script[next] : false;
      ++next;
      if (fail) {
        return {fmt::format(
            R"({{"jsonrpc":"2.0","error":{{"code":-1,"message":"no"}},"id":{}}})",
            req["id"].dump())};
      }
    }
    return {Ok(req)};
  });
  DaemonClientOptions opts;
  opts.heartbeat_interval = 50ms;
  opts.retry_wait = 50ms;
  States states;
  DaemonClient c(DialPort(fake.port()), opts);
  states.Attach(c);
  ASSERT_TRUE(c.Connect(base::Context::Background()));
  // Two failures, a success (the count starts again), then three in a row:
  // the link is torn down and dialled again.
  EXPECT_TRUE(Await([&] { return fake.accepted() == 2; }));
  {
    std::lock_guard l(mu);
    EXPECT_GE(next, 6u);
  }
  EXPECT_TRUE(Await([&] { return states.Count(kStateDisconnected) == 1; }));
  EXPECT_TRUE(Await([&] { return states.Count(kStateConnected) == 2; }));
  EXPECT_TRUE(Await([&] { return c.IsConnected(); }));
  std::this_thread::sleep_for(300ms);  // healthy pings: nothing more
  EXPECT_EQ(fake.accepted(), 2);
}

TEST(DaemonClientTest, ALostLinkFailsWaitersAndAFailedReconnectIsReported) {
  std::atomic<bool> answer = false, asked = false;
  auto fake = std::make_unique<FakeDaemon>(
      [&](const base::Json& req) -> std::vector<std::string> {
        asked = true;
        if (answer) return {Ok(req)};
        return {};
      });
  DaemonClientOptions opts;
  opts.heartbeat_interval = 1h;
  opts.retry_wait = 20ms;
  opts.reconnect_limit = 300ms;
  opts.max_line = 1024;
  std::promise<std::string> failed;
  DaemonClient c(DialPort(fake->port()), opts);
  c.OnReconnectFailed(
      [&](const base::Error& e) { failed.set_value(e.message()); });
  ASSERT_TRUE(c.Connect(base::Context::Background()));

  std::jthread killer([&] {
    (void)Await([&] { return asked.load(); }, 60s);  // the mount waits
    // A line over the limit counts as a lost link.
    fake->Push(std::string(2048, 'x'));
  });
  auto r = c.MountDirectory(1, "/h", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "mount failed: connection closed while waiting for response");
  killer.join();
  // Nobody listens any more: the automatic reconnect gives up.
  fake.reset();
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "connect cancelled: context deadline exceeded");
  EXPECT_FALSE(c.IsConnected());
}

// Whoever set a handler may go once it has removed it: a call under way is
// waited for, and none starts later.
TEST(DaemonClientTest, ARemovedHandlerIsNotRunningAndNotCalledAgain) {
  FakeDaemon fake([&](const base::Json& req) -> std::vector<std::string> {
    return {Ok(req)};
  });
  DaemonClientOptions opts;
  opts.heartbeat_interval = 1h;
  std::atomic<bool> removed = false;
  std::atomic<int> entered = 0, late = 0;
  DaemonClient c(DialPort(fake.port()), opts);
  c.OnConnectionStateChanged([&](ConnectionState) {
    ++entered;
    std::this_thread::sleep_for(300ms);
    if (removed) ++late;
  });
  ASSERT_TRUE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(Await([&] { return entered == 1; }));
  c.OnConnectionStateChanged(nullptr);
  removed = true;
  c.Disconnect();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(late, 0);
}

TEST(DaemonClientTest, NoAutomaticReconnectAfterDisconnect) {
  FakeDaemon fake([&](const base::Json& req) -> std::vector<std::string> {
    return {Ok(req)};
  });
  DaemonClientOptions opts;
  opts.heartbeat_interval = 1h;
  opts.retry_wait = 20ms;
  DaemonClient c(DialPort(fake.port()), opts);
  ASSERT_TRUE(c.Connect(base::Context::Background()));
  c.Disconnect();
  fake.DropConnections();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.accepted(), 1);
  EXPECT_FALSE(c.IsConnected());
  // An explicit Reconnect opens the link again.
  ASSERT_TRUE(c.Reconnect(base::Context::Background()));
  EXPECT_TRUE(c.SendPing());
  EXPECT_EQ(fake.accepted(), 2);
}

}  // namespace
}  // namespace corbith::internal::vmsocket
