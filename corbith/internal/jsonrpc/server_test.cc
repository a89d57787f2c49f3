#include "corbith/internal/jsonrpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "testing/main/eventually.h"
#include "testing/pipe_client/pipe_client.h"
#include "testing/process/process.h"

namespace corbith::internal::jsonrpc {
namespace {

namespace fs = std::filesystem;
using testing_support::PipeClient;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-server-");
    path_ = (dir_ / "pipe").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  PipeClient Connect() {
    PipeClient c;
    EXPECT_TRUE(c.Connect(path_));
    return c;
  }

  fs::path dir_;
  std::string path_;
};

// StartVM waits until the test opens the gate.
class GatedManager : public vm::VirtualMachineManager {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;

  std::vector<types::VMInstanceInfo> ListVMs() override {
    return {{"vm1", types::kVMStateStopped, {}, {}, {}, ""}};
  }
  base::Status StartVM(const std::string&) override {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return base::Ok();
  }
};

constexpr const char kVersion[] = R"({"method":"getVersion","id":"v"})";

TEST_F(ServerTest, RequestsRunInOrderPerClientAndApartAcrossClients) {
  auto gated = std::make_shared<GatedManager>();
  Server server(path_, {WithVMManager(gated)});
  ASSERT_TRUE(server.Start());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PipeClient a = Connect();
  // Two requests in one write: the second waits for the first.
  ASSERT_TRUE(a.Send(
      R"({"method":"startVM","params":{"vmId":"vm1","bundlePath":"/b"},"id":"s"})"
      "\n" +
      std::string(kVersion) + "\n"));
  {
    std::unique_lock l(gated->mu);
    ASSERT_TRUE(gated->cv.wait_for(l, std::chrono::seconds(10),
                                   [&] { return gated->entered; }));
  }
  EXPECT_EQ(a.ReadLine(std::chrono::milliseconds(50)), std::nullopt);
  // Another client is not held up.
  PipeClient b = Connect();
  EXPECT_THAT(b.Call(kVersion).value_or(""),
              ::testing::HasSubstr(R"("id":"v")"));
  {
    std::lock_guard l(gated->mu);
    gated->open = true;
    gated->cv.notify_all();
  }
  EXPECT_EQ(
      a.ReadLine().value_or(""),
      R"({"jsonrpc":"2.0","result":{"success":true,"vmId":"vm1"},"id":"s"})");
  EXPECT_THAT(a.ReadLine().value_or(""), ::testing::HasSubstr(R"("id":"v")"));
}

TEST_F(ServerTest, BlankLinesUnterminatedTailAndOversizedLines) {
  Server server(path_);
  ASSERT_TRUE(server.Start());
  PipeClient a = Connect();
  // A bare line feed gets no answer; an unterminated last line neither.
  ASSERT_TRUE(a.Send(std::string("\n") + kVersion + "\n" + kVersion));
  EXPECT_THAT(a.ReadLine().value_or(""), ::testing::HasSubstr(R"("id":"v")"));
  a.CloseWrite();
  EXPECT_EQ(a.ReadLine(), std::nullopt);

  // A line over the cap ends that connection without an answer, and no
  // more than the cap is ever held.
  PipeClient big = Connect();
  std::string chunk(1 << 20, 'x');
  bool sent = true;
  for (size_t i = 0; i <= kMaxRequestLine / chunk.size() && sent; ++i) {
    sent = big.Send(chunk);
  }
  // Reading and parsing 16 MiB takes a sanitized build on a busy machine
  // more than the usual wait for an answer.
  EXPECT_EQ(big.ReadLine(std::chrono::seconds(120)), std::nullopt);
  // Exactly at the cap is still a line (and a parse error).
  PipeClient edge = Connect();
  std::string line = "\"" + std::string(kMaxRequestLine - 2, 'y') + "\"\n";
  ASSERT_TRUE(edge.Send(line));
  EXPECT_THAT(edge.ReadLine(std::chrono::seconds(120)).value_or(""),
              ::testing::HasSubstr(R"("code":-32700)"));
  EXPECT_THAT(Connect().Call(kVersion).value_or(""),
              ::testing::HasSubstr(R"("id":"v")"));
}

// A client that ends gives back its descriptor and its thread then, not at
// the next accept: 50 clients connected at once that all close leave the
// server as it was, with nobody connecting after them.
TEST_F(ServerTest, EndedClientsLeaveNoDescriptorOrThreadBehind) {
  Server server(path_);
  ASSERT_TRUE(server.Start());
  // The first client makes what the later ones share (the sockets' event
  // loop); once it has gone, the server holds what it holds when idle.
  Connect().Call(kVersion);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t fds = testing_support::OpenDescriptors().size();
  const int threads = testing_support::ThreadCount();
  {
    std::vector<PipeClient> clients;
    for (int i = 0; i < 50; ++i) {
      clients.push_back(Connect());
      EXPECT_TRUE(clients.back().Call(kVersion));  // served: accepted
    }
  }
  // One ended connection's thread may still be on its way out.
  const bool settled = testing_support::Eventually([&] {
    return testing_support::OpenDescriptors().size() <= fds &&
           testing_support::ThreadCount() <= threads + 1;
  });
  EXPECT_TRUE(settled) << testing_support::OpenDescriptors().size()
                       << " descriptors (" << fds << " before), "
                       << testing_support::ThreadCount() << " threads ("
                       << threads << " before)";
}

TEST_F(ServerTest, OnePipeOneServer) {
  Server first(path_);
  ASSERT_TRUE(first.Start());
  EXPECT_TRUE(first.Start());  // already running: nothing happens
  Server second(path_);
  auto st = second.Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith(
                  "Internal error: failed to create Named Pipe listener: "));
  EXPECT_EQ(types::AsVMManagerError(st.error())->Kind, types::kErrInternal);
  EXPECT_THAT(Connect().Call(kVersion).value_or(""),
              ::testing::HasSubstr(R"("id":"v")"));

