/*
 * Tests two layers of an SSE client: the framer that turns bytes into events, and the two ways a
 * client reads a stream. `Frame` feeds the framer directly, while the stream tests go through a
 * loopback server whose handler calls whatever `reply` the test has set. `StreamSSE` gives back
 * queues, which `Drain` empties; `StartSSE` hands batches to a callback and ends with one status,
 * which `ReadOnThePump` waits for. A test sets `reply` before it opens a stream, since the
 * server's threads run it as soon as a request is read.
 */
#include "halvorn/clients/rererora/client/sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/client/testserver/test_server.h"
#include "testing/main/eventually.h"

namespace halvorn::clients::rererora::client {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::RecordedRequest;
using testing::TestServer;

struct Framed {
  std::vector<std::string> events;
  std::optional<base::Error> error;
};

// Runs the framing over `chunks`, then over the same bytes one at a time:
// chunk boundaries must not matter.
Framed Frame(const std::vector<std::string>& chunks,
             size_t max_line = kSSEMaxLine) {
  // Each pass builds its own framer and result, so the split pass starts with no half-read line
  // left by the first.
  auto run = [&](const std::vector<std::string>& parts) {
    Framed out;
    SSEFramer f(
        [&](SSEData d) {
          out.events.push_back(std::move(d).Take());
          return true;
        },
        [] { return true; }, nullptr, max_line);
    for (const auto& p : parts) {
      // `Feed` returning false means the framer wants no more input; `Finish` is still called, and
      // the error is read only after it.
      if (!f.Feed(p)) break;
    }
    f.Finish();
    out.error = f.error();
    return out;
  };
  Framed whole = run(chunks);
  std::string all;
  for (const auto& c : chunks) all += c;
  std::vector<std::string> bytes;
  // The count-and-character constructor makes a one-byte string, so every line ending, even the CR
  // and LF of a pair, is split across two calls.
  for (char c : all) bytes.emplace_back(1, c);
  Framed split = run(bytes);
  EXPECT_EQ(whole.events, split.events);
  // Only the presence of an error is compared between the passes; its text is checked by the
  // callers on the result of the first pass.
  EXPECT_EQ(whole.error.has_value(), split.error.has_value());
  return whole;
}

// What the table pins down: `data` lines of one event are joined with nothing between them ("b"
// and "c" give "bc"), the blank after the colon is required, any run of CRs before the LF is
// dropped, and an event with empty data is not delivered. At the end of input a last line without
// LF still delivers the pending event, even if that line is a comment; if the input ends right
// after an LF, the pending event is dropped.
TEST(SSEFramerTest, FramingCases) {
  const struct {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"one event", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"halves joined", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":1}"}},
      {"no blank after colon", "data:{\"a\":1}\n\n", {}},
      {"comment between", "data: a\n\n: keep-alive\n\ndata: b\n\n", {"a", "b"}},
      {"crlf", "data: a\r\n\r\ndata: b\r\ndata: c\r\n\r\n", {"a", "bc"}},
      {"last line without lf", "data: a\n\ndata: tail", {"a", "tail"}},
      {"lf then eof drops", "data: a\n\ndata: dropped\n", {"a"}},
      {"other fields ignored",
       "event: x\nid: 7\nretry: 10\ndata: v\n\n",
       {"v"}},
      {"empty data", "data: \n\n", {}},
      {"blank lines only", "\n\n\r\n", {}},
      {"comment last line flushes", "data: p\n: end", {"p"}},
      {"many cr", "data: a\r\r\n\r\r\n", {"a"}},
  };
  for (const auto& c : cases) {
    Framed f = Frame({c.input});
    EXPECT_EQ(f.events, c.want) << c.name;
    EXPECT_FALSE(f.error) << c.name;
  }
}

