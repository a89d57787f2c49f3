/*
 * Drives a VMHostRelay over local TCP sockets and checks which guest connections it relays, which
 * it closes and what it logs. The fixture replaces the global dialTarget with a function that
 * notes the requested target and connects to a local echo server instead, so the addresses named
 * in headers are not contacted. A test starts the relay, writes a header and a body as the guest,
 * half-closes, and reads what comes back. The outcome is judged from three places: the returned
 * bytes, the recorded dials and the text of the log file. The final test opens no connection and
 * checks how service GUIDs and target prefixes are parsed.
 */
#include "corbith/internal/hostrelay/host_relay.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/net/relay.h"
#include "corbith/internal/hostrelay/relay_header.h"
#include "corbith/internal/logger/logger.h"
#include "testing/process/process.h"

namespace corbith::internal::hostrelay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A relay on a free mapped port, an echo server that every dial reaches
// whatever target it names, and the log of the dials.
class HostRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("hostrelay");
    ::setenv("VM_MANAGER_LOG_LEVEL", "debug", 1);
    log_file_.emplace((dir_ / "vm-manager.log").string());
    // The relay's vsock port 1025 is mapped to TCP port base + 1025, so the base is the free port
    // less 1025. With a free port of 40000 the base is 38975 and the relay answers on 40000. The
    // assertion below keeps the base above zero.
    int port = testing_support::FreePort();
    ASSERT_GT(port, 1025);
    relay_port_ = uint16_t(port);
    ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(port - 1025).c_str(), 1);

    // Port 0 lets the system pick a free port, which the replaced dialer reads back through
    // echo_->port().
    auto echo = base::net::Listener::Tcp("127.0.0.1", 0);
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
    // Runs until Close makes Accept return nothing. Leaving the lambda then destroys conns, which
    // joins the connection threads, so joining echo_thread_ also waits for echoes still in
    // progress.
    echo_thread_ = std::jthread([this] {
      std::vector<std::jthread> conns;
      while (auto c = echo_->Accept()) {
        // A thread per connection lets a test hold one connection open while others are served.
        // The echo is written only after the peer's end of input, so a guest that does not
        // half-close gets no answer. The descriptor belongs to the thread's callable and closes
        // with it, which gives the reader its end of stream.
        conns.emplace_back([fd = std::make_shared<base::Fd>(std::move(*c))] {
          std::string got = testing_support::ReadToEnd(fd->get());
          (void)!::write(fd->get(), got.data(), got.size());
        });
      }
    });
    // dialTarget is shared by the whole process, so the previous function is kept for TearDown to
    // put back.
    saved_dial_ = dialTarget;
    dialTarget = [this](const base::Context& ctx, std::string_view network,
                        std::string_view address, base::Clock::duration t) {
      {
        // Dials arrive on other threads while the test reads the list. The entry is added before
        // the connection is made, so a recorded dial shows that the target was admitted, not that
        // it is connected yet.
        std::lock_guard l(mu_);
        dials_.push_back(std::string(network) + " " + std::string(address));
      }
      return base::net::DialTcp(ctx, "127.0.0.1", uint16_t(echo_->port()), t);
    };
  }
  // The order matters: the replaced dialer captures this fixture and uses echo_, so it is taken
  // out before the echo server goes. Closing the listener must come before the join, which would
  // otherwise wait on Accept forever. The log file is let go before its directory is removed.
  void TearDown() override {
    relay_.reset();
    dialTarget = saved_dial_;
    echo_->Close();
    echo_thread_.join();
    ::unsetenv("KESTOV_VSOCK_TCP_BASE");
    log_file_.reset();
    fs::remove_all(dir_);
  }

  // Returns void because gtest's ASSERT macros can be used only in functions that do.
  void startRelay(VMPortRange range) {
    relay_ = VMHostRelay::New("1f2e3d4c-0000-4000-8000-000000000001", range);
    auto s = relay_->Start();
    ASSERT_TRUE(s) << s.error().message();
  }
  // Reports a failed connection as a test failure and hands back an empty Fd, since a function
  // with a return value cannot use ASSERT.
  base::Fd guest() {
    auto c = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                relay_port_, 5s);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : base::Fd();
  }
  // One guest connection: the header and a request, half-closed; what came
  // back before the relay closed it.
  std::string roundTrip(const std::string& head, const std::string& body) {
    // Header and body leave in one write, so body bytes may already be waiting behind the header
    // when the relay reads it. An empty result is how the tests recognise a connection that was
    // closed without being relayed.
    base::Fd c = guest();
    std::string out = head + body;
    EXPECT_EQ(::write(c.get(), out.data(), out.size()), ssize_t(out.size()));
    ::shutdown(c.get(), SHUT_WR);
    return testing_support::ReadToEnd(c.get());
  }
  // An unreadable file gives an empty string, so a search for an expected line fails as an
  // ordinary test failure.
  std::string logText() {
    return base::ReadFile(dir_ / "vm-manager.log").value_or("");
  }
  // Copies the list under the lock, so the caller can inspect it while further dials are recorded.
  std::vector<std::string> dials() {
    std::lock_guard l(mu_);
    return dials_;
  }

  fs::path dir_;
  std::optional<logger::ScopedLogFile> log_file_;
  uint16_t relay_port_ = 0;
  std::unique_ptr<base::net::Listener> echo_;
  std::jthread echo_thread_;
  DialFunc saved_dial_;
  // Guards dials_.
  std::mutex mu_;
  std::vector<std::string> dials_;
  std::shared_ptr<VMHostRelay> relay_;
};

