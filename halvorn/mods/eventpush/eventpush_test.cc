/*
 * Drives a Pusher from Start to Stop against a log service double and checks what arrives there,
 * what stays queued and what is dropped. The single road sends one request per event, while the
 * batched road queues events until a count, a tick, an explicit flush, the end of the context or
 * Stop sends them together. The fixture owns the double, a hand-moved clock and a log directory,
 * and the Pushers in the test bodies borrow the clock through their options. A dropped event still
 * reports success, so the tests read queue lengths and stored records to tell a drop from an
 * acceptance.
 */
#include "halvorn/mods/eventpush/eventpush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "halvorn/infra/com/com.h"
#include "halvorn/infra/dlog/dlog.h"
#include "testing/logservice/fake_log_service.h"

namespace halvorn::mods::eventpush {
namespace {

using testing_support::logservice::FakeLogService;
using testing_support::logservice::Fault;
using namespace std::chrono_literals;

constexpr char kAk[] = "AKIDEVENTPUSHTESTKEY000001";
constexpr char kSk[] = "eventpushsecretkeyeventpushsecr1";

// Apart from the two os fields the values all differ, so a payload key filled from the wrong fact
// shows up in the comparison.
Facts FixedFacts() {
  Facts f;
  f.device_id = "1|linux.abc";
  f.os = "linux";
  f.device_info.OS = "linux";
  f.device_info.Manufacturer = "Acme";
  f.device_info.HardwareModel = "Box 1";
  f.user_id = "user-7";
  f.app_ver = "1.2.3";
  f.distribution_source = "store";
  return f;
}

// A settable clock for the de-duplication window.
struct FakeClock {
  // Atomic, so that a test can advance the clock while a pusher thread reads it. The start is
  // 1,000 s after the clock's epoch, and time moves only through Advance().
  std::atomic<int64_t> ns{1'000'000'000'000};
  base::Clock::time_point Now() const {
    return base::Clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// State shared by the tests below. A Pusher is a local of the test body, so it is gone before
// TearDown() runs and before the clock and the double are destroyed.
class EventPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directories.
    log_dir_ = std::filesystem::temp_directory_path() /
               ("eventpush_test_" + std::to_string(::getpid()));
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = log_dir_.string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);
  }
  void TearDown() override {
    // The logger is reset before the directory it was told to write into is removed.
    infra::dlog::ResetForTest();
    std::filesystem::remove_all(log_dir_);
  }

  Options TestOptions() {
    Options o;
    o.facts = FixedFacts;
    // Captures the fixture, so a Pusher made with these options must not outlive it.
    o.now = [this] { return clock_.Now(); };
    // Longer than a test runs, so the tick plays no part and a flush has to come from the event
    // count, an explicit call or the shutdown. The tick test sets its own interval.
    o.flush_interval = 1h;
    return o;
  }
  Settings ToDouble() const { return {svc_.Url(), kAk, kSk}; }

  // Messages of every record the double accepted, decoded.
  std::vector<nlohmann::json> Payloads() const {
    // A record's message is itself JSON text inside a JSON record, hence the second parse. The
    // order is that of Records(), which the ordering tests depend on.
    std::vector<nlohmann::json> out;
    for (const auto& rec : svc_.Records()) {
      out.push_back(nlohmann::json::parse(rec["message"].get<std::string>()));
    }
    return out;
  }