TEST(SSEFramerTest, LineAndEventCapsEndTheStream) {
  // The second line is 6 + 40 = 46 bytes against a cap of 32. The event before it is kept, and the
  // valid one after it must not appear, since the error ends the stream.
  Framed f = Frame({"data: ok\n\n", "data: " + std::string(40, 'x') + "\n\n",
                    "data: after\n\n"},
                   32);
  EXPECT_EQ(f.events, std::vector<std::string>{"ok"});
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->message(), "SSE line longer than 32 bytes");

  // Lines under the cap whose data together exceed it.
  f = Frame({"data: 0123456789012345\ndata: 0123456789012345\ndata: 0123\n\n"},
            32);
  // The lines are 22, 22 and 10 bytes, each under the cap, but their data adds up to 16 + 16 + 4 =
  // 36. The event is refused as a whole, with no partial data delivered.
  EXPECT_TRUE(f.events.empty());
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->message(), "SSE event data longer than 32 bytes");
}

TEST(SSEFramerTest, QuoteLikeGo) {
  // A control character and a byte that is not valid UTF-8 come out as \x escapes, while the valid
  // two-byte sequence passes unchanged. The expected text is in two literals because the raw one
  // cannot hold those two bytes as escapes.
  EXPECT_EQ(base::QuoteText("a\"b\\c\n\t\x01\xff\xC3\xA9"),
            R"("a\"b\\c\n\t\x01\xff)"
            "\xC3\xA9\"");
}

// Reads every event until both queues close or `timeout`; returns the events
// and the error (if any).
struct Drained {
  std::vector<std::string> events;
  std::vector<std::string> errors;
  // Stays false when the timeout ran out first, so tests check it before they trust the lists to
  // be complete.
  bool closed = false;
};

Drained Drain(const SSEStream& s, std::chrono::milliseconds timeout = 60s) {
  Drained d;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = s.Errors().TryRecv()) d.errors.push_back(e->message());
    // The short wait brings the loop back to the error queue and the deadline even when no event
    // comes.
    auto ev = s.Events().RecvFor(base::Context::Background(), 20ms);
    if (ev) {
      d.events.push_back(*ev);
      continue;
    }
    // Both conditions are needed: a closed queue can still hold events that were not yet received.
    if (s.Events().closed() && s.Events().size() == 0) {
      EXPECT_TRUE(s.Errors().closed());  // errors close first
      // The error may have been queued after this pass looked for one at its top, so look once
      // more before leaving.
      if (auto e = s.Errors().TryRecv()) d.errors.push_back(e->message());
      d.closed = true;
      break;
    }
  }
  return d;
}

class SSEStreamTest : public ::testing::Test {
 protected:
  // Declared before `server` so that it is destroyed after it: the server's destructor joins the
  // threads that may still be calling `reply`.
  std::function<void(const RecordedRequest&, Conn&)> reply;
  // The lambda looks up `reply` on each request, so a test can change the answer between requests
  // without a new server.
  TestServer server{[this](const RecordedRequest& r, Conn& c) { reply(r, c); }};
  BaseClient Client(std::string dir = "") {
    Config cfg;
    cfg.BaseURL = server.URL();
    cfg.Directory = std::move(dir);
    // Set so that the first test can show that a stream request carries no device header even when
    // the client has an ID to give.
    cfg.DeviceID = [] { return base::Result<std::string>("dev"); };
    return BaseClient(cfg);
  }
};

TEST_F(SSEStreamTest, DeliversEventsInOrderThenClosesWithoutError) {
  reply = [](const RecordedRequest&, Conn& c) {
    c.StartStream();
    c.Write("data: {\"n\":1}\n\n: ping\n\n");
    c.Write("data: {\"n\":\ndata: 2}\r\n\r\n");
    // No blank line follows. The server closes the connection when the handler returns, and that
    // end of input must deliver the third event.
    c.Write("data: {\"n\":3}");
  };
  // The client is a temporary, gone at the end of this statement, so the stream has to work
  // without it.
  SSEStream s = Client("/work dir")
                    .StreamSSE(base::Context::Background(), "/global/event",
                               {{"workspace", {"w1"}}});
  Drained d = Drain(s);
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.events,
            (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
  EXPECT_TRUE(d.errors.empty());

  // The server records a request before it runs the handler, so once the stream has drained the
  // record is there.
  RecordedRequest r = server.LastRequest();
  EXPECT_EQ(r.target, "/global/event?workspace=w1");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("x-rererora-directory"), "%2Fwork%20dir");
  EXPECT_FALSE(r.HasHeader("X-Kestov-Device-Id"));
  EXPECT_FALSE(r.HasHeader("X-Kestov-Account-Id"));
}

