/*
 * Relays the session routes to the agent client. Each handler binds its parameters, makes one
 * agent call and turns the result into an API result, and the first step that fails ends the
 * request with its error. Routes that need nothing more go through withBody or noBody and supply
 * just the call as a lambda. The rest are written out because they add work around it: counting
 * usage, fixing a prompt's model and request id, filtering or collecting from the reply, or
 * passing an abort on to the scheduler. No state is kept here between requests.
 */
#include "halvorn/apis/handler/session/session.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "halvorn/apis/handler/session/bind.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/clients/rererora/service/services.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/eventpush/eventpush.h"
#include "halvorn/mods/pref/pref.h"
#include "halvorn/mods/session/files.h"
#include "halvorn/mods/session/source.h"
#include "halvorn/mods/statistics/stats.h"
#include "halvorn/mods/ttft/ttft.h"
#include "halvorn/mods/workspace.h"
#include "halvorn/scheduler/scheduler.h"

namespace halvorn::apis::handler::session {

namespace {

namespace rererora = clients::rererora;
namespace src = mods::session;

// Turns a failed lookup into an empty id after logging it, so the callers, which use the id just
// for counting, carry on with the request instead of failing it.
std::string currentUserID(const base::Context& ctx) {
  auto id = clients::cloudconsole::GetCurrentUserID(ctx);
  if (!id) {
    infra::dlog::APP(ctx).Warnf("failed to get current user id: {}",
                                id.error().message());
    return "";
  }
  return *id;
}

// The common steps of the per-session routes: id, body, query, one call.
template <typename Body, typename Call>
APIResult withBody(RequestContext& c, Call&& call) {
  // The order decides which error the caller sees: a missing id is reported before a bad body, and
  // both before an unavailable agent client. The call runs only once all of these have succeeded.
  TRY(std::string id, RequiredParam(c, "sessionID"));
  Body body{};
  TRY_STATUS(DecodeBody(c, body));
  model::ListOptions opts = BindListOptions(c);
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(call(*a, c.Ctx(), id, body, opts));
}

// The variant for routes that take no input from the body. It never reads one, so a body sent to
// these routes has no effect on the call.
template <typename Call>
APIResult noBody(RequestContext& c, Call&& call) {
  TRY(std::string id, RequiredParam(c, "sessionID"));
  model::ListOptions opts = BindListOptions(c);
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(call(*a, c.Ctx(), id, opts));
}

}  // namespace

APIResult ListSession(RequestContext& c) {
  TRY(SessionListOptions opts, BindSessionListOptions(c));
  TRY(const rererora::Client* a, AgentClient());
  TRY(auto sessions, a->Session.List(c.Ctx(), &opts.Agent));
  // The agent is given only opts.Agent. The source choice is applied here, to the list it has
  // already returned.
  return src::ToJson(
      src::EnrichAndFilterSessionList(std::move(sessions), opts.Source));
}

APIResult CreateSession(RequestContext& c) {
  base::Context ctx = c.Ctx();
  // Counting comes before the body is read, so a request with malformed JSON or a failed agent
  // call has still been counted. Its result is discarded and cannot stop the creation.
  std::string user_id = currentUserID(ctx);
  (void)mods::statistics::IncCreateTasks(user_id);
  model::SessionCreateInput input;
  TRY(std::string_view body, c.ReadBody());
  // A body that is empty or only whitespace is accepted and leaves the input at its defaults.
  // Anything else must decode, or the request fails before the agent is called.
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    TRY_STATUS(model::DecodeInto(body, input));
  }
  model::ListOptions opts = BindListOptions(c);
  TRY(const rererora::Client* a, AgentClient());
  auto created = a->Session.Create(ctx, input, &opts);
  // A failure is also pushed as an event, whose own result is ignored. The message has to be
  // formatted before the error is moved into the return value below.
  if (!created) {
    (void)mods::eventpush::PushEventBatchDedup(
        ctx, "app.session", "new",
        fmt::format("error={}", created.error().message()));
    return base::Fail(std::move(created).error());
  }
  return ModelValue(*created);
}

APIResult GetSession(RequestContext& c) {
  return noBody(c, [](const rererora::Client& a, const base::Context& ctx,
                      const std::string& id, const model::ListOptions& o) {
    return a.Session.Get(ctx, id, &o);
  });
}

APIResult DeleteSession(RequestContext& c) {
  return noBody(c, [](const rererora::Client& a, const base::Context& ctx,
                      const std::string& id, const model::ListOptions& o) {
    return a.Session.Delete(ctx, id, &o);
  });
}

APIResult UpdateSession(RequestContext& c) {
  return withBody<model::SessionUpdateInput>(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const std::string& id, const model::SessionUpdateInput& in,
            const model::ListOptions& o) {
        return a.Session.Update(ctx, id, in, &o);
      });
}

