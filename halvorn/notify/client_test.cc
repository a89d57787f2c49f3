/*
 * Tests body fitting and request validation as plain functions, then drives the HTTP client
 * against a fake bridge. The table tests hold the exact output or error text, so rewording a
 * message in the client means changing it here too. In the client tests the bridge is first given
 * a reply, a request is sent, and the returned status is matched in full or by the prefix that
 * names the failing step. A reply stays set until the next SetReply, which the transport test
 * relies on. The last test changes the process environment and clears it again before it ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "halvorn/notify/notify.h"
#include "testing/notify/fake_bridge.h"

namespace halvorn::notify {
namespace {

using namespace std::chrono_literals;
using testing_support::notify::FakeNotifyBridge;
using testing_support::notify::Reply;

// The count is in copies, not bytes: Repeat("字", 50) is 150 bytes long. Zero or a negative count
// gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The three
// bytes of "…" (E2 80 A6) count as one, and so does a stray 0xFF, so malformed input still gets a
// count.
size_t Runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The length limit counts code points while the earliest word cut counts bytes. With blanks at 100
// and 200 the text is cut at 200; with the only blank at 100, not past 126, it is cut mid-word at
// 255. In the CJK case the blank is only the 51st character but sits at byte 150, so it qualifies.
// Malformed bytes are replaced only when the text is cut.
TEST(FitBodyTest, ShortensAtWordsOnlyPastByte126) {
  std::string letters = Repeat("a", 300);
  std::string two_blanks = letters;
  two_blanks[100] = ' ';
  two_blanks[200] = ' ';
  std::string early_blank = letters;
  early_blank[100] = ' ';
  // Three bytes a character: a blank after 50 characters sits at byte 150.
  std::string cjk = Repeat("字", 50) + " " + Repeat("字", 250);

  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"256 stay", Repeat("b", 256), Repeat("b", 256)},
      {"257 are cut", Repeat("b", 257), Repeat("b", 255) + "…"},
      {"no blank", letters, Repeat("a", 255) + "…"},
      {"last blank past 126", two_blanks, two_blanks.substr(0, 200) + "…"},
      {"only blank too early", early_blank, early_blank.substr(0, 255) + "…"},
      {"blank in CJK text", cjk, Repeat("字", 50) + "…"},
      {"Unicode blanks trimmed", "\u3000\u00a0 hello \u2003\n", "hello"},
      {"bad byte kept when short", " a\xff ", "a\xff"},
      {"bad byte replaced when cut", "\xff" + Repeat("c", 300),
       "\uFFFD" + Repeat("c", 254) + "…"},
  };
  for (const auto& c : cases) {
    std::string got = FitBody(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // Holds for cut and uncut text alike: 255 kept code points plus the "…" make exactly 256.
    EXPECT_LE(Runes(got), 256u) << c.name;
  }
}

// A request that passes validation, so that a case editing one field fails for that field alone.
// It is built anew for each use, and edits don't carry over.
Request Valid() {
  Request r;
  r.Type = "async_task_completed";
  r.Body = "done";
  r.TaskID = "ses_1:1700000000000";
  r.Navigation.Target = "session";
  r.Navigation.SessionID = "ses_1";
  return r;
}

// Pins which fields are trimmed before they are compared. A target with blanks around it passes,
// whereas a type or pending kind with a leading blank is refused, though one of blanks alone
// counts as missing. Unexpected navigation fields are refused by target, but a skill name on a
// session target is accepted.
TEST(ValidateRequestTest, TypeRulesFirstFailureWins) {
  struct Case {
    std::string name;
    std::function<void(Request&)> edit;
    std::string want;  // "" = passes
  } cases[] = {
      {"valid", [](Request&) {}, ""},
      {"target with blanks around",
       [](Request& r) { r.Navigation.Target = "  session\t"; }, ""},
      {"unchecked field", [](Request& r) { r.Navigation.SkillName = "x"; }, ""},
      {"blank type", [](Request& r) { r.Type = " \u3000"; },
       "notify request type is required"},
      {"blank body", [](Request& r) { r.Body = "\n"; },
       "notify request body is required"},
      {"blank task", [](Request& r) { r.TaskID = ""; },
       "notify request taskId is required"},
      {"type with a blank",
       [](Request& r) { r.Type = " async_task_completed"; },
       "unsupported notify type:  async_task_completed"},
      {"session target", [](Request& r) { r.Navigation.Target = "sessions"; },
       "async_task_completed requires session navigation target"},
      {"session id", [](Request& r) { r.Navigation.SessionID = " "; },
       "session navigation requires sessionId"},
      {"session extra", [](Request& r) { r.Navigation.RunID = "run"; },
       "session navigation contains unexpected fields"},
      {"skill ok",
       [](Request& r) {
         r.Type = "skill_security_risk";
         // Navigation is filled by position: target, session, job, run, request, pending kind,
         // skill name. The empty strings are placeholders, so reordering the struct's fields would
         // silently change what these cases test.
         r.Navigation = {"skill_security", "", "", "", "", "", "pdf"};
       },
       ""},
      {"skill name",
       [](Request& r) {
         r.Type = "skill_security_risk";
         r.Navigation = {"skill_security"};
       },
       "skill_security navigation requires skillName"},
      {"skill extra",
       [](Request& r) {
         r.Type = "skill_security_risk";
         r.Navigation = {"skill_security", "ses", "", "", "", "", "pdf"};
       },
       "skill_security navigation contains unexpected fields"},
      {"scheduled ok",
       [](Request& r) {
         r.Type = "scheduled_task_completed";
         r.Navigation = {"scheduled_task", "", "job", "run"};
       },
       ""},
      {"scheduled run",
       [](Request& r) {
         r.Type = "scheduled_task_completed";
         r.Navigation = {"scheduled_task", "", "job"};
       },
       "scheduled_task navigation requires runId"},
      {"scheduled target",
       [](Request& r) {
         r.Type = "scheduled_task_completed";
         // Job and run are filled in so that the target is the only thing that doesn't match the
         // type.
         r.Navigation = {"session", "", "job", "run"};
       },
       "scheduled_task_completed requires scheduled_task navigation target"},
      {"pending ok",
       [](Request& r) {
         r.Type = "async_task_action_required";
         r.Navigation = {"session_pending", "ses", "", "", "req", "question"};
       },
       ""},
      {"pending kind with a blank",
       [](Request& r) {
         r.Type = "async_task_action_required";
         // The session and request ids are valid here, which leaves the blank before "permission"
         // as the sole cause of the failure.
         r.Navigation = {"session_pending", "ses", "", "", "req",
                         " permission"};
       },
       "session_pending navigation requires valid pendingKind"},
      {"pending request",
       [](Request& r) {
         r.Type = "async_task_action_required";
         r.Navigation = {"session_pending", "ses", "", "", "", "question"};
       },
       "session_pending navigation requires requestId"},
      {"pending extra",
       [](Request& r) {
         r.Type = "async_task_action_required";
         r.Navigation = {"session_pending", "ses", "job", "", "req",
                         "question"};
       },
       "session_pending navigation contains unexpected fields"},
  };
  for (const auto& c : cases) {
    Request r = Valid();
    c.edit(r);
    auto st = ValidateRequest(r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // ASSERT rather than EXPECT, because there is no error to read from a success. It leaves the
      // whole test, so the cases after a failing one are not run.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(NotifyClientTest, PostsTheRequestAsGivenWithBearerToken) {
  FakeNotifyBridge bridge;
  // The blank and newline around the URL must be trimmed by the client, or the request would not
  // reach the bridge.
  auto client = NewClient(" " + bridge.NotifyURL() + "\n", bridge.token());
  ASSERT_TRUE(client->Enabled());
  Request r = Valid();
  // Validation accepts this target after trimming, yet the JSON below must still carry both
  // blanks: checking a request doesn't rewrite it.
  r.Navigation.Target = " session ";
  ASSERT_TRUE(client->Send(base::Context::Background(), r));

  auto got = bridge.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Bearer " + bridge.token());
  EXPECT_EQ(got[0].content_type, "application/json");
  // Compared as a string, not as parsed JSON, so member order and the absence of empty navigation
  // fields are both fixed.
  EXPECT_EQ(bridge.LastRequest().body,
            R"({"type":"async_task_completed","body":"done",)"
            R"("taskId":"ses_1:1700000000000",)"
            R"("navigation":{"target":" session ","sessionId":"ses_1"}})");
}

// Success needs a 2xx status and a body whose ok and accepted are both true. A 2xx refusal shows
// the trimmed errorCode, or NOT_ACCEPTED when none can be read. Outside 2xx the message carries
// the status and then the errorCode or else the trimmed text, which may be empty, as in the 503
// case.
TEST(NotifyClientTest, ReadsTheBridgeAnswer) {
  FakeNotifyBridge bridge;
  auto client = NewClient(bridge.NotifyURL(), bridge.token());
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // "" = success
  } cases[] = {
      {"deduplicated",
       Reply::Raw(200, R"({"ok":true,"accepted":true,"deduped":true})"), ""},
      {"not JSON", Reply::Raw(200, "fine", "text/plain"),
       "notify bridge rejected request: NOT_ACCEPTED"},
      {"not accepted",
       Reply::Raw(200, R"({"ok":true,"accepted":false,"errorCode":" BUSY "})"),
       "notify bridge rejected request: BUSY"},
      {"wrongly typed member",
       Reply::Raw(200, R"({"ok":"yes","accepted":true})"),
       "notify bridge rejected request: NOT_ACCEPTED"},
      {"503 empty", Reply::Raw(503, ""), "notify bridge returned status 503: "},
      {"400 with code", Reply::Raw(400, R"({"errorCode":"  BAD_BODY \t"})"),
       "notify bridge returned status 400: BAD_BODY"},
      {"500 text", Reply::Raw(500, "  internal trouble\n", "text/plain"),
       "notify bridge returned status 500: internal trouble"},
  };
  for (const auto& c : cases) {
    bridge.SetReply(c.reply);
    auto st = client->Send(base::Context::Background(), Valid());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }

  // Drops the scripted reply so that the bridge judges the token itself.
  bridge.SetReply(std::nullopt);
  auto wrong = NewClient(bridge.NotifyURL(), "not-the-token");
  auto st = wrong->Send(base::Context::Background(), Valid());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "notify bridge returned status 401: UNAUTHORIZED");
  // Error texts end up in logs, so the token must not appear even when it is the cause of the
  // failure.
  EXPECT_EQ(st.error().message().find("not-the-token"), std::string::npos);
}

TEST(NotifyClientTest, TransportFailuresNameTheirStep) {
  FakeNotifyBridge bridge;
  auto client = NewClient(bridge.NotifyURL(), bridge.token());

  bridge.SetReply(Reply::CutBody(200, R"({"ok":true,"accepted":true})"));
  auto cut = client->Send(base::Context::Background(), Valid());
  ASSERT_FALSE(cut);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message depends on the transport.
  EXPECT_EQ(cut.error().message().rfind("read notify response: ", 0), 0u)
      << cut.error().message();

  // A bridge that does not answer in time (its answer comes after the
  // client's own 8 s): the caller's limit ends the exchange with a deadline
  // error callers can recognise, while the bridge still holds the answer.
  bridge.SetReply(Reply::Json({{"ok", true}, {"accepted", true}}).After(60s));
  auto [ctx, cancel] = base::Context::WithTimeout({}, 200ms);
  auto hung = client->Send(ctx, Valid());
  // Shows that the request had reached the bridge, so the error comes from waiting for an answer
  // and not from connecting.
  EXPECT_EQ(bridge.DelayedRequests(), 1u);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message().rfind("send notify request: Post \"", 0), 0u)
      << hung.error().message();
  EXPECT_TRUE(hung.error().Is(base::kDeadlineExceeded));

  // The caller's context, not only the client's own limit, reaches the
  // exchange: cancelled while the bridge holds it, the call ends cancelled.
  auto [cancellable, cancel_call] = base::Context::WithCancel({});
  // Send blocks this thread, so the cancel has to come from another one. It waits for the second
  // delayed request, the first being the timed-out call above; cancelling sooner could end the
  // call before it reached the bridge. The thread is joined at the end of the test, before the
  // bridge and the cancel function it refers to are destroyed.
  std::jthread caller_leaves([&] {
    if (bridge.WaitForDelayed(2)) cancel_call();
  });
  auto left = client->Send(cancellable, Valid());
  EXPECT_EQ(bridge.DelayedRequests(), 2u);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message().rfind("send notify request: Post \"", 0), 0u)
      << left.error().message();
  // The client's own 8 s limit would show up as a deadline error, so this kind proves that the
  // caller's cancel ended the call.
  EXPECT_TRUE(left.error().Is(base::kCanceled)) << left.error().message();

  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused.
  auto refused = NewClient("http://127.0.0.1:1/notify", "t")
                     ->Send(base::Context::Background(), Valid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("send notify request: ", 0), 0u);

  // A blank in the host makes the URL unusable, so the failure belongs to building the request and
  // not to sending it.
  auto bad_url = NewClient("http://a b/notify", "t")
                     ->Send(base::Context::Background(), Valid());
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message().rfind("create notify request: ", 0), 0u);
}

// Both settings must be non-blank. The token here is blanks and a tab, which counts as unset
// although the variable exists, and only that variable is named as missing.
TEST(NotifyClientTest, DisabledWithoutUrlOrTokenSendsNothing) {
  FakeNotifyBridge bridge;
  setenv("KESTOV_NOTIFY_URL", bridge.NotifyURL().c_str(), 1);
  setenv("KESTOV_NOTIFY_TOKEN", " \t ", 1);
  auto client = NewClientFromEnv();
  EXPECT_FALSE(client->Enabled());
  EXPECT_EQ(MissingBridgeSettings(), "KESTOV_NOTIFY_TOKEN");
  Request invalid;  // fails every check, yet a disabled client accepts it
  EXPECT_TRUE(client->Send(base::Context::Background(), invalid));
  EXPECT_TRUE(DisabledClient()->Send(base::Context::Background(), invalid));
  EXPECT_EQ(bridge.RequestCount(), 0u);

  // The same call now gives an enabled client and an empty list, so the environment is read at
  // each call and not cached.
  setenv("KESTOV_NOTIFY_TOKEN", bridge.token().c_str(), 1);
  EXPECT_TRUE(NewClientFromEnv()->Enabled());
  EXPECT_EQ(MissingBridgeSettings(), "");
  // Cleared so that later tests in this process don't see a bridge. The checks above are EXPECTs,
  // which don't return early, so a failed one still gets here.
  unsetenv("KESTOV_NOTIFY_URL");
  unsetenv("KESTOV_NOTIFY_TOKEN");
  EXPECT_EQ(MissingBridgeSettings(), "KESTOV_NOTIFY_URL, KESTOV_NOTIFY_TOKEN");
}

}  // namespace
}  // namespace halvorn::notify