TEST_F(HostRelayTest, LoopbackTargetsMustLieInTheRangeOthersGoDirect) {
  startRelay({8000, 8100});
  EXPECT_NE(logText().find(
                "VMHostRelay listening on HvSocket service "
                "00000401-facb-11e6-bd58-64006a7986d3 (vsock port 1025), "
                "loopbackAllowedPortRange=[8000,8100], nonLoopback=direct"),
            std::string::npos);
  struct Case {
    std::string head;
    bool relayed;
    std::string line;  // the dial or the WARN line
  };
  const Case cases[] = {
      {header(127, 0, 0, 1, 8100), true, "tcp4 127.0.0.1:8100"},
      {header(127, 0, 0, 1, 8000), true, "tcp4 127.0.0.1:8000"},
      {header(127, 0, 0, 1, 8101), false,
       "rejected target=127.0.0.1:8101 (loopbackAllowedRange=[8000,8100]): "
       "closing connection"},
      {header(127, 0, 0, 1, 7999), false,
       "rejected target=127.0.0.1:7999 (loopbackAllowedRange=[8000,8100])"},
      {header(127, 10, 20, 30, 9000), false,
       "rejected target=127.10.20.30:9000 (loopbackAllowedRange"},
      {header(203, 0, 113, 7, 443), true, "tcp4 203.0.113.7:443"},
      {header(10, 0, 0, 5, 22), true, "tcp4 10.0.0.5:22"},
      // Dialling 0.0.0.0 reaches this host's own listeners.
      {header(0, 0, 0, 0, 8050), false,
       "rejected target=0.0.0.0:8050 (unspecified address): closing "
       "connection"},
  };
  for (const auto& c : cases) {
    // Dials pile up over the cases, so each case compares with the count from just before it.
    size_t before = dials().size();
    std::string got = roundTrip(c.head, "hello");
    if (c.relayed) {
      EXPECT_EQ(got, "hello") << c.line;
      // Stops the test here on a mismatch, so that back() below is not called on an empty list.
      ASSERT_EQ(dials().size(), before + 1) << c.line;
      EXPECT_EQ(dials().back(), c.line);
      EXPECT_NE(logText().find("relaying vsock → " + c.line.substr(5)),
                std::string::npos);
    } else {
      EXPECT_EQ(got, "") << c.line;
      EXPECT_EQ(dials().size(), before) << c.line;
      EXPECT_NE(logText().find("[WARN ] [VMHostRelay] " + c.line),
                std::string::npos)
          << c.line;
    }
  }
}

// The range {0, 0} admits no loopback port, which the lowest and highest usable ports, 1 and
// 65535, show here. The single recorded dial proves that the refused targets were not dialled at
// all.
TEST_F(HostRelayTest, EmptyRangeRefusesEveryLoopbackPortOnly) {
  startRelay({0, 0});
  EXPECT_EQ(roundTrip(header(127, 0, 0, 1, 1), "x"), "");
  EXPECT_EQ(roundTrip(header(127, 0, 0, 1, 65535), "x"), "");
  EXPECT_EQ(roundTrip(header(198, 51, 100, 1, 80), "x"), "x");
  EXPECT_EQ(dials(), std::vector<std::string>{"tcp4 198.51.100.1:80"});
}