TEST_F(SSEStreamTest, FailuresArriveOnTheErrorQueue) {
  // A status other than 200.
  reply = [](const RecordedRequest&, Conn& c) {
    c.Reply(401, "{\"error\":\"no\"}");
  };
  Drained d =
      Drain(Client().StreamSSE(base::Context::Background(), "/global/event"));
  EXPECT_TRUE(d.closed);
  EXPECT_TRUE(d.events.empty());
  EXPECT_EQ(d.errors,
            std::vector<std::string>{"SSE connection failed with status 401"});

  // Connection lost in the middle of a chunked reply.
  reply = [](const RecordedRequest&, Conn& c) {
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    c.Write("10\r\ndata: {\"n\":1}\n\n\r\n");
    c.Write("20\r\ndata: {\"cut");
    // Raw writes do not mark the connection for closing; without this call the server could go on
    // to wait for another request and the client would see no end.
    c.CloseAfter();
  };
  d = Drain(Client().StreamSSE(base::Context::Background(), "/global/event"));
  EXPECT_TRUE(d.closed);
  // What arrived whole before the failure is still delivered; the cut event is not.
  EXPECT_EQ(d.events, std::vector<std::string>{"{\"n\":1}"});
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], "unexpected EOF");

  // Nobody listening.
  Config refused_cfg;
  refused_cfg.BaseURL =
      "http://127.0.0.1:" + std::to_string(testing::RefusingPort());
  BaseClient refused(refused_cfg);
  d = Drain(refused.StreamSSE(base::Context::Background(), "/global/event"));
  EXPECT_TRUE(d.closed);
  ASSERT_EQ(d.errors.size(), 1u);
  // Only the start is compared, as the port differs from run to run.
  EXPECT_TRUE(d.errors[0].starts_with("Get \"http://127.0.0.1:"))
      << d.errors[0];
}

// What StartSSE's `done` got, waited for.
base::Status ReadOnThePump(const BaseClient& client, std::string_view path,
                           const Query& query, SSEBatchFunc on_events) {
  // `done` writes to this local by reference, which holds because the function does not return
  // from a started stream until `done` has set the value.
  std::promise<base::Status> ended;
  auto started = client.StartSSE(
      base::Context::Background(), path, query, std::make_shared<StreamCall>(),
      std::move(on_events),
      [&ended](base::Status st) { ended.set_value(std::move(st)); });
  // A stream that could not start returns its error here, without waiting on a promise that `done`
  // might not fulfil.
  if (!started) return started;
  return ended.get_future().get();
}