  std::filesystem::path log_dir_;
  FakeClock clock_;
  FakeLogService svc_{kAk, kSk};
  base::Context ctx_ = base::Context::Background();
};

// The store name in the third argument is compared with the error and analytics names that follow
// it, and this decides the key set: "E" matches the first and gives err_ keys, "A" matches the
// second and gives plain keys.
TEST(EventPushPayload, KeysFollowTheStore) {
  Facts f = FixedFacts();
  base::Json data = {{"d", 1}};
  base::Json extra = {{"e", 2}};
  auto err = BuildPayload(f, 42, "E", "E", "A", "t", "s", "m", data, extra);
  EXPECT_EQ(err["version"], 1);
  EXPECT_EQ(err["ts"], 42);
  EXPECT_EQ(err["device_id"], "1|linux.abc");
  EXPECT_EQ(err["device_info_manufacture"], "Acme");
  EXPECT_EQ(err["device_info_model"], "Box 1");
  EXPECT_EQ(err["device_info"]["os"], "linux");
  EXPECT_EQ(err["user_domain_id"], "user-7");
  EXPECT_EQ(err["kestov_app_ver"], "1.2.3");
  EXPECT_EQ(err["kestov_app_distribution_source"], "store");
  EXPECT_EQ(err["err_type"], "t");
  EXPECT_EQ(err["err_subtype"], "s");
  EXPECT_EQ(err["err_msg"], "m");
  EXPECT_EQ(err["err_extra_data"], extra);
  // The data argument was passed, but the error form has no place for it.
  EXPECT_FALSE(err.contains("data"));

  auto ana = BuildPayload(f, 42, "A", "E", "A", "t", "s", "m", data, {});
  EXPECT_EQ(ana["type"], "t");
  EXPECT_EQ(ana["subtype"], "s");
  EXPECT_EQ(ana["msg"], "m");
  EXPECT_EQ(ana["data"], data);
  EXPECT_TRUE(ana["extra_data"].is_null());
  EXPECT_FALSE(ana.contains("err_type"));

  // "X" matches neither store, so only the ten keys common to both forms remain and the event's
  // own type, subtype and message are left out.
  auto other = BuildPayload(f, 42, "X", "E", "A", "t", "s", "m", data, extra);
  EXPECT_EQ(other.size(), 10u);
}

// Covers the request line, the signature, the envelope around the record and the payload inside
// it. The error push takes extra data alone, while the analytics push takes data and extra data,
// in that order.
TEST_F(EventPushTest, SingleRoadSendsOneSignedRecordPerEvent) {
  Pusher p(TestOptions());
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  ASSERT_TRUE(
      p.PushErrEvent(ctx_, "app.sandbox", "sse_error", "a <b> & c", {{"k", 1}})
          .has_value());
  ASSERT_TRUE(p.PushAnaEvent(ctx_, "app.task", "cost", "m", {{"total", 2.5}},
                             {{"request_id", "r1"}})
                  .has_value());
  // Two events make two requests. Waiting is needed because a push returns before its request has
  // reached the double.
  ASSERT_TRUE(svc_.WaitForRequests(2));
  auto got = svc_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].request_line,
            "POST /v1/logstore/kestov-app-error-report/logrecord"
            "?project=KestovApp HTTP/1.1");
  EXPECT_EQ(got[1].LogStore(), "kestov-app-ana-report");
  for (const auto& r : got) {
    EXPECT_TRUE(r.signature.ok) << r.signature.problem;
    auto body = r.Json();
    EXPECT_EQ(body["logStreamName"], "kestov-app-autoreport");
    EXPECT_EQ(body["type"], "JSON");
    ASSERT_EQ(body["logRecords"].size(), 1u);
    // Both requests carry 0, so the sequence starts again with each request instead of running on
    // across events.
    EXPECT_EQ(body["logRecords"][0]["sequence"], 0);
  }
  // Characters that matter to HTML never appear raw in the body.
  EXPECT_EQ(got[0].body.find('<'), std::string::npos);
  auto payloads = Payloads();
  ASSERT_EQ(payloads.size(), 2u);
  // The escaping exists only in the text on the wire: decoding the payload gives the original
  // characters back.
  EXPECT_EQ(payloads[0]["err_msg"], "a <b> & c");
  EXPECT_EQ(payloads[0]["err_extra_data"], nlohmann::json({{"k", 1}}));
  EXPECT_EQ(payloads[1]["data"], nlohmann::json({{"total", 2.5}}));
  EXPECT_EQ(payloads[1]["extra_data"], nlohmann::json({{"request_id", "r1"}}));
  p.Stop();
}

TEST_F(EventPushTest, QASandboxUsesItsOwnStores) {
  Pusher p(TestOptions());
  // The last argument of Start() selects the sandbox stores. The names are checked on the pusher
  // and again on the request that arrives.
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), true));
  EXPECT_EQ(p.StoreErr(), "kestov-app-error-report-qasandbox");
  EXPECT_EQ(p.StoreAna(), "kestov-app-ana-report-qasandbox");
  ASSERT_TRUE(p.PushErrEvent(ctx_, "t", "s", "m", {}).has_value());
  ASSERT_TRUE(svc_.WaitForRequests(1));
  EXPECT_EQ(svc_.Requests()[0].LogStore(), "kestov-app-error-report-qasandbox");
}