TEST_F(HostRelayTest, ShortOrLateHeaderEndsOnlyThatConnection) {
  startRelay({8000, 8100});
  relay_->SetHeaderTimeout(300ms);
  relay_->SetLogEvery(0s);  // a line for each
  {
    // Three of the six header bytes arrive and the guest stays connected, so only the header
    // timeout can end the wait.
    base::Fd c = guest();
    ASSERT_EQ(::write(c.get(), "\x7f\x00\x00", 3), 3);
    EXPECT_EQ(testing_support::ReadToEnd(c.get()),
              "");  // closed by the relay after 300 ms
  }
  {
    // The same three bytes followed by a half-close end the input inside the header, which is
    // logged as an unexpected EOF instead of a timeout.
    base::Fd c = guest();
    ASSERT_EQ(::write(c.get(), "\x7f\x00\x00", 3), 3);
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(testing_support::ReadToEnd(c.get()), "");
  }
  {
    base::Fd c = guest();  // connects and hangs up at once
  }
  // The relay still serves.
  EXPECT_EQ(roundTrip(header(127, 0, 0, 1, 8001), "ok"), "ok");
  std::string log = logText();
  EXPECT_NE(log.find("[ERROR] [VMHostRelay] read target prefix failed: i/o "
                     "timeout"),
            std::string::npos);
  EXPECT_NE(log.find("read target prefix failed: unexpected EOF"),
            std::string::npos);
  // The broken headers caused no dial; the one entry belongs to the complete request.
  EXPECT_TRUE(dials() == std::vector<std::string>{"tcp4 127.0.0.1:8001"});
}

TEST_F(HostRelayTest, FailedDialClosesTheGuestConnection) {
  startRelay({8000, 8100});
  // Replaced after the relay has started, so the test relies on dialTarget being looked up when a
  // connection is dialled. TearDown still restores the function saved in SetUp.
  dialTarget = [](const base::Context&, std::string_view, std::string_view,
                  base::Clock::duration) -> base::Result<base::Fd> {
    return base::Fail("connection refused");
  };
  EXPECT_EQ(roundTrip(header(192, 0, 2, 1, 80), "x"), "");
  EXPECT_NE(logText().find("connect to 192.0.2.1:80 failed: connection "
                           "refused"),
            std::string::npos);
}

// A guest that fails connections over and over (a header cut short, a dial
// of a closed port) gets one line a while for each kind, and the next line
// counts those not logged.
TEST_F(HostRelayTest, RepeatedFailuresAreLoggedOnceInAWhile) {
  startRelay({8000, 8100});
  relay_->SetLogEvery(std::chrono::hours(1));
  dialTarget = [](const base::Context&, std::string_view, std::string_view,
                  base::Clock::duration) -> base::Result<base::Fd> {
    return base::Fail("connection refused");
  };
  // Each closed by the relay once it has failed (and counted).
  auto failBoth = [&] {
    EXPECT_EQ(roundTrip("\x7f\x00\x00", ""), "");
    EXPECT_EQ(roundTrip(header(192, 0, 2, 1, 80), "x"), "");
  };
  // With an interval of an hour, the first failure of each kind is logged and the next four are
  // only counted. Once the interval is zero, the sixth is logged and reports those 4. The two
  // kinds keep separate counts, since both lists below end in 4.
  for (int i = 0; i < 5; ++i) failBoth();
  relay_->SetLogEvery(0s);
  failBoth();
  std::string log = logText();
  // Collects the text from each match to the end of its line, leaving out the prefix before it.
  // The search resumes at the newline, so a line counts once. On a last line without a newline,
  // end is npos: substr takes the rest and the next find stops the loop.
  auto lines = [&](std::string_view text) {
    std::vector<std::string> found;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos;) {
      size_t end = log.find('\n', at);
      found.push_back(log.substr(at, end - at));
      at = end;
    }
    return found;
  };
  EXPECT_EQ(lines("read target prefix failed"),
            (std::vector<std::string>{
                "read target prefix failed: unexpected EOF",
                "read target prefix failed: unexpected EOF; 4 more failed "
                "since the last such line"}))
      << log;
  EXPECT_EQ(lines("connect to"),
            (std::vector<std::string>{
                "connect to 192.0.2.1:80 failed: connection refused",
                "connect to 192.0.2.1:80 failed: connection refused; 4 more "
                "failed since the last such line"}))
      << log;
}

