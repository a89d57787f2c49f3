// The typed services against the agent double: every endpoint's method,
// path, query, body and result, the request-id rules, and the event stream.
#include "halvorn/clients/rererora/service/services.h"

#include <gtest/gtest.h>

#include <set>

#include "halvorn/clients/rererora/client/errors.h"
#include "halvorn/clients/rererora/service/global_service.h"
#include "halvorn/clients/rererora/service/session_service.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::clients::rererora::service {
namespace {

using namespace std::chrono_literals;
namespace fake = ::testing_support::rererora;
using fake::FakeAgent;
using fake::Reply;
using nlohmann::json;

// Drops the value and keeps success or the error, so that calls with different result types fit
// the one function type used in the endpoint table.
template <typename T>
base::Status S(const base::Result<T>& r) {
  if (r) return {};
  return base::Fail(r.error());
}
// Lets S wrap a call that already returns a Status, so table rows look alike.
base::Status S(const base::Status& s) { return s; }

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
bool IsUUID4(const std::string& s) {
  // The length check comes first because the fixed positions 14 and 19 are read below without
  // another bounds check.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The four dashes follow 8, 4, 4 and 4 digits, which puts them at 8, 8+1+4=13, 18 and 23.
    // Upper-case digits are rejected.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version; position 19 opens the fourth, and its
  // top two bits are the variant, which limits it to 8, 9, a or b.
  return s[14] == '4' &&
         std::string_view("89ab").find(s[19]) != std::string::npos;
}

// Each test gets its own agent, client and seeded session, since gtest builds a new fixture object
// per test; answers and records changed in one test don't leak into the next.
class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() {
    // The session's directory differs from the client's default /ws, so a test can tell the
    // agent's record from the client's own setting.
    agent.PutSession(FakeAgent::MakeSession("ses_1", "/work/p", "First"));
    agent.AddMessage("ses_1",
                     FakeAgent::MakeUserMessage("ses_1", "msg_1", "hi"));
    // The assistant message answers msg_1 and is added second, so it is the one at index 1 when
    // messages are listed.
    agent.AddMessage("ses_1", FakeAgent::MakeAssistantMessage(
                                  "ses_1", "msg_2", "msg_1", "hello", true));
  }

  FakeAgent agent;
  // Member order matters: agent must be built before this initializer asks for its URL, and
  // session below copies bc. Destruction runs in reverse, so the fixture drops its client before
  // the agent goes away.
  std::shared_ptr<const client::BaseClient> bc = [this] {
    client::Config cfg;
    cfg.BaseURL = agent.URL();
    cfg.Directory = "/ws";
    // The client gets the device id through a callback that returns a Result; the fixed value
    // shows up as the X-Kestov-Device-Id header.
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    return std::make_shared<const client::BaseClient>(cfg);
  }();
  SessionService session{bc};
  base::Context ctx = base::Context::Background();
};