// Start() succeeds without settings and leaves the pusher with no client, so the failure shows up
// at each push instead.
TEST_F(EventPushTest, WithoutSettingsEveryRoadReportsTheInternalError) {
  Pusher p(TestOptions());
  ASSERT_TRUE(p.Start(ctx_, Settings{}, false));
  EXPECT_FALSE(p.HasClient());
  // The first case has an empty type yet expects the internal error, so the missing client is
  // noticed before the type is looked at. The other two use different keys, a/b and c/d, so
  // neither is taken for a repeat of the other.
  struct Case {
    const char* name;
    std::function<base::Status()> call;
  } cases[] = {
      {"single, empty type",
       [&] { return p.PushEvent(ctx_, "", "", "", {}, {}, "x"); }},
      {"dedup", [&] { return p.PushEventDedup(ctx_, "a", "b", "", {}, "x"); }},
      {"batch", [&] { return p.PushEventBatchDedup(ctx_, "c", "d", "", {}); }},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(infra::com::kInternal)) << c.name;
    EXPECT_EQ(st.error().message(), "内部错误");
  }
  // De-duplication runs first: a repeat within the window is dropped.
  EXPECT_TRUE(p.PushEventDedup(ctx_, "a", "b", "", {}, "x").has_value());
  EXPECT_TRUE(p.FlushBatchQueue(ctx_).has_value());
  p.Stop();
  EXPECT_EQ(svc_.RequestCount(), 0u);
}

TEST_F(EventPushTest, IncompleteSettingsNeverShowTheKeys) {
  // Capturing begins before the pusher exists, so output from its start and stop is included.
  testing::internal::CaptureStdout();
  Pusher p(TestOptions());
  // The address and the secret are set and the access key is empty. The log has to name the
  // missing setting without printing the secret that is present.
  ASSERT_TRUE(p.Start(ctx_, Settings{svc_.Url(), "", kSk}, false));
  p.Stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(p.HasClient());
  EXPECT_EQ(out.find(kSk), std::string::npos);
  // Buffered log lines are pushed out first, or the files read below might not hold them yet.
  infra::dlog::FlushAll();
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(log_dir_)) {
    std::ifstream in(e.path());
    logs.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(logs.find("event push disabled: log service not configured "
                      "(missing KESTOV_LOQWEN_ACCESS_KEY_ID)"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find(kSk), std::string::npos);
}

TEST_F(EventPushTest, EmptyTypeOrSubtypeIsRefusedWithAClient) {
  Pusher p(TestOptions());
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  // Each pair leaves one of the two parts empty, and both roads must refuse it with the same
  // message. With a client present the check is reached, unlike in the test without settings.
  for (auto [tp, sub] : {std::pair{"", "s"}, std::pair{"t", ""}}) {
    auto st = p.PushErrEvent(ctx_, tp, sub, "m", {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "tp or subType is empty");
    st = p.PushEventBatchDedup(ctx_, tp, sub, "m", {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "tp or subType is empty");
  }
}

// Timeline for app.skill/install: accepted at 0 s, dropped at 10 s, accepted again at 15 s. Both
// roads look up one table, so an event taken by the single road blocks the batched one.
TEST_F(EventPushTest, DedupWindowIsSharedAndExpires) {
  Pusher p(TestOptions());
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  // Accepted by the single road; the batched road drops the same key.
  ASSERT_TRUE(p.PushErrEventDedup(ctx_, "app.skill", "install", "1", {}));
  clock_.Advance(10s);
  ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "app.skill", "install", "2", {}));
  // The drop returned success, so the empty queue is what proves it.
  EXPECT_EQ(p.BatchQueueLen(), 0u);
  // 15 s after the accepted one (not after the dropped one): accepted.
  clock_.Advance(5s);
  // The clock stands at 10 + 5 = 15 s, and exactly 15 s already counts as outside the window. Had
  // the dropped event renewed the key, only 5 s would have passed and this push would be dropped
  // too.
  ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "app.skill", "install", "3", {}));
  EXPECT_EQ(p.BatchQueueLen(), 1u);
  // Another subtype is another key; the zero byte keeps "a"+"bc" apart from
  // "ab"+"c".
  ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "a", "bc", "4", {}));
  ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "ab", "c", "5", {}));
  EXPECT_EQ(p.BatchQueueLen(), 3u);
  ASSERT_TRUE(svc_.WaitForRequests(1));
  p.Stop();
  EXPECT_EQ(svc_.Records().size(), 4u);  // one single, three in the last flush
}

