/*
 * Checks the retry loop and the refused-connection predicate, mostly over real loopback
 * connections. A client aimed at a refusing port supplies the failures and a local test server the
 * answers. Where the length of the waits matters they are recorded instead of slept, so the
 * doubling can be compared exactly; the cancellation test uses the real wait.
 */
#include "halvorn/clients/helpers/retry.h"

#include <gtest/gtest.h>

#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/client/testserver/test_server.h"

namespace halvorn::clients::helpers {
namespace {

using namespace std::chrono_literals;
namespace client = clients::rererora::client;

client::BaseClient ClientFor(const std::string& url) {
  client::Config cfg;
  cfg.BaseURL = url;
  cfg.DeviceID = [] { return base::Result<std::string>("d"); };
  return client::BaseClient(cfg);
}

// Keeps a reference to `waits`, which must outlive the config and its copies. Nothing sleeps here:
// the doubling waits 1s, 2s, 4s and 8s would add 15 seconds to a test.
RetryConfig Recording(std::vector<base::Clock::duration>& waits) {
  RetryConfig c;
  c.MaxRetries = 5;
  c.InitialBackoff = 1s;
  c.MaxBackoff = 30s;
  c.ShouldRetry = [](const base::Error& e) { return IsConnectionRefused(e); };
  c.Sleep = [&waits](const base::Context& ctx,
                     base::Clock::duration d) -> base::Status {
    waits.push_back(d);
    // An ended context fails the wait, which is how the retry loop learns that it must stop.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return {};
  };
  return c;
}

TEST(RetryTest, RefusedConnectionsAreRetriedWithDoublingWaits) {
  client::testing::TestServer server(
      [](const client::testing::RecordedRequest&, client::testing::Conn& c) {
        c.Reply(200, "{}");
      });
  auto refused = ClientFor("http://127.0.0.1:" +
                           std::to_string(client::testing::RefusingPort()));
  auto live = ClientFor(server.URL());
  std::vector<base::Clock::duration> waits;
  int calls = 0;
  RetryResult r =
      RetryWithBackoff(base::Context::Background(), Recording(waits), [&] {
        ++calls;
        // Attempts 1 to 4 are refused and the fifth reaches the live server, hence four waits and
        // none after the success.
        return (calls < 5 ? refused : live)
            .Post(base::Context::Background(), "/mcp/reload", {},
                  client::NoBody{});
      });
  EXPECT_EQ(r.Attempt, 5);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(waits, (std::vector<base::Clock::duration>{1s, 2s, 4s, 8s}));

  // Every attempt refused: the last error comes back; waits stop at the cap.
  waits.clear();
  RetryConfig capped = Recording(waits);
  // Plain doubling would give 1s, 2s, 4s, 8s; the cap turns the last two into 3s.
  capped.MaxBackoff = 3s;
  r = RetryWithBackoff(base::Context::Background(), capped, [&] {
    return refused.Get(base::Context::Background(), "/x", {});
  });
  EXPECT_EQ(r.Attempt, 5);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(IsConnectionRefused(*r.Err));
  EXPECT_EQ(waits, (std::vector<base::Clock::duration>{1s, 2s, 3s, 3s}));
}

TEST(RetryTest, StopsEarly) {
  std::vector<base::Clock::duration> waits;
  int calls = 0;
  // An error ShouldRetry rejects.
  RetryResult r =
      RetryWithBackoff(base::Context::Background(), Recording(waits), [&] {
        ++calls;
        // No refused connection lies behind this error, so the predicate rejects it and the first
        // attempt is also the last.
        return base::Status(base::Fail("not found (404): "));
      });
  EXPECT_EQ(r.Attempt, 1);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "not found (404): ");

  // No attempts at all.
  calls = 0;
  RetryConfig none = Recording(waits);
  none.MaxRetries = 0;
  r = RetryWithBackoff(base::Context::Background(), none, [&] {
    ++calls;
    return base::Status();
  });
  EXPECT_EQ(r.Attempt, 0);
  // An absent error does not prove success: here Attempt, being 0, is what tells that the
  // operation never ran.
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(calls, 0);
}

TEST(RetryTest, ContextEndingDuringTheSecondWait) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // ShouldRetry and Sleep stay unset, so the defaults are under test: a plain failure is repeated
  // and the waits are real.
  RetryConfig c;
  c.MaxRetries = 5;
  c.InitialBackoff = 1ms;
  c.MaxBackoff = 10s;
  int calls = 0;
  RetryResult r = RetryWithBackoff(ctx, c, [&, cancel = cancel] {
    // The second attempt fails as the context ends: the wait after it is cut.
    if (++calls == 2) cancel();
    return base::Status(base::Fail("refused"));
  });
  EXPECT_EQ(r.Attempt, 2);
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(r.Err);
  // The context's error replaces the "refused" of the second attempt.
  EXPECT_TRUE(r.Err->Is(base::kCanceled));
}

TEST(IsConnectionRefusedTest, OnlyRefusedConnectionsCount) {
  EXPECT_FALSE(IsConnectionRefused(base::Status()));
  // The wording of a message does not count; a refused connection must be recorded in the error's
  // chain.
  EXPECT_FALSE(IsConnectionRefused(base::Error("connection refused")));

  auto refused = ClientFor("http://127.0.0.1:" +
                           std::to_string(client::testing::RefusingPort()));
  auto st = refused.Get(base::Context::Background(), "/x", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsConnectionRefused(st));
  EXPECT_TRUE(
      IsConnectionRefused(base::Wrap(base::Wrap(st.error(), "sync"), "start")));

  client::testing::TestServer server(
      [](const client::testing::RecordedRequest&, client::testing::Conn& c) {
        c.Reply(503, "");
      });
  st = ClientFor(server.URL()).Get(base::Context::Background(), "/x", {});
  ASSERT_FALSE(st);
  // A 503 is a failure as well, but the peer accepted the connection.
  EXPECT_FALSE(IsConnectionRefused(st));
}

}  // namespace
}  // namespace halvorn::clients::helpers