  // Stop closes the clients and the pipe; the socket file goes with it.
  PipeClient c = Connect();
  first.Stop();
  EXPECT_EQ(c.ReadLine(), std::nullopt);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ServerTest, StaleSocketIsReplacedButOtherFilesAreKept) {
  {
    // A socket file left by a server that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Server server(path_);
  ASSERT_TRUE(server.Start());
  EXPECT_THAT(Connect().Call(kVersion).value_or(""),
              ::testing::HasSubstr(R"("id":"v")"));

  std::string plain = (dir_ / "plain").string();
  std::ofstream(plain) << "keep me";
  Server other(plain);
  EXPECT_FALSE(other.Start());
  EXPECT_TRUE(fs::is_regular_file(plain));
}

TEST(PipeSocketPathTest, Mapping) {
  ::setenv("CORBITH_PIPE_DIR", "/tmp/pipes", 1);
  EXPECT_EQ(*PipeSocketPath(R"(\\.\pipe\vm-manager)"), "/tmp/pipes/vm-manager");
  EXPECT_EQ(*PipeSocketPath(R"(\\.\PIPE\a\b)"), "/tmp/pipes/a\\b");
  EXPECT_EQ(*PipeSocketPath("/run/x.sock"), "/run/x.sock");
  ::unsetenv("CORBITH_PIPE_DIR");
  EXPECT_EQ(*PipeSocketPath(R"(\\.\pipe\vm-manager)"),
            "/run/corbith/pipes/vm-manager");
  for (const char* bad : {"", "relative", R"(\\.\pipe\)", R"(\\.\pipe\..)",
                          R"(\\.\pipe\a/../../etc)"}) {
    EXPECT_FALSE(PipeSocketPath(bad)) << bad;
  }
}

// Fails every accept until told to stop, noting when each call came.
class FailingListener : public PipeListener {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> calls;
  bool closed = false;
  size_t fail_count;
  explicit FailingListener(size_t n) : fail_count(n) {}

  base::Result<std::unique_ptr<PipeConnection>> Accept() override {
    std::unique_lock l(mu);
    calls.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
    if (calls.size() > fail_count) cv.wait(l, [&] { return closed; });
    return base::Fail("accept failed");
  }
  void Close() override {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
};

TEST(ServerAcceptTest, PausesAfterFiveFailuresInARow) {
  fs::path dir = testing_support::MakeTempDir("corbith-accept-");
  std::optional<logger::ScopedLogFile> log;
  log.emplace((dir / "vm-manager.log").string());
  auto listener = std::make_shared<FailingListener>(11);
  const auto pause = std::chrono::milliseconds(200);
  Server server(
      "/unused",
      {WithListenerFactory([listener](const std::string&) {
         // The server owns what it is given; the test
         // keeps watching through the shared copy.
         struct Forward : PipeListener {
           std::shared_ptr<FailingListener> l;
           base::Result<std::unique_ptr<PipeConnection>> Accept() override {
             return l->Accept();
           }
           void Close() override { l->Close(); }
         };
         auto f = std::make_unique<Forward>();
         f->l = listener;
         return base::Result<std::unique_ptr<PipeListener>>(std::move(f));
       }),
       WithAcceptPause(pause)});
  ASSERT_TRUE(server.Start());
  {
    std::unique_lock l(listener->mu);
    ASSERT_TRUE(listener->cv.wait_for(l, std::chrono::seconds(10), [&] {
      return listener->calls.size() >= 12;
    }));
  }
  server.Stop();
  log.reset();
  // Calls 1-5 fail, then one pause; 6-10 fail, another pause; the sixth
  // failure after a pause starts a new run. The accept loop logs each
  // failure (F) and each pause (P) on its one thread, in order.
  std::string order;
  std::istringstream text(base::ReadFile(dir / "vm-manager.log").value_or(""));
  for (std::string line; std::getline(text, line);) {
    if (line.find("Failed to accept connection") != std::string::npos)
      order += 'F';
    if (line.find("Too many consecutive accept errors") != std::string::npos)
      order += 'P';
  }
  EXPECT_EQ(order, "FFFFFPFFFFFPF");
  // A pause waits its time: a lower bound, which load only lengthens.
  auto& c = listener->calls;
  for (size_t i : {5u, 10u}) EXPECT_GE(c[i] - c[i - 1], pause) << i;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corbith::internal::jsonrpc