// The same stream read by the client's pump, with no thread of its own:
// events come in the batches of each read, in order, the last one without
// its blank line too; errors end it, a stop from the consumer ends it
// quietly.
TEST_F(SSEStreamTest, ReadByThePumpInBatches) {
  reply = [](const RecordedRequest&, Conn& c) {
    c.StartStream();
    c.Write("data: {\"n\":1}\n\n: ping\n\ndata: {\"n\":\ndata: 2}\r\n\r\n");
    c.Write("data: {\"n\":3}");
  };
  std::vector<std::string> events;
  size_t batches = 0;
  // `events` and `batches` have no lock: the callback is the only one to touch them during the
  // read, and the test looks at them only after the future has delivered the final status.
  SSEBatchFunc collect = [&](std::vector<SSEData>& batch) {
    if (!batch.empty()) ++batches;
    for (auto& e : batch) events.push_back(std::move(e).Take());
    return true;
  };
  auto read = ReadOnThePump(Client("/work dir"), "/global/event",
                            {{"workspace", {"w1"}}}, collect);
  EXPECT_TRUE(read) << read.error().message();
  EXPECT_EQ(events,
            (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
  // How the bytes fall into reads is up to the network: all three events may share one batch, or
  // each may have its own.
  EXPECT_GE(batches, 1u);
  EXPECT_LE(batches, 3u);
  RecordedRequest r = server.LastRequest();
  EXPECT_EQ(r.target, "/global/event?workspace=w1");
  EXPECT_EQ(r.Header("x-rererora-directory"), "%2Fwork%20dir");

  reply = [](const RecordedRequest&, Conn& c) {
    c.Reply(401, "{\"error\":\"no\"}");
  };
  // `collect` appends to the same vector in every round, so the events of the previous one must go
  // first.
  events.clear();
  read = ReadOnThePump(Client(), "/global/event", {}, collect);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "SSE connection failed with status 401");
  EXPECT_TRUE(events.empty());

  reply = [](const RecordedRequest&, Conn& c) {
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    c.Write("10\r\ndata: {\"n\":1}\n\n\r\n");
    c.Write("20\r\ndata: {\"cut");
    c.CloseAfter();
  };
  read = ReadOnThePump(Client(), "/global/event", {}, collect);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "unexpected EOF");
  EXPECT_EQ(events, std::vector<std::string>{"{\"n\":1}"});

  // The consumer stops after the first event: no error, nothing more. The
  // second event goes only to a client that stayed.
  auto left = std::make_shared<std::atomic<int>>(0);
  reply = [left](const RecordedRequest&, Conn& c) {
    c.StartStream();
    c.Write("data: 1\n\n");
    // The handler sends the second event only if the client is still connected after the wait, so
    // a client that ignored the stop would be caught by the check of `events`.
    if (c.WaitPeerClosed(60s)) {
      ++*left;
      return;
    }
    c.Write("data: 2\n\n");
  };
  events.clear();
  read = ReadOnThePump(Client(), "/global/event", {},
                       [&](std::vector<SSEData>& batch) {
                         for (auto& e : batch)
                           events.push_back(std::move(e).Take());
                         // True asks for more and false stops the stream, so this goes on until
                         // the first event is in.
                         return events.empty();
                       });
  EXPECT_TRUE(read);
  EXPECT_EQ(events, std::vector<std::string>{"1"});
  // The server notices the closed connection on its own thread, some time after the read has ended
  // here, hence the polling.
  EXPECT_TRUE(testing_support::Eventually([&] { return *left == 1; }));
}

// What the quiet servers below saw end their wait: the client leaving, or
// their own limit, far past anything the tests wait for. Shared with the
// server's threads, which may outlive a test's body.
struct QuietEnds {
  std::atomic<int> left{0};
  std::atomic<int> gave_up{0};
  // The conditional picks which counter to raise. `WaitPeerClosed` also returns false when the
  // server is stopping, so `gave_up` counts that too.
  void Wait(Conn& c) { ++(c.WaitPeerClosed(300s) ? left : gave_up); }
};