TEST_F(HostRelayTest, NewRangeAppliesToLaterConnectionsOnly) {
  startRelay({8000, 8100});
  // This guest does not half-close yet, so the echo server keeps waiting and the connection stays
  // open across the range change. Waiting for its dial to be recorded makes sure it was admitted
  // under the old range; otherwise the update could overtake the header.
  base::Fd early = guest();
  std::string head = header(127, 0, 0, 1, 8000) + "early";
  ASSERT_EQ(::write(early.get(), head.data(), head.size()),
            ssize_t(head.size()));
  while (dials().empty()) std::this_thread::sleep_for(5ms);

  relay_->UpdateAllowedPortRange(9000, 9000);
  EXPECT_NE(logText().find("VMHostRelay loopbackAllowedPortRange updated to "
                           "[9000,9000], nonLoopback=direct"),
            std::string::npos);
  EXPECT_EQ(roundTrip(header(127, 0, 0, 1, 9000), "a"), "a");
  // Port 8000 was admitted a moment ago and is now outside [9000,9000].
  EXPECT_EQ(roundTrip(header(127, 0, 0, 1, 8000), "b"), "");

  // The connection admitted before the change still runs.
  ::shutdown(early.get(), SHUT_WR);
  EXPECT_EQ(testing_support::ReadToEnd(early.get()), "early");
}

TEST_F(HostRelayTest, StopClosesTheListenerAndLeavesRelayedConnections) {
  startRelay({8000, 8100});
  base::Fd live = guest();
  std::string head = header(127, 0, 0, 1, 8000) + "still";
  ASSERT_EQ(::write(live.get(), head.data(), head.size()),
            ssize_t(head.size()));
  while (dials().empty()) std::this_thread::sleep_for(5ms);

  // The second call checks that stopping a stopped relay does no harm.
  relay_->Stop();
  relay_->Stop();
  auto refused = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                    relay_port_, 2s);
  EXPECT_FALSE(refused);
  ::shutdown(live.get(), SHUT_WR);
  EXPECT_EQ(testing_support::ReadToEnd(live.get()), "still");
  // Closing the listener ends the accept loop on purpose, so it must not be reported as an accept
  // error.
  EXPECT_EQ(logText().find("accept error"), std::string::npos);
}

TEST_F(HostRelayTest, StartFailsWhenItCannotListen) {
  // Takes the TCP port that vsock port 1025 maps to, so the relay's own listen has to fail. The
  // text after the prefix comes from the failed listen, so only the prefix is compared.
  auto busy = base::net::Listener::Tcp("127.0.0.1", relay_port_);
  ASSERT_TRUE(busy);
  relay_ = VMHostRelay::New("id", {1, 2});
  auto s = relay_->Start();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("ListenHvsock port 1025: "))
      << s.error().message();
  ::setenv("KESTOV_VSOCK_TCP_BASE", "x", 1);
  s = VMHostRelay::New("id", {1, 2})->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "ListenHvsock port 1025: KESTOV_VSOCK_TCP_BASE \"x\" is not a "
            "port number");
}

TEST(HostRelayHeaderTest, ServiceGUIDsAndPrefixes) {
  // The first eight hex digits carry the port: 00000401 is 4 * 256 + 1 = 1025. The rest must match
  // a fixed suffix, as the case with a changed last digit shows.
  EXPECT_EQ(parseServiceGUID(kRelayServiceGUID).value_or(0), 1025u);
  EXPECT_FALSE(parseServiceGUID("0000040x-facb-11e6-bd58-64006a7986d3"));
  EXPECT_FALSE(parseServiceGUID("00000401-facb-11e6-bd58-64006a7986d4"));
  EXPECT_FALSE(parseServiceGUID(""));

  // Four address bytes, then the port with its high byte first: 0xCB is 203, 0x71 is 113, and
  // 0x01BB is 256 + 187 = 443.
  const uint8_t b[6] = {0xCB, 0x00, 0x71, 0x07, 0x01, 0xBB};
  Target t = parseTargetPrefix(b);
  EXPECT_EQ(t.address, "203.0.113.7");
  EXPECT_EQ(t.port, 443);
  EXPECT_FALSE(t.loopback());
  const uint8_t l[6] = {127, 255, 255, 254, 0xFF, 0xFF};
  t = parseTargetPrefix(l);
  EXPECT_EQ(t.address, "127.255.255.254");
  EXPECT_EQ(t.port, 65535);
  EXPECT_TRUE(t.loopback());
}

}  // namespace
}  // namespace corbith::internal::hostrelay