// Every operation once: the request the agent receives and that the reply
// decodes into the operation's result.
TEST_F(ServicesTest, EveryEndpointSendsItsRequestAndDecodesItsResult) {
  // The directory holds a slash and a space so that escaping is visible: in the query the slash
  // becomes %2F and the space becomes a plus sign.
  const model::ListOptions scope{"/d x", "w1"};
  const std::string q = "?directory=%2Fd+x&workspace=w1";
  AppService app{bc};
  CommandService command{bc};
  ConfigService config{bc};
  LspService lsp{bc};
  ProjectService project{bc};
  // The nested braces fill the OAuth member, which holds a client pointer of its own.
  ProviderService provider{bc, {bc}};
  McpService mcp{bc, {bc}};
  PermissionService permission{bc};
  QuestionService question{bc};
  GlobalService global{bc};
  model::SessionPromptInput prompt;
  // An explicitly empty list is sent as [], which the two prompt rows expect as {"parts":[]}.
  prompt.parts = model::List<model::PartInput>::Empty();
  model::GlobalSessionListOptions global_opts;
  global_opts.limit = 5;
  // Set to false on purpose: the expected query still contains archived=false, so a false value is
  // not dropped as if it were unset.
  global_opts.archived = false;
  // The empty workspace is left out of the query, giving directory=%2Fd&limit=10.
  model::SessionMessagesOptions messages_opts{"/d", "", 10};
  model::SessionDiffOptions diff_opts{"", "", "msg_2"};
  // Directory and workspace are filled in to prove that List drops them. The empty fourth field is
  // omitted too, which leaves limit=3&roots=true&search=Fi.
  model::SessionListOptions list_opts{"/ignored", "ignored", "true",
                                      "",         "Fi",      3};

  // Targets and bodies are compared as exact strings, so a row also pins parameter order, JSON key
  // order and which empty fields are left out. A new endpoint needs a row here.
  const struct {
    std::function<base::Status()> call;
    std::string method;
    std::string target;
    std::string body;  // "" when no body is sent
  } cases[] = {
      {[&] { return S(app.Agents(ctx, &scope)); }, "GET", "/agent" + q, ""},
      {[&] { return S(app.SkillRefresh(ctx)); }, "POST", "/skill/refresh", ""},
      {[&] { return S(command.List(ctx, &scope)); }, "GET", "/command" + q, ""},
      {[&] { return S(config.Get(ctx, &scope)); }, "GET", "/config" + q, ""},
      {[&] { return S(config.Update(ctx, model::Config{}, &scope)); }, "PATCH",
       "/config" + q, "{}"},
      {[&] { return S(lsp.Status(ctx, &scope)); }, "GET", "/lsp" + q, ""},
      {[&] { return S(project.List(ctx, &scope)); }, "GET", "/project" + q, ""},
      {[&] { return S(provider.List(ctx, &scope)); }, "GET", "/provider" + q,
       ""},
      {[&] { return S(provider.Auth(ctx, &scope)); }, "GET",
       "/provider/auth" + q, ""},
      {[&] { return mcp.Reload(ctx); }, "POST", "/mcp/reload", ""},
      {[&] { return S(mcp.Status(ctx, &scope)); }, "GET", "/mcp" + q, ""},
      {[&] { return S(permission.List(ctx, &scope)); }, "GET",
       "/permission" + q, ""},
      {[&] {
         // In the path a space becomes %20, not the plus sign used in the query. The empty second
         // field does not appear in the body.
         return S(permission.Reply(ctx, "per 1", {"once", ""}, &scope));
       },
       "POST", "/permission/per%201/reply" + q, R"({"reply":"once"})"},
      {[&] { return S(question.List(ctx, &scope)); }, "GET", "/question" + q,
       ""},
      {[&] {
         model::QuestionReplyInput in;
         // The answers are a list of lists: one inner list with two strings, hence the double
         // brackets in the expected body.
         in.answers = {model::List<std::string>{"a", "b"}};
         return S(question.Reply(ctx, "que_1", in, &scope));
       },
       "POST", "/question/que_1/reply" + q, R"({"answers":[["a","b"]]})"},
      {[&] { return S(question.Reject(ctx, "que_1", &scope)); }, "POST",
       "/question/que_1/reject" + q, ""},
      {[&] { return S(global.Health(ctx)); }, "GET", "/global/health", ""},
      {[&] { return S(global.ConfigGet(ctx)); }, "GET", "/global/config", ""},
      {[&] { return S(global.ConfigUpdate(ctx, model::Config{})); }, "PATCH",
       "/global/config", "{}"},
      {[&] { return S(global.Dispose(ctx)); }, "POST", "/global/dispose", ""},
      {[&] { return S(global.SessionList(ctx, &global_opts)); }, "GET",
       "/experimental/session?archived=false&limit=5", ""},
      {[&] { return S(global.GuidePersonal(ctx, model::UpdatePersonal{})); },
       "POST", "/guide/personal",
       R"({"personal":null,"style":null,"nickname":""})"},
      {[&] { return S(session.List(ctx, &list_opts)); }, "GET",
       "/session?limit=3&roots=true&search=Fi", ""},
      {[&] {
         return S(session.Create(ctx, {"", "New", {}}, &scope));
       },
       "POST", "/session" + q, R"({"title":"New"})"},
      {[&] { return S(session.Status(ctx, &scope)); }, "GET",
       "/session/status" + q, ""},
      {[&] { return S(session.Get(ctx, "ses_1", &scope)); }, "GET",
       "/session/ses_1" + q, ""},
      {[&] {
         // Of the update's fields just title is set, and it is the sole key expected in the body.
         model::SessionUpdateInput in;
         in.title = "Renamed";
         return S(session.Update(ctx, "ses_1", in, &scope));
       },
       "PATCH", "/session/ses_1" + q, R"({"title":"Renamed"})"},
      {[&] { return S(session.Children(ctx, "ses_1", &scope)); }, "GET",
       "/session/ses_1/children" + q, ""},
      {[&] { return S(session.Todo(ctx, "ses_1", &scope)); }, "GET",
       "/session/ses_1/todo" + q, ""},
      {[&] {
         return S(session.Init(ctx, "ses_1", {"m", "p", "msg_1"}, &scope));
       },
       "POST", "/session/ses_1/init" + q,
       R"({"modelID":"m","providerID":"p","messageID":"msg_1"})"},
      {[&] { return S(session.Fork(ctx, "ses_1", {"msg_1"}, &scope)); }, "POST",
       "/session/ses_1/fork" + q, R"({"messageID":"msg_1"})"},
      {[&] { return S(session.Abort(ctx, "ses_1", &scope)); }, "POST",
       "/session/ses_1/abort" + q, ""},
      {[&] { return S(session.Share(ctx, "ses_1", &scope)); }, "POST",
       "/session/ses_1/share" + q, ""},
      {[&] { return S(session.Unshare(ctx, "ses_1", &scope)); }, "DELETE",
       "/session/ses_1/share" + q, ""},
      {[&] { return S(session.Diff(ctx, "ses_1", &diff_opts)); }, "GET",
       "/session/ses_1/diff?messageID=msg_2", ""},
      {[&] {
         return S(session.Summarize(ctx, "ses_1", {"p", "m", true}, &scope));
       },
       "POST", "/session/ses_1/summarize" + q,
       R"({"providerID":"p","modelID":"m","auto":true})"},
      {[&] { return S(session.Messages(ctx, "ses_1", &messages_opts)); }, "GET",
       "/session/ses_1/message?directory=%2Fd&limit=10", ""},
      {[&] { return S(session.Prompt(ctx, "ses_1", prompt, &scope)); }, "POST",
       "/session/ses_1/message" + q, R"({"parts":[]})"},
      {[&] { return S(session.Message(ctx, "ses_1", "msg_2", &scope)); }, "GET",
       "/session/ses_1/message/msg_2" + q, ""},
      {[&] { return S(session.PromptAsync(ctx, "ses_1", prompt, &scope)); },
       "POST", "/session/ses_1/prompt_async" + q, R"({"parts":[]})"},
      {[&] {
         // The arguments field is left unset yet is still expected, as an empty string, ahead of
         // command.
         model::SessionCommandInput in;
         in.command = "init";
         return S(session.Command(ctx, "ses_1", in, &scope));
       },
       "POST", "/session/ses_1/command" + q,
       R"({"arguments":"","command":"init"})"},
      {[&] {
         // The nullopt field must vanish from the body rather than appear as null.
         model::SessionShellInput in{"build", std::nullopt, "ls"};
         return S(session.Shell(ctx, "ses_1", in, &scope));
       },
       "POST", "/session/ses_1/shell" + q,
       R"({"agent":"build","command":"ls"})"},
      {[&] {
         // The empty second field is left out, so the body holds messageID alone.
         return S(session.Revert(ctx, "ses_1", {"msg_1", ""}, &scope));
       },
       "POST", "/session/ses_1/revert" + q, R"({"messageID":"msg_1"})"},
      {[&] { return S(session.Unrevert(ctx, "ses_1", &scope)); }, "POST",
       "/session/ses_1/unrevert" + q, ""},
      {[&] { return S(session.DeleteMessage(ctx, "ses_1", "msg_1", &scope)); },
       "DELETE", "/session/ses_1/message/msg_1" + q, ""},
      {[&] { return S(session.Delete(ctx, "ses_1", &scope)); }, "DELETE",
       "/session/ses_1" + q, ""},
  };
  // The rows share one agent and run in table order, which is why the row that deletes ses_1
  // stands last, after those that address it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Forgets the previous row's request, so the count of one below proves that this call sent
    // exactly one.
    agent.ClearRequests();
    auto st = c.call();
    // A failed ASSERT ends the whole test here, so later rows don't run; the trace above names the
    // row. The EXPECT checks below let the loop go on.
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = agent.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    // Content-Type must be present exactly when the row expects a body, so a POST without a body
    // must not announce one.
    EXPECT_EQ(reqs[0].HasHeader("Content-Type"), !c.body.empty());
    EXPECT_EQ(reqs[0].Header("X-Kestov-Device-Id"), "dev-1");
  }
}

