#include "halvorn/scheduler/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/testing/result_matchers.h"
#include "testing/rererora_router/fake_router.h"

namespace halvorn::scheduler {
namespace {

using base::testing::HasError;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::rererora::FakeServer;
using testing_support::rererora::Reply;
using testing_support::rererora_router::FakeRouter;

std::optional<Delivery> Decode(const json& j) {
  Delivery d;
  EXPECT_TRUE(FromJson(j, d));
  return d;
}

json Encode(const std::optional<Delivery>& d) {
  if (!d) return nullptr;
  base::OrderedJson j;
  to_json(j, *d);
  return json::parse(j.dump());
}

// Sets the machine's zone for one test.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DeliveryRulesTest, NormaliseThenValidate) {
  struct Case {
    json in;
    json normalized;    // null: no delivery
    std::string error;  // of validation; "" passes
  };
  const std::vector<Case> cases = {
      {{{"mode", "webhook"}, {"webhookUrl", " http://h/x "}},
       {{"mode", "webhook"},
        {"webhookUrl", "http://h/x"},
        {"onSuccess", true},
        {"onError", true},
        {"includeOutput", false}},
       ""},
      // One flag given: the other keeps false, so nothing is ever sent.
      {{{"mode", "webhook"}, {"webhookUrl", "https://h"}, {"onError", false}},
       {{"mode", "webhook"},
        {"webhookUrl", "https://h"},
        {"onSuccess", false},
        {"onError", false},
        {"includeOutput", false}},
       ""},
      {{{"channel", " tg "}, {"onSuccess", nullptr}},
       {{"mode", "announce"},
        {"channel", "tg"},
        {"onSuccess", true},
        {"onError", true},
        {"includeOutput", false}},
       ""},
      {{{"webhookUrl", "HTTPS://h"}},
       {{"mode", "webhook"},
        {"webhookUrl", "HTTPS://h"},
        {"onSuccess", true},
        {"onError", true},
        {"includeOutput", false}},
       ""},
      {{{"autoBind", false}}, nullptr, ""},
      {{{"mode", " none "}, {"webhookUrl", "http://h"}}, nullptr, ""},
      {{{"mode", "Webhook"}, {"webhookUrl", "http://h"}},
       {{"mode", "Webhook"},
        {"webhookUrl", "http://h"},
        {"onSuccess", false},
        {"onError", false},
        {"includeOutput", false}},
       "delivery.mode must be webhook, announce, or none"},
      {{{"webhookUrl", "ftp://h/x"}},
       json::object(),
       "delivery.webhookUrl must use http or https"},
      {{{"webhookUrl", "/only/a/path"}},
       json::object(),
       "delivery.webhookUrl must be a valid absolute url"},
      {{{"webhookUrl", "http://"}},
       json::object(),
       "delivery.webhookUrl must be a valid absolute url"},
      {{{"mode", "announce"}, {"peerId", "p"}},
       json::object(),
       "delivery.channel is required for announce mode"},
      {{{"channel", "tg"}, {"autoBind", true}},
       json::object(),
       "delivery.peerId is required when delivery.autoBind is true"},
      {{{"channel", "tg"}, {"routerUrl", "localhost:3005"}},
       json::object(),
       "delivery.routerUrl must be a valid absolute url"},
      {{{"channel", "tg"}, {"routerUrl", "ws://h"}},
       json::object(),
       "delivery.routerUrl must use http or https"},
      {{{"channel", "tg"}, {"routerUrl", "http://h:9/send"}},
       json::object(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump());
    std::optional<Delivery> n = NormalizeDelivery(Decode(c.in));
    if (!c.normalized.is_object() || !c.normalized.empty()) {
      EXPECT_EQ(Encode(n), c.normalized);
    }
    if (c.error.empty()) {
      EXPECT_THAT(ValidateDelivery(n), IsOk());
    } else {
      EXPECT_THAT(ValidateDelivery(n), HasError(c.error));
    }
  }
  EXPECT_FALSE(NormalizeDelivery(std::nullopt));
  EXPECT_THAT(ValidateDelivery(std::nullopt), IsOk());
}

TEST(DeliveryRulesTest, RouterBaseURL) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"http://127.0.0.1:3005", "http://127.0.0.1:3005"},
      {" http://h:1/send/ ", "http://h:1"},
      {"http://h/api/bindings?x=1#frag", "http://h/api"},
      {"https://h/api/", "https://h/api"},
      {"http://h/sender", "http://h/sender"},
  };
  for (const auto& [in, want] : ok) {
    EXPECT_THAT(NormalizeRouterBaseURL(in), IsOkAndHolds(want)) << in;
  }
  for (const char* bad : {"h:3005", "/send", ""}) {
    EXPECT_THAT(NormalizeRouterBaseURL(bad),
                HasError("router url must be absolute"))
        << bad;
  }
  EXPECT_THAT(NormalizeRouterBaseURL("http://"),
              HasError(StartsWith("parse ")));

  DeliveryService svc({.router_url = "::bad",
                       .default_directory = [] { return std::string("/w"); },
                       .http = nullptr});
  Delivery d;
  EXPECT_EQ(svc.ResolveRouterURL(d), "http://127.0.0.1:3005/send");
  EXPECT_THAT(svc.ListBindings({}, d), HasError("router url must be absolute"));
  d.router_url = " http://r:7/x/send/ ";
  EXPECT_EQ(svc.ResolveRouterURL(d), "http://r:7/x/send");
}

