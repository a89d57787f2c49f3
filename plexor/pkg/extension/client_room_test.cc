#include "plexor/pkg/extension/client_room.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace plexor::extension {
namespace {

using namespace std::chrono_literals;
using Clock = ClientRoom::Clock;

// A client of the room as the relay's reader drives it: messages of given
// sizes, read a first read, then granted chunks, with whole commands that
// leave when the test says.
struct Client {
  std::shared_ptr<ClientRoom::Holder> h;
  std::deque<size_t> messages;  // sizes still to send
  size_t got = 0;               // of the message in progress
  bool started = false;
  bool woken = false;
  bool cut = false;
  std::deque<size_t> whole;  // commands waiting to leave
};

std::shared_ptr<ClientRoom> Room(size_t capacity, size_t largest,
                                 std::function<Clock::time_point()> now = {}) {
  ClientRoom::Options o{capacity, largest, 1s};
  if (now) o.now = std::move(now);
  return std::make_shared<ClientRoom>(std::move(o));
}

void Join(ClientRoom& room, Client& c) {
  c.h = room.Join([&c] { c.woken = true; }, [&c] { c.cut = true; });
}

// One step of a client: true when it did something.
bool Step(Client& c, size_t largest) {
  if (c.messages.empty()) return false;
  const size_t size = c.messages.front();
  if (!c.started) {
    if (!c.h->MayStart()) return false;
    c.started = true;
    c.got = std::min(size, ClientRoom::kFirstRead);
  } else {
    const size_t want = std::min(ClientRoom::kChunk, size - c.got);
    if (!c.h->Request(want)) return false;
    const size_t n = std::min(want, c.h->Readable());
    c.h->Reading(true);
    c.h->Received(n);
    c.h->Reading(false);
    c.got += n;
  }
  if (c.got == size) {
    c.h->Finish(size);
    c.whole.push_back(size);
    c.messages.pop_front();
    c.started = false;
  } else {
    c.h->InProgress(c.got);
  }
  (void)largest;
  return true;
}

// Clients send messages of every size up to the largest at once, in any
// order, while whole commands leave at random: every message ends, and the
// room holds no more than its bound and each client's first read.
TEST(ClientRoomTest, EveryMessageReadOnEnds) {
  constexpr size_t kCapacity = 10 << 20;
  constexpr size_t kLargest = 4 << 20;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto room = Room(kCapacity, kLargest);
    std::vector<Client> clients(12);
    size_t total = 0;
    for (Client& c : clients) {
      Join(*room, c);
      for (int m = 0; m < 6; ++m) {
        c.messages.push_back(
            std::uniform_int_distribution<size_t>(1, kLargest)(rng));
        ++total;
      }
    }
    size_t ended = 0;
    for (int step = 0; ended < total; ++step) {
      ASSERT_LT(step, 1'000'000) << "stuck";
      Client& c = clients[rng() % clients.size()];
      bool did = Step(c, kLargest);
      // A command leaves now and then (written to the extension).
      if (!did || rng() % 4 == 0) {
        for (Client& w : clients) {
          if (!w.whole.empty() && (!did || rng() % 3 == 0)) {
            w.h->GiveWhole(w.whole.front());
            w.whole.pop_front();
            ++ended;
            break;
          }
        }
      }
      ASSERT_LE(room->used(),
                kCapacity + clients.size() * ClientRoom::kFirstRead);
    }
    for (Client& c : clients) EXPECT_EQ(c.h->held(), 0u);
    EXPECT_EQ(room->used(), 0u);
  }
}

// When room comes free, a client holding little gets it before those
// holding much that waited longer.
TEST(ClientRoomTest, OneHoldingLittleGoesFirst) {
  auto room = Room(2 << 20, 1 << 20);
  Client heavy, other, light;
  for (Client* c : {&heavy, &other, &light}) Join(*room, *c);
  heavy.h->TakeWhole((3 << 20) / 2);
  other.h->TakeWhole(512 << 10);
  EXPECT_FALSE(other.h->MayStart());
  EXPECT_FALSE(light.h->MayStart());
  EXPECT_EQ(room->waiting(), 2u);
  heavy.h->GiveWhole(ClientRoom::kFirstRead);
  EXPECT_TRUE(light.woken);
  EXPECT_TRUE(light.h->MayStart());
  EXPECT_FALSE(other.woken);
  EXPECT_FALSE(other.h->MayStart()) << "still in line";
}