TEST_F(ServicesTest, ResultsCarryTheAgentsRecords) {
  auto got = session.Get(ctx, "ses_1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->directory, "/work/p");
  EXPECT_EQ(got->title, "First");

  auto messages = session.Messages(ctx, "ses_1");
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 2u);
  // get returns a pointer that is null when the message is of another kind, so it is checked
  // before use.
  const auto* reply = (*messages)[1].info.get<model::AssistantMessage>();
  ASSERT_NE(reply, nullptr);
  EXPECT_TRUE(reply->time.completed.has_value());
  EXPECT_EQ((*messages)[1].parts.size(), 1u);

  // The status is changed on the agent and read back through the client, showing that the retry
  // form and its attempt count survive decoding.
  agent.SetSessionStatus(
      "ses_1",
      {{"type", "retry"}, {"attempt", 2}, {"message", "rate"}, {"next", 5}});
  auto status = session.Status(ctx);
  ASSERT_TRUE(status) << status.error().message();
  // Stops here if the key is missing, because the lookup on the next line relies on it.
  ASSERT_TRUE(status->contains("ses_1"));
  EXPECT_EQ(status->at("ses_1").get<model::SessionStatusRetry>()->attempt, 2);

  agent.Answer(
      "GET", "/mcp",
      Reply::Json({{"fs", {{"status", "failed"}, {"error", "boom"}}}}));
  auto mcp = McpService{bc, {bc}}.Status(ctx);
  ASSERT_TRUE(mcp) << mcp.error().message();
  EXPECT_EQ(mcp->at("fs").get<model::McpStatusFailed>()->error, "boom");

  // Checks both sides of the delete: the decoded reply is true, and the agent no longer holds the
  // session.
  auto del = session.Delete(ctx, "ses_1");
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_FALSE(agent.GetSession("ses_1"));
}

