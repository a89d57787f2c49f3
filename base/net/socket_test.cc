#include "base/net/socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
  l->reset();
  auto dial = DialTcp(Context::Background(), "127.0.0.1", port,
                      std::chrono::seconds(5));
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().message(),
            fmt::format("dial tcp 127.0.0.1:{}: Connection refused", port));
  EXPECT_FALSE(Listener::Tcp("not-an-address", 0));
}

TEST(VsockMapTest, EnvironmentSelectsTheLoopbackMap) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ok;
    bool tcp;
    uint32_t base;
  };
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
  VsockMap map{.tcp = true, .tcp_base = free_port - 1024};
  auto l = ListenVsockPort(map, 99, 1024);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->address(), fmt::format("127.0.0.1:{}", free_port));
  auto c = DialVsockPort(Context::Background(), map, 3, 1024,
                         std::chrono::seconds(5));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*l)->Accept());

  EXPECT_FALSE(ListenVsockPort({.tcp = true, .tcp_base = 65000}, 0, 1024));
}

}  // namespace
}  // namespace base::net