// A message holding room while others wait keeps a pace in proportion to
// what it holds, or is cut and gives its room to the one waiting; with no
// one waiting, it is left alone however slow, and time the relay did not
// read it is not counted against it.
TEST(ClientRoomTest, AMessageHoldingRoomOthersWaitForKeepsAPaceOrIsCut) {
  auto now = Clock::now();
  // 3 MiB, of which messages in progress may take 2.
  auto room = Room(3 << 20, 1 << 20, [&] { return now; });
  const size_t full = (2 << 20) - (960 << 10);  // the rest of those 2
  struct Case {
    const char* name;
    bool silent_first;  // ten seconds without a byte before anyone waits
  } cases[] = {{"kept up, then a byte now and then", false},
               {"silent, then waited for", true}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Client slow, waiting;
    Join(*room, slow);
    Join(*room, waiting);
    // `slow` holds 960 KiB of a message and reads on.
    slow.h->InProgress(0);
    ASSERT_TRUE(slow.h->Request(960 << 10));
    slow.h->Reading(true);
    slow.h->Received(960 << 10);
    if (t.silent_first) {
      now += 10s;
      EXPECT_EQ(room->NextCheck(), Clock::time_point::max()) << "none waits";
      room->CheckPace();
      EXPECT_FALSE(slow.cut);
    }
    waiting.h->TakeWhole(full);  // no room to start in
    ASSERT_FALSE(waiting.h->MayStart());
    if (!t.silent_first) {
      // The relay does not read it for a while: not its debt.
      slow.h->Reading(false);
      now += 5s;
      slow.h->Reading(true);
      // A 24th of what it holds each window: 40 KiB a second.
      for (int i = 0; i < 10; ++i) {
        now += 500ms;
        slow.h->Received(24 << 10);
        room->CheckPace();
        ASSERT_FALSE(slow.cut) << i;
      }
      // Behind that, a byte now and then.
      for (int i = 0; i < 4 && !slow.cut; ++i) {
        now += 400ms;
        slow.h->Received(1);
        ASSERT_NE(room->NextCheck(), Clock::time_point::max())
            << "a check is due while one waits";
        if (room->NextCheck() <= now) room->CheckPace();
      }
    } else {
      room->CheckPace();
    }
    EXPECT_TRUE(slow.cut);
    EXPECT_FALSE(slow.h->in_progress());
    EXPECT_TRUE(waiting.woken) << "its room went to the one waiting";
    EXPECT_TRUE(waiting.h->MayStart());
    waiting.h->GiveWhole(full);
    slow.h->Leave();
    waiting.h->Leave();
  }
}

// Thousands of clients each with a message in progress, most of them
// waiting for room: every grant, end and departure costs the room a look at
// a few holders, not at every one (a pump stops at the first waiter it
// cannot serve; what each could end in needs no sort), and once closed,
// clients leave without a look at the others.
TEST(ClientRoomTest, TheUpkeepCostsInProportionToTheChange) {
  constexpr size_t kClients = 3000;
  constexpr size_t kMessage = 200 << 10;
  auto room = Room(96 << 20, 64 << 20);
  std::vector<Client> clients(kClients);
  uint64_t calls = 0;  // into the room
  for (Client& c : clients) {
    Join(*room, c);
    c.messages.push_back(kMessage);
    ASSERT_TRUE(c.h->MayStart());
    c.started = true;
    c.got = ClientRoom::kFirstRead;
    c.h->InProgress(c.got);
    calls += 2;
  }
  // Each asks for the rest of its message; few get it at once.
  size_t granted = 0;
  for (Client& c : clients) {
    granted += c.h->Request(kMessage - c.got) ? 1 : 0;
    ++calls;
  }
  EXPECT_LT(granted, kClients / 4);
  EXPECT_GT(room->waiting(), kClients / 2);
  // Those granted read, end their message, and see it leave; then those
  // woken meanwhile, and so on. A third of the rest reset on the way.
  size_t ended = 0, left = 0;
  for (bool did = true; did;) {
    did = false;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      if (!c.h || c.messages.empty() || c.h->Readable() == 0) continue;
      const size_t n = std::min(c.h->Readable(), kMessage - c.got);
      c.h->Reading(true);
      c.h->Received(n);
      c.h->Reading(false);
      c.got += n;
      calls += 3;
      if (c.got == kMessage) {
        c.h->Finish(kMessage);
        c.h->GiveWhole(kMessage);
        c.messages.pop_front();
        calls += 2;
        ++ended;
      } else {
        c.h->InProgress(c.got);
        c.h->Request(kMessage - c.got);
        calls += 2;
      }
      Client& gone = clients[(i * 7 + 1) % kClients];
      if (i % 3 == 0 && gone.h && !gone.messages.empty() &&
          gone.h->Readable() == 0) {
        gone.h->Leave();
        gone.h.reset();
        ++calls;
        ++left;
      }
      did = true;
    }
  }
  EXPECT_EQ(ended + left, kClients) << "every message ends or leaves";
  EXPECT_GT(left, 0u);
  EXPECT_EQ(room->used(), 0u);
  EXPECT_EQ(room->waiting(), 0u);
  EXPECT_LE(room->work(), 4 * calls)
      << calls << " calls into the room cost " << room->work() << " looks";

  // At a stop, clients with messages in progress and waiting leave without
  // a pump each.
  for (Client& c : clients) {
    Join(*room, c);
    c.h->MayStart();
    c.h->InProgress(ClientRoom::kFirstRead);
    c.h->Request(kMessage);
  }
  ASSERT_GT(room->waiting(), kClients / 2);
  room->Close();
  const uint64_t before = room->work();
  for (Client& c : clients) c.h.reset();
  EXPECT_EQ(room->work(), before);
  EXPECT_EQ(room->used(), 0u);
}

}  // namespace
}  // namespace plexor::extension