APIResult GetMessages(RequestContext& c) {
  TRY(std::string id, RequiredParam(c, "sessionID"));
  // Message options have their own binder, which can fail, so this route cannot share noBody.
  TRY(auto opts, BindMessagesOptions(c));
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(a->Session.Messages(c.Ctx(), id, &opts));
}

APIResult SessionFiles(RequestContext& c) {
  TRY(std::string id, RequiredParam(c, "sessionID"));
  TRY(auto opts, BindMessagesOptions(c));
  // An empty directory falls back to the default workspace for the root only. The options passed
  // to the agent below keep the empty value.
  std::string root =
      opts.directory.empty() ? mods::WorkspaceDefaultPath() : opts.directory;
  TRY(const rererora::Client* a, AgentClient());
  TRY(auto messages, a->Session.Messages(c.Ctx(), id, &opts));
  // The file list is worked out from the session's messages, so the message options that limit the
  // agent's reply also limit which files can appear.
  TRY(auto items, src::CollectSessionFiles(root, messages));
  return base::OrderedJson{{"items", base::Json(items)}};
}

APIResult GetTodo(RequestContext& c) {
  return noBody(c, [](const rererora::Client& a, const base::Context& ctx,
                      const std::string& id, const model::ListOptions& o) {
    return a.Session.Todo(ctx, id, &o);
  });
}

APIResult SummarizeSession(RequestContext& c) {
  return withBody<model::SessionSummarizeInput>(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const std::string& id, const model::SessionSummarizeInput& in,
            const model::ListOptions& o) {
        return a.Session.Summarize(ctx, id, in, &o);
      });
}

APIResult AbortSession(RequestContext& c) {
  TRY(std::string id, RequiredParam(c, "sessionID"));
  model::ListOptions opts = BindListOptions(c);
  TRY(const rererora::Client* a, AgentClient());
  // The flag is needed here as a plain bool, which is why this route does not use noBody. The
  // scheduler is told only when the agent reports a real abort. If there is no scheduler the step
  // is skipped, and the caller still gets the agent's answer.
  TRY(bool aborted, a->Session.Abort(c.Ctx(), id, &opts));
  if (aborted) {
    if (auto sched = halvorn::scheduler::Default()) {
      (void)(*sched)->NotifySessionAborted(id);
    }
  }
  return aborted;
}

APIResult PromptAsync(RequestContext& c) {
  base::Context ctx = c.Ctx();
  std::string user_id = currentUserID(ctx);
  // Counted before any check: a prompt that fails below is counted too.
  (void)mods::statistics::IncQueryCount(user_id);
  TRY(std::string id, RequiredParam(c, "sessionID"));
  model::SessionPromptInput input;
  TRY_STATUS(DecodeBody(c, input));
  model::ListOptions opts = BindListOptions(c);
  // Set after decoding on purpose: whatever model or request id the body carried is overwritten,
  // so the current preference decides the model and the id is always one generated here.
  auto [provider, model_name] = mods::pref::GetCurLLMProvider();
  input.model = model::ModelRef{.provider_id = std::move(provider),
                                .model_id = std::move(model_name)};
  input.request_id = rererora::service::NewRequestID();
  // Recorded before the prompt is sent, because the agent may begin to answer before the call
  // below returns. If the client lookup or the call then fails, nothing here takes the record
  // back.
  mods::ttft::Record(input.request_id);
  TRY(const rererora::Client* a, AgentClient());
  TRY_STATUS(a->Session.PromptAsync(ctx, id, input, &opts));
  // Success means only that the agent accepted the prompt. The answer itself is not part of this
  // response.
  return base::OrderedJson{{"success", true}};
}

APIResult CommandSession(RequestContext& c) {
  return withBody<model::SessionCommandInput>(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const std::string& id, const model::SessionCommandInput& in,
            const model::ListOptions& o) {
        return a.Session.Command(ctx, id, in, &o);
      });
}

APIResult ShellSession(RequestContext& c) {
  return withBody<model::SessionShellInput>(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const std::string& id, const model::SessionShellInput& in,
            const model::ListOptions& o) {
        return a.Session.Shell(ctx, id, in, &o);
      });
}

APIResult RevertSession(RequestContext& c) {
  return withBody<model::SessionRevertInput>(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const std::string& id, const model::SessionRevertInput& in,
            const model::ListOptions& o) {
        return a.Session.Revert(ctx, id, in, &o);
      });
}

APIResult UnrevertSession(RequestContext& c) {
  return noBody(c, [](const rererora::Client& a, const base::Context& ctx,
                      const std::string& id, const model::ListOptions& o) {
    return a.Session.Unrevert(ctx, id, &o);
  });
}

}  // namespace halvorn::apis::handler::session