// A consumer that takes long over a large event holds up no other stream of
// the client: the batch holding it is handed over off the pump's thread,
// its own stream held back meanwhile and its order kept, while the other
// streams' events go on.
TEST_F(SSEStreamTest, ALargeEventHoldsUpNoOtherStream) {
  const auto large =
      std::make_shared<const std::string>(4 * kSSELargeEvent, 'x');
  struct Shared {
    // Guards all the fields below; `cv` is notified after each change that someone waits for.
    std::mutex mu;
    std::condition_variable cv;
    bool send_small = false;
    bool got_small = false;
    std::vector<std::string> large_stream;  // what the large stream brought
    bool held_until_small = false;
    int ended = 0;
  };
  auto sh = std::make_shared<Shared>();
  auto ends = std::make_shared<QuietEnds>();
  reply = [sh, ends, large](const RecordedRequest& r, Conn& c) {
    c.StartStream();
    // One handler serves both streams and tells them apart by the `which` value in the query.
    if (r.target.find("large") != std::string::npos) {
      // Both events go out in one write, so "after" is already on its way while the consumer is
      // stuck on the large one; it must still come second.
      c.Write("data: " + *large + "\n\ndata: after\n\n");
    } else {
      std::unique_lock lock(sh->mu);
      sh->cv.wait_for(lock, 60s, [&] { return sh->send_small; });
      // Released before writing, because a write can block and the consumers need this mutex.
      lock.unlock();
      c.Write("data: small\n\n");
    }
    ends->Wait(c);
  };
  BaseClient client = Client();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto done = [sh](base::Status) {
    std::lock_guard lock(sh->mu);
    ++sh->ended;
    sh->cv.notify_all();
  };
  ASSERT_TRUE(client.StartSSE(
      ctx, "/global/event", {{"which", {"small"}}},
      std::make_shared<StreamCall>(),
      [sh](std::vector<SSEData>& batch) {
        if (batch.empty()) return true;
        std::lock_guard lock(sh->mu);
        sh->got_small = true;
        sh->cv.notify_all();
        return true;
      },
      done));
  ASSERT_TRUE(client.StartSSE(
      ctx, "/global/event", {{"which", {"large"}}},
      std::make_shared<StreamCall>(),
      [sh, large](std::vector<SSEData>& batch) {
        for (SSEData& event : batch) {
          std::string text = std::move(event).Take();
          std::unique_lock lock(sh->mu);
          // The large event is recognised by its size and then compared in full, so damaged
          // content is recorded as "garbled".
          if (text.size() == large->size()) {
            // Only now may the other stream send; this consumer waits for
            // its event.
            sh->send_small = true;
            sh->cv.notify_all();
            // The wait releases the mutex, letting the other consumer set `got_small`. If this
            // callback were blocking the pump, that could not happen and the wait would end false
            // after 60 seconds.
            sh->held_until_small =
                sh->cv.wait_for(lock, 60s, [&] { return sh->got_small; });
            text = text == *large ? "large" : "garbled";
          }
          sh->large_stream.push_back(std::move(text));
          sh->cv.notify_all();
        }
        return true;
      },
      done));
  {
    std::unique_lock lock(sh->mu);
    // Longer than the consumer's own 60 second wait, so a held-up stream shows as a false
    // `held_until_small` and not just as a timeout here.
    ASSERT_TRUE(sh->cv.wait_for(lock, 120s,
                                [&] { return sh->large_stream.size() == 2; }));
    EXPECT_TRUE(sh->held_until_small);
    EXPECT_EQ(sh->large_stream, (std::vector<std::string>{"large", "after"}));
  }
  // Both servers keep their streams open and quiet, so only the cancel can end them; `done` must
  // then run once for each.
  cancel();
  std::unique_lock lock(sh->mu);
  EXPECT_TRUE(sh->cv.wait_for(lock, 60s, [&] { return sh->ended == 2; }));
}