TEST_F(ServicesTest, DirectoryHeaderAndEscapedIds) {
  // An id containing a slash must stay one path segment; unescaped, it would read as two and
  // address another path.
  agent.PutSession(FakeAgent::MakeSession("a/b", "/x"));
  ASSERT_TRUE(session.Get(ctx, "a/b"));
  EXPECT_EQ(agent.LastRequest().target, "/session/a%2Fb");
  // Without options the query is empty, and the client's default /ws goes out in the header,
  // percent-encoded.
  EXPECT_EQ(agent.LastRequest().Header("x-rererora-directory"), "%2Fws");

  // A Windows path with a space shows that the encodings differ. The query escapes the colon as
  // %3A and writes the space as a plus sign; the header keeps the colon and writes %20. The call's
  // directory also replaces the default in the header.
  const model::ListOptions win{"C:\\Users\\A B", ""};
  ASSERT_TRUE(session.Get(ctx, "a/b", &win));
  EXPECT_EQ(agent.LastRequest().target,
            "/session/a%2Fb?directory=C%3A%5CUsers%5CA+B");
  EXPECT_EQ(agent.LastRequest().Header("x-rererora-directory"),
            "C:%5CUsers%5CA%20B");

  // The session list spans every directory: neither the caller's scope nor
  // the client's default directory is sent.
  model::SessionListOptions opts;
  opts.directory = "/mine";
  opts.workspace = "w";
  ASSERT_TRUE(session.List(ctx, &opts));
  EXPECT_EQ(agent.LastRequest().target, "/session");
  EXPECT_FALSE(agent.LastRequest().HasHeader("x-rererora-directory"));
  EXPECT_EQ(agent.LastRequest().Header("X-Kestov-Device-Id"), "dev-1");
  // The same client sends its default directory again on the next operation, so leaving it out is
  // particular to List and not a lasting change.
  ASSERT_TRUE(session.Status(ctx));
  EXPECT_EQ(agent.LastRequest().Header("x-rererora-directory"), "%2Fws");
}

TEST_F(ServicesTest, PromptAsyncRequestIDRule) {
  // An empty request id means no header is sent; this path does not make up an id the way the CLI
  // calls do.
  model::SessionPromptInput in;
  ASSERT_TRUE(session.PromptAsync(ctx, "ses_1", in));
  EXPECT_FALSE(agent.LastRequest().HasHeader("X-Kestov-Request-Id"));

  // A given id must appear twice, in the header and as requestID in the body, with the same value.
  in.request_id = "req-42";
  ASSERT_TRUE(session.PromptAsync(ctx, "ses_1", in));
  const auto req = agent.LastRequest();
  EXPECT_EQ(req.Header("X-Kestov-Request-Id"), "req-42");
  EXPECT_EQ(req.Json()["requestID"], "req-42");

  // 204 without body, and 200 with any body, are both success.
  agent.Answer("POST", "/session/{id}/prompt_async", Reply::Raw(200, "junk"));
  EXPECT_TRUE(session.PromptAsync(ctx, "ses_1", in));
}

