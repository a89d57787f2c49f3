/*
 * Exercises stream listeners, dialers, descriptor waits and the vsock-to-TCP map against the real
 * kernel, over loopback and Unix-domain sockets. Where Accept may have to wait for its end, Close
 * runs on a second thread while the test's own thread calls Accept. The Unix-domain tests share a
 * fixture whose fresh directory holds the socket path and the lock file beside it. The wait test
 * depends on a strict order of steps between three threads, and the map tests change the process
 * environment or reuse a port that was just released.
 */
#include "base/net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/net/line_conn.h"

namespace base::net {
namespace {

TEST(ListenerTest, AcceptsDialledConnectionsUntilClosed) {
  auto l = Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  Listener& listener = **l;
  ASSERT_NE(listener.port(), 0u);
  EXPECT_EQ(listener.address(), fmt::format("127.0.0.1:{}", listener.port()));

  std::jthread client([&] {
    auto c = DialTcp(Context::Background(), "127.0.0.1",
                     static_cast<uint16_t>(listener.port()),
                     std::chrono::seconds(5));
    ASSERT_TRUE(c) << c.error().message();
    LineConn conn(std::move(*c));
    ASSERT_TRUE(conn.WriteLine("hello"));
  });
  auto accepted = listener.Accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  LineConn conn(std::move(*accepted));
  auto line = conn.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "hello");

  // Close from another thread ends an Accept that is waiting.
  std::jthread closer([&] { listener.Close(); });
  // Close may run before or after this call begins; both orders must give kClosed, so the test
  // needs no synchronisation.
  auto after = listener.Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kClosed));
}

TEST(ListenerTest, BusyPortAndRefusedDialFail) {
  auto l = Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  uint16_t port = static_cast<uint16_t>((*l)->port());
  auto again = Listener::Tcp("127.0.0.1", port);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("Address already in use"),
            std::string::npos)
      << again.error().message();
  // Destroys the listener inside the Result, which frees the port: the dial below then finds
  // nobody listening.
  l->reset();
  auto dial = DialTcp(Context::Background(), "127.0.0.1", port,
                      std::chrono::seconds(5));
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().message(),
            fmt::format("dial tcp 127.0.0.1:{}: Connection refused", port));
  EXPECT_FALSE(Listener::Tcp("not-an-address", 0));
}

class UnixListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base-unix-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Connects to path_ with plain system calls, so that the listener is tested apart from the
  // dialers. A failed connect gives an invalid Fd. The strcpy relies on path_ being short: 26
  // characters here, well within sun_path.
  Fd Dial() {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path_.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return Fd();
    return fd;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(UnixListenerTest, OneLiveListenerPerPathWithItsPeerKnown) {
  auto l = Listener::Unix(path_);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->address(), "unix:" + path_);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Listener::Unix(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kAddressInUse)) << second.error().message();

  Fd client = Dial();
  ASSERT_TRUE(client.valid());
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto peer = PeerCredentialsOf(*accepted);
  ASSERT_TRUE(peer) << peer.error().message();
  // Client and server ends both belong to this process, so the peer's ids are our own.
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());

  // Close ends a waiting Accept and takes the socket file along.
  std::jthread closer([&] { (*l)->Close(); });
  auto after = (*l)->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kClosed));
  // Accept may return while Close is still at work on the other thread; the files can be checked
  // once that thread has ended.
  closer.join();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
  // The next listener there takes the path afresh.
  EXPECT_TRUE(Listener::Unix(path_));
}

TEST_F(UnixListenerTest, StaleSocketIsReplacedOtherFilesAreKept) {
  {
    // Bound but not listening, and closed at the end of this block: the socket file stays behind
    // with no one to accept on it.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  auto l = Listener::Unix(path_);
  ASSERT_TRUE(l) << l.error().message();
  // The kernel queues the connection on the listening socket, so connect succeeds without an
  // Accept.
  EXPECT_TRUE(Dial().valid());

  // A file that replaced ours is not removed when the listener goes.
  std::filesystem::remove(path_);
  std::ofstream(path_) << "keep me";
  l->reset();
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
  auto over_file = Listener::Unix(path_);
  ASSERT_FALSE(over_file);
  // A plain file is no live listener, so the failure must not look like an address in use.
  EXPECT_FALSE(over_file.error().Is(kAddressInUse));
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));

  // A 200-character name cannot fit in sun_path, so the call has to fail.
  EXPECT_FALSE(Listener::Unix((dir_ / std::string(200, 'x')).string()));
}