TEST(DeliveryRulesTest, MessageText) {
  Job job;
  job.id = "job_1";
  job.name = "Daily";
  ExecutionLog r;
  r.run_id = "run_1";
  r.status = "error";
  r.started_at = 1709755200000;  // 2024-03-06T20:00:00Z
  r.finished_at = 1709755261500;
  r.duration_ms = 61500;
  r.model = " p/m ";
  r.error = " boom ";
  r.output = "  the reply \n";
  {
    ZoneScope utc("UTC");
    EXPECT_EQ(FormatDeliveryMessage(job, r, true),
              "Scheduler job notification\nJob: Daily\nJob ID: job_1\n"
              "Run ID: run_1\nStatus: error\n"
              "Started At: 2024-03-06T20:00:00Z\n"
              "Finished At: 2024-03-06T20:01:01Z\nDuration Ms: 61500\n"
              "Model: p/m\nError: boom\nOutput:\nthe reply");
  }
  ZoneScope kolkata("Asia/Kolkata");
  r.model.clear();
  r.error.clear();
  EXPECT_EQ(FormatDeliveryMessage(job, r, false),
            "Scheduler job notification\nJob: Daily\nJob ID: job_1\n"
            "Run ID: run_1\nStatus: error\n"
            "Started At: 2024-03-07T01:30:00+05:30\n"
            "Finished At: 2024-03-07T01:31:01+05:30\nDuration Ms: 61500");
}

class DeliverTest : public ::testing::Test {
 protected:
  DeliverTest()
      : svc_({.router_url = router_.URL(),
              .default_directory = [] { return std::string(" /w/home "); },
              .http = nullptr}) {
    job_.id = "job_1";
    job_.workspace_id = "ws_1";
    job_.name = " Daily ";
    record_.run_id = "run_1";
    record_.job_id = "job_1";
    record_.job_name = "Daily";
    record_.session_id = "ses_1";
    record_.started_at = 1000;
    record_.finished_at = 3000;
    record_.status = "ok";
    record_.duration_ms = 2000;
    record_.output = "the reply";
    record_.model = "p/m";
  }

  void UseDelivery(const json& j) {
    job_.delivery = NormalizeDelivery(Decode(j));
  }

  FakeRouter router_;
  FakeServer hook_;
  DeliveryService svc_;
  Job job_;
  ExecutionLog record_;
};