TEST_F(ServicesTest, CLICallsCarryAFreshRequestIDAlsoOnFailure) {
  CLIService cli{bc};
  // A set collapses duplicates, so the final size of four proves that four calls used four
  // different ids.
  std::set<std::string> seen;

  auto ok = cli.RegistrationAsync(ctx, {"claude", "login"});
  ASSERT_TRUE(ok.Err);
  EXPECT_TRUE(IsUUID4(ok.RequestID)) << ok.RequestID;
  EXPECT_EQ(agent.LastRequest().Header("X-Kestov-Request-Id"), ok.RequestID);
  EXPECT_EQ(agent.LastRequest().body,
            R"({"source":"claude","action":"login"})");
  seen.insert(ok.RequestID);

  agent.Answer("POST", "/cli/registration_async",
               Reply::Error(500, "cli busy", 7));
  // Same input as the successful call, so the differing id comes from the call itself.
  auto failed = cli.RegistrationAsync(ctx, {"claude", "login"});
  ASSERT_FALSE(failed.Err);
  ASSERT_NE(failed.Err.error().As<client::RereroraError>(), nullptr);
  // The 7 is the code carried in the agent's error reply, kept apart from the HTTP status 500.
  EXPECT_EQ(failed.Err.error().As<client::RereroraError>()->Code, 7);
  // The id returned with the failure must equal the one the agent saw, or the caller could not
  // match it to this request.
  EXPECT_EQ(agent.LastRequest().Header("X-Kestov-Request-Id"),
            failed.RequestID);
  seen.insert(failed.RequestID);

  ASSERT_TRUE(cli.Close(ctx, {"claude"}));
  EXPECT_EQ(agent.LastRequest().body, R"({"source":"claude"})");
  // Close returns just a Status, so its id can be read only from the request the agent recorded.
  seen.insert(agent.LastRequest().Header("X-Kestov-Request-Id"));
  // From the outside in, the braces build the input struct, its vector and one source entry.
  ASSERT_TRUE(cli.AuthReload(ctx, {{{"claude", "https://bucket/c.json"}}}));
  EXPECT_EQ(
      agent.LastRequest().body,
      R"({"data_source":[{"source":"claude","stovik_url":"https://bucket/c.json"}]})");
  seen.insert(agent.LastRequest().Header("X-Kestov-Request-Id"));
  EXPECT_EQ(seen.size(), 4u);
  for (const auto& id : seen) EXPECT_TRUE(IsUUID4(id)) << id;
}

TEST_F(ServicesTest, UnreadRepliesAndDecodedOnes) {
  // Both operations get the same empty 200 reply. Summarize does not read it and reports true,
  // while Abort decodes it as JSON and must fail.
  agent.Answer("POST", "/session/{id}/summarize", Reply::Raw(200, ""));
  agent.Answer("POST", "/session/{id}/abort", Reply::Raw(200, ""));
  auto summarized = session.Summarize(ctx, "ses_1", {});
  ASSERT_TRUE(summarized) << summarized.error().message();
  EXPECT_TRUE(*summarized);
  auto aborted = session.Abort(ctx, "ses_1");
  ASSERT_FALSE(aborted);
  // Matches a fragment of the parser's message about input that ended too early, not its full
  // text.
  EXPECT_NE(aborted.error().message().find("end of"), std::string::npos)
      << aborted.error().message();
}

TEST_F(ServicesTest, AgentErrorsReachTheCallerTyped) {
  // An unknown session must arrive as NotFoundError, so callers can branch on the type rather than
  // on the text.
  auto missing = session.Get(ctx, "nope");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().As<client::NotFoundError>(), nullptr);
  EXPECT_EQ(missing.error().message(), "not found: Session not found: nope");

  agent.Answer(
      "POST", "/session",
      Reply::BadRequest({{"success", false}, {"error", " bad title "}}));
  auto bad = session.Create(ctx, {});
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().As<client::BadRequestError>(), nullptr);
  // The agent's text was " bad title "; the surrounding spaces are trimmed from the message.
  EXPECT_EQ(bad.error().message(), "bad title");

  agent.Answer("GET", "/config", Reply::Raw(502, ""));
  auto gateway = ConfigService{bc}.Get(ctx);
  ASSERT_FALSE(gateway);
  // The reply body is empty, so nothing follows the colon and space.
  EXPECT_EQ(gateway.error().message(), "unexpected status 502: ");

  agent.Answer("GET", "/agent", Reply::HangUp());
  auto hung = AppService{bc}.Agents(ctx);
  ASSERT_FALSE(hung);
  // rfind with position 0 tests for a prefix: it yields 0 when the message starts with the text.
  // The rest of the message is left open.
  EXPECT_EQ(hung.error().message().rfind("http request failed: ", 0), 0u)
      << hung.error().message();
}

