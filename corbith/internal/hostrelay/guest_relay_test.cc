// The whole road of a guest connection on this machine: a client in a
// private network namespace, a REDIRECT rule, the built quivel, the host
// relay on the loopback vsock map, and the destination.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/net/socket.h"
#include "corbith/internal/hostrelay/host_relay.h"
#include "corbith/internal/logger/logger.h"
#include "testing/process/netns.h"
#include "testing/process/process.h"

namespace corbith::internal::hostrelay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Shell;

constexpr int kVsockBase = 20000;  // every port is free in the namespace
constexpr int kRelayMark = 1;      // the relay's own dials pass the rule

bool redirectRule() {
  return Shell(
             "iptables -t nat -A OUTPUT -p tcp -m mark ! --mark 1 -m "
             "multiport --dports 443,8050,8200 -j REDIRECT --to-ports "
             "9999") ||
         Shell(
             "nft 'add table ip q; add chain ip q out { type nat hook "
             "output priority -100; }; add rule ip q out meta mark != 1 tcp "
             "dport { 443, 8050, 8200 } redirect to :9999'");
}

// The internet's stand-in: the relay's dials of it reach this listener on
// loopback (see markedDial), while the kernel routes it away from the host,
// so that it is no address of the host's own.
constexpr std::string_view kWeb = "203.0.113.7:443";
constexpr std::string_view kWebListener = "127.0.0.1:8443";

// Answers each connection, after its request ended, with its name (by
// default its address) and the request.
class Destination {
 public:
  Destination(const std::string& host, uint16_t port, std::string name = "")
      : name_(name.empty() ? fmt::format("{}:{}", host, port)
                           : std::move(name)) {
    auto l = base::net::Listener::Tcp(host, port);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::jthread([this] {
      while (auto c = listener_->Accept()) {
        std::string reply = name_ + " " + testing_support::ReadToEnd(c->get());
        (void)!::write(c->get(), reply.data(), reply.size());
      }
    });
  }
  ~Destination() {
    if (listener_) listener_->Close();
  }

 private:
  std::string name_;
  std::unique_ptr<base::net::Listener> listener_;
  std::jthread thread_;
};

base::Result<base::Fd> markedDial(const base::Context&, std::string_view,
                                  std::string_view address,
                                  base::Clock::duration) {
  std::string a(address == kWeb ? kWebListener : address);
  auto colon = a.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::stoi(a.substr(colon + 1))));
  ::inet_pton(AF_INET, a.substr(0, colon).c_str(), &sa.sin_addr);
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int mark = kRelayMark;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return base::Fail("connect: " + std::string(std::strerror(errno)));
  return fd;
}

// What the client got back for "hello" sent to host:port.
std::string ask(const std::string& host, uint16_t port) {
  auto c = base::net::DialTcp(base::Context::Background(), host, port, 5s);
  if (!c) return "dial failed: " + c.error().message();
  (void)!::write(c->get(), "hello", 5);
  ::shutdown(c->get(), SHUT_WR);
  return testing_support::ReadToEnd(c->get());
}

TEST(GuestRelayTest, RedirectedConnectionsReachTheirDestinationsInRange) {
  fs::path dir = testing_support::MakeTempDir("guestrelay");
  logger::ScopedLogFile log_file((dir / "vm-manager.log").string());
  std::string no_rule;
  std::string refused = testing_support::InPrivateNetwork([&] {
    // A route that leaves the host (through an interface where the kernel
    // has dummies, else an empty bridge): the client's connection goes out
    // and is redirected, and the relay's own-address rule leaves it alone.
    ASSERT_TRUE(
        Shell("(ip link add guestrelay0 type dummy || "
              "ip link add guestrelay0 type bridge) && "
              "ip addr add 198.18.7.1/24 dev guestrelay0 && "
              "ip link set guestrelay0 up && "
              "ip route add 203.0.113.0/24 dev guestrelay0"));
    if (!redirectRule()) {
      no_rule = "neither iptables nor nft could add a REDIRECT rule here";
      return;
    }
    Destination web("127.0.0.1", 8443, std::string(kWeb)),
        in_range("127.0.0.1", 8050), out_of_range("127.0.0.1", 8200);
    ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(kVsockBase).c_str(), 1);
    ::setenv("TAMSEN_ROOT", dir.c_str(), 1);
    DialFunc saved = dialTarget;
    dialTarget = markedDial;
    auto relay = VMHostRelay::New("vm-runtime-id", {8000, 8100});
    ASSERT_TRUE(relay->Start());
    {
      testing_support::Process quivel(
          {(testing_support::BinDir() / "quivel").string()}, dir, dir);
      ASSERT_TRUE(testing_support::WaitForPort(9999, 20s)) << quivel.Stderr();

      EXPECT_EQ(ask("203.0.113.7", 443), "203.0.113.7:443 hello");
      EXPECT_EQ(ask("127.0.0.1", 8050), "127.0.0.1:8050 hello");
      EXPECT_EQ(ask("127.0.0.1", 8200), "");  // outside the range

      relay->UpdateAllowedPortRange(8200, 8200);
      EXPECT_EQ(ask("127.0.0.1", 8200), "127.0.0.1:8200 hello");
      EXPECT_EQ(ask("127.0.0.1", 8050), "");
      EXPECT_EQ(ask("203.0.113.7", 443), "203.0.113.7:443 hello");
    }
    relay.reset();
    dialTarget = saved;
    ::unsetenv("KESTOV_VSOCK_TCP_BASE");
    ::unsetenv("TAMSEN_ROOT");
  });
  std::string log = base::ReadFile(dir / "vm-manager.log").value_or("");
  fs::remove_all(dir);
  if (!refused.empty()) GTEST_SKIP() << refused;
  if (!no_rule.empty()) GTEST_SKIP() << no_rule;
  EXPECT_NE(log.find("rejected target=127.0.0.1:8200 "
                     "(loopbackAllowedRange=[8000,8100])"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace corbith::internal::hostrelay