// A wait whose descriptor turns ready while its context is being ended
// elsewhere: once it has returned (and its thread has gone), nothing it set
// up may still write, into whatever reused a descriptor number it held.
TEST(WaitFdTest, NothingWritesAfterTheWaitReturns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The first callback holds the cancelling thread, so the wait's own one
  // is still due when the wait returns.
  std::promise<void> release;
  std::atomic<bool> holding = false;
  auto hold = ctx.OnDone([&, f = release.get_future().share()] {
    holding = true;
    f.wait();
  });
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  std::atomic<bool> registered = false;
  std::jthread waiter([&, c = ctx] {
    // Set before WaitFd is entered, so it shows just that the thread runs; the sleep that follows
    // gives it time to reach its poll.
    registered = true;
    auto r = WaitFd(c, a.get(), POLLIN, Clock::now() + 10s);
    EXPECT_TRUE(r) << r.error().message();
  });
  while (!registered) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // into its poll
  std::jthread canceller([cancel] { cancel(); });
  while (!holding) std::this_thread::sleep_for(1ms);
  // Ends the wait through its descriptor, not its context, while the cancelling thread is still
  // held in the first callback.
  ASSERT_EQ(::write(b.get(), "x", 1), 1);
  waiter.join();
  // Files that may take the numbers the wait's thread held.
  auto dir = std::filesystem::temp_directory_path() /
             ("waitfd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Fd> files;
  // open hands out the lowest free numbers, so these files take over those the wait gave up, and a
  // late write would land in one of them.
  for (int i = 0; i < 16; ++i) {
    files.emplace_back(::open((dir / std::to_string(i)).c_str(),
                              O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(files.back().valid());
  }
  // Lets the cancelling thread go on to whatever callbacks remain; joining it before the sizes are
  // read means a stray write has already happened by then.
  release.set_value();
  canceller.join();
  for (int i = 0; i < 16; ++i) {
    struct stat st {};
    ASSERT_EQ(::fstat(files[i].get(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "stray bytes in file " << i;
  }
  std::filesystem::remove_all(dir);
}

TEST(VsockMapTest, EnvironmentSelectsTheLoopbackMap) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ok;
    bool tcp;
    uint32_t base;
  };
  // An empty value counts as unset, and spaces around a number are ignored. 65536 is one past the
  // highest port.
  const Case cases[] = {
      {nullptr, true, false, 0},    {"", true, false, 0},
      {"40000", true, true, 40000}, {" 0 ", true, true, 0},
      {"65536", false, false, 0},   {"-1", false, false, 0},
      {"12ab", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("KESTOV_VSOCK_TCP_BASE", c.value, 1);
    } else {
      ::unsetenv("KESTOV_VSOCK_TCP_BASE");
    }
    auto m = VsockMapFromEnv();
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(m.error().Is(kInvalidArgument));
      continue;
    }
    EXPECT_EQ(m->tcp, c.tcp);
    EXPECT_EQ(m->tcp_base, c.base);
  }
  ::unsetenv("KESTOV_VSOCK_TCP_BASE");
}

TEST(VsockMapTest, PortPIsLoopbackBasePlusP) {
  // A base whose mapped port is free: bind port 0, then map onto it.
  auto probe = Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  uint32_t free_port = (*probe)->port();
  probe->reset();
  // Chosen so that VM port 1024 lands on the free port: with free_port 40000 the base is 38976,
  // and 38976 + 1024 = 40000. The listener and the dialer pass different context ids, 99 and 3,
  // which the TCP map must ignore.
  VsockMap map{.tcp = true, .tcp_base = free_port - 1024};
  auto l = ListenVsockPort(map, 99, 1024);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->address(), fmt::format("127.0.0.1:{}", free_port));
  auto c = DialVsockPort(Context::Background(), map, 3, 1024,
                         std::chrono::seconds(5));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*l)->Accept());

  // The base is a valid port by itself, but 65000 + 1024 = 66024 exceeds 65535.
  EXPECT_FALSE(ListenVsockPort({.tcp = true, .tcp_base = 65000}, 0, 1024));
}

}  // namespace
}  // namespace base::net