TEST_F(DeliverTest, WebhookPostsJobAndRecordAndChecksTheStatus) {
  hook_.Answer("POST", "/hook/{id}", Reply::Raw(204, ""));
  UseDelivery({{"webhookUrl", hook_.URL() + "/hook/abc?k=1"}});
  ASSERT_THAT(svc_.Deliver({}, &job_, &record_), IsOk());
  auto got = hook_.Requests("POST", "/hook/{id}");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_EQ(got[0].raw_query, "k=1");
  EXPECT_EQ(
      got[0].body,
      R"({"execution":{"runId":"run_1","jobId":"job_1","jobName":"Daily",)"
      R"("sessionId":"ses_1","startedAt":1000,"finishedAt":3000,)"
      R"("status":"ok","durationMs":2000,"model":"p/m"},)"
      R"("job":{"id":"job_1","name":" Daily ","workspaceId":"ws_1"}})");

  // A timed-out run goes out under onError, with its error and, when asked,
  // the output.
  UseDelivery({{"webhookUrl", hook_.URL() + "/hook/t"},
               {"onSuccess", false},
               {"onError", true},
               {"includeOutput", true}});
  record_.status = "timeout";
  record_.error = "scheduled job execution timed out";
  ASSERT_THAT(svc_.Deliver({}, &job_, &record_), IsOk());
  json sent = hook_.LastRequest().Json();
  EXPECT_EQ(sent["execution"]["status"], "timeout");
  EXPECT_EQ(sent["execution"]["error"], "scheduled job execution timed out");
  EXPECT_EQ(sent["execution"]["output"], "the reply");

  // Not wanted: nothing is sent.
  size_t before = hook_.RequestCount();
  record_.status = "ok";
  ASSERT_THAT(svc_.Deliver({}, &job_, &record_), IsOk());
  ASSERT_THAT(svc_.Deliver({}, nullptr, &record_), IsOk());
  ASSERT_THAT(svc_.Deliver({}, &job_, nullptr), IsOk());
  EXPECT_EQ(hook_.RequestCount(), before);

  hook_.Answer("POST", "/hook/{id}", Reply::Error(500, "nope"));
  UseDelivery({{"webhookUrl", hook_.URL() + "/hook/e"}});
  EXPECT_THAT(svc_.Deliver({}, &job_, &record_),
              HasError("webhook responded with status 500"));

  // Transport failures reach the log: no password of the URL in them.
  UseDelivery({{"webhookUrl", "http://hook:s3cret@127.0.0.1:1/x"}});
  EXPECT_THAT(svc_.Deliver({}, &job_, &record_),
              HasError(AllOf(HasSubstr("\"http://hook:***@127.0.0.1:1/x\""),
                             Not(HasSubstr("s3cret")))));
}

TEST_F(DeliverTest, AnnounceSendsTheMessageThroughTheRouter) {
  UseDelivery({{"channel", " telegram "},
               {"identityId", "bot1"},
               {"peerId", " p1 "},
               {"routerUrl", router_.URL() + "/send/"}});
  ASSERT_THAT(svc_.Deliver({}, &job_, &record_), IsOk());
  auto sends = router_.Requests("POST", "/send");
  ASSERT_EQ(sends.size(), 1u);
  json body = json::parse(sends[0].body, nullptr, false);
  EXPECT_THAT(sends[0].body,
              StartsWith(R"({"channel":"telegram","identityId":"bot1",)"
                         R"("directory":"/w/home","peerId":"p1","text":)"));
  EXPECT_FALSE(body.contains("autoBind"));
  EXPECT_EQ(body["text"], FormatDeliveryMessage(job_, record_, false));
  ASSERT_EQ(router_.Sent().size(), 1u);
  EXPECT_EQ(router_.Sent()[0]["peerId"], "p1");
}

