/*
 * Answers agent routes, each with a single call on the agent client or, for the MCP reload, on the
 * local mods::mcp module. Plain reads go through list, which binds the query's scope, gets the
 * client and runs the lambda it was given. Routes with an id or a body do these steps themselves
 * and check the input first, so a bad request ends before the agent is asked. Most outcomes leave
 * through ModelResult. Nothing is kept here between requests.
 */
#include "halvorn/apis/handler/agent/agent.h"

#include "base/strings.h"
#include "halvorn/apis/handler/session/bind.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/mods/mcp/mcp.h"

namespace halvorn::apis::handler::agent {

namespace {

namespace rererora = clients::rererora;
namespace model = clients::rererora::model;
using session::AgentClient;
using session::BindListOptions;
using session::DecodeBody;
using session::ModelResult;
using session::RequiredParam;

// A listing route: the query's scope, then one agent call.
template <typename Call>
APIResult list(RequestContext& c, Call&& call) {
  // The lambdas pass the address of this local on to the agent, so it is valid only until call
  // returns; a call must not hold on to it.
  model::ListOptions opts = BindListOptions(c);
  // The dereference below relies on a successful AgentClient giving a non-null pointer.
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(call(*a, c.Ctx(), opts));
}

// The agent's configuration scope: the query's, else the path's workspace.
model::ListOptions configScope(const RequestContext& c) {
  // Trimmed so that an id of nothing but spaces counts as absent.
  std::string workspace_id = base::TrimmedSpace(c.Param("workspaceId"));
  model::ListOptions opts = BindListOptions(c);
  // Either query field alone is enough to set the path aside. With both empty, a path id of " ws1
  // " gives workspace "ws1"; with a directory set, the same id is ignored and workspace stays
  // empty.
  if (opts.directory.empty() && opts.workspace.empty() &&
      !workspace_id.empty()) {
    opts.workspace = std::move(workspace_id);
  }
  return opts;
}

}  // namespace

APIResult ListPermission(RequestContext& c) {
  return list(c, [](const rererora::Client& a, const base::Context& ctx,
                    const model::ListOptions& o) {
    return a.Permission.List(ctx, &o);
  });
}

APIResult ReplyPermission(RequestContext& c) {
  TRY(std::string id, RequiredParam(c, "requestID"));
  model::PermissionReplyInput input;
  TRY_STATUS(DecodeBody(c, input));
  // The match is exact, so "Once" or an empty reply is turned down before the client is fetched.
  if (input.reply != "once" && input.reply != "always" &&
      input.reply != "reject") {
    return base::Fail("reply must be one of: once, always, reject");
  }
  model::ListOptions opts = BindListOptions(c);
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(a->Permission.Reply(c.Ctx(), id, input, &opts));
}

APIResult ListQuestion(RequestContext& c) {
  return list(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const model::ListOptions& o) { return a.Question.List(ctx, &o); });
}

APIResult ReplyQuestion(RequestContext& c) {
  TRY(std::string id, RequiredParam(c, "requestID"));
  model::QuestionReplyInput input;
  TRY_STATUS(DecodeBody(c, input));
  // Only a wholly empty answers is caught here; what the entries hold is passed on unchecked.
  if (input.answers.empty()) return base::Fail("answers is required");
  model::ListOptions opts = BindListOptions(c);
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(a->Question.Reply(c.Ctx(), id, input, &opts));
}

// Needs no body: the request id and the scope are all that is sent.
APIResult RejectQuestion(RequestContext& c) {
  TRY(std::string id, RequiredParam(c, "requestID"));
  model::ListOptions opts = BindListOptions(c);
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(a->Question.Reject(c.Ctx(), id, &opts));
}

APIResult ListProvider(RequestContext& c) {
  return list(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const model::ListOptions& o) { return a.Provider.List(ctx, &o); });
}

APIResult AuthProvider(RequestContext& c) {
  return list(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const model::ListOptions& o) { return a.Provider.Auth(ctx, &o); });
}

APIResult ListAgent(RequestContext& c) {
  return list(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const model::ListOptions& o) { return a.App.Agents(ctx, &o); });
}

APIResult ListCommand(RequestContext& c) {
  return list(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const model::ListOptions& o) { return a.Command.List(ctx, &o); });
}

APIResult ListProject(RequestContext& c) {
  return list(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const model::ListOptions& o) { return a.Project.List(ctx, &o); });
}

// Reports the status of the language servers, by way of Status where most listings call List.
APIResult ListLsp(RequestContext& c) {
  return list(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const model::ListOptions& o) { return a.Lsp.Status(ctx, &o); });
}

// Takes no scope, so the query is not read.
APIResult Health(RequestContext& c) {
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(a->Global.Health(c.Ctx()));
}

APIResult GetRereroraConfig(RequestContext& c) {
  model::ListOptions opts = configScope(c);
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(a->Config.Get(c.Ctx(), &opts));
}

APIResult UpdateRereroraConfig(RequestContext& c) {
  model::Config config;
  TRY_STATUS(DecodeBody(c, config));
  // Uses the same scope rule as GetRereroraConfig, so a read and an update with the same path and
  // query address the same configuration.
  model::ListOptions opts = configScope(c);
  TRY(const rererora::Client* a, AgentClient());
  return ModelResult(a->Config.Update(c.Ctx(), config, &opts));
}

APIResult GuidePersonal(RequestContext& c) {
  model::UpdatePersonal input;
  TRY_STATUS(DecodeBody(c, input));
  TRY(const rererora::Client* a, AgentClient());
  // The agent's JSON is returned as it came, without ModelResult; a failed call ends the handler
  // at this line.
  TRY(base::Json answer, a->Global.GuidePersonal(c.Ctx(), input));
  return answer;
}

APIResult GetMcp(RequestContext& c) {
  return list(
      c, [](const rererora::Client& a, const base::Context& ctx,
            const model::ListOptions& o) { return a.Mcp.Status(ctx, &o); });
}

APIResult ReloadMcp(RequestContext& c) {
  auto st = mods::mcp::ReloadMcp(c.Ctx());
  // A failed reload becomes code -1 in an ordinary answer rather than a failed APIResult, so
  // callers must look at code. The error is read only when st holds one.
  return base::OrderedJson{{"code", st ? 0 : -1},
                           {"message", st ? "success" : st.error().message()},
                           {"result", nullptr}};
}

}  // namespace halvorn::apis::handler::agent
