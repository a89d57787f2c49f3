/*
 * Tests header cleaning, exception recovery and the run-mode check each on their own, then the
 * whole life of the process-wide engine and server in one go. The recovery test serves an engine
 * of its own, so it leaves the global state alone. The last test depends on its order: a stop with
 * nothing running, a start whose context has ended, a taken port, and finally a real run that is
 * stopped with a request in flight. The real run must come last because a server that has served
 * stays registered for the rest of the process.
 */
#include "halvorn/apis/webservice/webservice.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::apis::webservice {
namespace {

namespace dlog = halvorn::infra::dlog;
using ::testing::HasSubstr;

// In the third case dropping CR and LF joins "v" and "Set-Cookie: x" into one value, so the text
// after the line break can't become a header of its own.
TEST(HeadersTest, AddCanonicalizesNamesAndStripsControlBytes) {
  struct Case {
    std::string name, value, want_name, want_value;
  } cases[] = {
      {"content-type", "text/plain", "Content-Type", "text/plain"},
      {"x-REQUEST-id", "a", "X-Request-Id", "a"},
      {"X-A\r\n", "v\r\nSet-Cookie: x", "X-A", "vSet-Cookie: x"},
      {"bad name", "v", "bad name", "v"},  // not a token: kept as given
  };
  for (const Case& c : cases) {
    Headers h;
    h.Add(c.name, c.value);
    ASSERT_EQ(h.entries().size(), 1u);
    EXPECT_EQ(h.entries()[0].first, c.want_name) << c.name;
    EXPECT_EQ(h.entries()[0].second, c.want_value) << c.name;
  }
  EXPECT_EQ(base::CanonicalHeaderKey("accept-encoding"), "Accept-Encoding");
}

TEST(RecoveryTest, ExceptionBecomes500AndServerKeepsRunning) {
  Engine engine;
  engine.Use(RecoveryMiddleware());
  engine.GET("/throw", [](RequestContext&) -> void {
    throw std::runtime_error("handler failed");
  });
  // Writes before it throws, which takes recovery down the branch that only aborts; the int lands
  // in its catch-all.
  engine.GET("/partial", [](RequestContext& c) -> void {
    c.String(202, "partial");
    throw 42;  // not even a std::exception
  });
  engine.GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  testutil::TestServer server(engine);

  auto thrown = testutil::Get(server.URL("/throw"));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "");
  // What was already written stays.
  auto partial = testutil::Get(server.URL("/partial"));
  EXPECT_EQ(partial.status, 202);
  EXPECT_EQ(partial.body, "partial");
  // Asked after both throws, so an answer here shows that the server outlived them.
  EXPECT_EQ(testutil::Get(server.URL("/ok")).body, "ok");
}

TEST(WebserviceTest, RunModes) {
  for (const char* ok : {"", "debug", "release", "test"}) {
    EXPECT_TRUE(checkRunMode(ok).has_value()) << ok;
  }
  auto bad = checkRunMode("prod");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().message(),
      "unknown run mode \"prod\" (available modes: debug, release, test)");
}

// Binds port 0 so that the system picks a free one, then reads the number back with getsockname.
// The socket keeps listening and belongs to the caller, who must close it to release the port.
int holdPort(int* fd_out) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 1);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *fd_out = fd;
  return ntohs(addr.sin_port);
}

// The process-wide engine and server exist once per process, so their whole
// life is one test.
TEST(WebserviceTest, MainEngineServeAndShutdown) {
  // The process id keeps the folders of test runs going on at the same time apart.
  auto log_dir = std::filesystem::temp_directory_path() /
                 ("webservice_test_" + std::to_string(getpid()));
  dlog::dlogcore::LogConfigStruct log_cfg;
  log_cfg.LogDir = log_dir.string() + "/";
  log_cfg.LogToStd = false;
  dlog::SetDefaultConfig(log_cfg);

  auto ctx = base::Context::Background();
  // Shutdown before serving is a no-op.
  Shutdown(ctx);

  // A start whose context has ended by the time it listens (a stop that
  // came meanwhile may have missed the server) does not serve on.
  {
    auto [stopped, stop] = base::Context::WithCancel(ctx);
    // Ended before the start, so the check after Listen is met every time and not by chance of
    // timing.
    stop();
    Configure({.Host = "127.0.0.1", .Port = 0, .RunMode = "release"});
    auto closed = startWebservice(stopped);
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().Is(kServerClosed));
    // Zero shows that the start withdrew its server; otherwise the real start below would fail as
    // already started.
    EXPECT_EQ(ListeningPort(), 0);
  }

  // A taken port is refused before anything listens.
  int busy_fd;
  int busy = holdPort(&busy_fd);
  Configure({.Host = "127.0.0.1", .Port = busy, .RunMode = "release"});
  auto refused = startWebservice(ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "port " + std::to_string(busy) + " is already in use");
  close(busy_fd);
  EXPECT_EQ(ListeningPort(), 0);

  auto engine = MainEngine();
  ASSERT_TRUE(engine.has_value());
  // The engine was made by the cancelled start above, so this is the mode configured back then.
  EXPECT_EQ((*engine)->RunMode(), "release");
  EXPECT_EQ(*MainEngine(), *engine);  // made once
  // Holds the stop back until the handler is running; its 300 ms then fit well into the 3 s of
  // grace.
  std::latch started(1);
  (*engine)->GET("/slow", [&](RequestContext& c) {
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.JSON(200, nlohmann::json{{"done", true}});
  });

  Configure({.Host = "127.0.0.1", .Port = 0, .RunMode = "release"});
  std::promise<base::Status> served;
  std::jthread serving([&] { served.set_value(startWebservice(ctx)); });
  // startWebservice blocks its own thread, so the port is polled: 4000 rounds of 5 ms, at least 20
  // s, before giving up.
  for (int i = 0; i < 4000 && ListeningPort() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(ListeningPort(), 0);
  std::string base_url = "http://127.0.0.1:" + std::to_string(ListeningPort());

  auto slow = std::async(std::launch::async,
                         [&] { return testutil::Get(base_url + "/slow"); });
  started.wait();
  // Comes after /slow was entered, so the complete 200 below shows that a running request may
  // finish.
  Shutdown(ctx);
  auto answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"done":true})");
  // Even a normal end arrives as an error value, kServerClosed, and only once Serve has returned.
  auto result = served.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kServerClosed));

  // The engine-wide access log wrote both lines for the request.
  dlog::FlushAll();
  // Joins all the .log files, so the check doesn't depend on which of them holds the access lines.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
    if (entry.path().extension() == ".log") {
      log += base::ReadFile(entry.path().string()).value_or("");
    }
  }
  EXPECT_THAT(log, HasSubstr("request in: method=GET path=/slow"));
  EXPECT_THAT(log, HasSubstr("request out: method=GET path=/slow status=200"));
  dlog::ResetForTest();
  std::filesystem::remove_all(log_dir);
}

}  // namespace
}  // namespace halvorn::apis::webservice