TEST_F(EventPushTest, DedupTableForgetsExpiredKeysAndIsBounded) {
  Options o = TestOptions();
  // The table is capped at 50 keys, while both batch limits are raised far above 60 so that
  // neither an early flush nor the queue cap changes the counts.
  o.dedup_max_keys = 50;
  o.batch_hard_size = 1000;
  o.batch_flush_at = 1000;
  Pusher p(o);
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "t", std::to_string(i), "m", {}));
  }
  // Keys 0 to 49 fill the table. Keys 50 to 59 are new but find no room, so they are dropped with
  // success.
  EXPECT_EQ(p.DedupTableSize(), 50u);
  EXPECT_EQ(p.BatchQueueLen(), 50u);  // ten new keys dropped while full
  // 16 s is past the window for all 50 keys, so the next push clears them and the table holds
  // "late" alone. Queued events are unaffected by the expiry: 50 + 1 = 51.
  clock_.Advance(16s);
  ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "t", "late", "m", {}));
  EXPECT_EQ(p.DedupTableSize(), 1u);
  EXPECT_EQ(p.BatchQueueLen(), 51u);
}

TEST_F(EventPushTest, HundredthEventFlushesAtOnceAndQueueIsCapped) {
  {
    Pusher p(TestOptions());
    ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
    // One short of the default threshold, so nothing may have been sent yet. The hundredth push
    // below triggers the flush without waiting for a tick.
    for (int i = 0; i < 99; ++i) {
      ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "t", std::to_string(i), "m", {}));
    }
    EXPECT_EQ(svc_.RequestCount(), 0u);
    ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "t", "99", "m", {}));
    ASSERT_TRUE(svc_.WaitForRequests(1));
    auto got = svc_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].LogStore(), "kestov-app-error-report");
    auto records = got[0].Json()["logRecords"];
    ASSERT_EQ(records.size(), 100u);
    // One flush time for the whole batch; queue order kept.
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i]["timestamp"], records[0]["timestamp"]);
      auto msg =
          nlohmann::json::parse(records[i]["message"].get<std::string>());
      EXPECT_EQ(msg["err_subtype"], std::to_string(i));
    }
    p.Stop();
  }
  {
    Options o = TestOptions();
    o.batch_flush_at = 1000;  // no early flush
    Pusher p(o);
    ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
    // With the early flush out of the way, the default queue cap of 300 takes effect: the 301st
    // push reports success but is not queued.
    for (int i = 0; i < 301; ++i) {
      ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "q", std::to_string(i), "m", {}));
    }
    EXPECT_EQ(p.BatchQueueLen(), 300u);
    ASSERT_TRUE(p.FlushBatchQueue(ctx_));
    EXPECT_EQ(p.BatchQueueLen(), 0u);
    // The double belongs to the fixture, so it still holds the 100 records from the first block.
    EXPECT_EQ(svc_.Records().size(), 100u + 300u);
    p.Stop();
  }
}

// A failed batch goes back in front of what was queued meanwhile; beyond the
// hard size the newest are dropped.
TEST_F(EventPushTest, FailedFlushRestoresTheBatchInFront) {
  Options o = TestOptions();
  o.batch_flush_at = 1000;
  Pusher p(o);
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "old", std::to_string(i), "m", {}));
  }
  // The first attempt stalls briefly and is cut; the retry is refused.
  svc_.SetStall(300ms);
  svc_.Script({Fault::kStall});
  svc_.SetDefault(Fault::kStatus403);
  std::jthread flusher([&] {
    auto st = p.FlushBatchQueue(ctx_);
    EXPECT_FALSE(st.has_value());
  });
  // Once the request is seen, the batch has left the queue and is on its way, so the pushes below
  // land in the queue while the flush is still pending.
  ASSERT_TRUE(svc_.WaitForRequests(1));
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "new", std::to_string(i), "m", {}));
  }
  // The batch is put back by the failing flush itself, so the length means something only after
  // that thread has ended.
  flusher.join();
  // 250 restored + 80 new = 330, cut to 300. The 30 newest go, which leaves new events 0 to 49
  // behind the 250 old ones.
  EXPECT_EQ(p.BatchQueueLen(), 300u);

  svc_.SetDefault(Fault::kNone);
  ASSERT_TRUE(p.FlushBatchQueue(ctx_));
  auto payloads = Payloads();
  // Exactly 300 records also shows that the stalled and the refused attempts stored nothing.
  ASSERT_EQ(payloads.size(), 300u);
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(payloads[i]["err_type"], "old");
    EXPECT_EQ(payloads[i]["err_subtype"], std::to_string(i));
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(payloads[250 + i]["err_type"], "new");
    EXPECT_EQ(payloads[250 + i]["err_subtype"], std::to_string(i));
  }
  p.Stop();
}