TEST_F(DeliverTest, AnnounceJudgesTheRouterAnswer) {
  UseDelivery({{"channel", "telegram"}, {"peerId", "p1"}});
  struct Case {
    Reply reply;
    std::string error;  // "" is success
  };
  const json partial = {
      {"ok", true},
      {"attempted", 2},
      {"sent", 1},
      {"failures",
       {{{"identityId", " bot1 "}, {"peerId", "p1"}, {"error", " blocked "}}}}};
  json partial_no_list = partial;
  partial_no_list["failures"] = json::array();
  std::vector<Case> cases = {
      {Reply::Json(partial), "router send partially failed: bot1/p1: blocked"},
      {Reply::Json(partial_no_list), ""},
      {Reply::Json({{"ok", false}, {"reason", "offline"}}),
       "router send failed: offline"},
      {Reply::Json({{"ok", true}, {"attempted", 1}, {"sent", 0}}),
       "router send produced no deliveries: unknown failure"},
      {Reply::Json({{"ok", false},
                    {"failures",
                     {{{"peerId", "p2"}, {"error", "x"}}, {{"error", "y"}}}}},
                   502),
       "router responded with status 502: p2: x; target: y"},
      {Reply::Raw(200, "not json"), "decode router response: "},
      {Reply::Json({{"ok", "yes"}}), "decode router response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    router_.Answer("POST", "/send", c.reply);
    auto st = svc_.Deliver({}, &job_, &record_);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasError(StartsWith(c.error)));
    }
  }
}

TEST_F(DeliverTest, BoundTargetIsFilledOnlyFromTheOneMatchingBinding) {
  auto binding = [](std::string dir, std::string peer) {
    return json{{"channel", " telegram "},
                {"identityId", " bot1 "},
                {"peerId", peer},
                {"directory", dir}};
  };
  struct Case {
    std::string name;
    json items;
    json given;  // the delivery
    json want;   // the stored delivery's identity, peer and directory
  };
  const std::vector<Case> cases = {
      {"one binding in the default directory",
       {binding("/w/home/", "p1"), binding("/elsewhere", "p9")},
       {{"channel", "telegram"}},
       {"bot1", "p1", "/w/home/"}},
      {"two bindings: nothing filled",
       {binding("/w/home", "p1"), binding("/w/./home", "p2")},
       {{"channel", "telegram"}},
       {"", "", ""}},
      {"fields already set are kept",
       {binding("/d", "p1")},
       {{"channel", "telegram"}, {"peerId", "mine"}, {"directory", "/d"}},
       {"bot1", "mine", "/d"}},
      {"no binding of the channel",
       {binding("/w/home", "p1")},
       {{"channel", "feishu"}},
       {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_.Answer("GET", "/bindings",
                   Reply::Json({{"ok", true}, {"items", c.items}}));
    router_.ClearRequests();
    std::optional<Delivery> got = svc_.PrepareDelivery(Decode(c.given));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->identity_id, c.want[0]);
    EXPECT_EQ(got->peer_id, c.want[1]);
    EXPECT_EQ(got->directory, c.want[2]);
    EXPECT_TRUE(got->on_success && got->on_error);
    auto lists = router_.Requests("GET", "/bindings");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].raw_query,
              "channel=" + c.given["channel"].get<std::string>());
  }

  // Complete targets and webhooks ask nothing; a failed lookup stores the
  // normalised record.
  router_.ClearRequests();
  auto full = svc_.PrepareDelivery(
      Decode({{"channel", "telegram"}, {"peerId", "p"}, {"identityId", "i"}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->peer_id, "p");
  EXPECT_EQ(router_.Requests("GET", "/bindings").size(), 0u);
  router_.Answer("GET", "/bindings", Reply::Error(503, "busy"));
  auto kept = svc_.PrepareDelivery(Decode({{"channel", " telegram "}}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->channel, "telegram");
  EXPECT_EQ(kept->peer_id, "");
  EXPECT_THAT(svc_.ResolveBoundTarget({}, *kept),
              HasError("router bindings responded with status 503"));
  router_.Answer("GET", "/bindings", Reply::Raw(200, "[]"));
  EXPECT_THAT(svc_.ResolveBoundTarget({}, *kept),
              HasError(StartsWith("decode router bindings response: ")));
}

}  // namespace
}  // namespace halvorn::scheduler
