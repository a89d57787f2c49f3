/*
 * Checks the channel's bound and order, what close leaves receivable, how a context's end frees
 * blocked calls, and that concurrent senders and receivers lose no item. The tests fill or empty a
 * small channel first, so that the call under test has to wait or refuse.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(ChannelTest, BoundedFifoWithTrySend) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.Send(Context::Background(), 5));
  ch.Close();
  // There is room for three more items, so only the close can make this fail.
  EXPECT_FALSE(ch.Send(Context::Background(), 6));
  EXPECT_EQ(ch.Recv(), 5);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChannelTest, BlockedSendAndRecvEndWithContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto st = ch.Send(ctx, 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));

  Channel<int> empty(1);
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::jthread t([c = cancel2] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(empty.Recv(ctx2), std::nullopt);
  // Background never ends and nothing is sent, so only the 5ms limit can end this wait.
  EXPECT_EQ(empty.RecvFor(Context::Background(), 5ms), std::nullopt);
}

TEST(ChannelTest, AlreadyDoneContextFailsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  auto st = full.Send(ctx, 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  Channel<int> empty(1);
  EXPECT_EQ(empty.Recv(ctx), std::nullopt);
  // Returning long before the hour shows that the ended context, not the time-out, stops the wait.
  EXPECT_EQ(empty.RecvFor(ctx, 1h), std::nullopt);
}

TEST(ChannelTest, ProducersAndConsumersLoseNothing) {
  Channel<int> ch(8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum = 0;
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) sum += *v;
      });
    }
    {
      // Leaving this inner scope joins the producers, so no Send can meet the Close below.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i) {
            ASSERT_TRUE(ch.Send(Context::Background(), i));
          }
        });
      }
    }
    // Ends the consumers' loops once the queue is drained; without it, joining them would block
    // forever.
    ch.Close();
  }
  // Each producer sends 1 to 2000, which adds up to 2001000, so three give 6003000.
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace base