TEST_F(EventPushTest, RetriesCarryTheBatchThroughBrokenAnswers) {
  Pusher p(TestOptions());
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "t", "s", "m", {}));
  // Three attempts fail in three ways and the fourth gets a normal answer, hence four requests
  // within one flush call.
  svc_.Script({Fault::kStatus503, Fault::kCloseMidAnswer, Fault::kGarbage});
  ASSERT_TRUE(p.FlushBatchQueue(ctx_));
  auto got = svc_.Requests();
  ASSERT_EQ(got.size(), 4u);
  // A retry sends the same text again, so the timestamp is not renewed between attempts.
  for (const auto& r : got) EXPECT_EQ(r.body, got[0].body);
  EXPECT_EQ(svc_.Records().size(), 1u);
}

TEST_F(EventPushTest, ProcessEndFlushesTheQueueOnceMore) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Pusher p(TestOptions());
  ASSERT_TRUE(p.Start(ctx, ToDouble(), false));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.PushEventBatchDedup(ctx, "t", std::to_string(i), "m", {}));
  }
  cancel();  // the process context ends first, as at shutdown
  // The request arrives before Stop() is called, so the end of the context alone starts this
  // flush.
  ASSERT_TRUE(svc_.WaitForRequests(1));
  p.Stop();
  // Five and not ten: Stop() must not send the same batch a second time.
  EXPECT_EQ(svc_.Records().size(), 5u);
  EXPECT_EQ(p.BatchQueueLen(), 0u);
}

// A stalled single push neither delays the stop past the last flush's limit
// nor keeps the last flush from being sent.
TEST_F(EventPushTest, StopIsBoundedWhileTheServiceStalls) {
  Options o = TestOptions();
  // One event in flight and two waiting make three pending at most, whatever else is pushed.
  o.single_queue_size = 2;
  Pusher p(o);
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  // Far longer than the stop may take, so a Stop() that waited for the answer would still be
  // waiting when the check on held requests runs.
  svc_.SetStall(60s);
  svc_.Script({Fault::kStall});
  ASSERT_TRUE(p.PushErrEvent(ctx_, "t", "first", "m", {}));
  ASSERT_TRUE(svc_.WaitForRequests(1));
  // The single road is bounded: extra events are dropped without error.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.PushErrEvent(ctx_, "t", std::to_string(i), "m", {}));
  }
  EXPECT_LE(p.PendingSingle(), 3u);
  ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "batch", "s", "m", {}));

  p.Stop();  // within its final flush's few seconds, not the stall's
  EXPECT_EQ(svc_.HeldRequests(), 1u);  // done while the double still stalls
  // The batch goes first; the cut single push and the queued ones follow.
  auto payloads = Payloads();
  ASSERT_GE(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["err_type"], "batch");
  // One batched record, the single push that was cut and the two that were queued make 4. The
  // other three single pushes were dropped when the queue was full.
  EXPECT_EQ(payloads.size(), 4u);
}

TEST_F(EventPushTest, StopSendsQueuedSingleEvents) {
  Pusher p(TestOptions());
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  svc_.SetStall(300ms);
  // Two stalled answers hold up the sender, so Stop() finds events still waiting and has to
  // deliver them.
  svc_.Script({Fault::kStall, Fault::kStall});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.PushErrEvent(ctx_, "t", std::to_string(i), "m", {}));
  }
  p.Stop();
  EXPECT_EQ(Payloads().size(), 5u);
  EXPECT_EQ(p.PendingSingle(), 0u);
}

TEST_F(EventPushTest, TickFlushesWithoutARequest) {
  Options o = TestOptions();
  // A single event is far below the count threshold and nothing asks for a flush, so the tick is
  // what sends it. The wait comes before Stop(), whose final flush would otherwise hide a missing
  // tick.
  o.flush_interval = 200ms;
  Pusher p(o);
  ASSERT_TRUE(p.Start(ctx_, ToDouble(), false));
  ASSERT_TRUE(p.PushEventBatchDedup(ctx_, "t", "s", "m", {}));
  ASSERT_TRUE(svc_.WaitForRequests(1));
  EXPECT_EQ(svc_.Records().size(), 1u);
  p.Stop();
}

}  // namespace
}  // namespace halvorn::mods::eventpush