TEST_F(SSEStreamTest, CancellingTheContextInterruptsAQuietStream) {
  auto ends = std::make_shared<QuietEnds>();
  reply = [ends](const RecordedRequest&, Conn& c) {
    c.StartStream();
    c.Write("data: first\n\n");
    ends->Wait(c);
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  SSEStream s = Client().StreamSSE(ctx, "/global/event");
  // Receiving an event first proves the stream is up, so the cancel meets a reader waiting for
  // data and not one still connecting.
  auto first = s.Events().RecvFor(base::Context::Background(), 60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  cancel();
  Drained d = Drain(s);
  EXPECT_TRUE(d.closed);
  // A cancelled context is reported as an error, unlike `Close`, which ends the stream quietly.
  EXPECT_EQ(d.errors, std::vector<std::string>{"context canceled"});
  // Closed by the cancel while the server still held the stream open.
  EXPECT_EQ(ends->gave_up.load(), 0);
  s = SSEStream();  // joins the reader
  EXPECT_TRUE(testing_support::Eventually([&] { return ends->left == 1; }));
}

TEST_F(SSEStreamTest, CloseEndsABlockedReadAndAFullQueueQuietly) {
  // A reader waiting for a quiet server.
  auto ends = std::make_shared<QuietEnds>();
  reply = [ends](const RecordedRequest&, Conn& c) {
    c.StartStream();
    ends->Wait(c);
  };
  {
    SSEStream s =
        Client().StreamSSE(base::Context::Background(), "/global/event");
    // The request is recorded before the handler runs, so this shows the client has connected and
    // sent it.
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return server.RequestCount() == 1; }));
    s.Close();
    s.Close();  // harmless
    Drained d = Drain(s);
    EXPECT_TRUE(d.closed);
    EXPECT_TRUE(d.errors.empty());
    EXPECT_EQ(ends->gave_up.load(), 0);
  }
  // Waits for the first handler to see the client leave before `reply` is replaced below.
  EXPECT_TRUE(testing_support::Eventually([&] { return ends->left == 1; }));
  // A reader waiting on a full queue.
  reply = [ends](const RecordedRequest&, Conn& c) {
    c.StartStream();
    std::string burst;
    // Must be more events than the queue holds, or the reader would never block on it.
    for (int i = 0; i < 200; ++i)
      burst += "data: " + std::to_string(i) + "\n\n";
    c.Write(burst);
    ends->Wait(c);
  };
  SSEStream s =
      Client().StreamSSE(base::Context::Background(), "/global/event");
  (void)testing_support::Eventually(
      [&] { return s.Events().size() >= kSSEEventQueue; });
  // Exactly full: the reader has to stop at the limit and hold back the rest of the 200 events.
  EXPECT_EQ(s.Events().size(), kSSEEventQueue);
  auto closer = s.Closer();
  closer();
  Drained d = Drain(s);
  EXPECT_TRUE(d.closed);
  // Closed while the server still held the stream open.
  EXPECT_EQ(ends->gave_up.load(), 0);
  // One more than the queue holds is allowed, for the event the reader had in hand while it waited
  // for room.
  EXPECT_LE(d.events.size(), kSSEEventQueue + 1);
  // The events that did get through must be the first ones, with no gap or change of order.
  for (size_t i = 0; i < d.events.size(); ++i)
    EXPECT_EQ(d.events[i], std::to_string(i));
  EXPECT_TRUE(d.errors.empty());
  s = SSEStream();  // joins the reader
  // `ends` is shared by both parts of the test, so the second departure brings the count to 2.
  EXPECT_TRUE(testing_support::Eventually([&] { return ends->left == 2; }));
}

TEST_F(SSEStreamTest, DroppingAnOpenStreamJoinsItsReader) {
  reply = [](const RecordedRequest&, Conn& c) {
    c.StartStream();
    // A write fails once the client has gone, which ends the handler; `Stopping` ends it when the
    // server shuts down first.
    while (!c.Stopping() && c.Write("data: x\n\n"))
      std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < 5; ++i) {
    SSEStream s =
        Client().StreamSSE(base::Context::Background(), "/global/event");
    // Makes sure the stream is running when `s` goes out of scope at the end of the round with
    // events still arriving.
    ASSERT_TRUE(s.Events().RecvFor(base::Context::Background(), 60s));
  }
  (void)testing_support::Eventually(
      [&] { return server.OpenConnections() == 0; });
  // Checked apart from the polling above so that a failure prints how many connections were left.
  EXPECT_EQ(server.OpenConnections(), 0u);
}

TEST_F(SSEStreamTest, AHugeLineEndsTheStreamWithAnError) {
  reply = [](const RecordedRequest&, Conn& c) {
    c.StartStream();
    c.Write("data: before\n\n");
    std::string chunk(1 << 20, 'x');
    c.Write("data: ");
    // Goes one chunk past the cap: 67108864 bytes are 64 chunks of 1 MiB, and with `<=` the loop
    // sends 65, all of them in one line.
    for (size_t sent = 0; sent <= kSSEMaxLine && !c.Stopping();
         sent += chunk.size()) {
      // The client may hang up as soon as the cap is passed, so a failed write is an expected end
      // here.
      if (!c.Write(chunk)) return;
    }
    c.Write("\n\n");
  };
  Drained d = Drain(
      Client().StreamSSE(base::Context::Background(), "/global/event"), 30s);
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.events, std::vector<std::string>{"before"});
  EXPECT_EQ(d.errors,
            std::vector<std::string>{"SSE line longer than 67108864 bytes"});
}

}  // namespace
}  // namespace halvorn::clients::rererora::client
