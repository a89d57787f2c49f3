/*
 * Turns each typed service call into one HTTP request on the shared client and its reply into a
 * typed result. Scoped operations run their optional ListOptions through Scope, which yields the
 * query, then hand path and result type to GetAs, PostAs or PatchAs, which report failure through
 * the returned Result. The CLI calls build their JSON by hand and go through PostWithNewID, which
 * adds a fresh request id header. The methods are const and keep nothing between calls, so no
 * order of calls is needed here.
 */
#include "halvorn/clients/rererora/service/services.h"

#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "halvorn/clients/rererora/service/common.h"
#include "halvorn/clients/rererora/service/session_service.h"

namespace halvorn::clients::rererora::service {

using internal::GetAs;
using internal::Path;
using internal::PostAs;
using internal::Scope;

// ---- AppService

base::Result<model::List<model::Agent>> AppService::Agents(
    const base::Context& ctx, const model::ListOptions* opts) const {
  // A null opts is the default and means no scope of its own; the client's default directory then
  // still travels in the directory header.
  return GetAs<model::List<model::Agent>>(*Client, ctx, "/agent", Scope(opts));
}

base::Result<base::Json> AppService::SkillRefresh(
    const base::Context& ctx) const {
  // The braces take the place of Scope(opts), so no query is sent, and with no input argument the
  // request has no body either.
  return PostAs<base::Json>(*Client, ctx, "/skill/refresh", {});
}

// ---- CommandService, ConfigService, LspService, ProjectService

base::Result<model::List<model::Command>> CommandService::List(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::List<model::Command>>(*Client, ctx, "/command",
                                            Scope(opts));
}

base::Result<model::Config> ConfigService::Get(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::Config>(*Client, ctx, "/config", Scope(opts));
}

base::Result<model::Config> ConfigService::Update(
    const base::Context& ctx, const model::Config& config,
    const model::ListOptions* opts) const {
  // The config travels as the PATCH body while the scope stays in the query; a default-constructed
  // Config is sent as {}.
  return internal::PatchAs<model::Config>(*Client, ctx, "/config", Scope(opts),
                                          config);
}

base::Result<model::List<model::LspStatus>> LspService::Status(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::List<model::LspStatus>>(*Client, ctx, "/lsp",
                                              Scope(opts));
}

base::Result<model::List<model::Project>> ProjectService::List(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::List<model::Project>>(*Client, ctx, "/project",
                                            Scope(opts));
}

// ---- ProviderService, McpService

base::Result<model::ProviderListResponse> ProviderService::List(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::ProviderListResponse>(*Client, ctx, "/provider",
                                            Scope(opts));
}

base::Result<model::Map<model::List<model::ProviderAuthMethod>>>
ProviderService::Auth(const base::Context& ctx,
                      const model::ListOptions* opts) const {
  return GetAs<model::Map<model::List<model::ProviderAuthMethod>>>(
      *Client, ctx, "/provider/auth", Scope(opts));
}

base::Status McpService::Reload(const base::Context& ctx) const {
  // Calls the client directly instead of PostAs because there is no result to decode; NoBody marks
  // the request as having no body.
  return Client->Post(ctx, "/mcp/reload", {}, client::NoBody{});
}

base::Result<model::Map<model::McpStatus>> McpService::Status(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::Map<model::McpStatus>>(*Client, ctx, "/mcp", Scope(opts));
}

// ---- PermissionService, QuestionService

base::Result<model::List<model::PermissionRequest>> PermissionService::List(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::List<model::PermissionRequest>>(
      *Client, ctx, "/permission", Scope(opts));
}

base::Result<bool> PermissionService::Reply(
    const base::Context& ctx, std::string_view request_id,
    const model::PermissionReplyInput& input,
    const model::ListOptions* opts) const {
  // Path puts the id in place of the {requestID} marker and escapes it, so "per 1" gives
  // /permission/per%201/reply. The marker name must match the one in the template.
  return PostAs<bool>(
      *Client, ctx,
      Path("/permission/{requestID}/reply", "requestID", request_id),
      Scope(opts), input);
}

base::Result<model::List<model::QuestionRequest>> QuestionService::List(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::List<model::QuestionRequest>>(*Client, ctx, "/question",
                                                    Scope(opts));
}

base::Result<bool> QuestionService::Reply(
    const base::Context& ctx, std::string_view request_id,
    const model::QuestionReplyInput& input,
    const model::ListOptions* opts) const {
  return PostAs<bool>(
      *Client, ctx,
      Path("/question/{requestID}/reply", "requestID", request_id), Scope(opts),
      input);
}

base::Result<bool> QuestionService::Reject(
    const base::Context& ctx, std::string_view request_id,
    const model::ListOptions* opts) const {
  // Leaving out the input argument makes this a POST without a body, unlike Reply.
  return PostAs<bool>(
      *Client, ctx,
      Path("/question/{requestID}/reject", "requestID", request_id),
      Scope(opts));
}

// ---- CLIService

std::string NewRequestID() { return base::NewUUID(); }

namespace {

// Shared by the three CLI calls. The id goes out as a header, separate from the JSON body; callers
// that don't need it leave request_id null.
base::Status PostWithNewID(const client::BaseClient& c,
                           const base::Context& ctx, std::string_view path,
                           const base::OrderedJson& body,
                           std::string* request_id = nullptr) {
  std::string id = NewRequestID();
  // Copied out before the post, so the caller has the id even when the request fails, and before
  // the move below empties the local string.
  if (request_id) *request_id = id;
  return c.PostWithHeaders(ctx, path, {}, body,
                           {{kRequestIDHeader, std::move(id)}});
}

}  // namespace

CLIRegistration CLIService::RegistrationAsync(
    const base::Context& ctx, const CLIRegistrationInput& input) const {
  // OrderedJson keeps insertion order, so the assignments below fix the key order on the wire:
  // source, then action.
  base::OrderedJson body;
  body["source"] = input.Source;
  body["action"] = input.Action;
  CLIRegistration out;
  // The error is stored next to the id rather than returned alone, so a failed call still yields
  // both.
  out.Err = PostWithNewID(*Client, ctx, "/cli/registration_async", body,
                          &out.RequestID);
  return out;
}

base::Status CLIService::Close(const base::Context& ctx,
                               const CLICloseInput& input) const {
  base::OrderedJson body;
  body["source"] = input.Source;
  return PostWithNewID(*Client, ctx, "/cli/close", body);
}

base::Status CLIService::AuthReload(const base::Context& ctx,
                                    const CLIAuthReloadInput& input) const {
  // Starting from an explicit array makes an empty DataSource go out as [] and not as null.
  base::OrderedJson sources = base::OrderedJson::array();
  for (const auto& s : input.DataSource) {
    base::OrderedJson e;
    e["source"] = s.Source;
    e["stovik_url"] = s.StovikURL;
    sources.push_back(std::move(e));
  }
  base::OrderedJson body;
  body["data_source"] = std::move(sources);
  return PostWithNewID(*Client, ctx, "/cli/auth_reload", body);
}

}  // namespace halvorn::clients::rererora::service