// ---- The global event stream through the double.

TEST_F(ServicesTest, EventStreamDeliversPushedEventsAndEndsCleanly) {
  GlobalService global{bc};
  GlobalEventStream stream = global.Event(ctx);
  // Waits until the agent holds the connection; before that the request might not be recorded yet,
  // and pushed events would have no stream to go to.
  ASSERT_TRUE(agent.WaitForStreams(1));
  const auto req = agent.LastRequest();
  EXPECT_EQ(req.target, "/global/event");
  EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  EXPECT_EQ(req.Header("x-rererora-directory"), "%2Fws");

  agent.PushEvent("/work/p", "session.idle", {{"sessionID", "ses_1"}});
  // Not valid JSON. The second event received below is ses_2, so this one must be skipped without
  // ending the stream.
  agent.PushData("{not json");
  agent.PushRaw(
      "data: {\"directory\":\"/q\",\"payload\":{\"type\":\"session.idle\",");
  // The rest of an event split in the middle of its JSON. The blank line that completes it is
  // written with CRLF, so both rejoining and that line ending are covered.
  agent.PushRaw("\"properties\":{\"sessionID\":\"ses_2\"}}}\r\n\r\n");
  // The 60 second limit makes a lost event fail the test instead of hanging it.
  auto first = stream.Events().RecvFor(ctx, 60s);
  auto second = stream.Events().RecvFor(ctx, 60s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->directory, "/work/p");
  ASSERT_NE(second->payload.get<model::EventSessionIdle>(), nullptr);
  EXPECT_EQ(
      second->payload.get<model::EventSessionIdle>()->properties.session_id,
      "ses_2");

  // A clean end shows in three ways: Events yields nothing more, Errors is closed, and no error
  // was left in it.
  agent.EndStreams();
  EXPECT_FALSE(stream.Events().RecvFor(ctx, 60s));
  EXPECT_TRUE(stream.Errors().closed());
  EXPECT_FALSE(stream.Errors().TryRecv());
  EXPECT_TRUE(agent.WaitForStreams(0));
}

TEST_F(ServicesTest, EventStreamCutMidEventReportsAnError) {
  GlobalEventStream stream = GlobalService{bc}.Event(ctx);
  ASSERT_TRUE(agent.WaitForStreams(1));
  // Neither the JSON nor the event is finished, so there is nothing to deliver when the connection
  // drops.
  agent.PushRaw("data: {\"directory\":\"/half");
  agent.CutStreams();
  EXPECT_FALSE(stream.Events().RecvFor(ctx, 60s));
  // TryRecv does not wait, so the error must already be queued by the time Events has ended.
  auto err = stream.Errors().TryRecv();
  ASSERT_TRUE(err) << "a cut stream must not look like a clean end";
  EXPECT_TRUE(agent.WaitForStreams(0));
}

TEST_F(ServicesTest, ClosingTheStreamReleasesTheAgentConnection) {
  {
    GlobalEventStream stream = GlobalService{bc}.Event(ctx);
    ASSERT_TRUE(agent.WaitForStreams(1));
    // Closed from the client's side while the agent still holds the stream open; the wait below
    // then needs the agent to see the connection go.
    stream.Close();
  }
  EXPECT_TRUE(agent.WaitForStreams(0));

  // From here on the agent refuses the stream. The exact match below shows that the error names
  // the status and leaves out the agent's own text.
  agent.Answer("GET", "/global/event", Reply::Error(401, "no"));
  GlobalEventStream refused = GlobalService{bc}.Event(ctx);
  auto err = refused.Errors().RecvFor(ctx, 60s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "SSE connection failed with status 401");
}

}  // namespace
}  // namespace halvorn::clients::rererora::service
