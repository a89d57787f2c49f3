/*
 * Stages a descriptor shortage against a blocking listener and a coroutine accept loop, and
 * expects the same of both: nothing accepted while it lasts, then one connection and one log call.
 * Each listener runs on a thread of its own while the test's thread drives the client and polls
 * the counters.
 */
#include "base/net/accept_shortage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <thread>

#include "base/fd.h"
#include "base/net/socket.h"
#include "testing/process/process.h"

namespace base::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& cond) {
  for (auto end = Clock::now() + 10s; Clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (cond()) return true;
  // A last look, for a condition that came true during the final sleep.
  return cond();
}

// What a listener accepted, and the shortages it told of.
struct Counts {
  std::atomic<int> accepted{0}, told{0};
  // Not atomic: the listener's thread writes it before it raises accepted, and the test reads it
  // after seeing accepted at 1.
  std::string last_told;
};

// A connection that reaches the backlog while the listener has no
// descriptor left is accepted once some are released: the listener waits
// rather than ends, and tells of the shortage once.
void ExpectShortageWaitedOut(uint16_t port, Counts& counts) {
  // Long enough for a few tries.
  Fd client = testing_support::DescriptorShortage::ConnectThrough(
      port, 4 * AcceptShortage::kPause,
      [&] { EXPECT_EQ(counts.accepted.load(), 0); });
  // A failed ASSERT returns from this helper alone, so the caller still closes its listener and
  // joins the thread.
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(WaitUntil([&] { return counts.accepted.load() == 1; }));
  // No accepted connection came between the failed tries to end the episode, so they count as one
  // however many there were.
  EXPECT_EQ(counts.told.load(), 1);
  EXPECT_EQ(counts.last_told, "Too many open files");
}

TEST(AcceptShortageTest, BlockingListenerWaitsOutAShortage) {
  if (!testing_support::DescriptorShortage::kStageable)
    GTEST_SKIP() << "the sanitizers need descriptors a shortage takes";
  auto l = Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  Listener& listener = **l;
  Counts counts;
  listener.SetShortageLog([&](std::string_view err) {
    counts.last_told = err;
    ++counts.told;
  });
  std::optional<Error> ended;
  std::jthread accepting([&] {
    while (true) {
      auto c = listener.Accept();
      if (!c) {
        // kClosed is the expected end, brought about by the Close below; another error is kept and
        // checked after the join.
        if (!c.error().Is(kClosed)) ended = c.error();
        return;
      }
      ++counts.accepted;
    }
  });
  ExpectShortageWaitedOut(static_cast<uint16_t>(listener.port()), counts);
  // Must come before the join: the loop leaves only when Accept fails.
  listener.Close();
  accepting.join();
  EXPECT_FALSE(ended) << ended->message();
}

TEST(AcceptShortageTest, CoroutineAcceptLoopWaitsOutAShortage) {
  if (!testing_support::DescriptorShortage::kStageable)
    GTEST_SKIP() << "the sanitizers need descriptors a shortage takes";
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(
      io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Counts counts;
  AcceptShortage shortage([&](std::string_view err) {
    counts.last_told = err;
    ++counts.told;
  });
  std::atomic<bool> ended_on_error{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (true) {
          auto [ec, conn] = co_await acceptor.async_accept(
              asio::as_tuple(asio::use_awaitable));
          // A shortage has been waited out when this is true; for other errors it is false at once
          // and the rule below decides.
          if (ec && co_await shortage.PauseAsync(ec)) continue;
          if (ec) {
            ended_on_error = ec != asio::error::operation_aborted;
            co_return;
          }
          shortage.Accepted();
          ++counts.accepted;
        }
      },
      asio::detached);
  // Started after co_spawn, since run() returns at once when the context has no work.
  std::jthread loop([&] { io.run(); });
  ExpectShortageWaitedOut(acceptor.local_endpoint().port(), counts);
  // Posted so that the acceptor is closed on the loop's thread, which is using it. The pending
  // accept then ends with operation_aborted, the coroutine returns, and run() is left without
  // work, which lets the join finish.
  asio::post(io, [&] { acceptor.close(); });
  loop.join();
  EXPECT_FALSE(ended_on_error.load());

  // Other errors are the listener's own business.
  EXPECT_FALSE(AcceptShortage::Is(ECONNABORTED));
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
    EXPECT_TRUE(AcceptShortage::Is(err)) << err;
}

}  // namespace
}  // namespace base::net
